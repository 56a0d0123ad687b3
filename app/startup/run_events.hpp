#pragma once

#include "app/shell/shell_types.hpp"
#include "app/startup/startup_hooks.hpp"
#include "app/window/startup_flag.hpp"
#include "libs/core/files/unique_fd.hpp"

// The handler of the shell's run events:
//   - exit requested: while the quit coordinator is idle, the exit becomes a
//     staged quit (intent external, no confirmation) with the requested
//     code; during a quit it is held back (the quit exits by itself); once
//     the quit is complete, and always after a failed start or before the
//     coordinator exists, it goes ahead; a restart (code 2147483647) while
//     idle flushes for a bounded time and goes ahead;
//   - ready: a reactivation focuses the main window; after a failed start
//     the failure dialog ends the application with status 1;
//   - exit (the loop's final event): a bounded flush when no quit
//     completed, keep-alive shut down (whatever the flag), then the instance
//     lock is released, so a restarted program is not refused.
//
// Runs on the main thread; owns the instance lock descriptor. `state` must
// outlive the shell.
namespace vz::app {

class AppState;

inline constexpr std::string_view kStartupFailureTitle = "Velmora could not start";
inline constexpr std::string_view kStartupFailureText =
    "Velmora could not start. Please try again. If this keeps happening, contact Velmora support and mention a "
    "startup failure.";

shell::RunEventHandler make_run_event_handler(AppState& state, StartupFailedFlag startup_failed,
                                              core::UniqueFd instance_lock, StartupHooks hooks);

}  // namespace vz::app
