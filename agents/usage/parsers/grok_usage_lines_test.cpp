/*
 * Tests the update-log parser first on single lines built by grok_update, then on a fixture file
 * read through parse_file in two zones. The tally arguments are input, output, cache read, cache
 * write and reasoning.
 */
#include "agents/usage/parsers/grok_usage_lines.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/usage/parsers/usage_file_parser.hpp"
#include "agents/usage/usage_test_support.hpp"

namespace vz::agents::agent_usage {
namespace {

using testing::tally;

// The usage and the timestamp go in as raw JSON, so a case can pass null or a quoted timestamp,
// while the kind is put between quotes. The doubled braces are how fmt writes single ones. The
// default timestamp is in milliseconds and falls at 10:01 UTC on 2025-06-14.
std::string grok_update(std::string_view usage, std::string_view timestamp = "1749895260000",
                        std::string_view kind = "turn_completed") {
  return fmt::format(R"({{"timestamp":{},"params":{{"update":{{"sessionUpdate":"{}","usage":{}}}}}}})", timestamp, kind,
                     usage);
}

UsageDays grok_days(const std::string& line) { return testing::days_of_lines<GrokUsageLines>({line}); }

TEST(GrokUsageLines, TurnsCountTheirUsage) {
  struct Case {
    const char* name;
    std::string line;
    UsageDays days;
  };
  // Where the total agrees, 40 cached leave 60 of 100 input and 30 reasoning leave 70 of 100
  // output. A usage of {} is present and makes a day of zeros, while null counts as no usage and
  // makes none.
  const Case cases[] = {
      {"cached read lies inside input",
       grok_update(R"({"inputTokens":100,"cachedReadTokens":40})"),
       {{"2025-06-14", tally(60, 0, 40)}}},
      {"a total that disagrees means counted apart",
       grok_update(R"({"inputTokens":100,"cachedReadTokens":40,"outputTokens":100,"totalTokens":300})"),
       {{"2025-06-14", tally(100, 100, 40)}}},
      {"a total that agrees changes nothing",
       grok_update(
           R"({"inputTokens":100,"cachedReadTokens":40,"outputTokens":100,"reasoningTokens":30,"totalTokens":200})"),
       {{"2025-06-14", tally(60, 70, 40, 0, 30)}}},
      {"more cached than input",
       grok_update(R"({"inputTokens":10,"cachedReadTokens":40,"cacheCreationTokens":5})"),
       {{"2025-06-14", tally(0, 0, 40, 5)}}},
      {"seconds and milliseconds fall on the same day",
       grok_update(R"({"outputTokens":1})", "1749895260"),
       {{"2025-06-14", tally(0, 1)}}},
      {"a fractional timestamp", grok_update(R"({"outputTokens":1})", "1749895260.5"), {{"2025-06-14", tally(0, 1)}}},
      {"an empty usage still makes the day", grok_update("{}"), {{"2025-06-14", tally(0, 0)}}},
      {"another update", grok_update(R"({"outputTokens":1})", "1749895260", "agent_message_chunk"), {}},
      {"no usage", grok_update("null"), {}},
      {"timestamp 0", grok_update(R"({"outputTokens":1})", "0"), {}},
      {"timestamp as text", grok_update(R"({"outputTokens":1})", R"("1749895260")"), {}},
      {"timestamp past the day range", grok_update(R"({"outputTokens":1})", "1000000000000"), {}},
      {"no timestamp", R"({"params":{"update":{"sessionUpdate":"turn_completed","usage":{"outputTokens":1}}}})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(grok_days(c.line), c.days) << c.name;
}

TEST(GrokUsageLines, AnUpdateLogPerZone) {
  const auto path = testing::usage_fixture("grok_updates.jsonl");
  const ParsedUsageFile utc = parse_file(path, UsageSource::Grok, 0, UsageZone::utc(), testing::kFullBudget);
  // Each sum is written turn by turn: the first numbers reappear below under 14 June in Tokyo and
  // the second under 15 June. Tokyo is nine hours ahead of UTC, which carries the later usage past
  // midnight there.
  EXPECT_EQ(utc.days, (UsageDays{{"2025-06-14", tally(800 + 100, 200 + 100, 400 + 40, 60, 100 + 100)}}));
  const ParsedUsageFile tokyo =
      parse_file(path, UsageSource::Grok, 0, testing::zone("Asia/Tokyo"), testing::kFullBudget);
  EXPECT_EQ(tokyo.days,
            (UsageDays{{"2025-06-14", tally(800, 200, 400, 0, 100)}, {"2025-06-15", tally(100, 100, 40, 60, 100)}}));
  EXPECT_EQ(testing::flags(tokyo), "---");
}

}  // namespace
}  // namespace vz::agents::agent_usage
