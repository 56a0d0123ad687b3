#include "chat/runs/engine_event_reduction.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/service/chat_service_test_support.hpp"
#include "chat/service/views/sensitive_markers.hpp"
#include "domain/chat_engine_event_test_support.hpp"
#include "domain/claude_stream.hpp"
#include "domain/provider_failure.hpp"
#include "libs/core/clock.hpp"

namespace vz::chat {
namespace {

using domain::ChatEngineEvent;
using domain::ChatEngineEvents;
using domain::ChatItem;
using domain::ChatItemKind;
using domain::ChatThreadStatus;
using domain::PendingToolApproval;
using testing::chat_id;
using testing::general_thread;
using testing::kind_of;

const core::Uuid kRun = *core::Uuid::parse("0f000000-0000-4000-8000-00000000abcd");

// One runtime event as a short line: "upsert a1 streaming: text".
std::string describe(const ChatRuntimeEventView& event, const domain::ChatThread& thread) {
  auto item_name = [&](const std::string& presentation) {
    for (const ChatItem& item : thread.items) {
      if (presentation_item_id(thread.id, item.id) == presentation) return item.id;
    }
    return std::string("?");
  };
  return std::visit(
      [&](const auto& body) -> std::string {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, ChatRuntimeEventView::Upsert>) {
          return "upsert " + item_name(body.item.id) + (body.item.streaming ? " streaming: " : ": ") + body.item.text;
        } else if constexpr (std::is_same_v<Body, ChatRuntimeEventView::Delta>) {
          return "delta " + item_name(body.item_id) + ": " + body.text;
        } else if constexpr (std::is_same_v<Body, ChatRuntimeEventView::Status>) {
          return "status " + std::string(domain::chat_thread_status_name(body.status));
        } else if constexpr (std::is_same_v<Body, ChatRuntimeEventView::Usage>) {
          return "usage " + std::to_string(body.usage.input_tokens) + "/" + std::to_string(body.usage.output_tokens) +
                 " $" + std::to_string(body.usage.cost_usd).substr(0, 4);
        } else if constexpr (std::is_same_v<Body, ChatRuntimeEventView::ApprovalOpened>) {
          return "approvalOpened " + body.approval.id;
        } else if constexpr (std::is_same_v<Body, ChatRuntimeEventView::ApprovalResolved>) {
          return "approvalResolved " + body.request_id;
        } else {
          return std::string("finished ok=") + (body.ok ? "1" : "0") +
                 " stopped=" + (body.stopped_by_builder ? "1" : "0");
        }
      },
      event.body);
}

ChatItem item_of(std::string id, std::string text, ChatItemKind kind = ChatItemKind::Assistant) {
  ChatItem item;
  item.id = std::move(id);
  item.kind = kind;
  item.text = std::move(text);
  item.created_at_unix_ms = 1'500;
  return item;
}

PendingToolApproval approval_of(std::string id) {
  return {.id = std::move(id), .tool_name = "Bash", .title = "Run", .detail = "ls", .impact = "runs ls"};
}

class Reduction : public ::testing::Test {
 protected:
  ActiveChatRunState fresh(bool stop_requested = false) {
    domain::ChatThread thread = general_thread(chat_id(1));
    thread.status = ChatThreadStatus::Running;
    auto state = ActiveChatRunState::create(std::move(thread), std::string(64, '0'), clock_);
    state.stop_requested = stop_requested;
    return state;
  }
  std::vector<std::string> log_of(const ActiveChatRunState& state) {
    std::vector<std::string> lines;
    for (const auto& event : state.updates.events_after(0)) lines.push_back(describe(*event, state.thread));
    return lines;
  }

