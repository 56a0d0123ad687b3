/*
 * Checks the stream parser by feeding it JSON lines and comparing the events that come back, from
 * whole recorded streams down to single lines built for one rule. Small helpers wrap the lines and
 * pull the usage, the failures or the item texts out of the events, so a case can be a row of
 * input and expected output. A parser carries the state of a turn from line to line: cases that
 * must not affect each other build their own, while tests about cost, repeated denials, worker
 * limits or tool records deliberately keep one parser across calls. Where the end of the turn
 * matters, `finish` is called last and its final event must be `Completed`.
 */
#include "domain/claude_stream.hpp"

#include <gtest/gtest.h>

#include "domain/chat/chat_thread.hpp"
#include "domain/chat/runs/chat_event_batcher.hpp"
#include "domain/chat_engine_event_test_support.hpp"
#include "domain/provider_failure.hpp"

namespace vz::domain {
namespace {

using stream_testing::event_json;
using stream_testing::events_json;

// Every item id expected below starts with this word, as in "r1-m1-text-0", so changing it means
// changing those literals too.
constexpr std::string_view kPrefix = "r1";

// Joins the events of all lines into one list, so a test sees their order but not which line gave
// them. The clock is raised before each call: the first line is parsed at time 1, the second at 2.
ChatEngineEvents feed(ClaudeStreamParser& parser, std::initializer_list<std::string_view> lines) {
  ChatEngineEvents out;
  std::int64_t now = 0;
  for (std::string_view line : lines) {
    for (auto& event : parser.parse_line(line, ++now)) out.push_back(std::move(event));
  }
  return out;
}

// `fields` is pasted in after a comma, so it must hold at least one member and no comma at either
// end; an empty string would leave invalid JSON. The session id is always there, so a result line
// also gives a resume cursor.
std::string result_line(std::string_view fields) {
  return std::string(R"({"type":"result","session_id":"s1",)") + std::string(fields) + "}";
}

// The reference points into `events`, so the caller has to keep that list in a variable while
// using the result. Only the first usage event is looked at.
const ChatEngineEvent::Usage& usage_of(const ChatEngineEvents& events) {
  for (const auto& event : events) {
    if (const auto* usage = event.get_if<ChatEngineEvent::Usage>()) return *usage;
  }
  // Static, so that the reference returned on a miss stays valid after the function ends. The test
  // is marked as failed but goes on with zero usage instead of crashing.
  static const ChatEngineEvent::Usage none{};
  ADD_FAILURE() << "no usage event";
  return none;
}

// Keeps the messages in the order they were reported, because some cases expect a denial ahead of
// the error that follows it. An empty result means nothing failed.
std::vector<std::string> failures(const ChatEngineEvents& events) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    if (const auto* failed = event.get_if<ChatEngineEvent::Failed>()) out.push_back(failed->failure_message);
  }
  return out;
}

// --- Fixtures: real-shaped output, lines in, exact events out ----------------

struct FixtureCase {
  // The stem of two fixture files: "whole_messages" reads claude_stream/whole_messages.jsonl as
  // input and claude_stream/whole_messages.events.jsonl as the expected events.
  std::string_view name;
  // Empty means that the parser accepts whatever mode the stream reports.
  std::optional<std::string> permission_mode;
  std::int32_t exit_code;
  std::string_view stderr_tail;
};

TEST(ClaudeStream, FixturesGiveExactEvents) {
  const FixtureCase cases[] = {
      {"partial_messages", "acceptEdits", 0, ""},
      {"whole_messages", std::nullopt, 0, ""},
      {"background_agents", std::nullopt, 0, ""},
      {"malformed_lines", "acceptEdits", 1, "Error: something went wrong"},
      {"missing_block_start", std::nullopt, 0, ""},
      // A refused key: retries as a note, the made-up reply not shown, the
      // error result as the failure.
      {"api_failure", "acceptEdits", 1, ""},
  };
  // A new parser for each fixture, since message ids, the highest cost and the failure flag would
  // otherwise leak from one stream into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    ClaudeStreamParser parser{std::string(kPrefix)};
    parser.set_expected_permission_mode(c.permission_mode);
    const auto lines = stream_testing::fixture_lines("claude_stream/" + std::string(c.name) + ".jsonl");
    // An empty fixture would exercise nothing but the end of the turn, so it stops the test here.
    ASSERT_FALSE(lines.empty());
    const auto events = stream_testing::run_lines(parser, lines, c.exit_code, c.stderr_tail);
    stream_testing::expect_events(
        events_json(events), stream_testing::expected_events("claude_stream/" + std::string(c.name) + ".events.jsonl"));
  }
}

