/*
 * Checks the translator by feeding it hand-written updates and comparing the resulting events,
 * either as short text lines or field by field. Fixed id prefixes make the expected ids exact, and
 * most translator tests run several updates through one translator, so their steps depend on the
 * order they stand in. The free functions for clipping, usage and approval text are checked
 * through tables of input and expected output.
 */
#include "chat/acp/protocol/acp_event_translator.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vz::chat::acp {
namespace {

using core::Json;
using domain::ChatEngineEvent;
using domain::ChatEngineEvents;

// Events as short lines: "item acp-... streaming", "delta acp-...: text".
std::vector<std::string> describe(const ChatEngineEvents& events) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    if (const auto* item = event.get_if<ChatEngineEvent::Item>()) {
      std::string line = "item " + item->item.id + " " + std::string(domain::chat_item_kind_name(item->item.kind));
      // Closed and open items differ only by this word, so a lost closing event shows up in the
      // comparison.
      if (item->item.streaming) line += " streaming";
      if (!item->item.text.empty()) line += ": " + item->item.text;
      out.push_back(line);
    } else if (const auto* delta = event.get_if<ChatEngineEvent::Delta>()) {
      out.push_back("delta " + delta->item_id + ": " + delta->delta_text);
    } else if (const auto* completed = event.get_if<ChatEngineEvent::Completed>()) {
      out.push_back(completed->success ? "completed" : "completed unsuccessfully");
    } else {
      // Keeps an unexpected kind of event visible as a line instead of dropping it.
      out.push_back("other");
    }
  }
  return out;
}

using Lines = std::vector<std::string>;

// The smallest update that prose accepts: a kind and a content block of type "text".
Json chunk(std::string_view kind, std::string_view text) {
  return Json{{"sessionUpdate", kind}, {"content", Json{{"type", "text"}, {"text", text}}}};
}

TEST(AcpEventTranslatorTest, ProseOpensItemsPerKindAndFinishingClosesThem) {
  AcpEventTranslator translator("0a1b2c3d");
  std::optional<std::string> mode;
  // Goes through translate, so the choice of handler is tested too. The translator and the mode
  // are shared by the calls below, and the numbers in the expected ids follow from their order.
  auto run = [&](const Json& update) { return describe(translator.translate(update, 5, mode)); };
  translator.begin_turn();
  // Blank text before any item is open is dropped and uses up no number: the next chunk still gets
  // "a1".
  EXPECT_EQ(run(chunk("agent_message_chunk", "  \n")), Lines{});
  EXPECT_EQ(run(chunk("agent_message_chunk", "Hi")),
            (Lines{"item acp-0a1b2c3d-t1-a1 assistant streaming", "delta acp-0a1b2c3d-t1-a1: Hi"}));
  // The same kind of blank text is kept now that a message is open.
  EXPECT_EQ(run(chunk("agent_message_chunk", " \n")), Lines{"delta acp-0a1b2c3d-t1-a1:  \n"});
  // The counter is shared by both kinds, hence "r2" and not "r1".
  EXPECT_EQ(run(chunk("agent_thought_chunk", "hmm")),
            (Lines{"item acp-0a1b2c3d-t1-r2 reasoning streaming", "delta acp-0a1b2c3d-t1-r2: hmm"}));
  // The thought ended the current message, so this text opens "a3" instead of continuing "a1".
  EXPECT_EQ(run(chunk("agent_message_chunk", "more")),
            (Lines{"item acp-0a1b2c3d-t1-a3 assistant streaming", "delta acp-0a1b2c3d-t1-a3: more"}));
  // A tool call between chunks makes the next chunk open a new item.
  EXPECT_EQ(run(Json{{"sessionUpdate", "tool_call"}, {"toolCallId", "c1"}}),
            Lines{"item acp-tool-0a1b2c3d-t1-c1 tool"});
  // The tool call took no number from the counter, so the message after it is "a4".
  EXPECT_EQ(run(chunk("agent_message_chunk", "after")),
            (Lines{"item acp-0a1b2c3d-t1-a4 assistant streaming", "delta acp-0a1b2c3d-t1-a4: after"}));
  // Malformed updates produce nothing.
  EXPECT_EQ(run(Json{{"sessionUpdate", "agent_message_chunk"}, {"content", Json{{"type", "image"}}}}), Lines{});
  // A kind that is not a string is treated like a missing one.
  EXPECT_EQ(run(Json{{"sessionUpdate", 3}}), Lines{});
  EXPECT_EQ(run(Json{{"sessionUpdate", "available_commands_update"}}), Lines{});
  // An empty mode id must leave the caller's value unset; the valid one below sets it without
  // producing an event.
  EXPECT_EQ(run(Json{{"sessionUpdate", "current_mode_update"}, {"currentModeId", ""}}), Lines{});
  EXPECT_FALSE(mode.has_value());
  EXPECT_EQ(run(Json{{"sessionUpdate", "current_mode_update"}, {"currentModeId", "plan"}}), Lines{});
  EXPECT_EQ(mode, "plan");

  // All four prose items are closed here, including those superseded long before, in the order
  // they were opened. The tool item is not among them, as it was never streaming.
  EXPECT_EQ(describe(translator.finish_turn(std::string("end_turn"), 9)),
            (Lines{"item acp-0a1b2c3d-t1-a1 assistant", "item acp-0a1b2c3d-t1-r2 reasoning",
                   "item acp-0a1b2c3d-t1-a3 assistant", "item acp-0a1b2c3d-t1-a4 assistant", "completed"}));
  // The list of open items was emptied by the first call, so only the completion is left. These
  // two lines also show that a missing reason succeeds and "refusal" does not.
  EXPECT_EQ(describe(translator.finish_turn(std::string("refusal"), 9)), Lines{"completed unsuccessfully"});
  EXPECT_EQ(describe(translator.finish_turn(std::nullopt, 9)), Lines{"completed"});

  // The turn number rises to 2 while the item counter continues from 4, giving "t2-a5".
  translator.begin_turn();
  EXPECT_EQ(run(chunk("agent_message_chunk", "x")),
            (Lines{"item acp-0a1b2c3d-t2-a5 assistant streaming", "delta acp-0a1b2c3d-t2-a5: x"}));
}

