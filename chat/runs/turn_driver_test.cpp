// The driver's rules as one table: each row a script of what happened to a
// Claude Code turn (lines at instants of a manual clock, wake-ups, the run's
// state, the exit) or to a protocol turn (the session's batches, its last
// batch, its letting go), and what the driver answered to each step, with
// the instant it asked to be woken at.

#include "chat/runs/turn_driver.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/json/json.hpp"

namespace vz::chat {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One session id for the init line and the stream events, so that they read as lines of the same
// session.
const std::string kSession = "5b0c8f3e-1f7a-4c2e-9d11-0a7e2b9c4d10";

std::string stream_event(const core::Json& body) {
  return core::write_json(
      core::Json{{"type", "stream_event"}, {"event", body}, {"session_id", kSession}, {"parent_tool_use_id", nullptr}});
}

// The lines of a Claude Code turn the rows are made of.
const std::string kInit = core::write_json(core::Json{{"type", "system"},
                                                      {"subtype", "init"},
                                                      {"session_id", kSession},
                                                      {"model", "claude-sonnet-4-5-20250929"},
                                                      {"permissionMode", "acceptEdits"}});
// Opens the message. It yields no event to batch, so the rows expect no action after it and an
// unchanged wake-up time.
const std::string kMessage = stream_event(
    {{"type", "message_start"},
     {"message", {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"content", core::Json::array()}}}});
// Opens text block 0, the one `kDelta` adds to, which is why the rows send `kMessage` and this
// line before the first delta. It too leaves the wake-up time unchanged.
const std::string kText =
    stream_event({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
// The first one in a turn has two effects: one event is applied at once and the text stays behind,
// waiting for the beat. Later ones only add to the waiting text.
const std::string kDelta =
    stream_event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "hi"}}}});