// The driver's road: parser, batcher, fold. Reasoning that streams without
// its block start must end up in a reasoning item, never in the reply.
TEST(ClaudeStream, ReasoningWithoutBlockStartNeverBecomesTheReply) {
  ClaudeStreamParser parser{std::string(kPrefix)};
  ChatEventBatcher batcher;
  ChatThread thread = ChatThread::new_general(AgentEngine::ClaudeCode, std::nullopt, 0);
  // ASSERT_* returns from the enclosing void function, which here is the lambda: a failed check
  // ends the folding of this batch and marks the test failed, but the code after the call still
  // runs.
  auto fold = [&](const ChatEngineEvents& batch) {
    for (const auto& event : batch) {
      if (const auto* item = event.get_if<ChatEngineEvent::Item>()) {
        ASSERT_TRUE(thread.upsert_item(item->item));
      } else if (const auto* delta = event.get_if<ChatEngineEvent::Delta>()) {
        // The item's place is searched by id for each delta, since upserts in between can add
        // items. It stays empty when no item has that id.
        std::optional<std::size_t> index;
        for (std::size_t i = 0; i < thread.items.size(); ++i) {
          if (thread.items[i].id == delta->item_id) index = i;
        }
        ASSERT_TRUE(thread.append_delta_at(index, delta->item_id, delta->delta_text, 1));
      }
    }
  };
  std::int64_t now = 0;
  for (const auto& line : stream_testing::fixture_lines("claude_stream/missing_block_start.jsonl")) {
    for (auto& event : parser.parse_line(line, ++now)) {
      // The batcher may hold an event back, so a push does not always return something to fold;
      // what it still holds after the last line is taken out below.
      if (auto batch = batcher.push(std::move(event))) fold(*batch);
    }
  }
  // The held-back events must be folded before those of `finish`, which do not pass through the
  // batcher. The other way round, the end of the turn would overtake deltas that belong before it.
  fold(batcher.take_pending());
  fold(parser.finish(0, ""));
  // Exactly two items: had the unannounced thinking opened an item of the wrong kind, or a second
  // one, the count or the kinds below would differ.
  ASSERT_EQ(thread.items.size(), 2u);
  EXPECT_EQ(thread.items[0].kind, ChatItemKind::Reasoning);
  EXPECT_EQ(thread.items[0].text, "Checking the lockfile.");
  EXPECT_EQ(thread.items[1].kind, ChatItemKind::Assistant);
  EXPECT_EQ(thread.items[1].text, "Done.");
}

// A delta of the other kind for a block keeps to its own kind of item.
TEST(ClaudeStream, BlockKindsDoNotMix) {
  ClaudeStreamParser parser{std::string(kPrefix)};
  const auto events = feed(
      parser,
      {
          R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m"}}})",
          R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}})",
          R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}}})",
      });
  // Three lines give two events. The start of a message and of an empty text block announce
  // nothing, so both events come from the thinking delta: first the item it needs, then the delta
  // itself.
  ASSERT_EQ(events.size(), 2u);
  const auto* announced = events[0].get_if<ChatEngineEvent::Item>();
  ASSERT_NE(announced, nullptr);
  // The id is built from the prefix, the message id "m", the kind and the block index 0. The kind
  // follows the delta, not the block start, which had said text.
  EXPECT_EQ(announced->item.id, "r1-m-think-0");
  EXPECT_EQ(announced->item.kind, ChatItemKind::Reasoning);
  EXPECT_EQ(events[1], ChatEngineEvent(ChatEngineEvent::Delta{"r1-m-think-0", "hm"}));
}

TEST(ClaudeStream, TextBlocksSettleInAnnouncedOrder) {
  // Here the complete message names "m9" while the streamed one was numbered "m1", so its texts
  // cannot settle the two announced items and become new ones.
  ClaudeStreamParser parser{std::string(kPrefix)};
  auto events = feed(
      parser,
      {
          R"({"type":"stream_event","event":{"type":"message_start","message":{}}})",
          R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}}})",
          R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"b"}}})",
          R"({"type":"assistant","message":{"id":"m9","content":[{"type":"text","text":"A"},{"type":"text","text":"B"}]}})",
      });
  // message_start without an id numbers the message ("m1"); a complete
  // message with another id resets the queue and its texts take final ids.
  std::vector<std::string> ids;
  // Deltas are left out, so an entry with nothing after "=" is an announcement and one with a text
  // is the settled item.
  for (const auto& event : events) {
    if (const auto* item = event.get_if<ChatEngineEvent::Item>()) ids.push_back(item->item.id + "=" + item->item.text);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"r1-m1-text-0=", "r1-m1-text-1=", "r1-m9-final-1=A", "r1-m9-final-2=B"}));

  // With the same id on both sides the announced ids are used up from the front: "A" settles block
  // 0 and "B" settles block 1, and no final ids are made up.
  ClaudeStreamParser same_id{std::string(kPrefix)};
  events = feed(
      same_id,
      {
          R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}})",
          R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}}})",
          R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"b"}}})",
          R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"A"},{"type":"text","text":"B"}]}})",
      });
  ids.clear();
  for (const auto& event : events) {
    if (const auto* item = event.get_if<ChatEngineEvent::Item>()) ids.push_back(item->item.id + "=" + item->item.text);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"r1-m1-text-0=", "r1-m1-text-1=", "r1-m1-text-0=A", "r1-m1-text-1=B"}));
}

// --- Results: usage, cost increments and failures ----------------------------

