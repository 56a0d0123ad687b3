/*
 * Builds assistant log lines as text, runs them through the Claude parser and compares the
 * resulting days with expected tallies. Small tables cover merging, refused lines and odd numbers,
 * and a long list of awkward lines holds the quick reading against the full parse. That comparison
 * also feeds the lines through the splitter in pieces, so a line can arrive cut anywhere. The last
 * tests go through parse_file with real files, where time zones, the line length limit and the
 * count of bytes read come into play.
 */
#include "agents/usage/parsers/claude_usage_lines.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/usage/parsers/usage_file_parser.hpp"
#include "agents/usage/usage_test_support.hpp"

namespace vz::agents::agent_usage {
namespace {

using testing::tally;

// One assistant line; `extra` goes into the top object.
std::string claude_line(std::string_view usage, std::string_view extra = R"("requestId":"req_1",)",
                        std::string_view message_extra = R"("id":"msg_1","model":"claude-sonnet-4",)",
                        std::string_view timestamp = "2025-06-14T10:00:00.000Z") {
  // Both extra fragments are pasted in front of a further member, so each must be empty or end
  // with its own comma. Doubled braces are how fmt writes a literal brace. The usage text goes in
  // unchecked, which lets callers pass null, an array or broken JSON.
  return fmt::format(R"({{"type":"assistant",{}"message":{{{}"usage":{}}},"timestamp":"{}"}})", extra, message_extra,
                     usage, timestamp);
}

// Lines passed in one call form one log: repeats merge within a call, not between calls.
UsageDays claude_days(const std::vector<std::string>& lines, const UsageZone& zone = UsageZone::utc()) {
  return testing::days_of_lines<ClaudeUsageLines>(lines, zone);
}

// The merge works field by field, and the day comes from the first line alone, though the later
// lines carry later dates.
TEST(ClaudeUsageLines, RepeatedMessagesCountOnceAtTheirLargest) {
  const std::vector<std::string> lines = {
      claude_line(R"({"input_tokens":3,"output_tokens":10})"),
      claude_line(R"({"input_tokens":3,"output_tokens":25,"cache_read_input_tokens":7})", R"("requestId":"req_1",)",
                  R"("id":"msg_1","model":"claude-sonnet-4",)", "2025-06-15T10:00:00Z"),
      claude_line(R"({"input_tokens":3,"output_tokens":20})", R"("requestId":"req_1",)",
                  R"("id":"msg_1","model":"claude-sonnet-4",)", "2025-06-16T10:00:00Z"),
  };
  // Output is the largest of 10, 25 and 20, and the 7 cache reads survive although only the second
  // line has them. Adding the lines up would give 55 output tokens instead of 25.
  EXPECT_EQ(claude_days(lines), (UsageDays{{"2025-06-14", tally(3, 25, 7)}}));
}

TEST(ClaudeUsageLines, WhichLinesCount) {
  // Four different counts, so that two swapped fields would show. Where two such lines both count,
  // the tally is 2, 4, 6, 8.
  const std::string usage =
      R"({"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":4})";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    UsageDays days;
  };
  // Empty days mean that the line left no trace, which differs from a day holding zeros: a usage
  // object without members still makes its day. The row named "no usage" does hold the marker, but
  // at the top level instead of inside the message. The count past 64 bits is 2^63, one more than
  // the largest signed value.
  const Case cases[] = {
      {"another request of the same message counts apart",
       {claude_line(usage), claude_line(usage, R"("requestId":"req_2",)")},
       {{"2025-06-14", tally(2, 4, 6, 8)}}},
      {"without requestId every line counts",
       {claude_line(usage, ""), claude_line(usage, "")},
       {{"2025-06-14", tally(2, 4, 6, 8)}}},
      {"without message id every line counts",
       {claude_line(usage, R"("requestId":"req_1",)", ""), claude_line(usage, R"("requestId":"req_1",)", "")},
       {{"2025-06-14", tally(2, 4, 6, 8)}}},
      {"synthetic model", {claude_line(usage, R"("requestId":"req_1",)", R"("model":"<synthetic>",)")}, {}},
      {"empty model counts",
       {claude_line(usage, R"("requestId":"req_1",)", R"("model":"",)")},
       {{"2025-06-14", tally(1, 2, 3, 4)}}},
      {"user line with usage",
       {R"({"type":"user","message":{"usage":{"output_tokens":5}},"timestamp":"2025-06-14T10:00:00Z"})"},
       {}},
      {"type in another case",
       {R"({"type":"Assistant","message":{"usage":{"output_tokens":5}},"timestamp":"2025-06-14T10:00:00Z"})"},
       {}},
      {"no usage", {R"({"type":"assistant","message":{"id":"m"},"timestamp":"2025-06-14T10:00:00Z","usage":{}})"}, {}},
      {"no timestamp", {R"({"type":"assistant","message":{"usage":{"output_tokens":5}}})"}, {}},
      {"timestamp without offset", {claude_line(usage, "", "", "2025-06-14T10:00:00")}, {}},
      {"zero counts still make the day", {claude_line("{}")}, {{"2025-06-14", tally(0, 0)}}},
      {"negative counts read as 0",
       {claude_line(R"({"input_tokens":-5,"output_tokens":2})")},
       {{"2025-06-14", tally(0, 2)}}},
      {"a fractional count spoils the line", {claude_line(R"({"input_tokens":1.5,"output_tokens":2})")}, {}},
      {"a count in text spoils the line", {claude_line(R"({"output_tokens":"2"})")}, {}},
      {"a count past 64 bits spoils the line", {claude_line(R"({"output_tokens":9223372036854775808})")}, {}},
      {"a repeated member spoils the line", {claude_line(R"({"output_tokens":2,"output_tokens":3})")}, {}},
      {"a repeated member anywhere spoils the line",
       {claude_line(R"({"output_tokens":2})", R"("requestId":"req_1","cwd":"/a","cwd":"/b",)")},
       {}},
      {"text after the value spoils the line", {claude_line(R"({"output_tokens":2})") + " x"}, {}},
  };
  // The row name is printed on a mismatch, since all rows share this one check.
  for (const auto& c : cases) EXPECT_EQ(claude_days(c.lines), c.days) << c.name;
}

// Lines a log may hold that a quick reading could get wrong: every line of
// the table is worth a look of its own.
std::vector<std::string> tricky_claude_lines() {
  const std::string usage = R"({"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3})";
  // Forty and seventy nested arrays, to try the two readings at different depths. No result is
  // written down for either; the readings only have to agree.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  const std::string too_deep = std::string(70, '[') + std::string(70, ']');
  // Order matters here, because the list is also joined into one file, where rows with the same
  // message id and requestId merge. Separate request ids keep many rows from hiding behind the
  // first one. A new row needs its own id if its counts are to show in the joined file.
  return {
      claude_line(usage),
      claude_line(usage, R"("requestId":"req_2",)"),
      "  " + claude_line(usage, "") + " \r",
      // The marker, or the keys, inside strings.
      R"({"type":"user","message":{"content":"say \"usage\": {\"output_tokens\":9}"},"t":"usage"})",
      claude_line(usage, R"("note":"\"usage\":{\"output_tokens\":9}",)"),
      claude_line(usage, R"("requestId":"req_\"3",)"),
      claude_line(usage, R"("requestId":"req_3\\",)"),
      claude_line(usage, R"("requestId":"req_\u0034",)"),
      // Escaped names: the same member for the full parse.
      R"({"\u0074ype":"assistant","message":{"usage":{"output_tokens":7}},"timestamp":"2025-06-14T10:00:00Z"})",
      claude_line(usage, R"("type":"user","\u0074ype":"x",)"),
      claude_line(usage, R"("requestId":"req_4","requestId":"req_4",)"),
      claude_line(R"({"output_tokens":2,"output_tokens":2})"),
      // Usage and ids in other places.
      R"({"type":"assistant","message":{"content":[{"usage":{"output_tokens":99}}],"usage":{"output_tokens":4}},)"
      R"("timestamp":"2025-06-14T10:00:00Z"})",
      R"({"type":"assistant","usage":{"output_tokens":5},"message":{"id":"m"},"timestamp":"2025-06-14T10:00:00Z"})",
      R"({"type":"user","toolUseResult":{"usage":{"output_tokens":6}},"timestamp":"2025-06-14T10:00:00Z"})",
      claude_line(usage, R"("requestId":"req_5","x":{"message":{"id":"other"}},)"),
      // Numbers.
      claude_line(R"({"input_tokens":1.0,"output_tokens":2})"),
      claude_line(R"({"input_tokens":-0,"output_tokens":2})"),
      claude_line(R"({"input_tokens":-7,"output_tokens":2})"),
      claude_line(R"({"input_tokens":1e3,"output_tokens":2})"),
      claude_line(R"({"input_tokens":9223372036854775807,"output_tokens":2})"),
      claude_line(R"({"input_tokens":99999999999999999999,"output_tokens":2})"),
      claude_line(R"({"input_tokens":01,"output_tokens":2})"),
      claude_line(usage, R"("requestId":"req_6","cost":1e400,)"),
      claude_line(usage, R"("requestId":"req_7","cost":-0.25,)"),
      // Nulls and other types.
      claude_line(R"({"input_tokens":null,"output_tokens":2})"),
      claude_line("null"),
      claude_line(usage, R"("requestId":null,)", R"("id":null,"model":null,)"),
      claude_line(usage, R"("requestId":5,)"),
      claude_line(usage, R"("requestId":"req_8",)", R"("model":7,)"),
      claude_line("[]"),
      claude_line(R"({"output_tokens":"2"})"),
      claude_line(R"({"output_tokens":true})"),
      R"({"type":"assistant","message":"usage","timestamp":"2025-06-14T10:00:00Z"})",
      R"({"type":"assistant","message":null,"usage":1,"timestamp":"2025-06-14T10:00:00Z"})",
      // Strings the strict reader refuses or pairs.
      claude_line(usage, R"("requestId":"req_9","text":"\ud800",)"),
      claude_line(usage, R"("requestId":"req_9","text":"\udc00\ud800",)"),
      claude_line(usage, R"("requestId":"req_9","text":"\ud83d\ude00",)"),
      claude_line(usage, R"("requestId":"req_9","text":"\x",)"),
      claude_line(usage, "\"requestId\":\"req_9\",\"text\":\"a\tb\","),
      claude_line(usage, R"("requestId":"req_9","text":"\u12G4",)"),
      // Nesting.
      claude_line(usage, R"("requestId":"req_10","deep":)" + deep + ","),
      claude_line(usage, R"("requestId":"req_11","deep":)" + too_deep + ","),
      // Malformed lines.
      "\xEF\xBB\xBF" + claude_line(usage, R"("requestId":"req_12",)"),
      claude_line(usage) + " x",
      claude_line(usage) + "}",
      claude_line(usage).substr(0, 60),
      R"({"type":"assistant","message":{"usage":{"output_tokens":2},},"timestamp":"2025-06-14T10:00:00Z"})",
      R"({"type":"assistant","message":{"usage":{"output_tokens":2}} "timestamp":"2025-06-14T10:00:00Z"})",
      R"({"type":"assistant","message":{"usage":{"output_tokens":2}},"timestamp":"2025-06-14T10:00:00Z",)",
      R"(["usage",{"type":"assistant"}])",
      R"({"type":"assistant","message":{"usage":{"output_tokens":tru}},"timestamp":"2025-06-14T10:00:00Z"})",
      // The last line, without a newline.
      claude_line(usage, R"("requestId":"req_13",)"),
  };
}

