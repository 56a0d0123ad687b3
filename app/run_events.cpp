/*
 * Builds the handler that reacts to the shell's ready and exit events and lets the others pass.
 * The first ready event reports a failed startup, if there was one, and later ones bring the main
 * window forward. The instance lock is held in the handler's state until exit.
 */
#include "app/run_events.hpp"

#include <memory>
#include <type_traits>

#include "app/focus_main_window.hpp"
#include "app/shell/app_handle.hpp"
#include "libs/core/log.hpp"

namespace vz::app {
namespace {

struct RunEventState {
  StartupFailedFlag startup_failed;
  core::UniqueFd instance_lock;
  StartupHooks hooks;
  bool ready_seen = false;
};

void on_ready(shell::AppHandle& app, RunEventState& state) {
  if (state.ready_seen) {
    core::log_info("startup.reactivated");
    focus_main_window(app, state.startup_failed, "startup.reactivation_focus_failed");
    return;
  }
  state.ready_seen = true;
  if (!state.startup_failed.is_set()) return;
  // The dialog's callback gets its own copy of the hook, which may be empty. Flushing comes before
  // exit, while the program is still running.
  std::function<void()> flush = state.hooks.flush_telemetry;
  app.dialogs().message(shell::MessageKind::Error, std::string(kStartupFailureTitle), std::string(kStartupFailureText),
                        [&app, flush] {
                          if (flush) flush();
                          app.exit(1);
                        });
}

void on_exit(RunEventState& state) {
  // Released before the shell starts the program anew after a restart.
  state.instance_lock.reset();
}

}  // namespace

shell::RunEventHandler make_run_event_handler(StartupFailedFlag startup_failed, core::UniqueFd instance_lock,
                                              StartupHooks hooks) {
  // Shared, so that copies of the handler see the same ready_seen and the same lock.
  auto state = std::make_shared<RunEventState>(
      RunEventState{std::move(startup_failed), std::move(instance_lock), std::move(hooks), false});
  return [state](shell::AppHandle& app, shell::RunEvent& event) {
    std::visit(
        [&](auto& happened) {
          using Event = std::decay_t<decltype(happened)>;
          if constexpr (std::is_same_v<Event, shell::ReadyEvent>) on_ready(app, *state);
          if constexpr (std::is_same_v<Event, shell::ExitEvent>) on_exit(*state);
        },
        event);
  };
}

}  // namespace vz::app