TEST(AcpEventTranslatorTest, ToolCallsMergeTheirUpdatesAndAReusedIdInALaterTurnGetsItsOwnItem) {
  AcpEventTranslator translator("deadbeef");
  translator.begin_turn();
  // Calls the handler directly, so later updates can leave out "sessionUpdate". Every update
  // passed here must give exactly one item event, as the result is dereferenced without a check.
  auto item_of = [&](const Json& update) {
    auto events = translator.tool_call(update, 7);
    EXPECT_EQ(events.size(), 1u);
    return events.at(0).get_if<ChatEngineEvent::Item>()->item;
  };
  auto first = item_of(Json::parse(
      R"({"sessionUpdate":"tool_call","toolCallId":"c1","kind":"execute","title":"Run ls","status":"pending",
          "rawInput":{"command":["ls","-la",3]}})"));
  EXPECT_EQ(first.id, "acp-tool-deadbeef-t1-c1");
  EXPECT_EQ(first.kind, domain::ChatItemKind::Command);
  EXPECT_EQ(first.title, "Run ls");
  EXPECT_EQ(first.tool_name, "execute");
  // The number 3 in the command array is skipped, not converted to text.
  EXPECT_EQ(first.detail, "ls -la");
  EXPECT_EQ(first.status, domain::ChatItemStatus::InProgress);
  EXPECT_EQ(first.created_at_unix_ms, 7);

  // An empty title and an unknown status must not overwrite what the first update gave, while the
  // new location replaces the command as the detail.
  auto second = item_of(Json::parse(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","title":"","status":"weird","locations":[{"path":"/w/a.txt"}],
          "content":[{"type":"content","content":{"type":"text","text":"out"}},{"type":"diff","path":"a.txt","oldText":"","newText":"new"},
                     {"type":"diff"},7,{"type":"image"}]})"));
  EXPECT_EQ(second.title, "Run ls");
  EXPECT_EQ(second.status, domain::ChatItemStatus::InProgress);
  EXPECT_EQ(second.detail, "/w/a.txt");
  // The pieces are "out", then "a.txt" and "+new" (the empty old text gives no line), then an
  // empty one from the bare diff, which accounts for the final line break. The number 7 and the
  // image add nothing.
  EXPECT_EQ(second.text, "out\na.txt\n+new\n");

  // An empty content array is still an array, so it clears the text; leaving "content" out would
  // have kept it.
  auto third = item_of(Json::parse(R"({"toolCallId":"c1","status":"completed","content":[]})"));
  EXPECT_EQ(third.status, domain::ChatItemStatus::Completed);
  EXPECT_EQ(third.text, "");

  // With neither title nor kind the title falls back to the fixed word, and the detail comes from
  // the path-like members.
  auto unknown = item_of(Json::parse(R"({"toolCallId":"c2","rawInput":{"query":"needle"}})"));
  EXPECT_EQ(unknown.title, "Tool");
  EXPECT_EQ(unknown.kind, domain::ChatItemKind::Tool);
  EXPECT_EQ(unknown.detail, "needle");
  EXPECT_EQ(translator.tool_call(Json::parse(R"({"toolCallId":""})"), 7).size(), 0u);

  // finish_turn drops the record of "c1" and begin_turn raises the turn number. Both are needed
  // for the reused id to start afresh under a new item id.
  translator.finish_turn(std::nullopt, 8);
  translator.begin_turn();
  auto reused = item_of(Json::parse(R"({"toolCallId":"c1","kind":"read"})"));
  EXPECT_EQ(reused.id, "acp-tool-deadbeef-t2-c1");
  EXPECT_EQ(reused.title, "read");
  EXPECT_EQ(reused.status, domain::ChatItemStatus::InProgress);
  // The detail of the first "c1" would reappear here if its record had survived the turn.
  EXPECT_EQ(reused.detail, std::nullopt);
}

