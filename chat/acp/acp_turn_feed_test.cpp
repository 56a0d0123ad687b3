/*
 * Drives the turn driver against a scripted agent program on a manual clock and checks how each
 * turn ends. A test hands `opened` the agent's steps, gets a session on a freshly spawned program,
 * and `drive` sends one prompt and awaits the driver, if needed beside a second coroutine that
 * moves the clock or ends the agent. The sink turns every event into a short line of text, so
 * order and content are compared as strings. What the agent was sent is read back from
 * `received.jsonl`. A session serves one or more turns and is disposed of at the end of its test.
 */
#include "chat/acp/acp_turn_feed.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/acp/acp_session_test_support.hpp"
#include "libs/core/async/race.hpp"

namespace vz::chat {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using acp::AcpAgentKind;
using core::Json;
using domain::ChatEngineEvent;

// Tries one event kind after another; kinds without a branch of their own become "other". A delta
// carrying "Hello" gives "delta Hello", and a completion without success gives "done not ok",
// which keeps it apart from "failed ...".
std::string driven_event(const ChatEngineEvent& event) {
  if (const auto* cursor = event.get_if<ChatEngineEvent::ResumeCursor>()) return "session " + cursor->resume_cursor;
  if (const auto* delta = event.get_if<ChatEngineEvent::Delta>()) return "delta " + delta->delta_text;
  if (event.get_if<ChatEngineEvent::Item>() != nullptr) return "item";
  if (event.get_if<ChatEngineEvent::ApprovalRequested>() != nullptr) return "approval";
  if (const auto* failed = event.get_if<ChatEngineEvent::Failed>()) return "failed " + failed->failure_message;
  if (const auto* done = event.get_if<ChatEngineEvent::Completed>()) return done->success ? "done ok" : "done not ok";
  return "other";
}

// What the run was handed: one line per event, "final" after a last batch.
struct DrivenRun {
  // Never cleared, so a test that checks two turns separately needs a `DrivenRun` for each.
  std::vector<std::string> lines;
  // Makes the sink answer false to every batch; the batch's events are recorded all the same.
  bool refuse = false;
  // The returned function keeps a pointer to this object, which must stay in place until the
  // driver has ended. "final" is pushed after the batch's own events, so it stands behind the last
  // event of the turn.
  AcpEventSink sink() {
    return [this](domain::ChatEngineEvents events, bool final) -> asio::awaitable<bool> {
      for (const auto& event : events) lines.push_back(driven_event(event));
      if (final) lines.push_back("final");
      co_return !refuse;
    };
  }
  // Compares whole lines: if "Hello" arrived as two deltas, "delta Hello" would not be found.
  bool saw(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

class AcpTurnDriverTest : public acp::AcpAgentTest {
 protected:
  AcpTurnDriverTest() {
    // The copy needs the owner's execute permission to be started as a program.
    fs::copy_file(vz::testing::fixture_path("acp/scripted_agent.py"), program_);
    fs::permissions(program_, fs::perms::owner_all);
  }

  // Writes the script before spawning, then goes through the protocol's opening: initialize, a new
  // session, adopting its id. Null means that no program was spawned. A failed later step only
  // marks the test as failed and still returns the session.
  std::unique_ptr<acp::AcpSession> opened(const Json& turns) {
    dir_.write("work/agent-script.json", Json{{"turns", turns}}.dump());
    auto session = spawned();
    if (!session) return nullptr;
    EXPECT_TRUE(run(session->initialize()).has_value());
    auto answer = run(session->request_with_auth_retry("session/new", Json{{"cwd", "/w"}}, false));
    EXPECT_TRUE(answer.has_value());
    if (answer) session->adopt(answer->value("sessionId", ""), *answer, false);
    return session;
  }

  // Takes the first content block of each prompt, in the order the messages stand in the file, one
  // JSON message per line.
  std::vector<std::string> prompt_texts() const {
    std::vector<std::string> texts;
    std::ifstream in(work_dir() / "received.jsonl");
    for (std::string line; std::getline(in, line);) {
      Json message = *core::parse_json(line);
      if (message.value("method", "") == "session/prompt") texts.push_back(message["params"]["prompt"][0]["text"]);
    }
    return texts;
  }

  // Starts a turn and drives it; `meanwhile` runs beside the driver.
  AcpTurnOutcome drive(acp::AcpSession& session, DrivenRun& driven,
                       std::function<asio::awaitable<void>()> meanwhile = nullptr) {
    // The blanks around the briefing are deliberate: the text expected at the agent holds "Brief"
    // without them.
    auto channel = run(session.start_prompt("hi", "  Brief  "));
    EXPECT_TRUE(channel.has_value());
    // A default outcome reads as `Finished`, so only the failed expectation above tells that
    // nothing was driven.
    if (!channel) return {};
    AcpTurnOutcome outcome;
    run([&]() -> asio::awaitable<void> {
      // Nothing runs until the awaitable is awaited below. The deadlines stay at their defaults,
      // which the stall test reaches at 180 and 1800 seconds.
      auto driving = feed_acp_turn(*channel, driven.sink(), clock_);
      if (!meanwhile) {
        outcome = co_await std::move(driving);
        co_return;
      }
      // Both run at once.
      auto beside = meanwhile();
      // The driver is passed first, so element 0 is its outcome.
      outcome = std::get<0>(co_await core::together(std::move(driving), std::move(beside)));
    }());
    return outcome;
  }

  // Waits, bounded, until the run was handed `line`.
  asio::awaitable<bool> handed(const DrivenRun& driven, std::string line) {
    // After 200,000 yields the answer is false, so a line that never comes fails an expectation
    // instead of hanging the test.
    for (int round = 0; round < 200'000; ++round) {
      if (driven.saw(line)) co_return true;
      co_await acp::acp_test_yield();
    }
    co_return false;
  }
};

TEST_F(AcpTurnDriverTest, ATurnIsHandedOverInOrderWithTheSessionFirstAndTheBriefingOnce) {
  const Json steps = Json::array({Json{{"update", Json{{"sessionUpdate", "agent_message_chunk"},
                                                       {"content", Json{{"type", "text"}, {"text", "Hello"}}}}}},
                                  Json{{"answer", Json{{"stopReason", "end_turn"}}}}});
  // One inner array per prompt: both turns play the same steps on one session, so a difference
  // between their prompts comes from the session alone.
  auto session = opened(Json::array({steps, steps}));
  ASSERT_TRUE(session);
  DrivenRun first;
  EXPECT_EQ(drive(*session, first).end, AcpTurnOutcome::End::Finished);
  ASSERT_FALSE(first.lines.empty());
  EXPECT_EQ(first.lines.front(), "session sess-1");
  EXPECT_TRUE(first.saw("delta Hello"));
  EXPECT_EQ(first.lines.back(), "final");
  // The last entry is the "final" mark, so the one before it is the turn's last event.
  EXPECT_EQ(first.lines[first.lines.size() - 2], "done ok");

  DrivenRun second;
  EXPECT_EQ(drive(*session, second).end, AcpTurnOutcome::End::Finished);
  EXPECT_EQ(prompt_texts(), (std::vector<std::string>{"Brief\n\n---\n\nhi", "hi"}));
  dispose(std::move(session));
}

TEST_F(AcpTurnDriverTest, ASilentAgentStallsAfterTheFirstActivityLimitAndAQuietOneAfterTheSilenceLimit) {
  {
    // Only the session's own event came: the agent never answered.
    auto session = opened(Json::array({Json::array({Json{{"stall", true}}})}));
    ASSERT_TRUE(session);
    DrivenRun driven;
    const AcpTurnOutcome outcome = drive(*session, driven, [&]() -> asio::awaitable<void> {
      // The session line shows that the driver is running. It does not count as agent activity,
      // hence `went_silent` stays false and the shorter limit applies.
      EXPECT_TRUE(co_await handed(driven, "session sess-1"));
      EXPECT_TRUE(co_await acp::advance_when_waiting(clock_, 1, std::chrono::seconds(180)));
    });
    EXPECT_EQ(outcome.end, AcpTurnOutcome::End::Stalled);
    EXPECT_FALSE(outcome.went_silent);
    EXPECT_EQ(outcome.quiet_seconds, 180u);
    dispose(std::move(session));
  }
  {
    auto session =
        opened(Json::array({Json::array({Json{{"update", Json{{"sessionUpdate", "agent_message_chunk"},
                                                              {"content", Json{{"type", "text"}, {"text", "a"}}}}}},
                                         Json{{"stall", true}}})}));
    ASSERT_TRUE(session);
    DrivenRun driven;
    const AcpTurnOutcome outcome = drive(*session, driven, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await handed(driven, "delta a"));
      // 180 seconds later the agent has spoken: no stall yet.
      EXPECT_TRUE(co_await acp::advance_when_waiting(clock_, 1, std::chrono::seconds(180)));
      // Nothing came after the delta, so 180 + 1620 = 1800 seconds of quiet reach the silence
      // limit.
      EXPECT_TRUE(co_await acp::advance_when_waiting(clock_, 1, std::chrono::seconds(1620)));
    });
    EXPECT_EQ(outcome.end, AcpTurnOutcome::End::Stalled);
    EXPECT_TRUE(outcome.went_silent);
    EXPECT_EQ(outcome.quiet_seconds, 1800u);
    dispose(std::move(session));
  }
}

TEST_F(AcpTurnDriverTest, AnOpenApprovalKeepsTheTurnFromStallingAndAnExitEndsIt) {
  const Json ask =
      Json{{"jsonrpc", "2.0"},
           {"id", 5},
           {"method", "session/request_permission"},
           {"params", Json{{"toolCall", Json{{"kind", "execute"}}},
                           {"options", Json::array({Json{{"kind", "reject_once"}, {"optionId", "no"}}})}}}};
  auto session = opened(Json::array({Json::array({Json{{"raw", ask.dump()}}, Json{{"stall", true}}})}));
  ASSERT_TRUE(session);
  DrivenRun driven;
  const AcpTurnOutcome outcome = drive(*session, driven, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await handed(driven, "approval"));
    // 3600 seconds is twice the silence limit, so without the open approval the turn would have
    // stalled.
    clock_.advance(std::chrono::hours(1));
    // Advancing the clock only makes timers due; these yields give the driver the chance to act on
    // them before the check.
    for (int round = 0; round < 1'000; ++round) co_await acp::acp_test_yield();
    EXPECT_FALSE(driven.saw("final"));
    co_await session->shared()->process()->terminate_process_tree();
  });
  // The agent's exit reaches the driver as a failure in the turn's last item, so the driver
  // finishes normally although the turn failed.
  EXPECT_EQ(outcome.end, AcpTurnOutcome::End::Finished);
  EXPECT_TRUE(std::any_of(driven.lines.begin(), driven.lines.end(),
                          [](const std::string& line) { return line.starts_with("failed OpenCode exited"); }));
  EXPECT_EQ(driven.lines.back(), "final");
  dispose(std::move(session));
}

TEST_F(AcpTurnDriverTest, ARefusedBatchEndsTheDriver) {
  auto session = opened(Json::array({Json::array({Json{{"answer", Json{{"stopReason", "end_turn"}}}}})}));
  ASSERT_TRUE(session);
  DrivenRun driven;
  driven.refuse = true;
  // The agent's script would end the turn well; the first batch handed over is refused, and that
  // alone decides the outcome.
  EXPECT_EQ(drive(*session, driven).end, AcpTurnOutcome::End::ApplyFailed);
  dispose(std::move(session));
}

}  // namespace
}  // namespace vz::chat
