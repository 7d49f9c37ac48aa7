#pragma once
// Launchers of the three bundled services. They log nothing; failures are
// the exact error texts the boot shows.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "services/sidecars.hpp"

namespace quillora {

// resources/python/bin/python when that is a regular file, else
// resources/python/bin/python3 untested (start_python reports it missing).
std::filesystem::path backend_interpreter(const std::filesystem::path& resources);

std::expected<ChildHandle, std::string> start_python(const std::filesystem::path& interpreter,
                                                     const std::filesystem::path& backend_dir,
                                                     const std::filesystem::path& data_dir, std::uint16_t api_port,
                                                     std::uint16_t qdrant_port, const std::filesystem::path& ffmpeg,
                                                     const std::optional<std::string>& sysaudio_address);

// The ten-line qdrant-config.yaml for a data directory and its two ports.
std::string qdrant_config_text(const std::filesystem::path& data_dir, std::uint16_t http_port, std::uint16_t grpc_port);

std::expected<ChildHandle, std::string> start_qdrant(const std::filesystem::path& server,
                                                     const std::filesystem::path& data_dir, std::uint16_t http_port,
                                                     std::uint16_t grpc_port);

// Beside the running executable, else resources/sysaudio, else
// resources/quillora-sysaudio (untested).
std::filesystem::path sysaudio_bin(const std::filesystem::path& resources);

// quillora-watchdog: in the installed private folder (../lib/quillora-desktop
// from the executable's folder, Linux) when there, else beside the executable.
std::filesystem::path watchdog_program();

std::expected<ChildHandle, std::string> start_sysaudio(const std::filesystem::path& executable, std::uint16_t port,
                                                       const std::filesystem::path& data_dir);

}  // namespace quillora