TEST(AcpEventTranslatorTest, ToolOutputKeepsItsLastBytesAndDetailsAreClipped) {
  const std::string marker = std::string(kAcpTruncatedMarker) + "\n";
  struct Case {
    std::string text;
    std::string expected;
  };
  // Exactly at the limit, so it must come back unchanged and without the marker.
  const std::string exact(kAcpToolTextMaxBytes, 'x');
  // "é" is two bytes: the cut falls inside the first one and moves past it.
  const std::string split = "é" + std::string(kAcpToolTextMaxBytes - 1, 'y');
  // One byte over the limit already brings the marker, and the full limit is kept below it. In the
  // split case one byte less is kept, because the half character is skipped.
  const std::vector<Case> cases = {
      {exact, exact},
      {"a" + exact, marker + exact},
      {split, marker + std::string(kAcpToolTextMaxBytes - 1, 'y')},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_tool_text_tail(c.text), c.expected) << c.text.size();

  // 200 characters but 400 bytes, so a limit counted in bytes would cut this text.
  const std::string accents200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "é";
    return s;
  }();
  EXPECT_EQ(clip(accents200), accents200);
  EXPECT_EQ(clip(accents200 + "z"), accents200 + "…");
  EXPECT_EQ(clip(""), "");

  AcpEventTranslator translator("00000000");
  translator.begin_turn();
  // A string command of 250 letters shows that tool_call sends details through clip.
  Json update{{"toolCallId", "t"}, {"rawInput", Json{{"command", std::string(250, 'c')}}}};
  auto events = translator.tool_call(update, 0);
  EXPECT_EQ(events.at(0).get_if<ChatEngineEvent::Item>()->item.detail, std::string(200, 'c') + "…");
}

TEST(AcpEventTranslatorTest, PlansMarkEachEntryAndReplaceOneItemPerTurn) {
  AcpEventTranslator translator("abcdef01");
  translator.begin_turn();
  // The entries cover both spellings of the running status, padded text that gets trimmed, content
  // that is not a string, and an entry that is not an object. The last two keep a line of their
  // own with an empty text.
  auto plan = Json::parse(
      R"({"sessionUpdate":"plan","entries":[{"content":"  read  ","status":"completed"},{"content":"edit","status":"in_progress"},
          {"content":"test","status":"inProgress"},{"content":5,"status":"pending"},"odd"]})");
  EXPECT_EQ(describe(translator.plan(plan, 1)),
            Lines{"item acp-plan-abcdef01-1 note: Plan\n☑ read\n◐ edit\n◐ test\n☐ \n☐ "});
  // An empty list and a value that is not a list both give no event, so neither would blank out an
  // earlier plan.
  EXPECT_EQ(describe(translator.plan(Json::parse(R"({"entries":[]})"), 1)), Lines{});
  EXPECT_EQ(describe(translator.plan(Json::parse(R"({"entries":{}})"), 1)), Lines{});
  // A new turn gives the plan a new id, ending in 2, and leaves the first turn's plan alone.
  translator.begin_turn();
  EXPECT_EQ(describe(translator.plan(Json::parse(R"({"entries":[{"content":"next"}]})"), 1)),
            Lines{"item acp-plan-abcdef01-2 note: Plan\n☐ next"});
}

