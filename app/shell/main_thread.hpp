#pragma once

#include <functional>

// Work handed to the GTK main loop, which owns every window and web view.
namespace vz::app::shell {

// True on the thread that owns the default main context (the event loop).
bool on_main_thread();

// Runs `task` on the main loop: at once when already there, else queued.
// Any thread.
void run_on_main_loop(std::function<void()> task);

}  // namespace vz::app::shell
