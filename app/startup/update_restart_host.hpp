#pragma once

// What `update_restart` needs of the running desktop program: the quit
// confirmation in its update form, the hand-off to the quit coordinator
// over the shell's quit stages, and the restart. The hand-off runs on a
// task of this host's own, which the quit's teardown leaves alone: it must
// outlive the command call that started it, which the quit's stages stop.
//
// The restart asks the shell to end with the restart exit code (the
// run-event handler lets it through once the quit is complete, and the
// program is started anew as the process ends); when the event loop no
// longer takes the request, the program is started anew at once.
//
// Any thread; the state and the shell must outlive the host.

#include <functional>
#include <memory>

#include "app/lifecycle/quit_coordinator.hpp"
#include "libs/core/async/task_set.hpp"
#include "updates/update_restart.hpp"

namespace vz::app {

class ShellUpdateRestart final : public updates::UpdateRestartHost {
 public:
  struct Parts {
    // The stages of the hand-off's quit; the shell's own when empty.
    std::function<std::shared_ptr<QuitStages>()> stages;
    // Starts the program anew at once; the process's own restart when
    // empty (it does not return).
    std::function<void()> restart_now;
  };

  ShellUpdateRestart(AppState& state, shell::AppHandle& app, Parts parts = {});

  boost::asio::awaitable<bool> confirm_update_restart() override;
  boost::asio::awaitable<bool> start_handoff(updates::InstallStep install,
                                             std::function<void(updates::HandoffOutcome)> settled) override;
  void request_restart() override;

 private:
  AppState& state_;
  shell::AppHandle& app_;
  Parts parts_;
  core::TaskSet handoffs_;
};

}  // namespace vz::app
