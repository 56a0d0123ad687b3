/*
 * Takes one chat turn from a stored prompt to a finished run. begin_run stores the thread with the
 * new prompt and registers a run, and launch_resolved_turn then spawns the program, writes its
 * input and hands the output to a drive_run task. That task loops: it picks up an event, a wake or
 * a revocation, asks the TurnDriver what to do, and lets carry_out do it until one action ends the
 * run. The ActiveChatRun is shared by all these steps, and its state, process and attachment claim
 * are each reached through their own lock. Once the run is registered, a ChatStartGuard covers it
 * until it is settled or the driver task has taken over.
 */
#include "chat/runs/turn_launch.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chat/runs/engine_event_reduction.hpp"
#include "chat/runs/provider_event_parser.hpp"
#include "chat/runs/provider_failures.hpp"
#include "chat/runs/provider_start.hpp"
#include "chat/runs/provider_turn_launch.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/sensitive_markers.hpp"
#include "domain/chat/chat_event_batcher.hpp"
#include "domain/chat/chat_live_run.hpp"
#include "domain/claude_stream.hpp"
#include "libs/core/deadline.hpp"
#include "libs/core/log.hpp"
#include "persistence/chat_thread_store.hpp"

namespace vz::chat {

namespace {

namespace asio = boost::asio;
using domain::AgentEngine;
using domain::ChatApplicationError;
using StartResult = std::expected<ChatTurnStart, ChatApplicationError>;

// Takes the program out of the run and ends its process tree; the slot
// stays locked until the tree is gone.
asio::awaitable<void> terminate_launched(ActiveChatRun& run) {
  auto slot = co_await run.process.lock();
  // The local pointer keeps the program alive across the await below. A second call finds the slot
  // null and terminates nothing.
  std::shared_ptr<agents::ProviderProcess> process = std::move(*slot);
  *slot = nullptr;
  if (process) (void)co_await process->terminate_process_tree();
}

}  // namespace

ChatStartGuard::~ChatStartGuard() {
  // A destructor cannot await, so the settling goes to a task. The coroutine takes its own shared
  // pointers to the service and the run, which therefore outlive the guard.
  if (!armed_) return;
  (void)service_->start_task(executor_, settle_abandoned(service_, run_), "chat.settle_abandoned_start");
}

asio::awaitable<void> ChatStartGuard::settle_abandoned(std::shared_ptr<ChatService> service,
                                                       std::shared_ptr<ActiveChatRun> run) {
  co_await service->register_run_if_absent(run);
  co_await service->fail_run_with_diagnostic(std::move(run), kUnclassifiedFailure);
}

std::string user_item_id(const core::Uuid& run_id) {
  std::string hex;
  // The dashes are skipped and the loop stops at 8 digits, so a run id starting 3f2a9c10-81c0
  // gives "user-3f2a9c10".
  for (char c : run_id.to_string()) {
    if (c != '-') hex.push_back(c);
    if (hex.size() == 8) break;
  }
  return "user-" + hex;
}

asio::awaitable<std::expected<std::shared_ptr<ActiveChatRun>, ChatApplicationError>> begin_run(
    ChatService& service, const domain::ChatThread& thread, bool from_general_draft, std::string_view prompt_text,
    std::optional<AttachmentClaim>& claim, core::Uuid run_id, std::optional<core::Uuid> agent_draft_of) {
  // All edits go to a copy, because the untouched `thread` is what the compare-and-swap below
  // expects to find in the store.
  domain::ChatThread working = thread;
  working.apply_plan_action();
  // A handoff drops the old resume cursor and starts the usage total from zero, before the copy is
  // stored.
  if (working.needs_provider_handoff) {
    working.resume_cursor.reset();
    working.engine_usage_total = domain::ChatUsage{};
  }
  // One marker anywhere replaces the whole text, not just the matching part. This affects only the
  // stored transcript; the program's input travels separately in ResolvedTurn::provider_input.
  const std::string shown =
      scan_sensitive_markers(prompt_text, 0) ? std::string(kSensitiveValueOmitted) : std::string(prompt_text);
  std::vector<domain::LocalFileAttachment> attachments;
  if (claim) attachments = claim->attachments();
  // A refused prompt returns before anything is stored, with the claim still uncommitted in the
  // caller's hands.
  if (auto appended = working.append_user_prompt_with_attachments(
          user_item_id(run_id), shown, mutation_time(service.clock(), working), std::move(attachments));
      !appended) {
    co_return std::unexpected(chat_error(std::move(appended.error())));
  }
  std::optional<domain::ChatThread> expected;
  // An empty `expected` stands for a thread that is not in the store yet, which is the case for
  // both kinds of draft.
  if (!from_general_draft && !agent_draft_of) expected = thread;
  auto stored = co_await service.persist_cas(working.id, std::move(expected), working);
  if (!stored) co_return std::unexpected(stored.error());
  // The claim is committed only after the store accepted the thread that names its attachments; a
  // conflict returns above and leaves it uncommitted.
  if (claim) claim->commit();
  if (from_general_draft) {
    if (auto session = service.session_lock()) (*session)->remove_general_draft(working.id);
  }
  if (agent_draft_of) {
    if (auto session = service.session_lock()) {
      // The Agent may hold a different draft by now, since storing the thread suspended this
      // coroutine. The id check keeps such a newer draft in place.
      auto held = (*session)->agent_drafts.find(*agent_draft_of);
      if (held != (*session)->agent_drafts.end() && held->second.id == working.id) (*session)->agent_drafts.erase(held);
    }
  }
  auto revision = thread_revision(working);
  if (!revision) co_return std::unexpected(revision.error());
  // The id is copied and the revision computed before `working` is moved into the run's state.
  const core::Uuid thread_id = working.id;
  auto run = std::make_shared<ActiveChatRun>(
      run_id, thread_id, ActiveChatRunState::create(std::move(working), std::move(*revision), service.clock()));
  {
    // The run owns the claim from here on, and finish_run releases it when the program has exited.
    auto slot = co_await run->attachment_claim.lock();
    *slot = std::move(claim);
    // Moving from an optional leaves it engaged, so the reset is what makes the caller's claim
    // empty.
    claim.reset();
  }
  co_await service.register_run(run);
  co_return run;
}

asio::awaitable<StartResult> launch_resolved_turn(std::shared_ptr<ChatService> service, ResolvedTurn turn) {
  auto begun = co_await begin_run(*service, turn.thread, turn.from_general_draft, turn.prompt_text, turn.claim,
                                  turn.run_id, turn.from_agent_draft);
  // No guard exists yet, so a refusal such as a changed thread goes straight back to the caller as
  // an error.
  if (!begun) co_return std::unexpected(begun.error());
  std::shared_ptr<ActiveChatRun> run = std::move(*begun);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // From here on, destroying this coroutine early leaves a registered run that somebody has to
  // end. Each return below disarms the guard first, because that path settles the run itself or
  // has handed it to the driver.
  ChatStartGuard guard(service, run, executor);
  // Released only after begin_run registered the run, so the next holder of the thread lock can
  // already find it.
  turn.thread_lock.release();
  turn.grant_hold.release();

  // Read now because `turn.launch` is moved into the spawn below.
  const AgentEngine engine = turn.launch.kind();
  const core::Clock& clock = service->clock();
  std::optional<ChatApplicationError> failure;

  // A new chat on this machine gets its title job before its program starts.
  if (turn.launch.working_directory().is_native() && !turn.launch.is_ssh_transport()) {
    auto state = co_await run->state.lock();
    ChatService::schedule_title(service, executor, state->thread);
  }

  auto spawning =
      spawn_provider_before_deadline(std::move(turn.launch), turn.backend, run->run_id, turn.deadlines.start, clock);
  auto spawned = co_await std::move(spawning);
  if (!spawned) {
    guard.disarm();
    auto settling = service->settle_failed_start(run, spawned.error());
    co_return co_await std::move(settling);
  }
  std::shared_ptr<agents::ProviderProcess> process = std::move(*spawned);
  {
    // The program is put into the run before stop_requested is read. A stop flagged during the
    // spawn is then seen just below, and a later one can find the program in the slot.
    auto slot = co_await run->process.lock();
    *slot = process;
  }
  bool stopped = false;
  {
    auto state = co_await run->state.lock();
    stopped = state->stop_requested;
  }
  std::optional<agents::ProviderOutputReceiver> output;
  if (stopped) {
    failure = ChatApplicationError::plain(domain::ChatApplicationErrorKind::ProviderUnavailable);
  } else {
    output = co_await process->take_output();
    if (!output) failure = provider_startup_error(run->run_id, engine, launch_failed_kind(engine));
  }
  // The prompt is written only when no stop was flagged and the output receiver was obtained;
  // otherwise `failure` is already set.
  if (!failure) {
    auto writing = write_provider_prompt_before_deadline(process, std::move(turn.provider_input), run->run_id, engine,
                                                         turn.deadlines.start, clock);
    auto written = co_await std::move(writing);
    if (!written) failure = written.error();
  }
  if (failure) {
    // The process tree is brought down through the run's own slot before the failure is settled,
    // so the chat is not settled while its program is still being terminated.
    process.reset();
    output.reset();
    co_await terminate_launched(*run);
    guard.disarm();
    auto settling = service->settle_failed_start(run, *failure);
    co_return co_await std::move(settling);
  }

  process.reset();
  // The receiver and the authority move into the driver coroutine, so a refused task takes them
  // with it. The program is then still running without a reader and has to be ended here.
  if (!service->start_task(executor,
                           drive_run(service, run, std::move(*output), turn.deadlines, std::move(turn.authority)),
                           "chat.run_driver")) {
    // The application is quitting: the driver was dropped unstarted.
    co_await terminate_launched(*run);
    guard.disarm();
    auto settling = service->settle_failed_start(
        run, ChatApplicationError::plain(domain::ChatApplicationErrorKind::ProviderUnavailable));
    co_return co_await std::move(settling);
  }
  guard.disarm();
  co_return co_await service->start_result(run);
}

namespace {

// How the driver's task wakes: output queued (or the channel ended), the
// driver's wake time passed, or the authority revoked. It takes no output:
// only `try_recv` does, after it (turn_driver.hpp).
enum class Woken : std::uint8_t { Output, Due, Revoked };

// Waits for whichever comes first and answers with its kind. A due time of SteadyTime::max() means
// no time limit, so no clock wait is made and only output or a revocation can end the wait.
asio::awaitable<Woken> wait_for_output(agents::ProviderOutputReceiver& output, core::SteadyTime due,
                                       const core::Clock& clock, RemoteAuthority* authority) {
  auto ready = [&]() -> asio::awaitable<bool> {
    if (due == core::SteadyTime::max()) {
      co_await output.wait_ready();
      co_return true;
    }
    auto waiting = core::with_deadline(clock, due, output.wait_ready());
    co_return co_await std::move(waiting);
  };
  if (authority == nullptr) co_return co_await ready() ? Woken::Output : Woken::Due;
  using namespace asio::experimental::awaitable_operators;
  // The `||` operator finishes with the first side to complete and cancels the other. Index 1 is
  // the revocation; index 0 carries the bool from `ready`, where false means the due time passed.
  auto raced = co_await (ready() || authority->cancelled());
  if (raced.index() == 1) co_return Woken::Revoked;
  co_return std::get<0>(raced) ? Woken::Output : Woken::Due;
}

// Anything that is neither Stalled nor Unreadable is logged as closed output, so a new alternative
// needs its own branch here.
void log_driver_failure(const ActiveChatRun& run, domain::AgentEngine engine, const TurnFailureLog& log) {
  if (const auto* stalled = std::get_if<TurnFailureLog::Stalled>(&log.value)) {
    log_turn_stalled(FailureSurface::Chat, run.run_id, engine, stalled->had_activity, stalled->quiet_for_secs);
  } else if (const auto* unreadable = std::get_if<TurnFailureLog::Unreadable>(&log.value)) {
    log_protocol_violation(FailureSurface::Chat, run.run_id, engine, unreadable->reason);
  } else {
    log_output_closed(FailureSurface::Chat, run.run_id, engine);
  }
}

// The program exited: the final events folded (forced), then the program,
// the claim and the chat's staged attachments released.
asio::awaitable<void> finish_run(ChatService& service, const std::shared_ptr<ActiveChatRun>& run,
                                 domain::AgentEngine engine, TurnAction::Finish finish) {
  // Logged first because the next statement moves `finish.events` away.
  log_failed_turn(FailureSurface::Chat, run->run_id, engine, finish.exit_code, finish.stderr_bytes, finish.events);
  auto applied = co_await service.apply_engine_events(run, std::move(finish.events), true);
  // A refused final batch ends the run with the generic failure, and the releases below still
  // happen.
  if (!applied) co_await service.fail_run_with_diagnostic(run, kUnclassifiedFailure);
  {
    auto slot = co_await run->process.lock();
    *slot = nullptr;
  }
  {
    auto slot = co_await run->attachment_claim.lock();
    slot->reset();
  }
  auto sweeping = service.sweep_thread_attachments(run->thread_id);
  co_await std::move(sweeping);
}

enum class Carried : std::uint8_t { Going, Ended };

// Carries out the driver's answer in order; Ended once the run has ended.
asio::awaitable<Carried> carry_out(ChatService& service, const std::shared_ptr<ActiveChatRun>& run, TurnDriver& driver,
                                   TurnActions actions) {
  // The first action that ends the run returns at once, so the actions after it in the list are
  // dropped.
  for (TurnAction& action : actions) {
    if (auto* apply = std::get_if<TurnAction::Apply>(&action.value)) {
      auto applied = co_await service.apply_engine_events(run, std::move(apply->events), apply->forced);
      // A refused batch is skipped when `fail_if_refused` is false, and the run goes on with the
      // next action.
      if (applied || !apply->fail_if_refused) continue;
      co_await service.fail_run_with_diagnostic(run, kUnclassifiedFailure);
      co_return Carried::Ended;
    }
    if (std::holds_alternative<TurnAction::Yield>(action.value)) {
      const asio::any_io_executor executor = co_await asio::this_coro::executor;
      // Posting to its own executor puts this coroutine behind the handlers already queued, so a
      // long run of output does not keep them waiting.
      co_await asio::post(executor, asio::use_awaitable);
    } else if (const auto* check = std::get_if<TurnAction::CheckRun>(&action.value)) {
      bool finished = false;
      bool stop_requested = false;
      {
        // The flags are copied and the lock released before the driver's answer is carried out,
        // since those actions may need the same lock, as a nested CheckRun does.
        auto state = co_await run->state.lock();
        finished = state->finished;
        stop_requested = state->stop_requested;
      }
      // The driver's answer to the flags is a list of its own, carried out by recursion before the
      // remaining actions. Ended passes up through each level.
      auto carrying = carry_out(service, run, driver, driver.run_state(finished, stop_requested, check->now));
      if (co_await std::move(carrying) == Carried::Ended) co_return Carried::Ended;
    } else if (auto* failed = std::get_if<TurnAction::Fail>(&action.value)) {
      log_driver_failure(*run, driver.engine(), failed->log);
      co_await service.fail_run_with_diagnostic(run, failed->kind);
      co_return Carried::Ended;
    } else if (auto* finish = std::get_if<TurnAction::Finish>(&action.value)) {
      auto finishing = finish_run(service, run, driver.engine(), std::move(*finish));
      co_await std::move(finishing);
      co_return Carried::Ended;
    } else if (std::holds_alternative<TurnAction::Revoke>(action.value)) {
      co_await revoke_remote_run(service, run);
      co_return Carried::Ended;
    } else {
      co_return Carried::Ended;  // Stop: the run ended elsewhere.
    }
  }
  co_return Carried::Going;
}

}  // namespace

asio::awaitable<void> drive_run(std::shared_ptr<ChatService> service, std::shared_ptr<ActiveChatRun> run,
                                agents::ProviderOutputReceiver output, TurnDeadlines deadlines,
                                std::shared_ptr<RemoteAuthority> authority) {
  const core::Clock& clock = service->clock();
  TurnDriver::Options options{.run_id = run->run_id, .deadlines = deadlines};
  {
    // Held only long enough to copy the settings; the loop below takes the state lock again
    // through the actions.
    auto state = co_await run->state.lock();
    options.engine = state->thread.provider;
    options.mode = state->thread.mode;
    options.planning = turn_is_planning(state->thread);
  }
  options.started = clock.now_monotonic();
  std::optional<TurnDriver> driver = TurnDriver::create(options);
  if (!driver) {
    co_await service->fail_run_with_diagnostic(run, kUnclassifiedFailure);
    co_return;
  }

  for (;;) {
    // A revocation goes first, then output that is already queued, then
    // what the wait brings.
    std::optional<agents::ProviderOutputEvent> event;
    TurnActions actions;
    if (authority && authority->revoked()) {
      actions = driver->revoked();
    } else if (event = output.try_recv(); !event) {
      // Reached only when nothing is queued, so a burst of output is drained without waiting in
      // between.
      auto waiting = wait_for_output(output, driver->wake_at(), clock, authority.get());
      const Woken woken = co_await std::move(waiting);
      if (woken == Woken::Revoked) {
        actions = driver->revoked();
      } else if (woken == Woken::Due) {
        // `event` stays empty on this path, as it does after a revocation or a close.
        actions = driver->woke(clock.now_monotonic());
      } else if (event = output.try_recv(); !event) {
        // The wait reported output but the queue is still empty, which means the channel has
        // ended.
        actions = driver->closed();
      }
    }
    if (event) actions = driver->output(std::move(*event), clock.now_monotonic(), clock.now_unix_ms());
    auto carrying = carry_out(*service, run, *driver, std::move(actions));
    if (co_await std::move(carrying) == Carried::Ended) co_return;
    // Only a round that handled output gets the beat below; after a timed wake the loop goes
    // straight back to the revocation check.
    if (!event) continue;
    // The flush beat, once the line's batches went out.
    auto beating = carry_out(*service, run, *driver, driver->line_done(clock.now_monotonic()));
    if (co_await std::move(beating) == Carried::Ended) co_return;
  }
}

}  // namespace vz::chat