TEST(ClaudeStream, CostIsReportedAsIncrements) {
  // One parser takes all the steps, because the increment depends on the totals seen before.
  ClaudeStreamParser parser{std::string(kPrefix)};
  // The increment is the rise above the highest total so far. 0.5 then 0.75 gives 0.5 and 0.25;
  // 0.6 is below 0.75 and gives 0; the negative number and the string count as nothing. The last
  // step gives 1.0 - 0.75 = 0.25, where measuring from the previous valid total of 0.6 would give
  // 0.4 and charge part of the cost twice.
  const std::pair<std::string, double> steps[] = {
      {R"("total_cost_usd":0.5)", 0.5}, {R"("total_cost_usd":0.75)", 0.25}, {R"("total_cost_usd":0.6)", 0.0},
      {R"("total_cost_usd":-3)", 0.0},  {R"("total_cost_usd":"1.5")", 0.0}, {R"("total_cost_usd":1.0)", 0.25},
  };
  for (const auto& [fields, increment] : steps) {
    SCOPED_TRACE(fields);
    const auto events = parser.parse_line(result_line(fields), 1);
    EXPECT_DOUBLE_EQ(usage_of(events).usage.cost_usd, increment);
  }
}

TEST(ClaudeStream, ResultUsageReadsOnlyNonNegativeIntegers) {
  // A count that is negative, written as a float (7.0) or given as a string becomes 0 by itself,
  // without costing its neighbour: the last row still keeps its input count. That count is 2^64 -
  // 1, the largest unsigned 64-bit value, which would not survive a detour through a signed
  // integer or a double.
  const std::pair<std::string, ChatUsage> cases[] = {
      {R"("usage":{"input_tokens":12,"output_tokens":7})", {12, 7, 0}},
      {R"("x":1)", {0, 0, 0}},
      {R"("usage":{"input_tokens":-1,"output_tokens":7.0})", {0, 0, 0}},
      {R"("usage":[12,7])", {0, 0, 0}},
      {R"("usage":{"input_tokens":18446744073709551615,"output_tokens":"7"})", {18446744073709551615u, 0, 0}},
  };
  for (const auto& [fields, expected] : cases) {
    SCOPED_TRACE(fields);
    ClaudeStreamParser parser{std::string(kPrefix)};
    const auto events = parser.parse_line(result_line(fields), 1);
    ASSERT_EQ(events.size(), 2u);  // cursor and usage, always
    EXPECT_EQ(usage_of(events).usage, expected);
  }
}

TEST(ClaudeStream, ResultFailures) {
  // The expected texts come from the same function that makes the messages, so rewording a
  // diagnostic does not break these tests; they check which diagnostic is chosen.
  const std::string denied = provider_diagnostic_message(ProviderDiagnostic::PermissionDenied);
  const std::string turn_limit = provider_diagnostic_message(ProviderDiagnostic::ClaudeTurnLimit);
  // A recognised subtype or text is replaced by its diagnostic, as with "error_max_turns", whose
  // text "x" is dropped. Other texts pass through with paths redacted, and an empty or absent one
  // gives the general sentence. Denials are a failure of their own, reported ahead of the error,
  // so the budget row expects two messages although it has no is_error member. An empty list of
  // denials is no denial.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"("subtype":"success","is_error":false,"result":"ok")", {}},
      {R"("subtype":"error_max_turns","is_error":true,"result":"x")", {turn_limit}},
      // An error subtype fails the turn even when is_error is false.
      {R"("subtype":"error_during_execution","is_error":false,"result":"Request timed out")", {"Request timed out"}},
      {R"("subtype":"success","is_error":true,"result":"")", {"Claude Code reported an error"}},
      {R"("subtype":"success","is_error":true,"result":"Claude AI usage limit reached|1760000000")",
       {provider_diagnostic_message(ProviderDiagnostic::ClaudeUsageLimited)}},
      {R"("subtype":"success","is_error":true,"result":"failed reading /home/ada/.claude/settings.json")",
       {"failed reading [redacted path]"}},
      {R"("subtype":"success","is_error":false,"permission_denials":[{"tool_name":"Bash"}])", {denied}},
      {R"("subtype":"error_max_budget_usd","permission_denials":[{"tool_name":"Bash"}])",
       {denied, "Claude Code reported an error"}},
      {R"("subtype":"success","permission_denials":[])", {}},
  };
  for (const auto& [fields, expected] : cases) {
    SCOPED_TRACE(fields);
    ClaudeStreamParser parser{std::string(kPrefix)};
    EXPECT_EQ(failures(parser.parse_line(result_line(fields), 1)), expected);
  }
}

