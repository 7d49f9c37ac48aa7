#pragma once
// Assembling the application and running it.
#include <memory>

#include "platform/platform.hpp"
#include "shell/boot.hpp"

namespace quillora::shell {

// The builder with the program's pieces: managed TrayState, the command
// handler, the close handler and the set-up hook.
platform::Builder assemble(BootOptions options = {});

// Entry: assemble, build, run. Returns the process exit status.
int run_shell(BootOptions options = {});

}  // namespace quillora::shell
