#pragma once

#include <chrono>
#include <expected>

#include "app/shell/app_handle.hpp"
#include "app/shell/shell_types.hpp"
#include "app/startup/startup_hooks.hpp"
#include "app/window/startup_flag.hpp"
#include "domain/app_error.hpp"

// The shell's setup hook: called once on the main thread when the event loop
// is ready. It runs the setup step, times it and, when it fails, reports the
// failure, sets the start-up-failed flag and hides the main window, leaving
// the run-event handler to tell the user.
namespace vz::app {

class AppState;

inline constexpr std::string_view kDatabaseFileName = "velmora-zenth.sqlite3";

// `state` must outlive the shell.
shell::SetupHook make_setup_hook(AppState& state, StartupFailedFlag startup_failed,
                                 std::chrono::steady_clock::time_point start, StartupHooks hooks);

// The setup step, in order: the main window; the application menu (a
// failure there is logged and the program goes on without one); the private folders of the
// application data folder ("chat", "browser-profile", "agent-drafts",
// "performance": created owner-only, canonical, hardened, contained) and the
// performance log there; "agent-drafts" accepted as an application-owned
// working directory; the database files hardened; the main database opened
// (with its start-up repairs) on a thread of its own; the "Tickets" folder;
// the feature modules built and published in `state` (keep-alive among
// them, with its lane); the quit coordinator.
std::expected<void, domain::AppError> setup_application(shell::AppHandle& app, AppState& state,
                                                        const StartupHooks& hooks);

// Creates the window labelled "main" unless it exists, and confirms that its
// web view answers. Fails with the stage browser_runtime.
std::expected<void, domain::AppError> create_main_window_once(shell::AppHandle& app);

}  // namespace vz::app