// Plan mode refuses edits by design: a turn whose only refusals are of edit
// tools keeps its answer, with a note; any other refusal fails the turn.
TEST(ClaudeStream, PlanModeRefusalsOfEditsDoNotFailTheTurn) {
  const std::string denied = provider_diagnostic_message(ProviderDiagnostic::PermissionDenied);
  struct Case {
    std::optional<std::string> mode;
    // A JSON array as text, pasted unchanged into the result line.
    std::string denials;
    std::vector<std::string> failures;
    // Empty when no note may appear, which is the case whenever the refusals fail the turn.
    std::optional<std::string> note;
  };
  // The note names each tool once, in alphabetical order: Write, Edit, Write becomes "Edit,
  // Write". One refusal that is not an edit, or that names no tool, is enough to fail the turn and
  // drop the note. Outside plan mode, or with no expected mode set, a refused edit is an ordinary
  // denial.
  const Case cases[] = {
      {"plan",
       R"([{"tool_name":"Write","tool_use_id":"t1","tool_input":{"file_path":"/w/a.md"}}])",
       {},
       "Plan mode kept Claude Code from changing files (Write)."},
      {"plan",
       R"([{"tool_name":"Write"},{"tool_name":"Edit"},{"tool_name":"Write"}])",
       {},
       "Plan mode kept Claude Code from changing files (Edit, Write)."},
      {"plan", R"([{"tool_name":"Write"},{"tool_name":"Bash"}])", {denied}, std::nullopt},
      {"plan", R"([{"tool_use_id":"t1"}])", {denied}, std::nullopt},
      {"acceptEdits", R"([{"tool_name":"Write"}])", {denied}, std::nullopt},
      {std::nullopt, R"([{"tool_name":"Edit"}])", {denied}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.denials);
    ClaudeStreamParser parser{std::string(kPrefix)};
    parser.set_expected_permission_mode(c.mode);
    const auto events = parser.parse_line(
        result_line(R"("subtype":"success","is_error":false,"result":"Here is the plan.","permission_denials":)" +
                    c.denials),
        5);
    EXPECT_EQ(failures(events), c.failures);
    std::optional<std::string> note;
    for (const auto& event : events) {
      if (const auto* item = event.get_if<ChatEngineEvent::Item>(); item && item->item.kind == ChatItemKind::Note) {
        // The id has no counter, so a note repeated in the same turn would update this item rather
        // than add another.
        EXPECT_EQ(item->item.id, "r1-plan-refusals");
        note = item->item.text;
      }
    }
    EXPECT_EQ(note, c.note);
    // The exit code is 0 in all cases, so success depends only on whether the result line reported
    // a failure.
    EXPECT_EQ(parser.finish(0, "").back(), ChatEngineEvent(ChatEngineEvent::Completed{c.failures.empty()}));
  }
}

// Claude Code makes up an assistant message to carry an API failure; it is
// not the model's reply, whichever of its three marks it carries.
TEST(ClaudeStream, MadeUpApiErrorMessagesGiveNoReply) {
  const std::string text = R"("content":[{"type":"text","text":"Not logged in · Please run /login"}])";
  // Each line carries just one of the marks (the model name, the flag, the error member), so a
  // check that looked at fewer of them would let one line through.
  const std::string lines[] = {
      R"({"type":"assistant","message":{"id":"a","model":"<synthetic>",)" + text + "}}",
      R"({"type":"assistant","message":{"id":"a","model":"claude-x",)" + text + R"(},"is_api_error_message":true})",
      R"({"type":"assistant","message":{"id":"a","model":"claude-x",)" + text + R"(},"error":"unknown"})",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    ClaudeStreamParser parser{std::string(kPrefix)};
    EXPECT_TRUE(parser.parse_line(line, 1).empty());
  }
  // The counterpart: the same text without a mark is shown, which proves that the marks and not
  // the wording hide a message.
  ClaudeStreamParser parser{std::string(kPrefix)};
  const std::string reply =
      R"({"type":"assistant","message":{"id":"a","model":"claude-x",)" + text + R"(},"error":null})";
  EXPECT_EQ(parser.parse_line(reply, 1).size(), 1u) << "a null error is no error";
}

TEST(ClaudeStream, RetryNotesSayWhereTheRetryStands) {
  // The limit is only mentioned beside a valid attempt number, so the third row shows neither. A
  // known error kind is written with spaces for underscores; an unknown one is left out entirely,
  // so arbitrary text from the stream does not reach the note.
  const std::pair<std::string, std::string> cases[] = {
      {R"("attempt":3,"max_retries":10,"error":"rate_limit")",
       "Claude Code is retrying (attempt 3 of 10): rate limit."},
      {R"("attempt":2,"error":"server_error")", "Claude Code is retrying (attempt 2): server error."},
      {R"("max_retries":10,"error":"an unknown <b>kind</b>")", "Claude Code is retrying."},
      {R"("attempt":-1,"max_retries":"ten")", "Claude Code is retrying."},
  };
  for (const auto& [fields, sentence] : cases) {
    SCOPED_TRACE(fields);
    ClaudeStreamParser parser{std::string(kPrefix)};
    const auto events = parser.parse_line(R"({"type":"system","subtype":"api_retry",)" + fields + "}", 4);
    ASSERT_EQ(events.size(), 1u);
    const auto* item = events.front().get_if<ChatEngineEvent::Item>();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->item.kind, ChatItemKind::Note);
    EXPECT_EQ(item->item.text, sentence);
    // The note is complete when it appears; no delta or settling event follows it.
    EXPECT_FALSE(item->item.streaming);
  }
}

TEST(ClaudeStream, PermissionDenialsAreReportedOnce) {
  ClaudeStreamParser parser{std::string(kPrefix)};
  const std::string line = result_line(R"("permission_denials":[{"tool_name":"Edit"}],"is_error":true,"result":"x")");
  // Two failures, the denial and the error text "x". No expected mode is set, so the refused edit
  // counts as a denial here.
  EXPECT_EQ(failures(parser.parse_line(line, 1)).size(), 2u);
  // Later: the denial is not repeated, the error result is.
  EXPECT_EQ(failures(parser.parse_line(line, 2)), std::vector<std::string>{"x"});
}

