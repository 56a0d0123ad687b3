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
  std::shared_ptr<agents::ProviderProcess> process = std::move(*slot);
  *slot = nullptr;
  if (process) (void)co_await process->terminate_process_tree();
}

// The later of two instants; the end of time stays the end of time.
core::SteadyTime driver_due(core::SteadyTime from, std::chrono::steady_clock::duration span) {
  if (span > core::SteadyTime::max() - from) return core::SteadyTime::max();
  return from + span;
}

}  // namespace

core::SteadyTime next_flush_beat(core::SteadyTime started, core::SteadyTime now) {
  if (now < started) return driver_due(started, kTurnFlushTick);
  const auto beats = (now - started) / kTurnFlushTick;
  return driver_due(started, kTurnFlushTick * (beats + 1));
}

ChatStartGuard::~ChatStartGuard() {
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
  for (char c : run_id.to_string()) {
    if (c != '-') hex.push_back(c);
    if (hex.size() == 8) break;
  }
  return "user-" + hex;
}

asio::awaitable<std::expected<std::shared_ptr<ActiveChatRun>, ChatApplicationError>> begin_run(
    ChatService& service, const domain::ChatThread& thread, bool from_general_draft, std::string_view prompt_text,
    std::optional<AttachmentClaim>& claim, core::Uuid run_id, std::optional<core::Uuid> agent_draft_of) {
  domain::ChatThread working = thread;
  working.apply_plan_action();
  if (working.needs_provider_handoff) {
    working.resume_cursor.reset();
    working.engine_usage_total = domain::ChatUsage{};
  }
  const std::string shown =
      scan_sensitive_markers(prompt_text, 0) ? std::string(kSensitiveValueOmitted) : std::string(prompt_text);
  std::vector<domain::LocalFileAttachment> attachments;
  if (claim) attachments = claim->attachments();
  if (auto appended = working.append_user_prompt_with_attachments(
          user_item_id(run_id), shown, mutation_time(service.clock(), working), std::move(attachments));
      !appended) {
    co_return std::unexpected(chat_error(std::move(appended.error())));
  }
  std::optional<domain::ChatThread> expected;
  if (!from_general_draft && !agent_draft_of) expected = thread;
  auto stored = co_await service.persist_cas(working.id, std::move(expected), working);
  if (!stored) co_return std::unexpected(stored.error());
  if (claim) claim->commit();
  if (from_general_draft) {
    if (auto session = service.session_lock()) (*session)->remove_general_draft(working.id);
  }
  if (agent_draft_of) {
    if (auto session = service.session_lock()) {
      auto held = (*session)->agent_drafts.find(*agent_draft_of);
      if (held != (*session)->agent_drafts.end() && held->second.id == working.id) (*session)->agent_drafts.erase(held);
    }
  }
  auto revision = thread_revision(working);
  if (!revision) co_return std::unexpected(revision.error());
  const core::Uuid thread_id = working.id;
  auto run = std::make_shared<ActiveChatRun>(
      run_id, thread_id, ActiveChatRunState::create(std::move(working), std::move(*revision), service.clock()));
  {
    auto slot = co_await run->attachment_claim.lock();
    *slot = std::move(claim);
    claim.reset();
  }
  co_await service.register_run(run);
  co_return run;
}

