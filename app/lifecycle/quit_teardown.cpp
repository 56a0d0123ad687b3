#include "app/lifecycle/quit_teardown.hpp"

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/log.hpp"

namespace vz::app {
namespace {

// Every cancel in turn; a cancel this build lacks is passed over.
boost::asio::awaitable<void> cancel_each(const std::vector<ServiceCancel>* cancels) {
  for (const ServiceCancel& service : *cancels) {
    if (!service.cancel) continue;
    auto cancelling = service.cancel();
    co_await std::move(cancelling);
  }
}

boost::asio::awaitable<void> run_if(const TeardownWork& work) {
  if (!work) co_return;
  auto running = work();
  co_await std::move(running);
}

}  // namespace

boost::asio::awaitable<void> shutdown_routine_scheduler(std::vector<ServiceCancel> cancels, const core::Clock& clock) {
  auto cancelling = core::with_timeout(clock, kTeardownServicesBound, cancel_each(&cancels));
  if (!co_await std::move(cancelling)) core::log_warn("app.exit_teardown_timed_out");
}

boost::asio::awaitable<void> run_quit_teardown(QuitTeardownSteps steps, const core::Clock& clock,
                                               core::BlockingPool& blocking) {
  const core::SteadyTime start = clock.now_monotonic();
  if (steps.stop_tasks) {
    // Abandoned where it stands when the time runs out, without a log.
    auto stopping = core::with_deadline(clock, start + kTeardownTasksBound, steps.stop_tasks());
    (void)co_await std::move(stopping);
  }
  if (steps.services_built) {
    auto unlinking = run_if(steps.stop_remote);
    co_await std::move(unlinking);
    auto ending_review = run_if(steps.cancel_reflection);
    co_await std::move(ending_review);
    auto shutting_down = shutdown_routine_scheduler(steps.service_cancels, clock);
    co_await std::move(shutting_down);
    auto sweeping = run_if(steps.sweep_terminal_attachments);
    co_await std::move(sweeping);
  }
  // The last job runs on even when the quit abandons the wait for it.
  auto last = [keep_alive = std::move(steps.shut_down_keep_alive), staged = std::move(steps.drop_staged_update),
               flush = std::move(steps.flush_crash_reports)] {
    if (keep_alive) keep_alive();
    if (staged) staged();
    if (flush) flush();
  };
  auto finishing = core::run_blocking(blocking, std::move(last));
  (void)co_await std::move(finishing);
  auto joining = run_if(steps.join);
  co_await std::move(joining);
}

}  // namespace vz::app
