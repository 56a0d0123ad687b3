#pragma once

// The rules of a chat turn's driver, without the waiting: the driver task
// of a command-line turn (drive_run, turn_launch.hpp) or of a protocol turn
// (feed_acp_turn, acp_turn_feed.hpp) feeds a `TurnDriver` what happened and
// carries out the actions it answers, in their order.
//
// What a command-line turn's task feeds it:
//   output    an event taken off the program's output channel: a line of
//             standard output or error, a stream that broke its framing,
//             or the program's exit;
//   line_done the flush beat checked again once a line's actions were
//             carried out (they take time);
//   woke      the wait ended at `wake_at()` with no output queued;
//   run_state the run's `finished` and `stop_requested`, read because the
//             stall timer ran out (the answer to `CheckRun`);
//   closed    the output channel ended before the program's exit;
//   revoked   the paired phone's authority was revoked.
// A protocol turn's task feeds the protocol session's items instead of
// output (a driver made by `for_protocol`, which parses nothing):
//   session_events  a batch while the turn runs; the synthetic event that
//                   names the agent's session is not activity;
//   session_ended   the turn's last batch (answered: Finish, exit code 0);
//   session_closed  the session let go of the turn without a last batch;
// and `line_done`, `woke`, `run_state`, `revoked` as above.
// What it answers, in order of carrying out:
//   Apply     fold a batch into the run (forced: store whatever the throttle
//             says); when it fails and `fail_if_refused` is set, end the run
//             with the unclassified failure and stop;
//   Yield     let the run's readers have their turn;
//   CheckRun  read the run's state and feed `run_state` (with `now`);
//   Fail      log what `log` says and end the run with `kind`; stop;
//   Finish    the program exited: fold `events` forced (a refusal ends the
//             run unclassified), then release the program, the claim and
//             the chat's staged attachments; stop;
//   Revoke    end the run as revoked; stop;
//   Stop      the run ended elsewhere; stop.
//
// The rules, in the order the task checks them:
//   1. A revocation goes first, then output already queued, then the flush
//      beat, then the stall timer.
//   2. Text deltas wait in the batcher; any other event, or a batch past
//      its byte cap, flushes it. A delta that finds the batch empty waits
//      for the next beat (beats fall every kTurnFlushTick from the driver's
//      start); a beat that passed while nothing waited is taken at once,
//      then the beats it overran are skipped. A beat whose time has come is
//      taken after the line in hand even while more output is queued.
//   3. The stall timer is due at start + the start deadline until the first
//      activity, then at the latest activity + the quiet deadline; an open
//      tool call, a pending approval or a stop seen disarm it. When it runs
//      out the run is read: finished stops, a stop requested disarms the
//      timer for good, anything else is a stall.
//   4. An exit flushes the batch (a refusal fails the run) before the
//      final events; a broken stream flushes it ignoring a refusal, then
//      fails with the engine's unreadable kind; a closed channel fails with
//      it at once. A protocol turn's last batch goes out with the waiting
//      one as its final events; a session that let go of the turn flushes
//      the batch (a refusal fails the run) and then fails it unreadable.
//   5. A protocol turn's prompt has been answered when its driver starts:
//      its first beat falls at the start, so the first delta goes out at
//      once.
//
// The driver never waits and never takes output itself: the task takes
// events off the channel only with `try_recv`, after a wait that takes
// nothing (`ProviderOutputReceiver::wait_ready`), so a wait that loses its
// race with a deadline or a revocation can never lose a line.
//
// One driver per run, owned by its task; not synchronised.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agents/process/provider_output.hpp"
#include "chat/runs/provider_event_parser.hpp"
#include "chat/runs/provider_failures.hpp"
#include "domain/chat/chat_run_mode.hpp"
#include "domain/chat/runs/chat_event_batcher.hpp"
#include "domain/chat/runs/chat_live_run.hpp"
#include "domain/chat_engine_event.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat {

