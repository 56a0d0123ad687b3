#include "app/lifecycle/quit_teardown.hpp"

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/log.hpp"

namespace vz::app {
namespace {

using platform::QuitStage;

using StageWalk = std::function<boost::asio::awaitable<void>(QuitStage stage)>;

// Every stage from `first` to `last`, in turn.
boost::asio::awaitable<void> walk_stages(const StageWalk* walk, QuitStage first, QuitStage last) {
  for (auto stage = static_cast<int>(first); stage <= static_cast<int>(last); ++stage) {
    auto walking = (*walk)(static_cast<QuitStage>(stage));
    co_await std::move(walking);
  }
}

// Step 3: the services' stages from CancelDictation to
// DiscardUnsentAttachments, each awaited before the next starts, all within
// 10 s on `clock`; when the time runs out the stage under way and those
// after it are abandoned and "app.exit_teardown_timed_out" is logged.
boost::asio::awaitable<void> shutdown_routine_scheduler(StageWalk stage, const core::Clock& clock) {
  auto cancelling =
      core::with_timeout(clock, kTeardownServicesBound,
                         walk_stages(&stage, QuitStage::CancelDictation, QuitStage::DiscardUnsentAttachments));
  if (!co_await std::move(cancelling)) core::log_warn("app.exit_teardown_timed_out");
}

}  // namespace

boost::asio::awaitable<void> walk_quit_stage(platform::ModuleList modules, QuitStage stage,
                                             core::BlockingPool& blocking) {
  for (const auto& module : modules) {
    auto quitting = module->quit_stage(stage, blocking);
    co_await std::move(quitting);
  }
}

QuitTeardownSteps quit_teardown_steps(platform::ModuleList modules, core::BlockingPool& blocking) {
  if (modules.empty()) return {};
  QuitTeardownSteps steps;
  steps.stage = [modules, &blocking](QuitStage stage) { return walk_quit_stage(modules, stage, blocking); };
  steps.services_built = true;
  steps.last_job = [modules] {
    for (const auto& module : modules) module->quit_last_job();
  };
  return steps;
}

boost::asio::awaitable<void> run_quit_teardown(QuitTeardownSteps steps, const core::Clock& clock,
                                               core::BlockingPool& blocking) {
  const core::SteadyTime start = clock.now_monotonic();
  if (steps.stage) {
    // Abandoned where it stands when the time runs out, without a log.
    auto stopping = core::with_deadline(clock, start + kTeardownTasksBound, steps.stage(QuitStage::StopTasks));
    (void)co_await std::move(stopping);
  }
  const bool services = steps.services_built && steps.stage;
  if (services) {
    auto unlinking = steps.stage(QuitStage::StopLink);
    co_await std::move(unlinking);
    auto ending_review = steps.stage(QuitStage::EndCallReview);
    co_await std::move(ending_review);
    auto shutting_down = shutdown_routine_scheduler(steps.stage, clock);
    co_await std::move(shutting_down);
    auto sweeping = steps.stage(QuitStage::SweepTerminalAttachments);
    co_await std::move(sweeping);
  }
  // The last job runs on even when the quit abandons the wait for it.
  auto last = [modules = std::move(steps.last_job), flush = std::move(steps.flush_crash_reports)] {
    if (modules) modules();
    if (flush) flush();
  };
  auto finishing = core::run_blocking(blocking, std::move(last));
  (void)co_await std::move(finishing);
  if (services) {
    auto joining = steps.stage(QuitStage::Last);
    co_await std::move(joining);
  }
}

}  // namespace vz::app
