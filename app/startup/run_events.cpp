/*
 * Decides what happens when the shell reports ready, an exit request or the final exit. One
 * `RunEventState`, shared by the copies of the handler, carries the failure flag, the instance
 * lock and the hooks from event to event. Exit requests are steered by the quit coordinator's
 * phase, which is looked up at each event because the coordinator is registered only late in a
 * successful setup. The final exit flushes if no quit has done so, then shuts keep-alive down,
 * then gives up the lock.
 */
#include "app/startup/run_events.hpp"

#include <memory>
#include <type_traits>

#include "app/lifecycle/keep_alive.hpp"
#include "app/lifecycle/quit_coordinator.hpp"
#include "app/shell/app_handle.hpp"
#include "app/state/app_state.hpp"
#include "app/window/focus_main_window.hpp"
#include "libs/core/log.hpp"

namespace vz::app {
namespace {

struct RunEventState {
  AppState& app_state;
  StartupFailedFlag startup_failed;
  core::UniqueFd instance_lock;
  StartupHooks hooks;
  // Tells the first ready event, which belongs to the start, from later ones, which are
  // reactivations.
  bool ready_seen = false;
};

void on_exit_requested(shell::AppHandle& app, RunEventState& state, shell::ExitRequestedEvent& request) {
  // Returning without `prevent_exit` lets the exit go ahead, so the failure dialog's `exit(1)` is
  // not turned into a staged quit.
  if (state.startup_failed.is_set()) return;
  auto coordinator = state.app_state.registered<QuitCoordinator>();
  if (!coordinator) return;
  switch (coordinator->phase()) {
    case QuitPhase::Quitting:
      request.prevent_exit();
      return;
    case QuitPhase::Exiting:
      return;
    case QuitPhase::Idle:
      break;
  }
  // Tested before `prevent_exit` below, since a restart must not be held back. The phase was
  // tested earlier still, so a restart request during a running quit is held back like any other.
  if (request.code == shell::kRestartExitCode) {
    bounded_native_flush(state.app_state, app, *coordinator, AppExitIntent::Restart);
    return;
  }
  request.prevent_exit();
  // A request without a code ends with 0; one with code 7 is held back here and the quit later
  // exits with 7.
  request_quit(state.app_state, app, AppExitIntent::External, request.code.value_or(0), false);
}

void on_ready(shell::AppHandle& app, RunEventState& state) {
  if (state.ready_seen) {
    core::log_info("startup.reactivated");
    focus_main_window(app, state.startup_failed, "startup.reactivation_focus_failed");
    return;
  }
  state.ready_seen = true;
  if (!state.startup_failed.is_set()) return;
  // Copied so that the dialog's callback owns its hook. The application handle and state are
  // captured by reference and must still exist when the dialog is dismissed.
  std::function<void(AppState&)> flush = state.hooks.flush_telemetry;
  AppState& app_state = state.app_state;
  app.dialogs().message(shell::MessageKind::Error, std::string(kStartupFailureTitle), std::string(kStartupFailureText),
                        [&app, &app_state, flush] {
                          if (flush) flush(app_state);
                          app.exit(1);
                        });
}

void on_exit(shell::AppHandle& app, RunEventState& state) {
  if (!state.startup_failed.is_set()) {
    auto coordinator = state.app_state.registered<QuitCoordinator>();
    // The phase Exiting means a quit or a restart has already flushed, so flushing again is
    // skipped.
    if (coordinator && coordinator->phase() != QuitPhase::Exiting) {
      bounded_native_flush(state.app_state, app, *coordinator, AppExitIntent::External);
    }
  }
  if (auto keep_alive = state.app_state.registered<KeepAliveService>()) keep_alive->shutdown();
  // Released before the shell starts the program anew after a restart.
  state.instance_lock.reset();
}

}  // namespace

shell::RunEventHandler make_run_event_handler(AppState& app_state, StartupFailedFlag startup_failed,
                                              core::UniqueFd instance_lock, StartupHooks hooks) {
  // Held by shared pointer so that copies of the returned lambda work on one descriptor and one
  // `ready_seen`.
  auto state = std::make_shared<RunEventState>(
      RunEventState{app_state, std::move(startup_failed), std::move(instance_lock), std::move(hooks), false});
  return [state](shell::AppHandle& app, shell::RunEvent& event) {
    // The variant is visited by non-const reference, so `prevent_exit` changes the caller's event.
    // Event types other than these three pass without effect.
    std::visit(
        [&](auto& happened) {
          using Event = std::decay_t<decltype(happened)>;
          if constexpr (std::is_same_v<Event, shell::ExitRequestedEvent>) on_exit_requested(app, *state, happened);
          if constexpr (std::is_same_v<Event, shell::ReadyEvent>) on_ready(app, *state);
          if constexpr (std::is_same_v<Event, shell::ExitEvent>) on_exit(app, *state);
        },
        event);
  };
}

}  // namespace vz::app
