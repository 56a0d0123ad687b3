/*
 * Stops what runs for the signed-in account and keeps the record of its terminals and chat runs.
 * The track and forget methods maintain two collections, each behind its own mutex. Teardown
 * interrupts requests, takes the gate exclusively, stops the services in turn, copies both
 * collections and then ends terminals, chat runs and browser surfaces together. It removes an
 * entry only once its end is confirmed, so what failed stays tracked for a later teardown.
 */
#include "account/session/authenticated_resources.hpp"

#include "libs/core/async/channel.hpp"
#include "libs/core/async/race.hpp"
#include "libs/core/log.hpp"

namespace vz::account {

namespace {

using TeardownStep = std::function<boost::asio::awaitable<void>()>;

// Runs a step of the teardown when its service exists; a failing step is
// logged and the teardown goes on.
boost::asio::awaitable<void> run_teardown_step(const TeardownStep& step, std::string name) {
  if (!step) co_return;
  try {
    co_await step();
  } catch (const std::exception& error) {
    core::log_warn("auth.teardown_step_failed", {{"step", name}, {"error", error.what()}});
  }
}

std::string_view teardown_reason(TeardownScope scope) {
  switch (scope) {
    case TeardownScope::SignedOut: return "signed_out";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new scope is left unhandled.
  return "signed_out";
}

// Closes the reply channel once the last copy of the main-thread task is
// gone, run or not, so the teardown never waits for a task that was dropped.
struct ReplyCloser {
  explicit ReplyCloser(std::shared_ptr<core::Channel<bool>> channel) : reply(std::move(channel)) {}
  // A copy would close the channel when it died, perhaps before the answer was sent, so the closer
  // is shared by pointer instead.
  ReplyCloser(const ReplyCloser&) = delete;
  ReplyCloser& operator=(const ReplyCloser&) = delete;
  ~ReplyCloser() {
    if (reply) reply->close();
  }
  std::shared_ptr<core::Channel<bool>> reply;
};

}  // namespace

// The caller must hold the gate exclusively. The steps run strictly one after another, and one
// that throws a standard exception neither stops the rest nor changes the teardown's result.
boost::asio::awaitable<void> AuthenticatedResources::stop_services_under_gate() {
  co_await run_teardown_step(work_.close_live_voice, "close_live_voice");
  co_await run_teardown_step(work_.interrupt_task_executions, "interrupt_task_executions");
  co_await run_teardown_step(work_.stop_scheduler, "stop_scheduler");
  co_await run_teardown_step(work_.stop_plugins, "stop_plugins");
  co_await run_teardown_step(work_.stop_message_wakes, "stop_message_wakes");
  co_await run_teardown_step(work_.cancel_reflections, "cancel_reflections");
}

boost::asio::awaitable<bool> AuthenticatedResources::end_terminals(std::vector<core::Uuid> ids) {
  // Without a terminal service the step succeeds only if nothing was tracked; with two ids it
  // answers false and both stay tracked.
  if (!work_.end_terminals) co_return ids.empty();
  TerminalsEnded outcome;
  try {
    outcome = co_await work_.end_terminals(std::move(ids));
  } catch (const std::exception& error) {
    core::log_warn("auth.teardown_step_failed", {{"step", "end_terminals"}, {"error", error.what()}});
    co_return false;
  }
  // Only ids the service names as ended are forgotten. If three were asked for and two ended, the
  // third remains for the next teardown. After an exception none is forgotten.
  for (const core::Uuid& id : outcome.ended) co_await forget_terminal(id);
  co_return outcome.all_ended;
}

boost::asio::awaitable<bool> AuthenticatedResources::end_chat_runs(
    std::vector<std::pair<core::Uuid, core::Uuid>> pairs) {
  bool all_ended = true;
  for (const auto& [thread_id, run_id] : pairs) {
    // Without a chat service the turn cannot be ended and stays tracked.
    ChatRunCancel outcome = ChatRunCancel::Failed;
    try {
      if (work_.cancel_chat_run) outcome = co_await work_.cancel_chat_run(thread_id, run_id);
    } catch (const std::exception& error) {
      core::log_warn("auth.teardown_step_failed", {{"step", "cancel_chat_run"}, {"error", error.what()}});
    }
    // An exception leaves the outcome at its initial Failed, so it lands here too. One failed run
    // makes the result false, but the loop still tries the remaining ones.
    if (outcome == ChatRunCancel::Failed) {
      all_ended = false;
      continue;
    }
    co_await forget_chat_run(thread_id, run_id);
  }
  co_return all_ended;
}

boost::asio::awaitable<bool> AuthenticatedResources::reset_browser_surfaces() {
  if (!work_.begin_renderer_navigation && !work_.reset_native_browser_surfaces) co_return true;
  // Navigation starts before the native reset is posted; a missing navigation hook counts as
  // success.
  const bool navigated = !work_.begin_renderer_navigation || work_.begin_renderer_navigation();
  // Without native surfaces there is nothing for the main thread to reset.
  if (!work_.reset_native_browser_surfaces) co_return navigated;
  if (!work_.main_thread) co_return false;
  // Room for one answer lets the main thread leave its result with try_send without waiting for
  // the receiver.
  auto reply = std::make_shared<core::Channel<bool>>(1);
  auto closer = std::make_shared<ReplyCloser>(reply);
  const bool posted = work_.main_thread->post([closer, reset = work_.reset_native_browser_surfaces] {
    bool ok = false;
    try {
      ok = reset();
    } catch (const std::exception& error) {
      core::log_warn("auth.teardown_step_failed", {{"step", "reset_browser_surfaces"}, {"error", error.what()}});
    }
    closer->reply->try_send(ok);
  });
  // Gives up the local share, so that only the task keeps the closer alive. If it were kept, a
  // dropped task would never close the channel and recv below would wait forever.
  closer.reset();
  // After a failed navigation the result is already false, so the posted reset is not waited for.
  if (!posted || !navigated) co_return false;
  std::optional<bool> answer = co_await reply->recv();
  // A channel closed without an answer gives nullopt, which counts as a failed reset.
  co_return answer.value_or(false);
}

boost::asio::awaitable<TeardownResult> AuthenticatedResources::teardown(TeardownScope scope) {
  const auto started = std::chrono::steady_clock::now();
  // Comes before the wait for the gate, so requests are already told to stop while exclusive
  // access is pending.
  co_await run_teardown_step(work_.interrupt_account_requests, "interrupt_account_requests");
  EffectGate::ExclusiveGuard exclusive = co_await gate_.exclusive();
  co_await stop_services_under_gate();
  // The lists are copied only after the services have stopped, so they reflect what those steps
  // added or removed.
  std::vector<core::Uuid> terminal_ids = co_await terminals();
  std::vector<std::pair<core::Uuid, core::Uuid>> chat_pairs = co_await chat_runs();
  // Counted before the vectors are moved away; the logs therefore show how many were tracked, not
  // how many ended.
  const std::size_t terminal_count = terminal_ids.size();
  const std::size_t chat_count = chat_pairs.size();
  core::log_warn("auth.privileged_resources_revoked", {{"reason", teardown_reason(scope)}});
  auto [terminals_ok, chats_ok, browser_ok] = co_await core::together(
      end_terminals(std::move(terminal_ids)), end_chat_runs(std::move(chat_pairs)), reset_browser_surfaces());
  // Released by hand because the guard would otherwise hold the gate through the last step and the
  // logging.
  exclusive.release();
  co_await run_teardown_step(work_.cancel_account_scoped_work, "cancel_account_scoped_work");
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Only these three results decide between Complete and Incomplete; the duration is recorded for
  // a complete teardown alone.
  if (!(terminals_ok && chats_ok && browser_ok)) {
    core::log_error("auth.privileged_resource_teardown_failed",
                    {{"elapsed_ms", elapsed_ms}, {"terminal_count", terminal_count}, {"chat_count", chat_count}});
    co_return TeardownResult::Incomplete;
  }
  if (work_.record_duration) work_.record_duration("auth.teardown", elapsed);
  core::log_info("performance.auth_teardown", {{"elapsed_ms", elapsed_ms},
                                               {"terminal_count", terminal_count},
                                               {"chat_count", chat_count},
                                               {"ok", true}});
  co_return TeardownResult::Complete;
}

boost::asio::awaitable<void> AuthenticatedResources::track_terminal(core::Uuid session_id) {
  auto lock = co_await terminals_mutex_.lock();
  terminals_.insert(session_id);
}

boost::asio::awaitable<void> AuthenticatedResources::forget_terminal(core::Uuid session_id) {
  auto lock = co_await terminals_mutex_.lock();
  terminals_.erase(session_id);
}

boost::asio::awaitable<void> AuthenticatedResources::track_chat_run(core::Uuid thread_id, core::Uuid run_id) {
  auto lock = co_await chat_runs_mutex_.lock();
  // A thread has one tracked run: tracking run B on a thread that holds run A replaces A.
  chat_runs_.insert_or_assign(thread_id, run_id);
}

boost::asio::awaitable<void> AuthenticatedResources::forget_chat_run(core::Uuid thread_id, core::Uuid run_id) {
  auto lock = co_await chat_runs_mutex_.lock();
  // The run must match as well as the thread. If B has replaced A, a late call to forget A leaves
  // B tracked.
  if (auto it = chat_runs_.find(thread_id); it != chat_runs_.end() && it->second == run_id) chat_runs_.erase(it);
}

// Drops the thread's entry whichever run it holds, unlike forget_chat_run.
boost::asio::awaitable<void> AuthenticatedResources::forget_chat_thread(core::Uuid thread_id) {
  auto lock = co_await chat_runs_mutex_.lock();
  chat_runs_.erase(thread_id);
}

// Returns a copy and frees the mutex on return. end_terminals can then call forget_terminal, which
// takes the same mutex, while it walks its own list.
boost::asio::awaitable<std::vector<core::Uuid>> AuthenticatedResources::terminals() {
  auto lock = co_await terminals_mutex_.lock();
  co_return std::vector<core::Uuid>(terminals_.begin(), terminals_.end());
}

boost::asio::awaitable<std::vector<std::pair<core::Uuid, core::Uuid>>> AuthenticatedResources::chat_runs() {
  auto lock = co_await chat_runs_mutex_.lock();
  co_return std::vector<std::pair<core::Uuid, core::Uuid>>(chat_runs_.begin(), chat_runs_.end());
}

}  // namespace vz::account
