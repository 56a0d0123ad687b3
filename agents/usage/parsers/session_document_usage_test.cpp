/*
 * Checks the Gemini and Droid document readers against tables of JSON texts, then the same readers
 * through parse_file. The tables call gemini_days and droid_days directly in UTC and compare whole
 * UsageDays maps, so an unexpected extra day fails as well as a wrong count. The last test adds
 * what the file layer contributes: the budget, the bytes charged and the flags.
 */
#include "agents/usage/parsers/session_document_usage.hpp"

#include <gtest/gtest.h>

#include "agents/usage/parsers/usage_file_parser.hpp"
#include "agents/usage/usage_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents::agent_usage {
namespace {

using testing::tally;

constexpr std::int64_t kJune15Noon = 1'749'988'800'000;  // 2025-06-15T12:00:00Z in milliseconds

// A document, the file's modification time and the days they give.
struct DocumentCase {
  // Printed when a case fails, since the loops run many cases through a single expectation.
  const char* name;
  const char* text;
  // 0 means the time is unknown, which switches off the fallback to the file's day.
  std::int64_t modified_ms;
  UsageDays days;
};

TEST(GeminiUsage, MessagesCountOnTheirDay) {
  // The numeric stamps 1749895200 (seconds) and 1749895200000 (milliseconds) are both
  // 2025-06-14T10:00:00Z, the same instant as the text stamps. In the case with other spellings
  // the first message gives input 9 - 2 = 7 and the second adds 1, making 8, while the outputs add
  // up as 4 + 1 = 5. Where a count is given under two names, the valid second message with output
  // 9 is lost too, because one bad member refuses the document.
  const DocumentCase cases[] = {
      {"cached lies inside input",
       R"({"messages":[{"timestamp":"2025-06-14T10:00:00Z","tokens":{"input":100,"cached":30,"output":5,"thoughts":2}}]})",
       0,
       {{"2025-06-14", tally(70, 5, 30, 0, 2)}}},
      {"more cached than input",
       R"({"messages":[{"timestamp":"2025-06-14T10:00:00Z","tokens":{"input":10,"cached":30}}]})",
       0,
       {{"2025-06-14", tally(0, 0, 30)}}},
      {"the session's day for messages without one",
       R"({"lastUpdated":"2025-06-13T10:00:00Z","messages":[{"tokens":{"output":5}}]})",
       kJune15Noon,
       {{"2025-06-13", tally(0, 5)}}},
      {"the file's day without either",
       R"({"messages":[{"tokens":{"output":5}}]})",
       kJune15Noon,
       {{"2025-06-15", tally(0, 5)}}},
      {"no day at all", R"({"messages":[{"tokens":{"output":5}}]})", 0, {}},
      {"an unusable message time falls back",
       R"({"messages":[{"timestamp":"soon","tokens":{"output":5}}]})",
       kJune15Noon,
       {{"2025-06-15", tally(0, 5)}}},
      {"milliseconds and text fall on the same day",
       R"({"messages":[{"timestamp":1749895200000,"tokens":{"output":1}},{"timestamp":"2025-06-14T10:00:00Z","tokens":{"output":2}}]})",
       0,
       {{"2025-06-14", tally(0, 3)}}},
      {"other spellings of the counts",
       R"({"messages":[{"timestamp":1749895200,"tokens":{"prompt_tokens":9,"completion_tokens":4,"cached_tokens":2,"reasoning":1}},{"timestamp":1749895200,"tokens":{"input_tokens":1,"output_tokens":1}}]})",
       0,
       {{"2025-06-14", tally(8, 5, 2, 0, 1)}}},
      {"zero counts still make the day",
       R"({"messages":[{"timestamp":1749895200,"tokens":{}}]})",
       0,
       {{"2025-06-14", tally(0, 0)}}},
      {"messages without tokens", R"({"messages":[{"timestamp":1749895200,"content":"hi"}]})", 0, {}},
      {"no messages", R"({"lastUpdated":1749895200,"messages":null})", 0, {}},
      {"one count under two names",
       R"({"messages":[{"timestamp":1749895200,"tokens":{"input":1,"prompt_tokens":1}},{"timestamp":1749895200,"tokens":{"output":9}}]})",
       0,
       {}},
      {"a stamp of another type", R"({"messages":[{"timestamp":true,"tokens":{"output":9}}]})", 0, {}},
      {"a repeated member", R"({"messages":[{"timestamp":1749895200,"tokens":{"output":9}}],"messages":[]})", 0, {}},
      {"a fractional count", R"({"messages":[{"timestamp":1749895200,"tokens":{"output":9.5}}]})", 0, {}},
      {"not JSON", "{", 0, {}},
  };
  // Most cases pass 0 as the modification time, so a day in their result must come from the
  // document. The cases that pass kJune15Noon either show the fallback at work or, with
  // lastUpdated, show that the session's own day wins over the file's.
  for (const auto& c : cases) EXPECT_EQ(gemini_days(c.text, c.modified_ms, UsageZone::utc()), c.days) << c.name;
}

TEST(DroidUsage, TheWholeSessionCountsOnTheFilesDay) {
  // tally takes the cache read before the cache write, so cacheCreationTokens 3 and
  // cacheReadTokens 4 appear as 4, 3. A negative count is harmless beside a positive one, but with
  // nothing above zero there is no day at all, unlike a Gemini message of zeros. A count given as
  // text refuses the document.
  const DocumentCase cases[] = {
      {"all five counts",
       R"({"tokenUsage":{"inputTokens":1,"outputTokens":2,"cacheCreationTokens":3,"cacheReadTokens":4,"thinkingTokens":5}})",
       kJune15Noon,
       {{"2025-06-15", tally(1, 2, 4, 3, 5)}}},
      {"negative counts read as 0",
       R"({"tokenUsage":{"inputTokens":-1,"outputTokens":2}})",
       kJune15Noon,
       {{"2025-06-15", tally(0, 2)}}},
      {"zeros make no day",
       R"({"tokenUsage":{"inputTokens":0,"outputTokens":0,"thinkingTokens":-3}})",
       kJune15Noon,
       {}},
      {"no modification time", R"({"tokenUsage":{"outputTokens":2}})", 0, {}},
      {"no token usage", R"({"model":"x"})", kJune15Noon, {}},
      {"a count in text", R"({"tokenUsage":{"outputTokens":"2"}})", kJune15Noon, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(droid_days(c.text, c.modified_ms, UsageZone::utc()), c.days) << c.name;
}

TEST(SessionDocuments, FixturesThroughTheFileParser) {
  // The modification time is 0, so both expected days have to come from times inside the fixture.
  const ParsedUsageFile gemini = parse_file(testing::usage_fixture("gemini_session.json"), UsageSource::Gemini, 0,
                                            UsageZone::utc(), testing::kFullBudget);
  EXPECT_EQ(gemini.days, (UsageDays{{"2025-06-14", tally(70, 20, 30, 0, 5)}, {"2025-06-15", tally(0, 4, 30, 0, 1)}}));
  EXPECT_EQ(testing::flags(gemini), "---");

  const auto droid_path = testing::usage_fixture("droid.settings.json");
  // Droid settings are dated by the file alone, so this call must supply a modification time to
  // get any day.
  const ParsedUsageFile droid =
      parse_file(droid_path, UsageSource::Droid, kJune15Noon, UsageZone::utc(), testing::kFullBudget);
  EXPECT_EQ(droid.days, (UsageDays{{"2025-06-15", tally(5'200, 830, 40'000, 1'200, 210)}}));
  // The whole document is charged, including the members that the parser ignores.
  EXPECT_EQ(droid.bytes_read, std::filesystem::file_size(droid_path));

  // A document the budget cannot take keeps the read's flags and counts
  // nothing.
  const ParsedUsageFile cut = parse_file(droid_path, UsageSource::Droid, kJune15Noon, UsageZone::utc(), 10);
  // A cut JSON text could not be parsed anyway, so a document is taken whole or not at all.
  EXPECT_TRUE(cut.days.empty());
  EXPECT_EQ(testing::flags(cut), "ip-");
  // Nothing is charged for the refused document, which leaves the 10 bytes of budget unspent.
  EXPECT_EQ(cut.bytes_read, 0u);

  // A document that does not parse still charges what was read.
  vz::testing::TempDir dir;
  // The text stops after the colon, so the read itself succeeds and it is the JSON parser that
  // gives up.
  const ParsedUsageFile broken =
      parse_file(dir.write("s.json", "{\"messages\":"), UsageSource::Gemini, 0, UsageZone::utc(), testing::kFullBudget);
  EXPECT_TRUE(broken.days.empty());
  // The 12 bytes are the brace, the ten characters of the quoted name and the colon.
  EXPECT_EQ(broken.bytes_read, 12u);
  // The flags describe the reading of the file and not its content, so a Gemini text that is not
  // JSON raises none.
  EXPECT_EQ(testing::flags(broken), "---");
}

}  // namespace
}  // namespace vz::agents::agent_usage
