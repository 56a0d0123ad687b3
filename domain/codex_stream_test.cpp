/*
 * Checks the parser from outside, by feeding it lines and comparing the events or the fields of
 * the item they build. One test compares whole recorded turns with stored event files; the others
 * are mostly tables of small lines, each row run on a new parser so that no flag, held error or id
 * count carries over. A fixed turn UUID makes the item ids predictable. Rows that probe limits
 * derive their inputs from the parser's constants or spell out the boundary numbers.
 */
#include "domain/codex_stream.hpp"

#include <gtest/gtest.h>

#include "domain/chat_engine_event_test_support.hpp"
#include "domain/provider_failure.hpp"
#include "libs/core/crypto.hpp"

namespace vz::domain {
namespace {

using stream_testing::events_json;

const core::Uuid kTurn = core::Uuid::parse("9d2f1c3a-0b4e-4c5d-8e6f-7a8b9c0d1e2f").value();
// Must spell the same UUID as kTurn, since expected ids are built from it.
const std::string kCodexPrefix = "codex-9d2f1c3a-0b4e-4c5d-8e6f-7a8b9c0d1e2f";

// Wraps raw JSON members in an item line. The fields are inserted as they are, without escaping,
// so callers pass valid members without the outer braces.
std::string item_line(std::string_view event_type, std::string_view item_fields) {
  return std::string(R"({"type":")") + std::string(event_type) + R"(","item":{)" + std::string(item_fields) + "}}";
}

// The result refers into `events`. When a temporary is passed, it must be used or copied within
// the same full expression, as the callers here do.
const ChatItem& only_item(const ChatEngineEvents& events) {
  // Static, so that the reference returned after a mismatch stays valid. The test is marked failed
  // and goes on with a blank item instead of reading a missing one.
  static const ChatItem none;
  if (events.size() != 1 || !events.front().is<ChatEngineEvent::Item>()) {
    ADD_FAILURE() << "expected one item event, got " << events.size() << " events";
    return none;
  }
  return events.front().get_if<ChatEngineEvent::Item>()->item;
}

TEST(CodexStream, FixturesGiveExactEvents) {
  // Each name selects an input file and its ".events.jsonl" counterpart; the number is the exit
  // code given for that run.
  const std::tuple<std::string_view, std::int32_t> cases[] = {{"turn", 0}, {"failed", 1}, {"malformed", 0}};
  for (const auto& [name, exit_code] : cases) {
    SCOPED_TRACE(std::string(name));
    CodexStreamParser parser(kTurn);
    const auto lines = stream_testing::fixture_lines("codex_stream/" + std::string(name) + ".jsonl");
    // An empty fixture would exercise no line parsing. The assertion leaves the whole test, so
    // later fixtures are not run either.
    ASSERT_FALSE(lines.empty());
    const auto events = stream_testing::run_lines(parser, lines, exit_code, "");
    stream_testing::expect_events(
        events_json(events), stream_testing::expected_events("codex_stream/" + std::string(name) + ".events.jsonl"));
  }
}

TEST(CodexStream, EveryTurnGetsItsOwnPrefix) {
  CodexStreamParser a;
  CodexStreamParser b;
  EXPECT_NE(a.id_prefix(), b.id_prefix());
  // "codex-" is 6 characters and the UUID text 36, which gives 42; the check below cuts off those
  // 6 to parse the rest.
  EXPECT_EQ(a.id_prefix().size(), 42u);
  EXPECT_TRUE(a.id_prefix().starts_with("codex-"));
  EXPECT_TRUE(core::Uuid::parse(a.id_prefix().substr(6)).has_value());
}

TEST(CodexStream, FinishRules) {
  const std::string error_line = R"({"type":"error","message":"stream error: unexpected status 503"})";
  const std::string completed_line = R"({"type":"turn.completed","usage":{"input_tokens":1,"output_tokens":2}})";
  const std::string failed_line = R"({"type":"turn.failed","error":{}})";
  struct Case {
    std::vector<std::string> lines;
    std::int32_t exit_code;
    std::string stderr_tail;
    // Holds only the failures that finish itself returns, not those sent earlier by parse_line.
    std::vector<std::string> finish_failures;
    bool success;
  };
  // The rows walk through finish's order of precedence. With two error lines and exit 3, the
  // second text has replaced the first and also wins over the exit message. A completed turn with
  // exit 2 still fails. The sign-in text on stderr is recognised with exit 1, but has no effect in
  // the last row, where exit 0 leads to the stopped-early sentence without reading stderr.
  const Case cases[] = {
      {{completed_line}, 0, "", {}, true},
      {{error_line, completed_line}, 0, "", {}, true},  // a recovered error is dropped
      {{error_line}, 0, "", {"stream error: unexpected status 503"}, false},
      {{error_line, R"({"type":"error","message":"second"})"}, 3, "", {"second"}, false},
      {{failed_line}, 1, "", {}, false},  // its failure was already sent
      {{failed_line, error_line}, 0, "", {}, false},
      {{completed_line}, 2, "", {provider_exit_message(AgentEngine::Codex, 2)}, false},
      {{}, 0, "", {"Codex stopped before completing its response."}, false},
      {{},
       2,
       "error: unexpected argument '--json' found",
       {provider_diagnostic_message(ProviderDiagnostic::CodexOutdated)},
       false},
      {{},
       1,
       "Error: Not logged in. Run codex login.",
       {provider_diagnostic_message(ProviderDiagnostic::CodexNotSignedIn)},
       false},
      {{}, 0, "Error: Not logged in.", {"Codex stopped before completing its response."}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lines) + " exit " + std::to_string(c.exit_code));
    CodexStreamParser parser(kTurn);
    // The returned events are dropped on purpose: the failure sent for a "turn.failed" line must
    // not be counted among those of finish.
    for (const auto& line : c.lines) parser.parse_line(line, 1);
    const auto events = parser.finish(c.exit_code, c.stderr_tail);
    std::vector<std::string> failures;
    for (const auto& event : events) {
      if (const auto* failed = event.get_if<ChatEngineEvent::Failed>()) failures.push_back(failed->failure_message);
    }
    // Compares the full list, so a repeated failure is caught as well as a missing one.
    EXPECT_EQ(failures, c.finish_failures);
    ASSERT_FALSE(events.empty());
    // Completed must come last, whatever was sent before it, and carry the right success flag.
    EXPECT_EQ(events.back(), ChatEngineEvent(ChatEngineEvent::Completed{c.success}));
  }
}

TEST(CodexStream, FailureMessages) {
  // The first rows follow the lookup: "boom" inside "error" beats "outer"; an "error" that is a
  // plain string has no message member, so "outer" is used; the number 7 is not a string and there
  // is no outer text, so the default sentence appears. The remaining rows show the text being
  // replaced or redacted before it reaches the event.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"turn.failed"})", "Codex turn failed"},
      {R"({"type":"turn.failed","error":{"message":"boom"},"message":"outer"})", "boom"},
      {R"({"type":"turn.failed","error":"text","message":"outer"})", "outer"},
      {R"({"type":"turn.failed","error":{"message":7}})", "Codex turn failed"},
      {R"({"type":"turn.failed","error":{"message":"unexpected argument '--color'"}})",
       provider_diagnostic_message(ProviderDiagnostic::CodexOutdated)},
      // Usage limits are Claude Code's needles only; Codex text goes through the sanitizer.
      {R"({"type":"turn.failed","error":{"message":"You've hit your usage limit. Visit https://chatgpt.com/codex/settings/usage"}})",
       "You've hit your usage limit. Visit [redacted path]"},
      {R"({"type":"turn.failed","error":{"message":"{\"detail\":\"Bad Request\"}"}})", "[redacted payload]"},
  };
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line);
    CodexStreamParser parser(kTurn);
    const auto events = parser.parse_line(line, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.front(), ChatEngineEvent(ChatEngineEvent::Failed{message}));
  }
}

