#include "app/startup/update_restart_host.hpp"

#include <utility>

#include "app/lifecycle/quit_confirmation.hpp"
#include "app/lifecycle/shell_quit_stages.hpp"
#include "app/shell/app_handle.hpp"
#include "app/startup/startup.hpp"
#include "app/state/app_state.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/async/set_once.hpp"

namespace vz::app {
namespace {

boost::asio::awaitable<void> run_update_handoff(std::shared_ptr<QuitCoordinator> coordinator,
                                                std::shared_ptr<QuitStages> stages, updates::InstallStep install,
                                                std::shared_ptr<core::SetOnce<bool>> claimed,
                                                std::function<void(updates::HandoffOutcome)> settled) {
  auto handing = update_handoff(std::move(coordinator), std::move(stages), std::move(install),
                                [claimed](bool won) { claimed->set(won); });
  const updates::HandoffOutcome outcome = co_await std::move(handing);
  claimed->set(false);  // no effect once the claim was told
  settled(outcome);
}

}  // namespace

ShellUpdateRestart::ShellUpdateRestart(AppState& state, shell::AppHandle& app, Parts parts)
    : state_(state), app_(app), parts_(std::move(parts)), handoffs_(state.runtime().executor()) {}

boost::asio::awaitable<bool> ShellUpdateRestart::confirm_update_restart() {
  auto asking = app::confirm_update_restart(state_, app_);
  co_return co_await std::move(asking);
}

boost::asio::awaitable<bool> ShellUpdateRestart::start_handoff(updates::InstallStep install,
                                                               std::function<void(updates::HandoffOutcome)> settled) {
  std::shared_ptr<QuitStages> stages =
      parts_.stages ? parts_.stages() : std::make_shared<ShellQuitStages>(state_, app_);
  auto claimed = std::make_shared<core::SetOnce<bool>>();
  handoffs_.start(run_update_handoff(state_.registered<QuitCoordinator>(), std::move(stages), std::move(install),
                                     claimed, std::move(settled)),
                  "update.handoff");
  co_return co_await claimed->wait();
}

void ShellUpdateRestart::request_restart() {
  shell::AppHandle* app = &app_;
  if (app_.run_on_main_thread([app] { app->exit(shell::kRestartExitCode); })) return;
  if (parts_.restart_now) {
    parts_.restart_now();
    return;
  }
  restart_process_now();
}

}  // namespace vz::app
