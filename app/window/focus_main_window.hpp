#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/shell/app_handle.hpp"
#include "app/window/startup_flag.hpp"

// Bringing the main window forward: on a refused second launch and when the
// running application is activated again.
namespace vz::app {

// Unminimizes, shows and focuses the window that holds the web view "main",
// each request only after the previous one was accepted; logs a warning named
// `failure_event` when one is not. Does nothing after a failed start, without
// a main web view, or when that window also holds a web view of another
// label. Any thread: the requests themselves run on the event loop.
void focus_main_window(shell::AppHandle& app, const StartupFailedFlag& startup_failed, std::string_view failure_event);

// A click on a desktop notification: asks the window that holds the web
// view "main" to unminimize, show and take the focus, without waiting for
// the requests and ignoring a refused one; nothing without that window. Any
// thread.
void raise_main_window(shell::AppHandle& app);

// The single-instance service's callback: the second process's arguments and
// folder are ignored (a refused launch never sends any).
void focus_main_window_for_second_launch(shell::AppHandle& app, const StartupFailedFlag& startup_failed);

}  // namespace vz::app
