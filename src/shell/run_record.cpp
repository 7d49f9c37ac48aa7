/*
 * Writes the desktop log's first and last line of a run. open_run_record writes the start line and
 * then manages RunRecord. close_run_record writes the end line only when that state exists, so a
 * run that never opened the record writes neither line.
 */
#include "shell/run_record.hpp"

#include <unistd.h>

#include <memory>

#include "base/version.hpp"
#include "base/identity.hpp"
#include "services/datadir.hpp"

namespace quillora::shell {

std::string run_started_line(pid_t pid, std::time_t when) {
    std::tm local{};
    char text[40] = "";
    // When localtime_r fails, the stamp stays empty and the line ends in ", ".
    if (::localtime_r(&when, &local)) (void)std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    std::string stamp = text;
    // strftime writes the offset as +hhmm; ISO 8601's extended form, which
    // the date and time use, wants +hh:mm.
    if (stamp.size() > 5) stamp.insert(stamp.size() - 2, 1, ':');
    return std::string("run started: ") + kProductName + " " + std::string(kVersionText) + ", pid " +
           std::to_string(static_cast<long long>(pid)) + ", " + stamp;
}

std::string run_ended_line(const platform::RunEvent& event) {
    return "run ended: " + (event.why.empty() ? std::string("asked to exit") : event.why) + "; exit status " +
           std::to_string(event.exit_code);
}

void open_run_record(platform::App& app, bool owns_data_dir) {
    if (owns_data_dir) {
        // Rotation happens only in the copy that owns the data directory, and each line it reports
        // is logged before the start line.
        for (const auto& line : rotate_large_logs(user_data_dir() / "logs")) append_desktop_log(line);
    }
    append_desktop_log(run_started_line(::getpid(), std::time(nullptr)));
    app.manage(std::make_shared<RunRecord>());
}

void close_run_record(platform::App& app, const platform::RunEvent& event) {
    if (app.state<RunRecord>()) append_desktop_log(run_ended_line(event));
}

}  // namespace quillora::shell