TEST(ClaudeStream, PermissionModeIsChecked) {
  const std::string mismatch = provider_diagnostic_message(ProviderDiagnostic::PermissionMismatch);
  // The last column is the number of failures expected. Only a reported mode that differs from the
  // expected one fails: a start-up line without a mode passes, and so does any mode when none is
  // expected.
  const std::tuple<std::optional<std::string>, std::string, std::size_t> cases[] = {
      {"plan", R"({"type":"system","subtype":"init","session_id":"s","permissionMode":"plan"})", 0},
      {"plan", R"({"type":"system","subtype":"init","session_id":"s","permissionMode":"default"})", 1},
      {"plan", R"({"type":"system","subtype":"init","session_id":"s"})", 0},
      {std::nullopt, R"({"type":"system","subtype":"init","session_id":"s","permissionMode":"default"})", 0},
  };
  for (const auto& [mode, line, failed] : cases) {
    SCOPED_TRACE(line);
    ClaudeStreamParser parser{std::string(kPrefix)};
    parser.set_expected_permission_mode(mode);
    const auto events = parser.parse_line(line, 1);
    // The session id comes first even when the mode is wrong, so the cursor is not lost with the
    // failed turn.
    EXPECT_EQ(events.front(), ChatEngineEvent(ChatEngineEvent::ResumeCursor{"s"}));
    EXPECT_EQ(failures(events).size(), failed);
    if (failed) {
      EXPECT_EQ(failures(events).front(), mismatch);
    }
    // A reported failure makes the end unsuccessful and replaces the exit message.
    const auto end = parser.finish(7, "");
    // Exit code 7 alone gives an exit failure and `Completed`, two events. After a mismatch the
    // failure has been reported already, which leaves only `Completed`.
    EXPECT_EQ(end.size(), failed ? 1u : 2u);
    EXPECT_EQ(end.back(), ChatEngineEvent(ChatEngineEvent::Completed{false}));
  }
  EXPECT_EQ(claude_permission_mode(ChatRunMode::AcceptEdits, false), "acceptEdits");
  EXPECT_EQ(claude_permission_mode(ChatRunMode::FullAccess, false), "bypassPermissions");
  EXPECT_EQ(claude_permission_mode(ChatRunMode::ReadOnly, false), "plan");
  // The plan flag wins over the run mode, even over full access; the line above shows that
  // read-only needs no flag to give the same mode.
  EXPECT_EQ(claude_permission_mode(ChatRunMode::FullAccess, true), "plan");
}

// --- The end of the turn ------------------------------------------------------

TEST(ClaudeStream, FinishRules) {
  // Starts a worker that never gets its notification, so it is still running when `finish` is
  // called.
  const std::string worker_started =
      R"({"type":"system","subtype":"task_started","task_id":"t1","task_type":"local_agent","description":"d"})";
  const std::string abandoned = provider_diagnostic_message(ProviderDiagnostic::ClaudeBackgroundWorkerAbandoned);
  struct Case {
    std::vector<std::string> lines;
    std::int32_t exit_code;
    std::string stderr_tail;
    std::vector<std::string> failures;
    bool success;
  };
  // A result already seen outweighs a bad exit code: success followed by exit 1 is still a
  // success. Without one, a non-zero code fails the turn, with a specific message when the error
  // output is recognised. An abandoned worker fails the turn in any case, even after a successful
  // result and exit 0, and is reported ahead of the exit failure.
  const Case cases[] = {
      {{}, 0, "", {}, true},
      {{}, 1, "", {provider_exit_message(AgentEngine::ClaudeCode, 1)}, false},
      {{},
       -1,
       "",
       {"Claude Code exited with code -1 before answering. Open a terminal, run `claude`, fix anything "
        "it reports, then try again."},
       false},
      {{},
       1,
       "Error: Invalid API key \u00b7 Please run /login",
       {provider_diagnostic_message(ProviderDiagnostic::ClaudeNotSignedIn)},
       false},
      {{result_line(R"("subtype":"success")")}, 1, "", {}, true},
      {{worker_started}, 0, "", {abandoned}, false},
      {{worker_started}, 1, "", {abandoned, provider_exit_message(AgentEngine::ClaudeCode, 1)}, false},
      {{worker_started, result_line(R"("subtype":"success")")}, 0, "", {abandoned}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lines) + " exit " + std::to_string(c.exit_code));
    ClaudeStreamParser parser{std::string(kPrefix)};
    // The events of these lines are dropped on purpose; the case compares only what `finish` adds.
    for (const auto& line : c.lines) parser.parse_line(line, 5);
    const auto events = parser.finish(c.exit_code, c.stderr_tail);
    EXPECT_EQ(failures(events), c.failures);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), ChatEngineEvent(ChatEngineEvent::Completed{c.success}));
    // Looking at the last event alone would miss a second `Completed` earlier in the list. The
    // lambda takes any type, so `template` is needed for the compiler to read `is<...>` as a
    // template call and not as a comparison.
    const auto completions = std::count_if(events.begin(), events.end(),
                                           [](const auto& e) { return e.template is<ChatEngineEvent::Completed>(); });
    EXPECT_EQ(completions, 1);
  }
}

// --- Tools ----------------------------------------------------------------------

