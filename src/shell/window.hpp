#pragma once
// Window presentation and the run events.
#include "platform/platform.hpp"

namespace quillora::shell {

void show_main(platform::App& app);
void place_main_window(platform::App& app);
void on_window_event(platform::App& app, platform::Window& window, platform::WindowEvent& event);
void on_run_event(platform::App& app, const platform::RunEvent& event);

}  // namespace quillora::shell
