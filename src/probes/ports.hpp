#pragma once
// Choosing free loopback ports from fixed preferred lists.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace quillora {

inline constexpr std::array<std::uint16_t, 5> kApiPorts{18910, 18911, 18912, 18913, 18914};
inline constexpr std::array<std::uint16_t, 4> kQdrantHttpPorts{16333, 16334, 16335, 16336};
inline constexpr std::array<std::uint16_t, 4> kQdrantGrpcPorts{16337, 16338, 16339, 16340};
inline constexpr std::array<std::uint16_t, 5> kSysaudioPorts{18950, 18951, 18952, 18953, 18954};

// First candidate nobody answers on (127.0.0.1 and [::1]) and that binds on
// 127.0.0.1; else a port the system assigns. Nothing stays open.
// Errors: "no free port: {system error}", or the system error text alone.
std::expected<std::uint16_t, std::string> pick_port(
    std::span<const std::uint16_t> candidates,
    std::chrono::milliseconds connect_timeout = std::chrono::milliseconds(150));

// One TCP connection attempt with a time-out; true when established.
bool tcp_connects(const char* numeric_host, std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace quillora