TEST(ClaudeStream, ToolTitlesFromPluginNames) {
  // The title is what follows the first "__" after the server's name, so "mcp__srv__a__b" gives
  // "a__b" and an empty server name still gives "tool". When there is no tool part, or an empty
  // one, the whole name stays. Runs of white space become one space and the ends are trimmed.
  const std::tuple<std::string, std::string> cases[] = {
      {"mcp__linear__create_issue", "create_issue"},
      {"mcp__linear", "mcp__linear"},
      {"mcp__", "mcp__"},
      {"mcp__srv__a__b", "a__b"},
      {"mcp____tool", "tool"},
      {"mcp__srv__", "mcp__srv__"},
      {"Bash", "Bash"},
      {"  Web\tFetch ", "Web Fetch"},
  };
  for (const auto& [name, title] : cases) {
    SCOPED_TRACE(name);
    ClaudeStreamParser parser{std::string(kPrefix)};
    // No input is given, so the title can only come from the name.
    const ChatItem item = parser.register_tool_item("t1", name, nullptr, 9);
    EXPECT_EQ(item.title, title);
    // Only the title is shortened; the item's tool name keeps the server part.
    EXPECT_EQ(item.tool_name, compact_label(name, 512));
    EXPECT_EQ(item.status, ChatItemStatus::InProgress);
    EXPECT_FALSE(item.streaming);
    EXPECT_EQ(item.created_at_unix_ms, 9);
  }
}

// A call of the gateway's call tool is titled by the plugin tool it runs,
// which only the input names; a later announcement without it keeps it.
TEST(ClaudeStream, AGatewayCallIsTitledByThePluginToolItRuns) {
  ClaudeStreamParser parser{std::string(kPrefix)};
  const std::string call = "mcp__velmora_plugins__plugin_call_tool";
  EXPECT_EQ(parser.register_tool_item("t1", call, nullptr, 1).title, "plugin_call_tool");
  // The blanks around the tool's name are there to be trimmed. Unlike the names above, it keeps
  // its "blender__" part in the title.
  const core::Json input{{"tool", " blender__execute_blender_code "}, {"arguments", {{"code", "print(1)"}}}};
  const ChatItem named = parser.register_tool_item("t1", call, &input, 2);
  EXPECT_EQ(named.title, "blender__execute_blender_code");
  EXPECT_EQ(named.tool_name, call);
  // The title is remembered by call id: without input the name alone would give "plugin_call_tool"
  // again.
  EXPECT_EQ(parser.register_tool_item("t1", call, nullptr, 3).title, "blender__execute_blender_code");
  // Other tools' "tool" members name nothing.
  const ChatItem other = parser.register_tool_item("t2", "mcp__other__plugin_call_tool", &input, 4);
  EXPECT_EQ(other.title, "plugin_call_tool");
  // A "tool" member that is not a string is ignored, and the title falls back to the one made from
  // the name.
  const core::Json unnamed{{"tool", 7}};
  EXPECT_EQ(parser.register_tool_item("t3", call, &unnamed, 5).title, "plugin_call_tool");
}

TEST(ClaudeStream, StreamedToolInput) {
  // `body` is pasted in behind the index, so it must be empty or begin with a comma. The index is
  // 0 throughout, which makes all pieces join the same draft.
  auto block = [](std::string_view type, std::string_view body) {
    return std::string(R"({"type":"stream_event","event":{"type":")") + std::string(type) + R"(","index":0)" +
           std::string(body) + "}}";
  };
  const std::string start =
      block("content_block_start", R"(,"content_block":{"type":"tool_use","id":"t1","name":"Bash"})");
  const std::string stop = block("content_block_stop", "");
  // Writes the fragment as a JSON string, quotes escaped, so that half an object such as
  // {"command": "ls still travels in a valid line and only the joined input can be broken.
  auto piece = [&](std::string_view json) {
    return block("content_block_delta",
                 R"(,"delta":{"type":"input_json_delta","partial_json":)" + core::write_json(core::Json(json)) + "}");
  };
  // "-" stands for an item without a detail, so each entry is one announcement of the tool item.
  auto details = [](const ChatEngineEvents& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (const auto* item = e.get_if<ChatEngineEvent::Item>()) out.push_back(item->item.detail.value_or("-"));
    }
    return out;
  };
  {
    // No input pieces: nothing at the block's stop.
    ClaudeStreamParser parser{std::string(kPrefix)};
    // The single entry is the announcement at the block's start; a stop that brought nothing new
    // does not repeat it.
    EXPECT_EQ(details(feed(parser, {start, stop})), std::vector<std::string>{"-"});
  }
  {
    // Invalid input at the stop gives no detail; the complete message still does.
    ClaudeStreamParser parser{std::string(kPrefix)};
    // No message start was fed, so the parser is still at its initial message id "m0", which this
    // line uses too.
    const std::string whole =
        R"({"type":"assistant","message":{"id":"m0","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls -la"}}]}})";
    EXPECT_EQ(details(feed(parser, {start, piece("{\"command\": \"ls"), stop, whole})),
              (std::vector<std::string>{"-", "ls -la"}));
  }
  {
    // A piece that would pass 1 MiB is dropped whole; the others still join.
    ClaudeStreamParser parser{std::string(kPrefix)};
    // With its two quotes this piece is 2 bytes over the limit by itself. Had a part of it been
    // kept, the joined text would no longer parse; dropped whole, the rest joins to {"command":
    // "ls"} and gives "ls".
    const std::string huge = "\"" + std::string(kClaudeToolInputMaxBytes, 'x') + "\"";
    EXPECT_EQ(details(feed(parser, {start, piece("{\"command\": \"ls\""), piece(huge), piece("}"), stop})),
              (std::vector<std::string>{"-", "ls"}));
  }
  {
    // A later announcement without input keeps the recorded detail.
    ClaudeStreamParser parser{std::string(kPrefix)};
    // Names neither tool nor input, so whatever detail the item shows must come from the record
    // kept under "t1".
    const std::string whole = R"({"type":"assistant","message":{"id":"m0","content":[{"type":"tool_use","id":"t1"}]}})";
    const auto events = feed(parser, {start, piece(R"({"path":"src/a.rs"})"), stop, whole});
    EXPECT_EQ(details(events), (std::vector<std::string>{"-", "src/a.rs", "src/a.rs"}));
    const auto* last = events.back().get_if<ChatEngineEvent::Item>();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->item.tool_name, "tool");  // the complete message named no tool
  }
}

