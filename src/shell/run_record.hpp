#pragma once
// The desktop log's account of a run as a whole: a line when it begins
// (which version, which process, when) and one when it ends (how, and why).
#include <sys/types.h>

#include <ctime>
#include <string>

#include "platform/platform.hpp"

namespace quillora::shell {

// Managed state, present once the run's first line is written: a copy that
// gave way to the running one writes neither line.
struct RunRecord {};

// "run started: Quillora {version}, pid {pid}, {local time in ISO 8601 with
// its offset, e.g. 2026-03-01T09:30:00+01:00}".
std::string run_started_line(pid_t pid, std::time_t when);
// "run ended: {why}; exit status {code}", "asked to exit" for a reason when
// the event carries none.
std::string run_ended_line(const platform::RunEvent& event);

// Before the loop runs, in the copy that goes on: when it owns the data
// directory, each log grown past kLogRotateAbove starts afresh (the desktop
// log says which); then the first line.
void open_run_record(platform::App& app, bool owns_data_dir);
// On the Exit event: the last line, when the first was written.
void close_run_record(platform::App& app, const platform::RunEvent& event);

}  // namespace quillora::shell