TEST(AcpEventTranslatorTest, PromptUsageReadsEitherSpellingAndIgnoresBadCounts) {
  struct Case {
    std::string result;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> expected;
  };
  // In the third case the null under the first spelling counts as 0 and the 4 under the second is
  // not used. In the fifth, a "usage" of the wrong type keeps "_meta" from being read. Counts that
  // are both zero, or both unusable, give no usage at all.
  const std::vector<Case> cases = {
      {R"({"usage":{"inputTokens":10,"outputTokens":3}})", std::pair<std::uint64_t, std::uint64_t>{10, 3}},
      {R"({"usage":{"input_tokens":4,"output_tokens":2}})", std::pair<std::uint64_t, std::uint64_t>{4, 2}},
      {R"({"usage":{"inputTokens":null,"input_tokens":4,"outputTokens":1}})",
       std::pair<std::uint64_t, std::uint64_t>{0, 1}},
      {R"({"_meta":{"usage":{"inputTokens":8}}})", std::pair<std::uint64_t, std::uint64_t>{8, 0}},
      {R"({"usage":5,"_meta":{"usage":{"inputTokens":8}}})", std::nullopt},
      {R"({"usage":{"inputTokens":0,"outputTokens":0}})", std::nullopt},
      {R"({"usage":{"inputTokens":-3,"outputTokens":2.5}})", std::nullopt},
      {R"({"stopReason":"end_turn"})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto usage = usage_from_prompt_response(Json::parse(c.result));
    // The remaining checks need a value, so cases without usage end here.
    if (!c.expected) {
      EXPECT_FALSE(usage.has_value()) << c.result;
      continue;
    }
    ASSERT_TRUE(usage.has_value()) << c.result;
    EXPECT_EQ(usage->input_tokens, c.expected->first) << c.result;
    EXPECT_EQ(usage->output_tokens, c.expected->second) << c.result;
    EXPECT_EQ(usage->cost_usd, 0.0);
  }
}

TEST(AcpEventTranslatorTest, ApprovalTextEscapesHiddenCharactersAndCountsWhatItLeavesOut) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Tab and line feed pass through, while carriage return and escape are written out. The pair
  // with 8192 and 8193 letters pins the limit: the count line appears with the first character
  // left out.
  const std::vector<Case> cases = {
      {"", ""},
      {"rm -rf\t/tmp\nok", "rm -rf\t/tmp\nok"},
      {"a\rb\x1b[0m", "a\\u{d}b\\u{1b}[0m"},
      {"x\u200By\u202Ez\uFEFF\u061C\u2066\u0085", "x\\u{200b}y\\u{202e}z\\u{feff}\\u{61c}\\u{2066}\\u{85}"},
      {std::string(8192, 'a'), std::string(8192, 'a')},
      {std::string(8193, 'a'), std::string(8192, 'a') + "\n… 1 more characters not shown"},
      // An escape counts as its eight written characters.
      {std::string(8190, 'a') + "\u200B" + "bc", std::string(8190, 'a') + "\\u{200b}\n… 2 more characters not shown"},
  };
  for (const auto& c : cases) EXPECT_EQ(approval_text(c.text), c.expected) << c.text.substr(0, 40);

  struct DetailCase {
    std::string locations;
    std::string raw_input;
    std::optional<std::string> expected;
  };
  // The first two cases show the command winning over a location; a blank or numeric command gives
  // way to it. "file_path" comes before "url", and a bare string as raw input is not taken for a
  // command.
  const std::vector<DetailCase> details = {
      {R"([{"path":"/w/f"}])", R"({"command":"git","args":["push","-f",1]})", "git push -f"},
      {R"([{"path":"/w/f"}])", R"({"command":["npm","test"]})", "npm test"},
      {R"([{"path":"/w/f"}])", R"({"command":"  "})", "/w/f"},
      {R"([{"path":"/w/f"}])", R"({"command":7})", "/w/f"},
      {R"([])", R"({"file_path":"/w/g","url":"u"})", "/w/g"},
      {R"(null)", R"({"command":"a\u0007"})", "a\\u{7}"},
      {R"([{"path":""}])", R"({"other":1})", std::nullopt},
      {R"(null)", R"("ls")", std::nullopt},
  };
  for (const auto& d : details) {
    // A "null" in the table becomes a pointer to a JSON null, which is a different input from the
    // null pointers tested after the loop.
    const Json locations = Json::parse(d.locations);
    const Json raw_input = Json::parse(d.raw_input);
    EXPECT_EQ(approval_detail(&locations, &raw_input), d.expected) << d.raw_input;
  }
  EXPECT_EQ(approval_detail(nullptr, nullptr), std::nullopt);
}

TEST(AcpEventTranslatorTest, EachTranslatorDrawsItsOwnEightDigitPrefix) {
  AcpEventTranslator a;
  AcpEventTranslator b;
  EXPECT_EQ(a.id_prefix().size(), 8u);
  EXPECT_EQ(a.id_prefix().find_first_not_of("0123456789abcdef"), std::string::npos);
  // Relies on randomness: two prefixes of 32 random bits agree about once in four billion runs.
  EXPECT_NE(a.id_prefix(), b.id_prefix());
}

}  // namespace
}  // namespace vz::chat::acp