// A model that repeats a key inside a tool input must not cost the line its
// reply and its tool item: the last value counts.
TEST(ClaudeStream, ARepeatedKeyKeepsTheLineWithTheLastValue) {
  // Gives "text|detail" for each item: a reply has "-" for its missing detail, a tool item has
  // nothing before the bar.
  auto summary = [](const ChatEngineEvents& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (const auto* item = e.get_if<ChatEngineEvent::Item>()) {
        out.push_back(item->item.text + "|" + item->item.detail.value_or("-"));
      }
    }
    return out;
  };
  ClaudeStreamParser parser{std::string(kPrefix)};
  const auto events =
      feed(parser,
           {R"({"type":"assistant","message":{"id":"m0","content":[{"type":"text","text":"Listing."},)"
            R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls","timeout":1,"command":"pwd"}}]}})"});
  // Both items survive the line, and the tool's detail is the second "command", not the first.
  EXPECT_EQ(summary(events), (std::vector<std::string>{"Listing.|-", "|pwd"}));

  // The same in streamed input pieces.
  ClaudeStreamParser streamed{std::string(kPrefix)};
  auto block = [](std::string_view type, std::string_view body) {
    return std::string(R"({"type":"stream_event","event":{"type":")") + std::string(type) + R"(","index":0)" +
           std::string(body) + "}}";
  };
  const auto pieces =
      feed(streamed,
           {block("content_block_start", R"(,"content_block":{"type":"tool_use","id":"t1","name":"Bash"})"),
            block("content_block_delta",
                  R"(,"delta":{"type":"input_json_delta","partial_json":"{\"command\":\"ls\",\"command\":\"pwd\"}"})"),
            block("content_block_stop", "")});
  // Only the last item counts, because the block's start has already announced the same tool
  // without a detail.
  EXPECT_EQ(summary(pieces).back(), "|pwd");
}

TEST(ClaudeStream, ToolResults) {
  ClaudeStreamParser parser{std::string(kPrefix)};
  // Results are matched by call id against the recorded calls, so "t1" must exist first; the
  // result for "t9" below gives nothing.
  parser.register_tool_item("t1", "Read", nullptr, 1);
  // Gives "text|status" of the first event, or "none". It expects that event to be an item with a
  // status; another kind would be a null dereference here.
  auto result = [&](std::string_view block) {
    const auto events = parser.parse_line(
        std::string(R"({"type":"user","message":{"role":"user","content":[)") + std::string(block) + "]}}", 2);
    return events.empty()
               ? std::string("none")
               : events.front().get_if<ChatEngineEvent::Item>()->item.text + "|" +
                     std::string(chat_item_status_name(*events.front().get_if<ChatEngineEvent::Item>()->item.status));
  };
  EXPECT_EQ(result(R"({"type":"tool_result","tool_use_id":"t9","content":"x"})"), "none");
  EXPECT_EQ(result(R"({"type":"text","text":"hi"})"), "none");
  // Only a real boolean true marks a failure; the string "yes" leaves the call completed.
  EXPECT_EQ(result(R"({"type":"tool_result","tool_use_id":"t1","content":"x","is_error":"yes"})"), "x|completed");
  EXPECT_EQ(result(R"({"type":"tool_result","tool_use_id":"t1","content":{"text":"x"},"is_error":true})"), "|failed");
  // Of a list, just the parts with a string "text" count, joined by line breaks: the bare "b" and
  // the number 2 are skipped, leaving "a" and "c".
  EXPECT_EQ(result(R"({"type":"tool_result","tool_use_id":"t1","content":[{"text":"a"},"b",{"text":2},{"text":"c"}]})"),
            "a\nc|completed");
  // Five characters over the limit: the text is cut to exactly 20000 and the result still
  // completes the call.
  const std::string long_text(kClaudeResultTextMaxChars + 5, 'z');
  EXPECT_EQ(result(R"({"type":"tool_result","tool_use_id":"t1","content":")" + long_text + "\"}"),
            std::string(kClaudeResultTextMaxChars, 'z') + "|completed");
}

// --- Background workers ---------------------------------------------------------