// Each tricky line must give what the full parse gives, alone and as one
// file fed in pieces of any size (so that lines are split across pieces),
// the last line without a newline.
TEST(ClaudeUsageLines, TheQuickReadingCountsAsTheFullParse) {
  const std::vector<std::string> lines = tricky_claude_lines();
  // The reference calls the parser directly, without the splitter, so it has to apply the marker
  // test itself. The row cut to 60 bytes ends inside the message id, before any marker, and is
  // skipped here.
  const auto full = [](const std::vector<std::string>& some) {
    ClaudeUsageLines parser(UsageZone::utc(), ClaudeLineReading::FullParse);
    for (const std::string& line : some) {
      if (line.find(kClaudeMarker) != std::string::npos) parser.line(line);
    }
    // finish() can only be called on an rvalue and gives up the parser's days, so a parser serves
    // for one run.
    return std::move(parser).finish();
  };
  // Alone, a line can't hide behind another: in the joined file a wrong count could vanish under a
  // larger one of the same message.
  for (const std::string& line : lines) EXPECT_EQ(claude_days({line}), full({line})) << line;

  std::string file;
  // The newline goes in front of each line but the first, which leaves the last one without an
  // ending.
  for (const std::string& line : lines) file += (file.empty() ? "" : "\n") + line;
  // One parser takes the whole list, so merges across lines are part of the expected result.
  // Adding up the single-line results would count repeated messages twice.
  const UsageDays expected = full(lines);
  // Two empty results would be equal too, and the comparison below would then prove nothing.
  ASSERT_FALSE(expected.empty());
  // The marker is 7 bytes long, so pieces of 1 and 5 bytes can never hold it whole, while the last
  // size hands over the file in one go.
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{64}, std::size_t{333}, file.size()}) {
    // Parser and splitter both carry state from line to line, so each piece size starts with new
    // ones. This parser uses the default quick reading.
    ClaudeUsageLines parser(UsageZone::utc());
    MarkedLineSplitter splitter(kClaudeMarker, parser);
    // The last piece may be shorter, as substr stops at the end of the view.
    for (std::size_t at = 0; at < file.size(); at += piece) splitter.feed(std::string_view(file).substr(at, piece));
    // No newline closes the last line, so the splitter has to be told that the input is over
    // before the parser is finished.
    splitter.end();
    EXPECT_EQ(std::move(parser).finish(), expected) << "pieces of " << piece;
  }
}