  core::ManualClock clock_{1'700'000'000'000};
};

struct SequenceCase {
  const char* name;
  bool stop_requested;
  ChatEngineEvents events;
  std::vector<std::string> log;
  ChatThreadStatus status;
  bool finished, succeeded, failed;
  RunStopCause stop_cause = RunStopCause::Builder;
};

TEST_F(Reduction, SequencesGiveTheirTranscriptAndRuntimeEvents) {
  const std::string pad(70, 'x');
  const std::string failure(domain::provider_diagnostic_sentence(domain::ProviderDiagnostic::CodexStalled));
  const std::string error_id = failure_item_id(kRun);
  const std::string stop_id = stop_note_id(kRun);
  const SequenceCase cases[] = {
      {"streamed text",
       false,
       {ChatEngineEvent::Delta{"a1", "Hel"}, ChatEngineEvent::Delta{"a1", "lo"}, ChatEngineEvent::Completed{true}},
       {"upsert a1 streaming: Hel", "delta a1: lo", "upsert a1: Hello", "status idle", "finished ok=1 stopped=0"},
       ChatThreadStatus::Idle,
       true,
       true,
       false},
      {"usage totals that go down are a new count",
       false,
       {ChatEngineEvent::EngineUsageTotal{{10, 20, 0.5}}, ChatEngineEvent::EngineUsageTotal{{15, 25, 0.25}},
        ChatEngineEvent::EngineUsageTotal{{3, 4, 0.125}}, ChatEngineEvent::Usage{{1, 1, 0.0}}},
       {"usage 10/20 $0.50", "usage 15/25 $0.50", "usage 18/29 $0.62", "usage 19/30 $0.62"},
       ChatThreadStatus::Running,
       false,
       false,
       false},
      {"two approvals answered in order",
       false,
       {ChatEngineEvent::ApprovalRequested{approval_of("p1")}, ChatEngineEvent::ApprovalRequested{approval_of("p2")},
        ChatEngineEvent::ApprovalResolved{"p2-unknown"}, ChatEngineEvent::ApprovalResolved{"p1"},
        ChatEngineEvent::ApprovalResolved{"p2"}},
       {"status waiting", "approvalOpened p1", "approvalResolved p1", "approvalOpened p2", "approvalResolved p2",
        "status running"},
       ChatThreadStatus::Running,
       false,
       false,
       false},
      {"stop outweighs failure and closes open items",
       true,
       {ChatEngineEvent::Delta{"a1", "partial"}, ChatEngineEvent::Failed{failure},
        ChatEngineEvent::ApprovalRequested{approval_of("p1")}, ChatEngineEvent::Completed{false}},
       {"upsert a1 streaming: partial", "status waiting", "approvalOpened p1", "upsert a1: partial",
        "upsert " + stop_id + ": Stopped by you.", "status idle", "finished ok=0 stopped=1"},
       ChatThreadStatus::Idle,
       true,
       false,
       false},
      {"a stop by the quit says so",
       true,
       {ChatEngineEvent::Delta{"a1", "He"}, ChatEngineEvent::Completed{false}},
       {"upsert a1 streaming: He", "upsert a1: He", "upsert " + stop_id + ": Stopped when Velmora quit.",
        "status idle", "finished ok=0 stopped=1"},
       ChatThreadStatus::Idle,
       true,
       false,
       false,
       RunStopCause::Quit},
      {"failure then completion stays a failure",
       false,
       {ChatEngineEvent::Failed{failure}, ChatEngineEvent::Completed{true}, ChatEngineEvent::Delta{"late", "dropped"}},
       {"upsert " + error_id + ": " + failure, "status error", "status error", "finished ok=0 stopped=0"},
       ChatThreadStatus::Error,
       true,
       false,
       true},
      {"unfinished turn gets the generic failure item",
       false,
       {ChatEngineEvent::Failed{"raw engine text"}, ChatEngineEvent::Failed{failure}},
       {"upsert " + error_id + ": The provider could not complete this turn.", "status error",
        "upsert " + error_id + ": " + failure, "status error"},
       ChatThreadStatus::Error,
       false,
       false,
       true},
      {"completion reporting failure adds the generic item",
       false,
       {ChatEngineEvent::Completed{false}},
       {"upsert " + error_id + ": The provider could not complete this turn.", "status error",
        "finished ok=0 stopped=0"},
       ChatThreadStatus::Error,
       true,
       false,
       false},
  };
  for (const SequenceCase& row : cases) {
    ActiveChatRunState state = fresh(row.stop_requested);
    state.stop_cause = row.stop_cause;
    auto folded = reduce_engine_events(state, kRun, row.events, clock_);
    ASSERT_TRUE(folded.has_value()) << row.name << ": " << kind_of(folded.error());
    EXPECT_EQ(log_of(state), row.log) << row.name;
    EXPECT_EQ(state.thread.status, row.status) << row.name;
    EXPECT_EQ(state.finished, row.finished) << row.name;
    EXPECT_EQ(state.succeeded, row.succeeded) << row.name;
    EXPECT_EQ(state.failed, row.failed) << row.name;
    EXPECT_FALSE(state.pending_approval.has_value() || !state.queued_approvals.empty()) << row.name;
    for (const ChatItem& item : state.thread.items)
      EXPECT_EQ(item.streaming, !row.finished && item.id == "a1") << row.name;
    EXPECT_TRUE(state.thread.validate_scoped().has_value()) << row.name;
  }
}

TEST_F(Reduction, MarkerSplitAcrossDeltasIsCaughtByTheLookBack) {
  struct Row {
    std::string first, second;
    bool caught;
  };
  const std::string long_prefix(200, 'a');
  const Row rows[] = {
      {long_prefix + " pass", "word=hunter2", true},  // the marker begins inside the last 64 bytes
      {long_prefix + " Bearer ", "abcdefghijklmnopqrstuvwxyz", true},
      {long_prefix + " tok", "en is a word", false},
      {"pass" + std::string(70, ' '), "word=x", false},  // "pass" lies beyond the look-back
  };
  for (const Row& row : rows) {
    ActiveChatRunState state = fresh();
    ASSERT_TRUE(reduce_engine_events(state, kRun, {ChatEngineEvent::Delta{"a1", row.first}}, clock_).has_value());
    const std::uint64_t next = state.updates.next_sequence();
    ASSERT_TRUE(reduce_engine_events(state, kRun, {ChatEngineEvent::Delta{"a1", row.second}}, clock_).has_value());
    const ChatItem& item = state.thread.items.back();
    if (row.caught) {
      EXPECT_EQ(item.text, kSensitiveProviderOutputOmitted) << row.second;
      EXPECT_EQ(state.updates.size(), 0u) << "shown text is withdrawn: followers reload";
      EXPECT_EQ(state.updates.next_sequence(), next + 1);
      // Later deltas into the omitted text are dropped without a trace.
      ASSERT_TRUE(reduce_engine_events(state, kRun, {ChatEngineEvent::Delta{"a1", "more"}}, clock_).has_value());
      EXPECT_EQ(item.text, kSensitiveProviderOutputOmitted);
      EXPECT_EQ(state.updates.next_sequence(), next + 1);
    } else {
      EXPECT_EQ(item.text, row.first + row.second);
      EXPECT_EQ(log_of(state).back(), "delta a1: " + row.second);
    }
  }
  // A marker in the first delta into an existing empty plain item sends the
  // whole notice as the delta.
  ActiveChatRunState state = fresh();
  ASSERT_TRUE(reduce_engine_events(state, kRun, {ChatEngineEvent::Item{item_of("a2", "")}}, clock_).has_value());
  ASSERT_TRUE(reduce_engine_events(state, kRun, {ChatEngineEvent::Delta{"a2", "secret=abc"}}, clock_).has_value());
  EXPECT_EQ(log_of(state).back(), "delta a2: " + std::string(kSensitiveProviderOutputOmitted));
}

// Every marker cut at every byte between two deltas, after a text longer
// than the look-back, in one batch and in two.
TEST_F(Reduction, EveryMarkerCutAtEveryByteIsCaught) {
  const std::string markers[] = {"-----BEGIN OPENSSH PRIVATE KEY-----",
                                 "Authorization:",
                                 "Set-Cookie:",
                                 "API_KEY=",
                                 "Api-Key:",
                                 "PassWord=",
                                 "TOKEN=",
                                 "Secret=",
                                 "GitHub_Pat_",
                                 "GHP_",
                                 "gho_",
                                 "GhS_",
                                 "SK_LIVE_",
                                 "sk-Live-",
                                 "Sk-Proj-",
                                 "SK-ANT-",
                                 "Bearer abcdefghijklmnopqrstuvwxyz"};
  const std::string prefix(200, 'a');
  for (const std::string& marker : markers) {
    for (std::size_t cut = 1; cut < marker.size(); ++cut) {
      const std::string first = prefix + " " + marker.substr(0, cut);
      const std::string second = marker.substr(cut) + " end";
      for (const bool one_batch : {true, false}) {
        ActiveChatRunState state = fresh();
        if (one_batch) {
          ASSERT_TRUE(reduce_engine_events(state, kRun,
                                           {ChatEngineEvent::Delta{"a1", first}, ChatEngineEvent::Delta{"a1", second}},
                                           clock_)
                          .has_value());
        } else {
          ASSERT_TRUE(reduce_engine_events(state, kRun, {ChatEngineEvent::Delta{"a1", first}}, clock_).has_value());
          ASSERT_TRUE(reduce_engine_events(state, kRun, {ChatEngineEvent::Delta{"a1", second}}, clock_).has_value());
        }
        EXPECT_EQ(state.thread.items.back().text, kSensitiveProviderOutputOmitted)
            << marker << " cut at " << cut << (one_batch ? " in one batch" : " in two");
      }
    }
  }
}

TEST_F(Reduction, ItemsAreRedactedBeforeTheyAreKept) {
  ActiveChatRunState state = fresh();
  ChatItem tool = item_of("t1", "result rows", ChatItemKind::Tool);
  tool.tool_name = "mcp__notion__search";
  tool.detail = "query";
  ChatItem secret = item_of("s1", "here: sk-ant-api03-abc");
  secret.title = "password=abc";
  secret.detail = "token=abc";
  ASSERT_TRUE(reduce_engine_events(state, kRun, {ChatEngineEvent::Item{tool}, ChatEngineEvent::Item{secret}}, clock_));
  // The plugin tool's output was never kept; a later settle with new text
  // must not bring the old text back either.
  tool.text = "second result";
  ASSERT_TRUE(reduce_engine_events(state, kRun, {ChatEngineEvent::Item{tool}}, clock_));
  const auto& items = state.thread.items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].text, "");
  EXPECT_FALSE(items[1].detail.has_value());
  EXPECT_EQ(items[2].text, kSensitiveProviderOutputOmitted);
  EXPECT_EQ(items[2].title, std::string(kSensitiveContentOmitted));
  EXPECT_FALSE(items[2].detail.has_value());

  PendingToolApproval approval = approval_of("p1");
  approval.detail = "curl -H 'Authorization: Bearer abcdefghijklmnopqrstuvwxyz' x";
  approval.impact = "uses api_key=zzz";
  approval.title = "ghp_123";
  ASSERT_TRUE(reduce_engine_events(state, kRun, {ChatEngineEvent::ApprovalRequested{approval}}, clock_));
  ASSERT_TRUE(state.pending_approval.has_value());
  EXPECT_EQ(state.pending_approval->detail, std::string("curl -H 'Authorization: [redacted]' x"));
  EXPECT_EQ(state.pending_approval->impact, kSensitiveProviderOutputOmitted);
  EXPECT_EQ(state.pending_approval->title, kSensitiveContentOmitted);
}

