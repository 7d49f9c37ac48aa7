#pragma once
// This copy's claim on the data directory, made before the loop builds any
// window, and the listener through which later copies reach the owner.
#include <expected>
#include <string>

#include "base/fd.hpp"
#include "platform/platform.hpp"
#include "shell/failure.hpp"

namespace quillora::shell {

// How a claim on the data directory came out, when nothing failed.
enum class Claim {
    Owned,    // this copy owns the directory
    GaveWay,  // a live copy owns it and was asked to come forward: this one ends
};

// What became of this copy's claim on the data directory, made before the
// loop builds any window (see claim_data_dir); managed state.
struct InstanceClaim {
    std::expected<Claim, Failure> outcome;
};

// Held from the start of the exit of the copy that owns the directory: the
// lock on instance.pid, marked quitting (see mark_quitting); managed state.
struct QuitMark {
    UniqueFd lock;
};

// Creates the data directory and runs the single-instance guard on it, asking
// a live owner to come forward. Error: the system error text, or what is
// wrong with instance.pid, or the tool missing to judge it.
std::expected<Claim, Failure> claim_data_dir(platform::App& app);

// Main thread. Lets later copies reach this one; a failure goes to the desktop log.
void listen_for_reopen(platform::App& app);

}  // namespace quillora::shell