asio::awaitable<StartResult> launch_resolved_turn(std::shared_ptr<ChatService> service, ResolvedTurn turn) {
  auto begun = co_await begin_run(*service, turn.thread, turn.from_general_draft, turn.prompt_text, turn.claim,
                                  turn.run_id, turn.from_agent_draft);
  if (!begun) co_return std::unexpected(begun.error());
  std::shared_ptr<ActiveChatRun> run = std::move(*begun);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  ChatStartGuard guard(service, run, executor);
  turn.thread_lock.release();
  turn.grant_hold.release();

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
  if (!failure) {
    auto writing = write_provider_prompt_before_deadline(process, std::move(turn.provider_input), run->run_id, engine,
                                                         turn.deadlines.start, clock);
    auto written = co_await std::move(writing);
    if (!written) failure = written.error();
  }
  if (failure) {
    process.reset();
    output.reset();
    co_await terminate_launched(*run);
    guard.disarm();
    auto settling = service->settle_failed_start(run, *failure);
    co_return co_await std::move(settling);
  }

  process.reset();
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

asio::awaitable<void> drive_run(std::shared_ptr<ChatService> service, std::shared_ptr<ActiveChatRun> run,
                                agents::ProviderOutputReceiver output, TurnDeadlines deadlines,
                                std::shared_ptr<RemoteAuthority> authority) {
  const core::Clock& clock = service->clock();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  AgentEngine engine = AgentEngine::ClaudeCode;
  domain::ChatRunMode mode = domain::ChatRunMode::AcceptEdits;
  bool planning = false;
  {
    auto state = co_await run->state.lock();
    engine = state->thread.provider;
    mode = state->thread.mode;
    planning = turn_is_planning(state->thread);
  }
  auto parser = ProviderEventParser::create(engine, run->run_id);
  if (!parser) {
    co_await service->fail_run_with_diagnostic(run, kUnclassifiedFailure);
    co_return;
  }
  if (engine == AgentEngine::ClaudeCode) parser->expect_permission_mode(domain::claude_permission_mode(mode, planning));

  domain::ChatEventBatcher batcher;
  domain::TurnWatchdog watchdog;
  std::string stderr_tail;
  const core::SteadyTime started = clock.now_monotonic();
  // The flush tick beats every 16 ms from the driver's start. A delta that
  // finds the batch empty waits for the next beat; a beat that passed while
  // nothing waited (or the driver was busy) is taken at once, then the beats
  // it overran are skipped. So the first text after a pause goes out as soon
  // as the output read so far is folded, and a stream flushes once a beat.
  // Queued output is taken before the tick, but a tick whose beat has passed
  // is taken after the line in hand even while more output waits: otherwise
  // a fast engine would keep its text back until the batch is full, and one
  // batch as large as the run's update log can push out all that a reader
  // has not read yet.
  core::SteadyTime beat = driver_due(started, kTurnFlushTick);
  std::optional<core::SteadyTime> tick_due;
  bool stop_seen = false;

  // Applies what the batcher holds; false when the apply failed.
  auto flush = [&](bool ignore_failure) -> asio::awaitable<bool> {
    domain::ChatEngineEvents pending = batcher.take_pending();
    tick_due.reset();
    if (pending.empty()) co_return true;
    auto applied = co_await service->apply_engine_events(run, std::move(pending), false);
    co_return applied.has_value() || ignore_failure;
  };

  for (;;) {
    const bool stall_armed = !stop_seen && watchdog.open_tool_items().empty() && watchdog.open_approvals().empty();
    const core::SteadyTime stall_due = watchdog.last_activity() ? driver_due(*watchdog.last_activity(), deadlines.quiet)
                                                                : driver_due(started, deadlines.start);
    core::SteadyTime due = core::SteadyTime::max();
    if (tick_due) due = std::min(due, *tick_due);
    if (stall_armed) due = std::min(due, stall_due);

    // A revocation goes first, then output that is already queued, then the
    // tick and the timer.
    if (authority && authority->revoked()) {
      co_await revoke_remote_run(*service, run);
      co_return;
    }
    std::optional<agents::ProviderOutputEvent> event = output.try_recv();
    bool timed_out = false;
    bool closed = false;
    if (!event) {
      // None: the deadline came first. Only the wait races the deadline: a
      // line taken off the queue as the deadline fell would be lost with it.
      auto wait_output = [&]() -> asio::awaitable<std::optional<std::optional<agents::ProviderOutputEvent>>> {
        if (due == core::SteadyTime::max()) {
          co_await output.wait_ready();
        } else {
          const bool ready = co_await core::with_deadline(clock, due, output.wait_ready());
          if (!ready) co_return std::nullopt;
        }
        std::optional<agents::ProviderOutputEvent> received = output.try_recv();
        co_return std::optional<std::optional<agents::ProviderOutputEvent>>(std::in_place, std::move(received));
      };
      std::optional<std::optional<agents::ProviderOutputEvent>> waited;
      if (authority) {
        using namespace asio::experimental::awaitable_operators;
        auto raced = co_await (wait_output() || authority->cancelled());
        if (raced.index() == 1) {
          co_await revoke_remote_run(*service, run);
          co_return;
        }
        waited = std::move(std::get<0>(raced));
      } else {
        waited = co_await wait_output();
      }
      if (!waited) {
        timed_out = true;
      } else if (!*waited) {
        closed = true;
      } else {
        event = std::move(**waited);
      }
    }

    if (closed) {
      log_output_closed(FailureSurface::Chat, run->run_id, engine);
      co_await service->fail_run_with_diagnostic(run, unreadable_output_kind(engine));
      co_return;
    }

    if (timed_out) {
      const core::SteadyTime now = clock.now_monotonic();
      if (tick_due && now >= *tick_due) {
        beat = next_flush_beat(started, now);
        if (!co_await flush(false)) {
          co_await service->fail_run_with_diagnostic(run, kUnclassifiedFailure);
          co_return;
        }
        continue;
      }
      if (!stall_armed || now < stall_due) continue;
      bool finished = false;
      bool stop_requested = false;
      {
        auto state = co_await run->state.lock();
        finished = state->finished;
        stop_requested = state->stop_requested;
      }
      if (finished) co_return;
      if (stop_requested) {
        stop_seen = true;
        continue;
      }
      const bool had_activity = watchdog.last_activity().has_value();
      const core::SteadyTime quiet_since = had_activity ? *watchdog.last_activity() : started;
      const auto quiet_for = std::chrono::duration_cast<std::chrono::seconds>(now - quiet_since).count();
      (void)co_await flush(true);
      log_turn_stalled(FailureSurface::Chat, run->run_id, engine, had_activity,
                       static_cast<std::uint64_t>(std::max<std::int64_t>(quiet_for, 0)));
      co_await service->fail_run_with_diagnostic(run, stalled_kind(engine));
      co_return;
    }

    if (auto* line = std::get_if<agents::ProviderOutputEvent::Output>(&event->value)) {
      if (line->stream == agents::ProviderStream::Stderr) {
        push_bounded_stderr(stderr_tail, line->text);
      } else {
        domain::ChatEngineEvents events = parser->parse_line(line->text, clock.now_unix_ms());
        watchdog.observe(events, clock.now_monotonic());
        for (domain::ChatEngineEvent& engine_event : events) {
          std::optional<domain::ChatEngineEvents> batch = batcher.push(std::move(engine_event));
          if (!batch) continue;
          auto applied = co_await service->apply_engine_events(run, std::move(*batch), false);
          if (!applied) {
            co_await service->fail_run_with_diagnostic(run, kUnclassifiedFailure);
            co_return;
          }
        }
        if (batcher.pending_events().empty()) {
          tick_due.reset();
        } else if (!tick_due) {
          tick_due = beat;
        }
      }
      if (const core::SteadyTime now = clock.now_monotonic(); tick_due && now >= *tick_due) {
        beat = next_flush_beat(started, now);
        if (!co_await flush(false)) {
          co_await service->fail_run_with_diagnostic(run, kUnclassifiedFailure);
          co_return;
        }
        // Output that never stops would keep this task from ever waiting:
        // let the run's readers, woken by the batch, have their turn.
        co_await asio::post(executor, asio::use_awaitable);
      }
      continue;
    }

    if (auto* failed = std::get_if<agents::ProviderOutputEvent::StreamFailed>(&event->value)) {
      (void)co_await flush(true);
      log_protocol_violation(FailureSurface::Chat, run->run_id, engine, failed->reason);
      co_await service->fail_run_with_diagnostic(run, unreadable_output_kind(engine, failed->reason));
      co_return;
    }

    // The program exited.
    const auto& exited = std::get<agents::ProviderOutputEvent::Exited>(event->value);
    if (!co_await flush(false)) {
      co_await service->fail_run_with_diagnostic(run, kUnclassifiedFailure);
      co_return;
    }
    const std::int32_t exit_code = exited.status.code.value_or(-1);
    domain::ChatEngineEvents final_events = parser->finish(exit_code, stderr_tail);
    log_failed_turn(FailureSurface::Chat, run->run_id, engine, exit_code, stderr_tail.size(), final_events);
    auto applied = co_await service->apply_engine_events(run, std::move(final_events), true);
    if (!applied) co_await service->fail_run_with_diagnostic(run, kUnclassifiedFailure);
    {
      auto slot = co_await run->process.lock();
      *slot = nullptr;
    }
    {
      auto slot = co_await run->attachment_claim.lock();
      slot->reset();
    }
    auto sweeping = service->sweep_thread_attachments(run->thread_id);
    co_await std::move(sweeping);
    co_return;
  }
}

}  // namespace vz::chat