TEST_F(Reduction, RefusedEventsStopTheFoldAndIgnoredOnesChangeNothing) {
  struct Row {
    const char* name;
    ChatEngineEvents events;
    std::string error;
  };
  ChatItem invalid = item_of("bad", "x");
  invalid.title = std::string(600, 't');
  const Row rows[] = {
      {"negative cost",
       {ChatEngineEvent::Delta{"a1", "x"}, ChatEngineEvent::Usage{{1, 1, -0.5}}},
       "invalid_request: Chat usage is invalid."},
      {"not a number",
       {ChatEngineEvent::EngineUsageTotal{{1, 1, std::nan("")}}},
       "invalid_request: Chat usage is invalid."},
      {"invalid item", {ChatEngineEvent::Item{invalid}}, "invalid_request: A chat transcript item is invalid."},
      {"invalid delta id", {ChatEngineEvent::Delta{"", "x"}}, "invalid_request: The chat stream delta is invalid."},
  };
  for (const Row& row : rows) {
    ActiveChatRunState state = fresh();
    auto folded = reduce_engine_events(state, kRun, row.events, clock_);
    ASSERT_FALSE(folded.has_value()) << row.name;
    EXPECT_EQ(kind_of(folded.error()), row.error) << row.name;
  }
  ActiveChatRunState state = fresh();
  EXPECT_TRUE(reduce_engine_events(state, kRun, {ChatEngineEvent::Usage{{1, 1, -0.0}}}, clock_).has_value());
  const std::int64_t stamped = state.thread.updated_at_unix_ms;
  clock_.advance(std::chrono::seconds(5));
  ASSERT_TRUE(reduce_engine_events(state, kRun, {}, clock_).has_value());
  ASSERT_TRUE(reduce_engine_events(state, kRun, {ChatEngineEvent::ApprovalResolved{"none"}}, clock_).has_value());
  EXPECT_EQ(state.thread.updated_at_unix_ms, stamped);
  EXPECT_EQ(state.updates.size(), 1u);
}

