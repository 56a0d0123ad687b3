/*
 * Ends the process in bounded time. `request_quit`, `run_handoff` and `bounded_native_flush`
 * compete for one atomic phase through `claim()`, and only the winner goes on. The first two then
 * arm a watchdog and drive the stages through `run`, which does not claim by itself; the third
 * does a shorter flush on a separate thread while its caller waits. Continuity flushes and the
 * call drain have to be registered before a quit reaches them, and `acknowledge` reaches a running
 * quit through the pending token it shares with `run`.
 */
#include "app/lifecycle/quit_coordinator.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <system_error>

#include <pthread.h>

#include <boost/asio/io_context.hpp>

#include "app/lifecycle/quit_confirmation.hpp"
#include "app/lifecycle/shell_quit_stages.hpp"
#include "app/shell/app_handle.hpp"
#include "app/state/app_state.hpp"
#include "libs/core/async/block_on.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/async/race.hpp"
#include "libs/core/async/set_once.hpp"
#include "libs/core/log.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/shell/shell_preferences_store.hpp"
#include "terminals/manager/terminal_manager.hpp"

namespace vz::app {
namespace {

std::int64_t quit_whole_ms(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// Joins with commas for the log: "renderer" and "teardown" give "renderer,teardown", an empty list
// an empty string.
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

// `_Exit` skips destructors, exit handlers and the flushing of C streams, so buffered output is
// written out first. Skipping the handlers matters when the watchdog calls this, because one of
// them could wait on the very thing that is stuck.
[[noreturn]] void exit_at_once(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// "endSessions" when the user's stored quit behaviour says so; `detach` in
// every other case, a failed read included.
boost::asio::awaitable<AppExitIntent> resolve_external(AppState& state) {
  auto database = state.registered<persistence::PersistenceService>();
  if (!database) co_return AppExitIntent::Detach;
  auto behavior = co_await database->read(
      [](persistence::Connection& db) -> persistence::DbResult<domain::QuitBehavior> {
        return persistence::load_quit_preferences(db);
      });
  co_return behavior&&* behavior == domain::QuitBehavior::EndSessions ? AppExitIntent::EndSessions
                                                                      : AppExitIntent::Detach;
}

}  // namespace

std::string_view name(AppExitIntent intent) {
  switch (intent) {
    case AppExitIntent::Detach:
      return "detach";
    case AppExitIntent::EndSessions:
      return "endSessions";
    case AppExitIntent::Update:
      return "update";
    case AppExitIntent::Restart:
      return "restart";
    case AppExitIntent::External:
      return "external";
  }
  // Reached only by a value outside the enumerators.
  return "external";
}

std::string_view variant_name(AppExitIntent intent) {
  switch (intent) {
    case AppExitIntent::Detach:
      return "Detach";
    case AppExitIntent::EndSessions:
      return "EndSessions";
    case AppExitIntent::Update:
      return "Update";
    case AppExitIntent::Restart:
      return "Restart";
    case AppExitIntent::External:
      return "External";
  }
  return "External";
}

// Shared between `run` and `acknowledge`, so the signal can be set after the mutex is released,
// even if `run` has cleared its slot by then.
struct QuitCoordinator::PendingAck {
  explicit PendingAck(core::Uuid ack_token) : token(ack_token) {}
  core::Uuid token;
  core::SetOnce<bool> signal;
};

namespace {

// Sets `due` when the deadline passes before the stop.
boost::asio::awaitable<void> wait_until(const core::Clock& clock, core::SteadyTime deadline,
                                        core::SetOnce<bool>& stopped, bool* due) {
  // Index 0 is the sleep, so `due` becomes true only when the deadline won the race; a stop gives
  // index 1.
  auto ended = co_await core::either(clock.sleep_until(deadline), stopped.wait());
  *due = ended.index() == 0;
}

}  // namespace

// One armed watchdog: a thread of its own that waits on the clock. It is
// not a timer of the task runtime on purpose: it must fire when that
// runtime is wedged (see quit_coordinator.hpp). The destructor stops the
// wait and joins the thread.
class QuitCoordinator::Watchdog {
 public:
  Watchdog(std::shared_ptr<const core::Clock> clock, core::SteadyTime deadline,
           std::shared_ptr<std::atomic<std::uint64_t>> generation, std::function<void(int)> exit, int exit_code)
      : clock_(std::move(clock)) {
    // Read on the arming thread, before the new thread exists. Read inside the thread, it could
    // already include a disarm that came in between, and the voided watchdog would take itself for
    // a current one.
    const std::uint64_t armed_at = generation->load();
    thread_ = std::thread([this, deadline, generation, exit = std::move(exit), exit_code, armed_at] {
      // At most 15 characters, or the name is refused.
      ::pthread_setname_np(::pthread_self(), "vl-quit-watch");
      bool due = false;
      // The handle has to stay in scope until `run()` returns, because a handle that goes cancels
      // its unfinished task.
      const core::TaskHandle waiting =
          core::spawn(io_.get_executor(), wait_until(*clock_, deadline, stopped_, &due), {.name = "quit.watchdog"});
      // Returns once the wait has ended either way, as this private context has no other work.
      io_.run();
      // The sleep may win just as a disarm comes in. Armed at generation 0 and disarmed to 1, the
      // comparison fails and the process lives on.
      if (due && generation->load() == armed_at) {
        core::log_warn("quit.watchdog_fired");
        exit(exit_code);
      }
    });
  }
  ~Watchdog() {
    // Stop before join: the other way round, the join would last until the deadline.
    stopped_.set(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<const core::Clock> clock_;
  boost::asio::io_context io_;
  core::SetOnce<bool> stopped_;
  std::thread thread_;
};

QuitCoordinator::QuitCoordinator(std::shared_ptr<const core::Clock> clock, Options options)
    : clock_(std::move(clock)),
      deadlines_(options.deadlines),
      exit_(options.exit ? std::move(options.exit) : std::function<void(int)>(&exit_at_once)) {}

QuitCoordinator::~QuitCoordinator() {
  std::vector<core::TaskHandle> tasks;
  std::vector<std::unique_ptr<Watchdog>> watchdogs;
  std::thread exit_flush;
  {
    // Only moves the lists out under the lock. Joining happens after it is released, and
    // `disarm_watchdogs` takes the same non-recursive mutex.
    std::lock_guard lock(owned_mutex_);
    tasks = std::move(tasks_);
    watchdogs = std::move(watchdogs_);
    exit_flush = std::move(exit_flush_);
  }
  // The list it would clear is already empty; what counts here is the new generation, which voids
  // the watchdogs held in the local vector until their destructors join them.
  disarm_watchdogs();
  for (auto& task : tasks) task.cancel();
  // The flush body uses this coordinator by reference, so it has to finish before the members go.
  // Destroying a thread that is still joinable would also terminate the program.
  if (exit_flush.joinable()) exit_flush.join();
}

void QuitCoordinator::start_exit_flush(std::function<void()> body) {
  std::lock_guard lock(owned_mutex_);
  // A thread stays joinable after its body has returned, until it is joined, so this also refuses
  // a call made after the first flush finished.
  if (exit_flush_.joinable()) return;  // only the first bare flush of the process acts
  exit_flush_ = std::thread([body = std::move(body)] {
    ::pthread_setname_np(::pthread_self(), "vl-exit-flush");
    body();
  });
}

bool QuitCoordinator::claim() {
  QuitPhase expected = QuitPhase::Idle;
  // The exchange succeeds only from idle, so of several threads calling at once exactly one gets
  // true.
  return phase_.compare_exchange_strong(expected, QuitPhase::Quitting, std::memory_order_acq_rel);
}

void QuitCoordinator::register_continuity_flush(ContinuityFlush flush) {
  std::lock_guard lock(flushes_mutex_);
  flushes_.push_back(std::make_shared<ContinuityFlush>(std::move(flush)));
}

boost::asio::awaitable<bool> QuitCoordinator::flush_continuity_within(std::chrono::milliseconds within) {
  const core::SteadyTime deadline = clock_->now_monotonic() + within;
  // A copy of the pointers lets the flushes run without the mutex, and keeps the function objects,
  // whose captures their coroutines may still read, alive while this waits.
  std::vector<std::shared_ptr<ContinuityFlush>> flushes;
  {
    std::lock_guard lock(flushes_mutex_);
    flushes = flushes_;
  }
  if (flushes.empty()) co_return true;
  auto executor = co_await boost::asio::this_coro::executor;
  std::vector<core::TaskHandle> running;
  // All are started before the first is joined, so the wait is about as long as the slowest flush,
  // not the sum: waits of 100, 200 and 300 ms take about 300 ms.
  for (const auto& flush : flushes)
    running.push_back(core::spawn(executor, (*flush)(), {.name = "quit.flush", .on_failure = {}}));
  auto all = [](std::vector<core::TaskHandle>* tasks) -> boost::asio::awaitable<void> {
    for (const core::TaskHandle& task : *tasks) co_await task.join();
  };
  // The handles cancel whatever has not finished when they go.
  co_return co_await core::with_deadline(*clock_, deadline, all(&running));
}

void QuitCoordinator::set_call_drain(CallDrain drain) {
  std::lock_guard lock(flushes_mutex_);
  call_drain_ = std::make_shared<CallDrain>(std::move(drain));
}

boost::asio::awaitable<bool> QuitCoordinator::drain_calls_within(std::chrono::milliseconds within) {
  const core::SteadyTime deadline = clock_->now_monotonic() + within;
  std::shared_ptr<CallDrain> drain;
  {
    std::lock_guard lock(flushes_mutex_);
    drain = call_drain_;
  }
  // Two cases count as nothing to drain: none was set, or an empty function was, which would throw
  // when called.
  if (!drain || !*drain) co_return true;
  // The deadline goes to the drain itself instead of a timeout around it, because the drain has to
  // cancel and answer the calls that are left.
  auto draining = (*drain)(*clock_, deadline);
  co_return co_await std::move(draining);
}

bool QuitCoordinator::acknowledge(const core::Uuid& token) {
  std::shared_ptr<PendingAck> pending;
  {
    std::lock_guard lock(ack_mutex_);
    // A stale token, or one that arrives after `run` stopped waiting and cleared the slot, is
    // refused here.
    if (!pending_ack_ || pending_ack_->token != token) return false;
    // Emptying the slot makes a second acknowledgement with the same token return false.
    pending = std::exchange(pending_ack_, nullptr);
  }
  return pending->signal.set(true);
}

void QuitCoordinator::arm_watchdog(int exit_code) {
  try {
    // The deadline counts from this call, not from the start of the quit, so arming again grants
    // the full time anew.
    auto watchdog = std::make_unique<Watchdog>(clock_, clock_->now_monotonic() + deadlines_.watchdog,
                                               watchdog_generation_, exit_, exit_code);
    std::lock_guard lock(owned_mutex_);
    watchdogs_.push_back(std::move(watchdog));
  } catch (const std::system_error&) {
    // Without a thread the quit still goes on, bounded only by the deadlines of its stages.
    core::log_warn("quit.watchdog_unavailable");
  }
}

void QuitCoordinator::disarm_watchdogs() {
  // Comes before the joins: a watchdog whose sleep has just ended then fails its generation check
  // instead of ending the process.
  watchdog_generation_->fetch_add(1);
  std::vector<std::unique_ptr<Watchdog>> disarmed;
  {
    std::lock_guard lock(owned_mutex_);
    disarmed = std::move(watchdogs_);
  }
  disarmed.clear();  // stops their waits and joins their threads
}

void QuitCoordinator::own(core::TaskHandle task) {
  std::lock_guard lock(owned_mutex_);
  // Drops handles of finished tasks, such as quits the user declined, so the list does not grow
  // with each request. Unfinished ones must stay, since dropping a handle cancels its task.
  std::erase_if(tasks_, [](const core::TaskHandle& held) { return held.finished(); });
  tasks_.push_back(std::move(task));
}

boost::asio::awaitable<std::vector<std::string>> QuitCoordinator::run(QuitStages& stages, AppExitIntent intent) {
  const core::SteadyTime start = clock_->now_monotonic();
  const QuitDeadlines limits = deadlines_;
  std::vector<std::string> timed_out;
  bool acknowledged = false;

  stages.refuse_new_sessions();
  auto pending = std::make_shared<PendingAck>(core::Uuid::v4());
  {
    std::lock_guard lock(ack_mutex_);
    // Published before `announce`, because the front end may acknowledge while that call is still
    // running; with an empty slot the answer would be refused and the quit would wait out its
    // time.
    pending_ack_ = pending;
  }
  // When the front end could not be told there is no wait, and "renderer" is not listed as timed
  // out although the log shows no acknowledgement.
  if (stages.announce(pending->token, intent)) {
    // An acknowledgement already there counts, whatever the timer says.
    acknowledged = pending->signal.get().has_value() ||
                   (co_await core::with_timeout(*clock_, limits.acknowledgement, pending->signal.wait())).has_value();
    if (!acknowledged) timed_out.emplace_back("renderer");
  }
  {
    std::lock_guard lock(ack_mutex_);
    pending_ack_.reset();
  }
  // The front end has been told (and has answered, or had its time): its
  // calls still running finish now, before the services they use go.
  if (!co_await drain_calls_within(limits.commands)) timed_out.emplace_back("commands");
  if (!co_await flush_continuity_within(limits.continuity)) timed_out.emplace_back("continuity");
  // A stage that runs out of time is abandoned and noted, and the next one still runs.
  if (!co_await core::with_timeout(*clock_, limits.lifecycle, stages.record_lifecycle(intent))) {
    timed_out.emplace_back("lifecycle");
  }
  if (!co_await core::with_timeout(*clock_, limits.terminals, stages.prepare_terminals(intent))) {
    timed_out.emplace_back("terminals");
  }
  const auto elapsed = clock_->now_monotonic() - start;
  // Teardown gets what the earlier steps left: after 1200 ms it has 3800 ms, after 4900 ms the 100
  // ms left are raised to 250. With the default limits the earlier steps can use up the whole 5000
  // ms, so the staged run ends near 5250 ms, still ahead of the 6000 ms watchdog.
  auto budget = elapsed >= limits.total ? std::chrono::steady_clock::duration::zero() : limits.total - elapsed;
  if (budget <= kMinimumTeardown) budget = kMinimumTeardown;
  if (!co_await core::with_timeout(*clock_, budget, stages.teardown())) timed_out.emplace_back("teardown");

  mark_exiting();
  core::log_info("quit.prepared", {{"intent", variant_name(intent)},
                                   {"renderer_acknowledged", acknowledged},
                                   {"timed_out", joined(timed_out)},
                                   {"elapsed_ms", quit_whole_ms(clock_->now_monotonic() - start)}});
  co_return timed_out;
}

boost::asio::awaitable<updates::HandoffOutcome> QuitCoordinator::run_handoff(QuitStages& stages,
                                                                             updates::InstallStep install,
                                                                             std::function<void(bool)> claimed) {
  const bool won = claim();
  // Called for a lost claim too, so the listener hears false before the busy outcome is returned.
  if (claimed) claimed(won);
  if (!won) co_return updates::HandoffOutcome::busy();
  arm_watchdog(0);
  co_await run(stages, AppExitIntent::Update);
  // The installer may ask the user for rights and take its time.
  disarm_watchdogs();
  // The services are already torn down here, so the install step cannot count on them. No value
  // means the step failed.
  const std::optional<updates::InstallAction> action = co_await install();
  // The phase stays exiting even after a failed install, so a later `request_quit` does nothing;
  // if the caller does not end the process, this second watchdog does.
  arm_watchdog(0);
  co_return action ? updates::HandoffOutcome::installed(*action) : updates::HandoffOutcome::recovered();
}

boost::asio::awaitable<updates::HandoffOutcome> update_handoff(std::shared_ptr<QuitCoordinator> coordinator,
                                                               std::shared_ptr<QuitStages> stages,
                                                               updates::InstallStep install,
                                                               std::function<void(bool)> claimed) {
  updates::HandoffOutcome outcome;
  if (!coordinator) {
    // With no coordinator there is nothing to compete with, so the claim is reported as won.
    if (claimed) claimed(true);
    const std::optional<updates::InstallAction> action = co_await install();
    outcome = action ? updates::HandoffOutcome::installed(*action) : updates::HandoffOutcome::recovered();
  } else {
    // `run_handoff` takes the stages by reference; the shared pointers among this coroutine's
    // parameters keep them and the coordinator alive until it completes.
    auto handing = coordinator->run_handoff(*stages, std::move(install), std::move(claimed));
    outcome = co_await std::move(handing);
  }
  core::log_info("app_update.handoff", {{"outcome", debug_text(outcome)}});
  co_return outcome;
}

void request_quit(AppState& state, shell::AppHandle& app, AppExitIntent intent, int exit_code, bool confirm) {
  auto coordinator = state.registered<QuitCoordinator>();
  if (!coordinator) {
    app.exit(exit_code);
    return;
  }
  // An early way out, not the deciding check: the phase stays idle while a dialog is open, so
  // further requests pass here and are settled by the quit guard and the claim.
  if (coordinator->phase() != QuitPhase::Idle) return;
  // Captures nothing and takes its values as parameters, which the coroutine frame keeps. Captures
  // would live in the lambda object, which is gone once this function returns, while the task
  // still runs.
  auto quit = [](AppState* state, shell::AppHandle* app, std::shared_ptr<QuitCoordinator> coordinator,
                 AppExitIntent intent, int exit_code, bool confirm) -> boost::asio::awaitable<void> {
    // Resolved before the question, since the intent decides which terminals are counted.
    if (intent == AppExitIntent::External) intent = co_await resolve_external(*state);
    // Declining leaves the phase idle, so the next request can ask again.
    if (confirm && !co_await confirm_quit(*state, *app, intent)) co_return;
    // Claimed only after the answer; an update or a bare exit may have won while the dialog was
    // open, and this quit then stops.
    if (!coordinator->claim()) co_return;
    coordinator->arm_watchdog(exit_code);
    ShellQuitStages stages(*state, *app);
    co_await coordinator->run(stages, intent);
    app->exit(exit_code);
  };
  // The coordinator has to hold the handle, as the task would be cancelled if it were dropped
  // here. The task keeps plain pointers to `state` and `app`, so both must outlive it.
  coordinator->own(state.runtime().spawn(quit(&state, &app, coordinator, intent, exit_code, confirm),
                                         {.name = "quit.request", .on_failure = {}}));
}

void bounded_native_flush(AppState& state, shell::AppHandle& app, QuitCoordinator& coordinator, AppExitIntent intent) {
  if (!coordinator.claim()) return;
  coordinator.mark_exiting();
  // No stages object runs on this path, so the terminal manager is told directly.
  if (auto manager = state.registered<terminals::TerminalManager>()) manager->mark_quitting();
  // Shared with the flush thread, which may still be working, and set the promise, after the wait
  // below has given up and this function has returned.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> signalled = done->get_future();
  auto flush = [&coordinator]() -> boost::asio::awaitable<void> {
    // The command calls still running and the continuity state, side by
    // side: neither needs the other.
    auto draining = coordinator.drain_calls_within(std::chrono::milliseconds(250));
    auto flushing = coordinator.flush_continuity_within(std::chrono::milliseconds(250));
    // The results keep the order of the arguments: first the drain, then the continuity flush.
    // Side by side the two take at most about 250 ms, not 500.
    const std::tuple<bool, bool> done_in_time = co_await core::together(std::move(draining), std::move(flushing));
    if (!std::get<0>(done_in_time)) core::log_warn("quit.bare_exit_commands_timed_out");
    if (!std::get<1>(done_in_time)) core::log_warn("quit.bare_exit_continuity_timed_out");
  };
  auto teardown = [&state, &app, &coordinator]() -> boost::asio::awaitable<void> {
    co_await core::with_timeout(coordinator.clock(), std::chrono::milliseconds(500), quit_teardown(state, app));
  };
  try {
    // The body holds `state`, `app` and the coordinator by reference and can outlast this call;
    // the coordinator's destructor joins the thread.
    coordinator.start_exit_flush([executor = state.runtime().executor(), &state, &app, intent, flush, teardown, done] {
      // A step that failed, or a runtime that stopped, does not hold up the
      // steps after it. Each runs on a strand, as every task of the runtime
      // does, so the two sides of its races never run at once.
      try {
        core::block_on(executor, flush());
      } catch (...) {
      }
      // On this thread, which holds no connection: the record is there even
      // when the teardown does not finish.
      write_unclean_lifecycle(state, app, intent);
      try {
        core::block_on(executor, teardown());
      } catch (...) {
      }
      // The catches above let a failed flush or teardown still get here, so the waiting thread is
      // released without sitting out its time.
      done->set_value();
    });
  } catch (const std::system_error&) {
    // With no thread to set the promise, the wait below would last its full time for nothing.
    return;
  }
  // The 250 ms of the flush and the 500 ms of the teardown add up to this 750 ms wait; writing the
  // record comes on top. Running out of time only ends the wait, not the thread.
  if (signalled.wait_for(kBareExitWait) != std::future_status::ready) core::log_warn("quit.bare_exit_flush_timed_out");
}

}  // namespace vz::app