// Opens a tool call that no line here ever closes, so from this step on the stall timer stays
// disarmed and the wake-up reads "never" once nothing waits in the batch.
const std::string kTool = stream_event(
    {{"type", "content_block_start"},
     {"index", 1},
     {"content_block", {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Bash"}, {"input", core::Json::object()}}}});

// One step of a script, at `at` after the driver's start.
struct Step {
  // Batch, Last: a protocol session's batch while the turn runs and its
  // last, `text` naming their events ("session", "delta", "done").
  enum class Kind { Stdout, Stderr, Broken, Exit, Done, Woke, State, Closed, Revoked, Batch, Last, LetGo };
  Kind kind;
  // Counted from the driver's start, not from the step before, so the steps of a script stand in
  // order of time; two may share an instant.
  std::chrono::steady_clock::duration at;
  std::string text = {};        // a line
  // With `stop_requested` false as well, a State step declares the stall; if both were true, the
  // finished run would win and the answer would be "stop".
  bool finished = false;        // State
  bool stop_requested = false;  // State
  // What the driver answers, one word an action: "apply:N" (N events;
  // "apply?" when a refusal is ignored), "yield", "check", "fail:<kind>:<log>"
  // (the stall or unreadable-output kind, what is logged),
  // "finish:<exit code>:<error bytes>", "revoke", "stop".
  std::string answer = {};
  // When it then asks to be woken, after its start ("never": the end of time).
  std::string wake = {};
};

// Compares with Claude Code's kinds because every script's driver, protocol rows included, is made
// for that engine. Another engine's kind would read "other", and an empty one "unclassified".
std::string kind_name(ProviderFailureKind kind) {
  if (kind == domain::ProviderDiagnostic::ClaudeStalled) return "stalled";
  if (kind == domain::ProviderDiagnostic::ClaudeStreamUnreadable) return "unreadable";
  return kind ? "other" : "unclassified";
}

// One string for the whole answer, so a row pins the number and the order of the actions along
// with their content, as in "apply:1 finish:1:4".
std::string describe_actions(const TurnActions& actions) {
  std::string out;
  for (const TurnAction& action : actions) {
    if (!out.empty()) out += ' ';
    if (const auto* apply = std::get_if<TurnAction::Apply>(&action.value)) {
      // Events are counted, not compared, and `forced` is not shown. Waiting deltas can be joined:
      // two of them sent before one beat still come out as "apply:1".
      out += (apply->fail_if_refused ? "apply:" : "apply?:") + std::to_string(apply->events.size());
    } else if (std::holds_alternative<TurnAction::Yield>(action.value)) {
      out += "yield";
    } else if (std::holds_alternative<TurnAction::CheckRun>(action.value)) {
      out += "check";
    } else if (const auto* failed = std::get_if<TurnAction::Fail>(&action.value)) {
      out += "fail:" + kind_name(failed->kind) + ":";
      if (const auto* stalled = std::get_if<TurnFailureLog::Stalled>(&failed->log.value)) {
        // The word tells which deadline ran out: "unanswered180" is the start deadline with no
        // activity at all, "silent1800" the quiet deadline after some.
        out += (stalled->had_activity ? "silent" : "unanswered") + std::to_string(stalled->quiet_for_secs);
      } else if (std::holds_alternative<TurnFailureLog::Unreadable>(failed->log.value)) {
        out += "broken";
      } else {
        // What remains is `OutputClosed`. A closed channel and a session that let go of its turn
        // both end here, with the same "unreadable" kind as a broken stream.
        out += "closed";
      }
    } else if (const auto* finish = std::get_if<TurnAction::Finish>(&action.value)) {
      // The exit code, then the bytes of error output kept: after the line "boom" and an exit with
      // code 1 it reads "finish:1:4".
      out += "finish:" + std::to_string(finish->exit_code) + ":" + std::to_string(finish->stderr_bytes);
    } else if (std::holds_alternative<TurnAction::Revoke>(action.value)) {
      out += "revoke";
    } else {
      // Everything not named above reads "stop", so a new kind of action needs its own branch or
      // it will pass for `Stop`.
      out += "stop";
    }
  }
  return out;
}

std::string wake_text(core::SteadyTime wake, core::SteadyTime started) {
  // The end of time is no offset from the start and gets a word of its own.
  if (wake == core::SteadyTime::max()) return "never";
  // Cut to whole milliseconds, which loses nothing as long as steps, beats and deadlines are whole
  // milliseconds themselves.
  return std::to_string(std::chrono::duration_cast<milliseconds>(wake - started).count()) + "ms";
}

agents::ProviderOutputEvent line(agents::ProviderStream stream, std::string text) {
  return {agents::ProviderOutputEvent::Output{stream, 0, std::move(text)}};
}

struct Script {
  std::string name;
  std::vector<Step> steps;
  // Rows of command-line turns leave it out. It must be true for Batch, Last and LetGo steps to
  // meet the driver they are meant for, whose first beat is at 0 ms instead of 16 ms.
  bool protocol = false;  // the driver of a protocol turn
};

// The events a protocol step names, one word each.
domain::ChatEngineEvents session_batch(const std::string& words) {
  // The events keep the order of the words. A word that is none of the three adds nothing, so a
  // misspelt one shows up as a smaller count in the answer.
  domain::ChatEngineEvents events;
  std::istringstream in(words);
  for (std::string word; in >> word;) {
    // The event the driver takes as naming the session: it is applied like any other but is not
    // activity, so a row that sends it alone still expects the start deadline, "180000ms".
    if (word == "session") events.emplace_back(domain::ChatEngineEvent::ResumeCursor{"sess-1"});
    if (word == "delta") events.emplace_back(domain::ChatEngineEvent::Delta{"m1", "hi"});
    if (word == "done") events.emplace_back(domain::ChatEngineEvent::Completed{true});
  }
  return events;
}

using K = Step::Kind;

// The first row, traced: the init line at 1 ms is activity, so the wake-up is 1 + 1,800,000 =
// 1,800,001 ms. Message and text start yield no events and leave it there. The delta at 4 ms
// leaves text waiting, and the beat at 16 ms comes first. The wake-up at 16 ms takes that text,
// and the stall time is back, now counted from the delta at 6 ms: 1,800,006 ms.
const std::vector<Script>& scripts() {
  // Beats in the rows: a flush at 40 ms is followed by 48 ms, since 40 / 16 = 2 and the next beat
  // is the third. A protocol turn's first beat is its start, so a delta at 1 ms asks to be woken
  // at "0ms", already past, and the Done step at the same instant sends it with a yield. From 1 ms
  // the next beat is 16 ms.
  static const std::vector<Script> table = {
      {"a delta waits for the next beat, other events go at once",
       {{K::Stdout, milliseconds(1), kInit, false, false, "apply:1", "1800001ms"},
        {K::Stdout, milliseconds(2), kMessage, false, false, "", "1800001ms"},
        {K::Stdout, milliseconds(3), kText, false, false, "", "1800001ms"},
        {K::Stdout, milliseconds(4), kDelta, false, false, "apply:1", "16ms"},
        {K::Done, milliseconds(5), "", false, false, "", "16ms"},
        {K::Stdout, milliseconds(6), kDelta, false, false, "", "16ms"},
        {K::Done, milliseconds(6), "", false, false, "", "16ms"},
        {K::Woke, milliseconds(16), "", false, false, "apply:1", "1800006ms"}}},
      {"a beat that passed while the driver was busy goes out after the line in hand",
       {{K::Stdout, milliseconds(1), kMessage, false, false, "", "180000ms"},
        {K::Stdout, milliseconds(1), kText, false, false, "", "180000ms"},
        {K::Stdout, milliseconds(2), kDelta, false, false, "apply:1", "16ms"},
        {K::Done, milliseconds(40), "", false, false, "apply:1 yield", "1800002ms"},
        {K::Stdout, milliseconds(41), kDelta, false, false, "", "48ms"},
        {K::Done, milliseconds(41), "", false, false, "", "48ms"}}},
      {"another event takes the waiting delta with it",
       {{K::Stdout, milliseconds(1), kMessage, false, false, "", "180000ms"},
        {K::Stdout, milliseconds(1), kText, false, false, "", "180000ms"},
        {K::Stdout, milliseconds(2), kDelta, false, false, "apply:1", "16ms"},
        {K::Stdout, milliseconds(3), kTool, false, false, "apply:2", "never"}}},
      {"a turn silent from its start stalls at the start deadline",
       {{K::Woke, seconds(180), "", false, false, "check", "180000ms"},
        {K::State, seconds(180), "", false, false, "fail:stalled:unanswered180", "180000ms"}}},
      {"after activity the quiet deadline counts from the latest event",
       {{K::Stdout, seconds(10), kInit, false, false, "apply:1", "1810000ms"},
        {K::Stdout, seconds(20), kMessage, false, false, "", "1810000ms"},
        {K::Woke, seconds(1'810), "", false, false, "check", "1810000ms"},
        {K::State, seconds(1'810), "", false, false, "fail:stalled:silent1800", "1810000ms"}}},
      {"an open tool call disarms the stall timer",
       {{K::Stdout, milliseconds(1), kMessage, false, false, "", "180000ms"},
        {K::Stdout, milliseconds(2), kTool, false, false, "apply:1", "never"}}},
      {"a stop seen at the stall check disarms the timer; the exit still ends the turn",
       {{K::Woke, seconds(180), "", false, false, "check", "180000ms"},
        {K::State, seconds(180), "", false, true, "", "never"},
        {K::Exit, seconds(200), "", false, false, "finish:1:0", "never"}}},
      {"a run that ended elsewhere stops the driver at the stall check",
       {{K::Woke, seconds(180), "", false, false, "check", "180000ms"},
        {K::State, seconds(180), "", true, false, "stop", "180000ms"}}},
      {"a wake-up before anything is due answers nothing", {{K::Woke, seconds(5), "", false, false, "", "180000ms"}}},
      {"the exit flushes the waiting delta before the final events",
       {{K::Stdout, milliseconds(1), kMessage, false, false, "", "180000ms"},
        {K::Stdout, milliseconds(1), kText, false, false, "", "180000ms"},
        {K::Stdout, milliseconds(2), kDelta, false, false, "apply:1", "16ms"},
        {K::Stderr, milliseconds(3), "boom", false, false, "", "16ms"},
        {K::Exit, milliseconds(4), "", false, false, "apply:1 finish:1:4", "1800002ms"}}},
      {"a broken stream flushes, ignoring a refusal, then fails unreadable",
       {{K::Stdout, milliseconds(1), kMessage, false, false, "", "180000ms"},
        {K::Stdout, milliseconds(1), kText, false, false, "", "180000ms"},
        {K::Stdout, milliseconds(2), kDelta, false, false, "apply:1", "16ms"},
        {K::Broken, milliseconds(3), "", false, false, "apply?:1 fail:unreadable:broken", "1800002ms"}}},
      {"a channel that closes before the exit fails unreadable without a flush",
       {{K::Stdout, milliseconds(2), kInit, false, false, "apply:1", "1800002ms"},
        {K::Closed, milliseconds(3), "", false, false, "fail:unreadable:closed", "1800002ms"}}},
      {"a revocation ends the run", {{K::Revoked, milliseconds(3), "", false, false, "revoke", "180000ms"}}},
      {"a protocol turn's first delta goes out at once, the next on the beat, the last batch takes it along",
       {{K::Batch, milliseconds(0), "session", false, false, "apply:1", "180000ms"},
        {K::Done, milliseconds(0), "", false, false, "", "180000ms"},
        {K::Batch, milliseconds(1), "delta", false, false, "", "0ms"},
        {K::Done, milliseconds(1), "", false, false, "apply:1 yield", "1800001ms"},
        {K::Batch, milliseconds(2), "delta", false, false, "", "16ms"},
        {K::Done, milliseconds(2), "", false, false, "", "16ms"},
        {K::Last, milliseconds(3), "done", false, false, "finish:0:0", "1800002ms"}},
       true},
      {"a protocol turn named only by its session stalls at the start deadline",
       {{K::Batch, milliseconds(0), "session", false, false, "apply:1", "180000ms"},
        {K::Woke, seconds(180), "", false, false, "check", "180000ms"},
        {K::State, seconds(180), "", false, false, "fail:stalled:unanswered180", "180000ms"}},
       true},
      {"a protocol turn's quiet deadline counts from its latest event",
       {{K::Batch, seconds(10), "delta", false, false, "", "0ms"},
        {K::Done, seconds(10), "", false, false, "apply:1 yield", "1810000ms"},
        {K::Woke, seconds(1'810), "", false, false, "check", "1810000ms"},
        {K::State, seconds(1'810), "", false, false, "fail:stalled:silent1800", "1810000ms"}},
       true},
      {"a session that lets go of its turn flushes the waiting delta, then fails unreadable",
       {{K::Batch, milliseconds(1), "delta", false, false, "", "0ms"},
        {K::Done, milliseconds(1), "", false, false, "apply:1 yield", "1800001ms"},
        {K::Batch, milliseconds(2), "delta", false, false, "", "16ms"},
        {K::LetGo, milliseconds(3), "", false, false, "apply:1 fail:unreadable:closed", "1800002ms"}},
       true},
  };
  return table;
}

// The driver is named `chat::TurnDriver` here: the launch's tests name their
// fixture TurnDriver, and a unity batch may join them with this file.
TEST(TurnDriverRules, EachScriptGetsItsAnswers) {
  for (const Script& script : scripts()) {
    SCOPED_TRACE(script.name);
    // Each script has a clock of its own, and its start is read before any step moves it.
    core::ManualClock clock;
    const core::SteadyTime started = clock.now_monotonic();
    const chat::TurnDriver::Options options{.engine = domain::AgentEngine::ClaudeCode,
                                            .run_id = core::Uuid::v4(),
                                            .mode = domain::ChatRunMode::AcceptEdits,
                                            .planning = false,
                                            .deadlines = {},
                                            .started = started};
    // The two makers return different types, an optional and a plain driver; the wrapping gives
    // both branches one type.
    std::optional<chat::TurnDriver> driver =
        script.protocol ? std::optional<chat::TurnDriver>(chat::TurnDriver::for_protocol(options))
                        : chat::TurnDriver::create(options);
    // Stops the whole test when there is no driver, as the steps below would dereference an empty
    // optional.
    ASSERT_TRUE(driver.has_value());
    for (const Step& step : script.steps) {
      // Moves the clock by the difference, so it lands exactly on the step's instant; a second
      // step at the same instant moves it by zero.
      clock.advance(started + step.at - clock.now_monotonic());
      const core::SteadyTime now = clock.now_monotonic();
      TurnActions actions;
      switch (step.kind) {
        case K::Stdout:
        case K::Stderr:
          actions = driver->output(
              line(step.kind == K::Stdout ? agents::ProviderStream::Stdout : agents::ProviderStream::Stderr, step.text),
              now, clock.now_unix_ms());
          break;
        case K::Broken:
          // The reason given here shows in the answer only as "broken"; the rows check that the
          // waiting batch goes out with its refusal ignored ("apply?") before the failure.
          actions = driver->output({agents::ProviderOutputEvent::StreamFailed{agents::ProviderStream::Stdout, 0,
                                                                              agents::ProviderStreamFailure::NotJson}},
                                   now, clock.now_unix_ms());
          break;
        case K::Exit:
          // The program always leaves code 1, which is why Exit rows read "finish:1:" while the
          // last batch of a protocol turn reads "finish:0:0".
          actions = driver->output({agents::ProviderOutputEvent::Exited{pty::TerminalExitStatus{.code = 1, .signal = std::nullopt}, 0}}, now,
                                   clock.now_unix_ms());
          break;
        case K::Done:
          // The driver never checks the beat by itself after a line, so a row that wants an
          // overdue one taken needs a Done step, whose instant may be later than the line's.
          actions = driver->line_done(now);
          break;
        case K::Woke:
          actions = driver->woke(now);
          break;
        case K::State:
          actions = driver->run_state(step.finished, step.stop_requested, now);
          break;
        case K::Closed:
          actions = driver->closed();
          break;
        case K::Revoked:
          actions = driver->revoked();
          break;
        case K::Batch:
          actions = driver->session_events(session_batch(step.text), now);
          break;
        case K::Last:
          // Takes no time: the last batch is not activity. In its row the batch comes at 3 ms, yet
          // the wake-up stays at 1,800,002 ms, counted from the delta at 2 ms.
          actions = driver->session_ended(session_batch(step.text));
          break;
        case K::LetGo:
          actions = driver->session_closed();
          break;
      }
      const auto offset = std::chrono::duration_cast<milliseconds>(step.at).count();
      EXPECT_EQ(describe_actions(actions), step.answer) << "at " << offset << " ms";
      // Checked even after an answer that ends the turn. The driver keeps no ended state, so it
      // still names a deadline there, which a task that has stopped no longer waits for.
      EXPECT_EQ(wake_text(driver->wake_at(), started), step.wake) << "at " << offset << " ms";
    }
  }
}

TEST(TurnDriverRules, OnlyTheLineEnginesHaveADriver) {
  // Engines for which `create` finds no line parser and returns nothing; the options left out keep
  // their defaults. The table above, run with Claude Code, covers the other line engine besides
  // Codex.
  for (domain::AgentEngine engine : {domain::AgentEngine::Cursor, domain::AgentEngine::Grok,
                                     domain::AgentEngine::OpenCode, domain::AgentEngine::Gemini}) {
    EXPECT_FALSE(chat::TurnDriver::create({.engine = engine, .run_id = core::Uuid::v4()}).has_value());
  }
  EXPECT_TRUE(chat::TurnDriver::create({.engine = domain::AgentEngine::Codex, .run_id = core::Uuid::v4()}).has_value());
}

// The flush beats fall every 16 ms from the driver's start: a delta waits
// for the next one, and the beats a busy or idle driver overran are not
// made up.
TEST(FlushBeat, FallsOnTheDriversRhythm) {
  const core::SteadyTime start{seconds(100)};
  // Offsets of `now` and of the beat expected after it. At exactly 16 ms that beat counts as
  // passed and the next is 32 ms; 1,000 / 16 is 62 in whole beats, so the next is 63 * 16 = 1,008
  // ms; a time before the start gets the first beat.
  const std::pair<milliseconds, milliseconds> rows[] = {
      {milliseconds(0), milliseconds(16)},  {milliseconds(1), milliseconds(16)},
      {milliseconds(15), milliseconds(16)}, {milliseconds(16), milliseconds(32)},
      {milliseconds(17), milliseconds(32)}, {milliseconds(1'000), milliseconds(1'008)},
      {milliseconds(-5), milliseconds(16)},
  };
  for (const auto& [now, beat] : rows) {
    EXPECT_EQ(next_flush_beat(start, start + now), start + beat) << now.count();
  }
}

}  // namespace
}  // namespace vz::chat
