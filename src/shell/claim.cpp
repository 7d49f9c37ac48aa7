#include "shell/claim.hpp"

#include <cstdio>

#include "probes/instance.hpp"
#include "probes/tools.hpp"
#include "services/datadir.hpp"

namespace quillora::shell {
namespace fs = std::filesystem;

std::expected<Claim, std::string> claim_data_dir(platform::App& app) {
    const fs::path data = user_data_dir();
    if (auto made = make_data_dir(data); !made) return std::unexpected(made.error());
    // Without kill and ps a live owner cannot be told from a stale file:
    // going on could put two copies on one data directory.
    if (auto tools = instance_tools_available(); !tools) return std::unexpected(tools.error());
    // The guard asks a live owner forward only when it gives way to it.
    bool asked_forward = false;
    auto guarded = single_instance_guard(data, [&app, &data, &asked_forward] {
        asked_forward = true;
        // This copy gives way all the same; the user must learn why no window came forward.
        if (auto asked = app.ask_running_copy_forward(data); !asked) {
            const std::string line = "could not reach the running copy: " + asked.error();
            std::fprintf(stderr, "%s\n", line.c_str());
            std::fflush(stderr);
            append_desktop_log(line);
        }
    });
    if (asked_forward) return Claim::GaveWay;
    if (!guarded) return std::unexpected(guarded.error());
    return Claim::Owned;
}

void listen_for_reopen(platform::App& app) {
    if (auto listening = app.listen_for_reopen(user_data_dir()); !listening)
        append_desktop_log("reopen listener failed: " + listening.error());
}

}  // namespace quillora::shell