TEST(CodexStream, ItemIds) {
  const std::string item_prefix = kCodexPrefix + ":item:";
  // The prefix with ":item:" has 48 characters, so 256 - 48 = 208 are left for the raw id.
  const std::string at_limit(256 - item_prefix.size(), 'r');
  // Pins the number, because the loop below repeats its character exactly 208 times and would miss
  // the boundary if the prefix length changed.
  ASSERT_EQ(at_limit.size(), 208u);
  std::string wide_at_limit;
  for (int i = 0; i < 208; ++i) wide_at_limit += "\u00e9";  // counted in characters, not bytes
  // An id at the limit is kept and one character more is replaced by its digest. The tab and
  // U+0085 rows are short, so only the control character check can send them to the digest; U+0085
  // lies outside ASCII and takes two bytes. An empty string is still an id, so it gives the bare
  // prefix and no automatic number.
  const std::pair<std::string, std::string> cases[] = {
      {at_limit, item_prefix + at_limit},
      {at_limit + "r", item_prefix + "sha256-" + core::sha256_hex(at_limit + "r")},
      {"a\tb", item_prefix + "sha256-" + core::sha256_hex(std::string_view("a\tb"))},
      {"a\u0085b", item_prefix + "sha256-" + core::sha256_hex(std::string_view("a\u0085b"))},
      {wide_at_limit, item_prefix + wide_at_limit},
      {"", item_prefix},
  };
  for (const auto& [raw, id] : cases) {
    SCOPED_TRACE(raw);
    CodexStreamParser parser(kTurn);
    // The raw id goes through the JSON writer, since a tab must be escaped to stand in a valid
    // line.
    const auto events = parser.parse_line(
        item_line("item.completed", R"("type":"agent_message","text":"hi","id":)" + core::write_json(core::Json(raw))),
        1);
    EXPECT_EQ(only_item(events).id, id);
    // Digest ids and wide ids must also pass the transcript item's own validation.
    EXPECT_TRUE(only_item(events).validate());
  }
  // Id-less items are numbered, also those of types that give no event.
  CodexStreamParser parser(kTurn);
  EXPECT_EQ(only_item(parser.parse_line(item_line("item.started", R"("type":"reasoning","text":"a")"), 1)).id,
            kCodexPrefix + ":auto:1");
  // The type is unknown, so there is no event, yet ":auto:2" is used up.
  EXPECT_TRUE(parser.parse_line(item_line("item.started", R"("type":"todo_list","items":[])"), 1).empty());
  // The id 5 is not a string, so the item takes ":auto:3"; without a type it also gives no event.
  EXPECT_TRUE(parser.parse_line(item_line("item.started", R"("id":5,"text":"a")"), 1).empty());
  // Two numbers were spent on the silent lines above, hence 4 and not 2.
  EXPECT_EQ(only_item(parser.parse_line(item_line("item.started", R"("type":"reasoning","text":"b")"), 1)).id,
            kCodexPrefix + ":auto:4");
}

