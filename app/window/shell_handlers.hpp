#pragma once

// The shell's page-load and window-event handlers, which tie the main
// window's life to the application's services. Both act on the main window
// (and its web view, both labelled "main") only, run on the main thread, and
// do nothing for a service that is not there yet.
//
// Page load (a new document of the main web view starting to load, never
// after a failed start): the main window is brought back on screen when
// less than a quarter of it is visible; then everything that belonged to
// the previous document is reset (the browser's document token, and the
// account work bound to the page). A failed reset is fatal for the front
// end: the main window is hidden and destroyed.
//
// Window events: a close request becomes a staged quit that asks for
// confirmation (the close itself is prevented once a quit coordinator
// exists); a gained focus first lets keep-alive restore the dock icon when a
// restore was pending, and every focus change is passed on to notifications;
// a file drop is recorded for the drop request that may follow.

#include <cstdint>
#include <vector>

#include "app/shell/shell_types.hpp"
#include "app/window/startup_flag.hpp"

namespace vz::app {

class AppState;

// The area of `window` that lies on the monitors (overlaps summed; every
// product and sum saturates instead of overflowing).
std::uint64_t visible_area(const shell::ScreenRect& window, const std::vector<shell::ScreenRect>& monitors);
// Less than a quarter of it visible (rounded up), or no area at all.
bool mostly_off_screen(const shell::ScreenRect& window, const std::vector<shell::ScreenRect>& monitors);

// `state` must outlive the shell.
shell::PageLoadHandler make_page_load_handler(AppState& state, StartupFailedFlag startup_failed);
shell::WindowEventHandler make_window_event_handler(AppState& state);

}  // namespace vz::app