inline constexpr std::chrono::seconds kTurnStartDeadline{180};
inline constexpr std::chrono::seconds kTurnQuietDeadline{1'800};
inline constexpr std::chrono::milliseconds kTurnFlushTick{16};

// The first flush beat after `now` of a driver that started at `started`
// (beats fall every kTurnFlushTick from the start).
core::SteadyTime next_flush_beat(core::SteadyTime started, core::SteadyTime now);

// The deadlines of command-line turns: the start deadline bounds the spawn,
// the input write and the wait for the first output; the quiet deadline the
// silence after it. Open tool calls and approvals suspend both.
struct TurnDeadlines {
  std::chrono::steady_clock::duration start = kTurnStartDeadline;
  std::chrono::steady_clock::duration quiet = kTurnQuietDeadline;
};

// What a failing driver logs before it ends the run.
struct TurnFailureLog {
  struct Stalled {
    bool had_activity = false;
    std::uint64_t quiet_for_secs = 0;
    friend bool operator==(const Stalled&, const Stalled&) = default;
  };
  struct Unreadable {
    agents::ProviderStreamFailure reason;
    friend bool operator==(const Unreadable&, const Unreadable&) = default;
  };
  struct OutputClosed {
    friend bool operator==(const OutputClosed&, const OutputClosed&) = default;
  };
  std::variant<Stalled, Unreadable, OutputClosed> value;
  friend bool operator==(const TurnFailureLog&, const TurnFailureLog&) = default;
};

struct TurnAction {
  struct Apply {
    domain::ChatEngineEvents events;
    bool forced = false;
    bool fail_if_refused = true;
  };
  struct Yield {};
  struct CheckRun {
    core::SteadyTime now;
  };
  struct Fail {
    ProviderFailureKind kind;
    TurnFailureLog log;
  };
  struct Finish {
    domain::ChatEngineEvents events;
    std::int32_t exit_code = -1;
    std::uint64_t stderr_bytes = 0;
  };
  struct Revoke {};
  struct Stop {};
  std::variant<Apply, Yield, CheckRun, Fail, Finish, Revoke, Stop> value;
};
using TurnActions = std::vector<TurnAction>;

class TurnDriver {
 public:
  struct Options {
    domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
    core::Uuid run_id;
    domain::ChatRunMode mode = domain::ChatRunMode::AcceptEdits;
    bool planning = false;
    TurnDeadlines deadlines = {};
    core::SteadyTime started = {};
  };

  // Nothing for an engine without a line parser.
  static std::optional<TurnDriver> create(const Options& options);
  // The driver of a protocol turn (any engine; nothing is parsed).
  static TurnDriver for_protocol(const Options& options);

  // When the task's wait must end if no output comes: the flush beat while
  // a batch waits, the stall timer while it is armed; the end of time
  // otherwise.
  core::SteadyTime wake_at() const;

  TurnActions output(agents::ProviderOutputEvent event, core::SteadyTime now, std::int64_t now_unix_ms);
  TurnActions line_done(core::SteadyTime now);
  TurnActions woke(core::SteadyTime now);
  TurnActions run_state(bool finished, bool stop_requested, core::SteadyTime now);
  TurnActions closed() const;
  TurnActions revoked() const;

  TurnActions session_events(domain::ChatEngineEvents events, core::SteadyTime now);
  TurnActions session_ended(domain::ChatEngineEvents events);
  TurnActions session_closed();

  domain::AgentEngine engine() const { return engine_; }

 private:
  TurnDriver(const Options& options, std::optional<ProviderEventParser> parser);

  bool stall_armed() const;
  core::SteadyTime stall_due() const;
  // The pending batch as an apply (nothing when empty); the beat disarmed.
  void flush(TurnActions& actions, bool fail_if_refused);
  TurnActions stdout_line(std::string_view text, core::SteadyTime now, std::int64_t now_unix_ms);
  // Events the stall timer has seen, batched.
  TurnActions take_events(domain::ChatEngineEvents events);
  TurnActions exited(const pty::TerminalExitStatus& status);

  domain::AgentEngine engine_;
  TurnDeadlines deadlines_;
  core::SteadyTime started_;
  std::optional<ProviderEventParser> parser_;  // none: a protocol turn
  domain::ChatEventBatcher batcher_;
  domain::TurnWatchdog watchdog_;
  std::string stderr_tail_;
  core::SteadyTime beat_;
  std::optional<core::SteadyTime> tick_due_;
  bool stop_seen_ = false;
};

}  // namespace vz::chat