TEST(CodexStream, CommandItems) {
  struct Case {
    std::string event_type;
    std::string fields;
    std::optional<ChatItemStatus> status;
    std::optional<std::int32_t> exit_code;
    bool streaming;
  };
  // The exit codes sit at the edges of 32 bits: -2147483648 is kept and means Failed, while
  // 2147483648 is one too many and counts as unknown. 4294967296 would become 0 if cut to 32 bits;
  // the expected empty code shows that it is not. 1.0 is a fraction type in JSON terms, so it is
  // ignored too. An "item.updated" line whose status is "completed" or "failed" already ends
  // streaming.
  const Case cases[] = {
      {"item.started", R"("status":"in_progress")", ChatItemStatus::InProgress, std::nullopt, true},
      {"item.updated", R"("status":"completed","exit_code":1)", ChatItemStatus::Failed, 1, false},
      {"item.updated", R"("status":"completed","exit_code":4294967296)", ChatItemStatus::Completed, std::nullopt,
       false},
      {"item.updated", R"("status":"failed")", ChatItemStatus::Completed, std::nullopt, false},
      {"item.completed", R"("exit_code":-2147483648)", ChatItemStatus::Failed, -2147483648, false},
      {"item.completed", R"("exit_code":2147483648)", ChatItemStatus::Completed, std::nullopt, false},
      {"item.completed", R"("exit_code":1.0)", ChatItemStatus::Completed, std::nullopt, false},
      {"item.completed", R"("exit_code":0)", ChatItemStatus::Completed, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event_type + " " + c.fields);
    CodexStreamParser parser(kTurn);
    // In the raw string, \n is a JSON escape, so the parser sees a real line break, which the
    // title shows as a single space.
    const ChatItem item = only_item(parser.parse_line(
        item_line(c.event_type, R"("id":"c","type":"command_execution","command":"  ls\n -la ",)" + c.fields), 1));
    EXPECT_EQ(item.kind, ChatItemKind::Command);
    EXPECT_EQ(item.title, "ls -la");
    EXPECT_EQ(item.status, c.status);
    EXPECT_EQ(item.exit_code, c.exit_code);
    EXPECT_EQ(item.streaming, c.streaming);
    // No "aggregated_output" is given, so the text stays empty; the command goes into the title
    // only.
    EXPECT_EQ(item.text, "");
  }
}

