/*
 * Decides what a chat turn's task does next, answering what happened with a list of actions to
 * carry out in order. Parsed output lines and a protocol session's batches share a path: the
 * watchdog observes the events for the stall timer, then the batcher passes them on or holds text
 * back for a flush beat. `tick_due_` is set while a batch waits, and `wake_at()` joins it with the
 * stall time into one instant. The task calls `line_done` after a line's actions and `woke` when
 * its wait ends; a `CheckRun` must be answered with `run_state`, which declares the stall.
 */
#include "chat/runs/turn_driver.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>

#include "chat/runs/engine_event_reduction.hpp"
#include "domain/claude_stream.hpp"
#include "libs/core/async/due_time.hpp"

namespace vz::chat {

namespace {

TurnAction fail(ProviderFailureKind kind, TurnFailureLog log) { return {TurnAction::Fail{kind, std::move(log)}}; }

}  // namespace

core::SteadyTime next_flush_beat(core::SteadyTime started, core::SteadyTime now) {
  // Division truncates towards zero, so without this a `now` 20 ms before the start would give
  // beat -1 + 1 = 0, the start itself, instead of the first beat.
  if (now < started) return core::due_after(started, kTurnFlushTick);
  const auto beats = (now - started) / kTurnFlushTick;
  // Strictly after `now`: 17 ms gives 17 / 16 = 1 and so 32 ms, and exactly 16 ms gives 32 ms too.
  return core::due_after(started, kTurnFlushTick * (beats + 1));
}

std::optional<TurnDriver> TurnDriver::create(const Options& options) {
  auto parser = ProviderEventParser::create(options.engine, options.run_id);
  if (!parser) return std::nullopt;
  if (options.engine == domain::AgentEngine::ClaudeCode) {
    parser->expect_permission_mode(domain::claude_permission_mode(options.mode, options.planning));
  }
  return TurnDriver(options, std::move(*parser));
}

TurnDriver TurnDriver::for_protocol(const Options& options) { return TurnDriver(options, std::nullopt); }

// `beat_` tests the member `parser_`, since the parameter has been moved from by then; this relies
// on `parser_` being declared before `beat_`.
TurnDriver::TurnDriver(const Options& options, std::optional<ProviderEventParser> parser)
    : engine_(options.engine),
      deadlines_(options.deadlines),
      started_(options.started),
      parser_(std::move(parser)),
      beat_(parser_ ? core::due_after(options.started, kTurnFlushTick) : options.started) {}

bool TurnDriver::stall_armed() const {
  return !stop_seen_ && watchdog_.open_tool_items().empty() && watchdog_.open_approvals().empty();
}

// Derived on each call, so new activity moves it without any timer to reset. It names a time even
// while the timer is disarmed; check `stall_armed()` first.
core::SteadyTime TurnDriver::stall_due() const {
  const auto activity = watchdog_.last_activity();
  return activity ? core::due_after(*activity, deadlines_.quiet) : core::due_after(started_, deadlines_.start);
}

core::SteadyTime TurnDriver::wake_at() const {
  core::SteadyTime due = core::SteadyTime::max();
  if (tick_due_) due = std::min(due, *tick_due_);
  if (stall_armed()) due = std::min(due, stall_due());
  return due;
}

void TurnDriver::flush(TurnActions& actions, bool fail_if_refused) {
  domain::ChatEngineEvents pending = batcher_.take_pending();
  tick_due_.reset();
  if (pending.empty()) return;
  actions.push_back(
      {TurnAction::Apply{.events = std::move(pending), .forced = false, .fail_if_refused = fail_if_refused}});
}

TurnActions TurnDriver::output(agents::ProviderOutputEvent event, core::SteadyTime now, std::int64_t now_unix_ms) {
  if (auto* line = std::get_if<agents::ProviderOutputEvent::Output>(&event.value)) {
    if (line->stream == agents::ProviderStream::Stdout) return stdout_line(line->text, now, now_unix_ms);
    // Error output never reaches the watchdog, so a program that writes nothing else still stalls.
    push_bounded_stderr(stderr_tail_, line->text);
    return {};
  }
  if (auto* failed = std::get_if<agents::ProviderOutputEvent::StreamFailed>(&event.value)) {
    TurnActions actions;
    // A refusal that counted would end the run unclassified and the more precise kind below would
    // be lost.
    flush(actions, /*fail_if_refused=*/false);
    actions.push_back(
        fail(unreadable_output_kind(engine_, failed->reason), {TurnFailureLog::Unreadable{failed->reason}}));
    return actions;
  }
  return exited(std::get<agents::ProviderOutputEvent::Exited>(event.value).status);
}

TurnActions TurnDriver::stdout_line(std::string_view text, core::SteadyTime now, std::int64_t now_unix_ms) {
  if (!parser_) return {};
  domain::ChatEngineEvents events = parser_->parse_line(text, now_unix_ms);
  // Observed before the events are moved into the batcher. A line that yields no events leaves the
  // stall timer where it was.
  watchdog_.observe(events, now);
  return take_events(std::move(events));
}

TurnActions TurnDriver::session_events(domain::ChatEngineEvents events, core::SteadyTime now) {
  // The synthetic event that names the agent's session is not the agent's.
  const auto is_session = [](const domain::ChatEngineEvent& event) {
    return event.get_if<domain::ChatEngineEvent::ResumeCursor>() != nullptr;
  };
  // The copy is made only when there is a session event to leave out; the full batch still goes on
  // to be applied.
  if (std::ranges::none_of(events, is_session)) {
    watchdog_.observe(events, now);
  } else {
    domain::ChatEngineEvents activity;
    std::ranges::copy_if(events, std::back_inserter(activity), std::not_fn(is_session));
    watchdog_.observe(activity, now);
  }
  return take_events(std::move(events));
}

TurnActions TurnDriver::take_events(domain::ChatEngineEvents events) {
  TurnActions actions;
  for (domain::ChatEngineEvent& engine_event : events) {
    std::optional<domain::ChatEngineEvents> batch = batcher_.push(std::move(engine_event));
    if (batch) actions.push_back({TurnAction::Apply{.events = std::move(*batch)}});
  }
  if (batcher_.pending_events().empty()) {
    tick_due_.reset();
  } else if (!tick_due_) {
    // An armed beat is kept, so a steady flow of deltas cannot put off its own flush. `beat_` may
    // already have passed; `line_done` then takes it at once.
    tick_due_ = beat_;
  }
  return actions;
}

TurnActions TurnDriver::line_done(core::SteadyTime now) {
  if (!tick_due_ || now < *tick_due_) return {};
  // Counted from `now`, not from the missed beat: one due at 16 ms and taken at 40 ms is followed
  // by 48 ms, and 32 ms is skipped.
  beat_ = next_flush_beat(started_, now);
  TurnActions actions;
  flush(actions, /*fail_if_refused=*/true);
  // Output that never stops would keep the task from ever waiting: the
  // run's readers, woken by the batch, get their turn.
  actions.push_back({TurnAction::Yield{}});
  return actions;
}

TurnActions TurnDriver::woke(core::SteadyTime now) {
  // When the stall time has passed as well, the beat goes first and the next wake-up finds the
  // stall.
  if (tick_due_ && now >= *tick_due_) {
    beat_ = next_flush_beat(started_, now);
    TurnActions actions;
    flush(actions, /*fail_if_refused=*/true);
    return actions;
  }
  if (!stall_armed() || now < stall_due()) return {};
  return {{TurnAction::CheckRun{now}}};
}

// The stall time is not checked again here: with both flags false the run fails, so call it only
// in answer to `CheckRun`.
TurnActions TurnDriver::run_state(bool finished, bool stop_requested, core::SteadyTime now) {
  if (finished) return {{TurnAction::Stop{}}};
  if (stop_requested) {
    // A stopped turn waits for its program to exit; it is no longer timed.
    stop_seen_ = true;
    return {};
  }
  const bool had_activity = watchdog_.last_activity().has_value();
  const core::SteadyTime quiet_since = had_activity ? *watchdog_.last_activity() : started_;
  // Whole seconds, rounded down; a negative span is raised to 0 below, as the unsigned cast would
  // make it huge.
  const auto quiet_for = std::chrono::duration_cast<std::chrono::seconds>(now - quiet_since).count();
  TurnActions actions;
  flush(actions, /*fail_if_refused=*/false);
  actions.push_back(fail(
      stalled_kind(engine_),
      {TurnFailureLog::Stalled{.had_activity = had_activity,
                               .quiet_for_secs = static_cast<std::uint64_t>(std::max<std::int64_t>(quiet_for, 0))}}));
  return actions;
}

TurnActions TurnDriver::exited(const pty::TerminalExitStatus& status) {
  TurnActions actions;
  flush(actions, /*fail_if_refused=*/true);
  // A program that left no code, as when a signal ended it, counts as -1. The byte count below is
  // that of the bounded tail, not of everything written.
  const std::int32_t exit_code = status.code.value_or(-1);
  domain::ChatEngineEvents events;
  if (parser_) events = parser_->finish(exit_code, stderr_tail_);
  actions.push_back(
      {TurnAction::Finish{.events = std::move(events), .exit_code = exit_code, .stderr_bytes = stderr_tail_.size()}});
  return actions;
}

TurnActions TurnDriver::session_ended(domain::ChatEngineEvents events) {
  // The waiting text goes ahead of the final events, which keeps the order in which they arrived.
  domain::ChatEngineEvents last = batcher_.take_pending();
  tick_due_.reset();
  std::move(events.begin(), events.end(), std::back_inserter(last));
  return {{TurnAction::Finish{.events = std::move(last), .exit_code = 0, .stderr_bytes = 0}}};
}

TurnActions TurnDriver::session_closed() {
  TurnActions actions;
  flush(actions, /*fail_if_refused=*/true);
  actions.push_back(closed().front());
  return actions;
}

TurnActions TurnDriver::closed() const {
  return {fail(unreadable_output_kind(engine_), {TurnFailureLog::OutputClosed{}})};
}

TurnActions TurnDriver::revoked() const { return {{TurnAction::Revoke{}}}; }

}  // namespace vz::chat