TEST_F(Reduction, LongItemsTravelAsDeltaChunks) {
  ActiveChatRunState state = fresh();
  std::string text(kRuntimeTextChunkBytes - 1, 'a');
  text += "\xf0\x9f\x98\x80";  // a four-byte character across the 64 KiB mark
  ASSERT_TRUE(reduce_engine_events(state, kRun, {ChatEngineEvent::Item{item_of("big", text)}}, clock_));
  const auto events = state.updates.events_after(0);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<ChatRuntimeEventView::Upsert>(events[0]->body).item.text, "");
  EXPECT_EQ(std::get<ChatRuntimeEventView::Delta>(events[1]->body).text.size(), kRuntimeTextChunkBytes - 1);
  EXPECT_EQ(std::get<ChatRuntimeEventView::Delta>(events[2]->body).text, "\xf0\x9f\x98\x80");

  // Settling it with a text that does not extend what was shown resyncs.
  const std::uint64_t next = state.updates.next_sequence();
  ChatItem replaced = item_of("big", std::string(kRuntimeTextChunkBytes + 10, 'b'));
  ASSERT_TRUE(reduce_engine_events(state, kRun, {ChatEngineEvent::Item{replaced}}, clock_));
  EXPECT_EQ(state.updates.size(), 0u);
  EXPECT_EQ(state.updates.next_sequence(), next + 1);
}