TEST(CodexStream, ToolAndFileItems) {
  struct Case {
    std::string line;
    std::string text;
    std::optional<std::string> title;
    std::optional<std::string> detail;
    std::optional<ChatItemStatus> status;
  };
  // For file changes, the text keeps paths untouched while the detail is compacted: "  src/x.rs "
  // against "src/x.rs", and nothing at all for a blank path. The entry without a path is left out
  // of both the text and the count, giving "2 files" from three entries. For tool calls, a blank
  // name becomes "tool" and a blank "query" gives way to the one in the arguments. The image block
  // is skipped without leaving an empty line between "a" and "b".
  const Case cases[] = {
      {item_line("item.completed",
                 R"("id":"f","type":"file_change","changes":[{"path":"a"},{"kind":"add"},{"path":"b"}])"),
       "a\nb", "Edit", "2 files", ChatItemStatus::Completed},
      {item_line("item.updated", R"("id":"f","type":"file_change","changes":[{"path":"  src/x.rs "}])"), "  src/x.rs ",
       "Edit", "src/x.rs", ChatItemStatus::InProgress},
      {item_line("item.updated", R"("id":"f","type":"file_change","changes":[{"path":"   "}])"), "   ", "Edit",
       std::nullopt, ChatItemStatus::InProgress},
      {item_line("item.completed",
                 R"("id":"t","type":"mcp_tool_call","tool":"   ","arguments":{"path":"p"},"status":"failed")"),
       "", "tool", "p", ChatItemStatus::Failed},
      {item_line(
           "item.completed",
           R"("id":"t","type":"mcp_tool_call","tool":"query_db","query":"  ","arguments":{"query":"select 1"},"result":"3 rows")"),
       "3 rows", "query_db", "select 1", ChatItemStatus::Completed},
      {item_line(
           "item.completed",
           R"("id":"t","type":"mcp_tool_call","server":"s","tool":"fetch","arguments":{},"result":{"content":[{"type":"text","text":"a"},{"type":"image","data":"x"},{"type":"text","text":"b"}]},"status":"completed")"),
       "a\nb", "fetch", std::nullopt, ChatItemStatus::Completed},
      {item_line("item.started", R"("id":"w","type":"web_search","query":"rust  async")"), "", "web_search",
       "rust async", ChatItemStatus::InProgress},
      // A key the model repeated: the last value counts and the line is kept.
      {item_line(
           "item.completed",
           R"("id":"t","type":"mcp_tool_call","tool":"q","arguments":{"query":"a","query":"select 2"},"result":"1 row")"),
       "1 row", "q", "select 2", ChatItemStatus::Completed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CodexStreamParser parser(kTurn);
    const ChatItem item = only_item(parser.parse_line(c.line, 1));
    EXPECT_EQ(item.kind, ChatItemKind::Tool);
    EXPECT_EQ(item.text, c.text);
    EXPECT_EQ(item.title, c.title);
    EXPECT_EQ(item.detail, c.detail);
    EXPECT_EQ(item.status, c.status);
  }
  CodexStreamParser parser(kTurn);
  // With no usable path there is nothing to show, so no item is built. The list here has one entry
  // without a path; below, "changes" is an object and not a list.
  EXPECT_TRUE(
      parser.parse_line(item_line("item.completed", R"("id":"f","type":"file_change","changes":[{}])"), 1).empty());
  EXPECT_TRUE(
      parser.parse_line(item_line("item.completed", R"("id":"f","type":"file_change","changes":{}})"), 1).empty());
}

// A call of the plugin gateway's server carries the name Claude Code gives
// the same tool, and a plugin tool run through the call tool is titled by it.
TEST(CodexStream, GatewayCallsAreNamedAsTheGatewaysTools) {
  struct Case {
    // Added after the id and type of an "mcp_tool_call" item, so it holds only the members that
    // differ.
    std::string body;
    std::string tool_name;
    std::string title;
  };
  // The prefix needs both the gateway's server and an exact tool name: another server, no server
  // or blanks around the name leave the plain label. For the call tool, the title becomes the
  // trimmed name from its arguments, but only under the gateway's server; with empty arguments it
  // stays "plugin_call_tool".
  const Case cases[] = {
      {R"("server":"velmora_plugins","tool":"agents_list","arguments":{})", "mcp__velmora_plugins__agents_list",
       "agents_list"},
      {R"("server":"velmora_plugins","tool":"plugin_call_tool","arguments":{"tool":" blender__execute_blender_code"})",
       "mcp__velmora_plugins__plugin_call_tool", "blender__execute_blender_code"},
      {R"("server":"velmora_plugins","tool":"plugin_call_tool","arguments":{})", "mcp__velmora_plugins__plugin_call_tool",
       "plugin_call_tool"},
      {R"("server":"other","tool":"plugin_call_tool","arguments":{"tool":"blender__execute_blender_code"})",
       "plugin_call_tool", "plugin_call_tool"},
      {R"("tool":"agents_list","arguments":{})", "agents_list", "agents_list"},
      {R"("server":"velmora_plugins","tool":" agents_list ","arguments":{})", "agents_list", "agents_list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    CodexStreamParser parser(kTurn);
    const ChatItem item =
        only_item(parser.parse_line(item_line("item.started", R"("id":"t","type":"mcp_tool_call",)" + c.body), 1));
    EXPECT_EQ(item.tool_name, c.tool_name);
    EXPECT_EQ(item.title, c.title);
  }
}

TEST(CodexStream, UsageAndCursor) {
  // Bad counts become 0 without losing the event: -5 is negative and 12.0 is not an integer.
  // 18446744073709551615 is the largest unsigned 64-bit value and must come through unchanged. A
  // thread id that is not a string gives no cursor. The last row has leading blanks and a trailing
  // carriage return, as a line from a CRLF stream would, and both are trimmed.
  const std::pair<std::string, ChatEngineEvents> cases[] = {
      {R"({"type":"thread.started","thread_id":"abc"})", {ChatEngineEvent::ResumeCursor{"abc"}}},
      {R"({"type":"thread.started","thread_id":1})", {}},
      {R"({"type":"turn.completed"})", {ChatEngineEvent::EngineUsageTotal{{0, 0, 0.0}}}},
      {R"({"type":"turn.completed","usage":{"input_tokens":-5,"output_tokens":12.0}})",
       {ChatEngineEvent::EngineUsageTotal{{0, 0, 0.0}}}},
      {R"({"type":"turn.completed","usage":{"input_tokens":18446744073709551615,"output_tokens":3}})",
       {ChatEngineEvent::EngineUsageTotal{{18446744073709551615u, 3, 0.0}}}},
      {R"({"type":"turn.completed","usage":"lots"})", {ChatEngineEvent::EngineUsageTotal{{0, 0, 0.0}}}},
      {R"({"type":"turn.started"})", {}},
      {"  {\"type\":\"thread.started\",\"thread_id\":\"t\"}\r", {ChatEngineEvent::ResumeCursor{"t"}}},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    CodexStreamParser parser(kTurn);
    // Compares the whole event list, so the rows with an empty list also prove that nothing is
    // sent.
    EXPECT_EQ(parser.parse_line(line, 1), expected);
  }
}

TEST(CodexStream, OversizedLine) {
  CodexStreamParser parser(kTurn);
  const std::string head = R"({"type":"item.completed","item":{"id":"m","type":"agent_message","text":")";
  const std::string tail = "\"}}";
  // Sized so that the complete line, head and tail included, is exactly one byte over the limit.
  const std::string filler(kEngineLineMaxBytes + 1 - head.size() - tail.size(), 'a');
  EXPECT_TRUE(parser.parse_line(head + filler + tail, 1).empty());
  // Dropping one filler byte puts the line exactly at the limit, which is still accepted.
  const auto events = parser.parse_line(head + filler.substr(1) + tail, 1);
  // The line fits but its text does not, so it is clipped. Each filler character is one byte, so
  // the cut lands exactly on the limit.
  EXPECT_EQ(only_item(events).text.size(), kEngineItemTextMaxBytes);
}

}  // namespace
}  // namespace vz::domain
