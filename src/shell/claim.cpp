#include "shell/claim.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <optional>

#include "probes/instance.hpp"
#include "probes/tools.hpp"
#include "services/datadir.hpp"

namespace quillora::shell {
namespace fs = std::filesystem;

std::expected<Claim, Failure> claim_data_dir(platform::App& app) {
    const fs::path data = user_data_dir();
    if (auto made = make_data_dir(data); !made) return std::unexpected(Failure{FailureKind::DataFolder, made.error()});
    // Without kill and ps a live owner cannot be told from a stale file:
    // going on could put two copies on one data directory. With no file
    // there is no owner to judge.
    struct stat st {};
    const bool file_there = ::lstat((data / "instance.pid").c_str(), &st) == 0;
    if (file_there) {
        if (auto tools = instance_tools_available(); !tools)
            return std::unexpected(Failure{FailureKind::ToolMissing, tools.error()});
    }
    // The guard asks a live owner forward only when it gives way to it.
    bool asked_forward = false;
    std::optional<std::string> unreached;
    auto guarded = single_instance_guard(data, [&app, &data, &asked_forward, &unreached] {
        asked_forward = true;
        if (auto asked = app.ask_running_copy_forward(data); !asked) unreached = asked.error();
    });
    if (asked_forward && unreached) {
        // The owner may have begun to quit as it was asked (it no longer
        // answers then, and marks the file): once it has gone, this copy
        // takes over instead of leaving nothing running.
        bool again = false;
        auto retried = single_instance_guard(data, [&again] { again = true; });
        if (retried) return Claim::Owned;
        // This copy gives way all the same; the user must learn why no window came forward.
        const std::string line = "could not reach the running copy: " + *unreached;
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
        append_desktop_log(line);
    }
    if (asked_forward) return Claim::GaveWay;
    if (!guarded) return std::unexpected(Failure{FailureKind::DataFolder, guarded.error()});
    return Claim::Owned;
}

void listen_for_reopen(platform::App& app) {
    if (auto listening = app.listen_for_reopen(user_data_dir()); !listening)
        append_desktop_log("reopen listener failed: " + listening.error());
}

}  // namespace quillora::shell