// What Claude Code prints for a refused key, folded as the driver folds it:
// the retries show as one note that the window sees change, the made-up
// reply never becomes an assistant item, and the error result fails the turn.
TEST_F(Reduction, AClaudeRefusedKeyShowsItsRetriesAndNoMadeUpReply) {
  ActiveChatRunState state = fresh();
  domain::ClaudeStreamParser parser{kRun.to_string()};
  std::int64_t now = 0;
  for (const std::string& line : domain::stream_testing::fixture_lines("claude_stream/api_failure.jsonl")) {
    ASSERT_TRUE(reduce_engine_events(state, kRun, parser.parse_line(line, ++now), clock_).has_value()) << line;
  }
  ASSERT_TRUE(reduce_engine_events(state, kRun, parser.finish(1, ""), clock_).has_value());
  const std::string note_id = kRun.to_string() + "-api-retry";
  const std::string rejected(
      domain::provider_diagnostic_sentence(domain::ProviderDiagnostic::ClaudeProviderKeyRejected));
  EXPECT_EQ(log_of(state),
            (std::vector<std::string>{
                "upsert " + note_id + ": Claude Code is retrying (attempt 1 of 10): authentication failed.",
                "upsert " + note_id + ": Claude Code is retrying (attempt 3 of 10): authentication failed.",
                "upsert " + note_id + ": Claude Code is retrying (attempt 4 of 10).",
                "usage 0/0 $0.00",
                "upsert " + failure_item_id(kRun) + ": " + rejected,
                "status error",
                "status error",
                "finished ok=0 stopped=0",
            }));
  std::vector<ChatItemKind> kinds;
  for (const ChatItem& item : state.thread.items) kinds.push_back(item.kind);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), ChatItemKind::Note), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), ChatItemKind::Error), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), ChatItemKind::Assistant), 0);
}

TEST(RunTextHelpers, StderrTailAndAssistantReplies) {
  std::string tail;
  push_bounded_stderr(tail, "first");
  EXPECT_EQ(tail, "first");
  push_bounded_stderr(tail, std::string(kStderrTailBytes, 'x') + "\xc3\xa9");
  EXPECT_LE(tail.size(), kStderrTailBytes);
  EXPECT_NE(static_cast<unsigned char>(tail.front()) & 0xC0, 0x80);

  domain::ChatThread thread = general_thread(chat_id(2));
  thread.items.push_back(item_of("a1", "older reply"));
  thread.items.push_back(item_of("u2", "question", ChatItemKind::User));
  thread.items.push_back(item_of("a2", "new \xc3\xa9nd"));
  EXPECT_EQ(assistant_reply_tail(thread, 4), " \xc3\xa9nd");
  EXPECT_EQ(assistant_reply_tail(thread, 13), "reply\nnew \xc3\xa9nd");
  EXPECT_EQ(assistant_reply_tail(thread, 0), "");
}

}  // namespace
}  // namespace vz::chat