TEST(ClaudeUsageLines, CountersStopAtTheLimit) {
  // The largest signed 64-bit value, given twice. The lines must go without requestId: with a full
  // pair they would merge to the larger count, and the same number would come out with no addition
  // done.
  const std::string big = R"({"output_tokens":9223372036854775807})";
  EXPECT_EQ(claude_days({claude_line(big, ""), claude_line(big, "")}),
            (UsageDays{{"2025-06-14", tally(0, std::numeric_limits<std::int64_t>::max())}}));
}

TEST(ClaudeUsageLines, ASessionLogPerZone) {
  struct Case {
    const char* zone;
    UsageDays days;
  };
  // The zone moves tokens between days but never changes their sum: Tokyo's two days give 4 + 9 =
  // 13 input and 25 + 44 = 69 output, as in UTC. Midnight in Tokyo is 15:00 UTC, which is where
  // the log splits.
  const Case cases[] = {
      {"UTC", {{"2025-06-14", tally(13, 69, 31'200, 1'500)}}},
      {"America/Los_Angeles", {{"2025-06-14", tally(13, 69, 31'200, 1'500)}}},
      // The second request and the two lines without ids came after 15:00 UTC.
      {"Asia/Tokyo", {{"2025-06-14", tally(4, 25, 15'000, 1'200)}, {"2025-06-15", tally(9, 44, 16'200, 300)}}},
  };
  const auto path = testing::usage_fixture("claude_session.jsonl");
  for (const auto& c : cases) {
    const ParsedUsageFile file =
        parse_file(path, UsageSource::ClaudeCode, 0, testing::zone(c.zone), testing::kFullBudget);
    EXPECT_EQ(file.days, c.days) << c.zone;
    // Equal to the file size, so reading went on to the very end.
    EXPECT_EQ(file.bytes_read, std::filesystem::file_size(path));
    EXPECT_EQ(testing::flags(file), "---");
  }
}

// The pad takes the place of requestId, so these lines have no pair to merge by and each kept one
// adds its own 5.
TEST(ClaudeUsageLines, LinesAtTheLengthLimit) {
  // A counted line padded to exactly the longest kept length, and one byte
  // more.
  const std::string head = claude_line(R"({"output_tokens":5})", R"("pad":")");
  // The head leaves the pad string open and isn't valid JSON yet; this closes the string and adds
  // the comma before the next member.
  const std::string tail_close = R"(",)";
  // Cuts the head just behind the 7 characters that open the pad, then fills with x until start,
  // filler, closing and rest add up to the wanted length. A length below the sum of the fixed
  // parts would make the unsigned count wrap around.
  const auto padded = [&](std::size_t length) {
    const std::string start = head.substr(0, head.find(R"("pad":")") + 7);
    const std::string rest = head.substr(start.size());
    return start + std::string(length - start.size() - rest.size() - tail_close.size(), 'x') + tail_close + rest;
  };
  vz::testing::TempDir dir;
  const std::string kept = padded(kMaxLineBytes);
  const std::string skipped = padded(kMaxLineBytes + 1);
  // Guards the arithmetic above: one byte off, and the test would no longer sit on the limit.
  ASSERT_EQ(kept.size(), kMaxLineBytes);
  // A short line follows the overlong one to show that reading picks up again after a skipped
  // line.
  const auto path = dir.write("long.jsonl", kept + "\n" + skipped + "\n" + claude_line(R"({"output_tokens":1})", ""));
  const ParsedUsageFile file = parse_file(path, UsageSource::ClaudeCode, 0, UsageZone::utc(), testing::kFullBudget);
  // 5 from the line at the limit plus 1 from the short one. Had the longer line been counted, this
  // would be 11.
  EXPECT_EQ(file.days, (UsageDays{{"2025-06-14", tally(0, 6)}}));
  // The skipped line leaves its mark in the first place, where the session log above gives a dash.
  EXPECT_EQ(testing::flags(file), "i--");
  // Bytes of the skipped line count as read all the same.
  EXPECT_EQ(file.bytes_read, std::filesystem::file_size(path));
}

}  // namespace
}  // namespace vz::agents::agent_usage