TEST(ClaudeStream, BackgroundWorkerLimits) {
  auto started = [](std::string_view id, std::string_view extra = "") {
    return std::string(R"({"type":"system","subtype":"task_started","task_type":"local_agent","task_id":")") +
           std::string(id) + "\"" + std::string(extra) + "}";
  };
  auto item_ids = [](const ChatEngineEvents& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (const auto* item = e.get_if<ChatEngineEvent::Item>()) out.push_back(item->item.id);
    }
    return out;
  };
  ClaudeStreamParser parser{std::string(kPrefix)};
  // A task id may have up to 128 characters. A longer one is refused, not cut, since two long ids
  // could become equal; an empty one is refused as well.
  EXPECT_TRUE(parser.parse_line(started(std::string(129, 'a')), 1).empty());
  EXPECT_EQ(item_ids(parser.parse_line(started(std::string(128, 'a')), 1)),
            std::vector<std::string>{"r1-worker-" + std::string(128, 'a') + "-1"});
  EXPECT_TRUE(parser.parse_line(started(""), 1).empty());
  // A restarted task gets the next counter.
  EXPECT_EQ(item_ids(parser.parse_line(started(std::string(128, 'a')), 1)),
            std::vector<std::string>{"r1-worker-" + std::string(128, 'a') + "-2"});
  // Neither kind: no worker; "subagent_type" alone makes an agent.
  EXPECT_TRUE(parser.parse_line(R"({"type":"system","subtype":"task_started","task_id":"x"})", 1).empty());
  // The counter at the end of the id belongs to the task id, so "y" starts at 1 although the other
  // task has reached 2.
  EXPECT_EQ(item_ids(parser.parse_line(
                R"({"type":"system","subtype":"task_started","task_id":"y","subagent_type":"Explore"})", 1)),
            std::vector<std::string>{"r1-worker-y-1"});

  // At most 256 running workers.
  ClaudeStreamParser full{std::string(kPrefix)};
  for (int i = 0; i < 256; ++i) ASSERT_EQ(full.parse_line(started("w" + std::to_string(i)), 1).size(), 1u);
  EXPECT_TRUE(full.parse_line(started("one-too-many"), 1).empty());
  // Allowed at the limit because it replaces a running worker and does not raise the count.
  EXPECT_EQ(full.parse_line(started("w7"), 1).size(), 1u);  // a running one may restart
  // A summary of blanks counts as none, so the fixed sentence for the status is shown. The
  // notification also ends w3, which frees the place that "now-room" takes below.
  const auto notified = full.parse_line(
      R"({"type":"system","subtype":"task_notification","task_id":"w3","status":"stopped","summary":"  "})", 2);
  ASSERT_EQ(notified.size(), 1u);
  const ChatItem& row = notified.front().get_if<ChatEngineEvent::Item>()->item;
  EXPECT_EQ(row.text, "Stopped before it finished.");
  EXPECT_EQ(row.status, ChatItemStatus::Failed);
  EXPECT_EQ(full.parse_line(started("now-room"), 1).size(), 1u);
  // finish fails every worker still shown, in start order.
  const auto end = full.finish(0, "");
  // One failed row for each of the 256 running workers, then one failure for the whole turn and
  // `Completed`.
  EXPECT_EQ(end.size(), 256u + 2u);
  EXPECT_EQ(end.front().get_if<ChatEngineEvent::Item>()->item.id, "r1-worker-w0-1");
}

// --- Robustness -------------------------------------------------------------------

TEST(ClaudeStream, OversizedLinesAndTexts) {
  ClaudeStreamParser parser{std::string(kPrefix)};
  auto assistant_line = [](std::size_t text_bytes) {
    const std::string head = R"({"type":"assistant","message":{"id":"m","content":[{"type":"text","text":")";
    return head + std::string(text_bytes, 'a') + "\"}]}}";
  };
  // The line with an empty text is the frame around it. Taking its length from the line limit
  // gives the text that fills a line to the last byte; one byte more must be refused.
  const std::string head_and_tail = assistant_line(0);
  EXPECT_TRUE(parser.parse_line(assistant_line(kEngineLineMaxBytes - head_and_tail.size() + 1), 1).empty());
  const auto at_limit = parser.parse_line(assistant_line(kEngineLineMaxBytes - head_and_tail.size()), 1);
  ASSERT_EQ(at_limit.size(), 1u);
  // The line is accepted but its text is not kept whole: the item has its own, smaller limit.
  EXPECT_EQ(at_limit.front().get_if<ChatEngineEvent::Item>()->item.text.size(), kEngineItemTextMaxBytes);
  // The bound is on the line as read, before trimming.
  EXPECT_TRUE(parser.parse_line("  " + assistant_line(kEngineLineMaxBytes - head_and_tail.size()), 1).empty());
}

TEST(ClaudeStream, SubAgentLinesAreNotShown) {
  ClaudeStreamParser parser{std::string(kPrefix)};
  const auto events = feed(
      parser,
      {
          R"({"type":"stream_event","parent_tool_use_id":"toolu_p","event":{"type":"message_start","message":{"id":"sub"}}})",
          R"({"type":"stream_event","parent_tool_use_id":"toolu_p","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}}})",
          R"({"type":"assistant","parent_tool_use_id":"toolu_p","message":{"id":"sub","content":[{"type":"text","text":"x"}]}})",
          // A null parent is the main thread.
          R"({"type":"assistant","parent_tool_use_id":null,"message":{"id":"main","content":[{"type":"text","text":"y"}]}})",
      });
  ASSERT_EQ(events.size(), 1u);
  // Ending in "final-1" shows that the hidden text of the sub-agent did not use up a number, and
  // its message start did not become the current message.
  EXPECT_EQ(events.front().get_if<ChatEngineEvent::Item>()->item.id, "r1-main-final-1");
}

}  // namespace
}  // namespace vz::domain
