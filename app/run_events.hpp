#pragma once

#include "app/shell/shell_types.hpp"
#include "app/startup_flag.hpp"
#include "app/startup_hooks.hpp"
#include "libs/core/unique_fd.hpp"

// The handler of the shell's run events as far as start-up needs it: the
// ready event (reactivation focuses the main window; after a failed start the
// failure dialog ends the application with status 1) and the final exit
// (the instance lock is released, so a restarted program is not refused).
// Exit requests go ahead unchanged until a quit coordinator exists to stage
// them.
//
// Runs on the main thread; owns the instance lock descriptor.
namespace vz::app {

inline constexpr std::string_view kStartupFailureTitle = "Velmora could not start";
inline constexpr std::string_view kStartupFailureText =
    "Velmora could not start. Please try again. If this keeps happening, contact Velmora support and mention a "
    "startup failure.";

shell::RunEventHandler make_run_event_handler(StartupFailedFlag startup_failed, core::UniqueFd instance_lock,
                                              StartupHooks hooks);

}  // namespace vz::app
