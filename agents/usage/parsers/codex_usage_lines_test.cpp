/*
 * Feeds token count events with chosen running totals to the Codex parser and compares the
 * increments it adds per day. A table walks through growth, repeats, restarts, small drops and the
 * splitting of cached and reasoning tokens. Two further tests look at days: one carries a total
 * over midnight, the other reads a whole log through parse_file in two time zones.
 */
#include "agents/usage/parsers/codex_usage_lines.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/usage/parsers/usage_file_parser.hpp"
#include "agents/usage/usage_test_support.hpp"

namespace vz::agents::agent_usage {
namespace {

using testing::tally;

// Both usages are pasted in as raw JSON, and a last usage of null stands for an event without one.
// That matters only for the first event, where it decides whether anything is added.
std::string codex_event(std::string_view total, std::string_view last = "null",
                        std::string_view timestamp = "2025-09-18T10:00:00Z") {
  return fmt::format(
      R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{{"total_token_usage":{},"last_token_usage":{}}}}}}})",
      timestamp, total, last);
}

// With input left out, the sum that decides on a restart is just this number, which keeps the
// table easy to follow.
std::string output_total(int output) { return fmt::format(R"({{"output_tokens":{}}})", output); }

UsageDays codex_days(const std::vector<std::string>& lines, const UsageZone& zone = UsageZone::utc()) {
  return testing::days_of_lines<CodexUsageLines>(lines, zone);
}

// Expected outputs are written as sums, one term for each event that adds something.
TEST(CodexUsageLines, RunningTotalsBecomeIncrements) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    UsageDays days;
  };
  // In the first row the last total, 40, is less than half of 150 and so adds itself whole. Where
  // input falls to 90 while output rises to 500, the sum of 590 is no restart, and only the 1 from
  // the first event stays. In the last row the 5 with a bad time must leave the total at 100:
  // taken as a restart, it would bring the result to 100 + 5 + 125 = 230 instead of 130.
  const Case cases[] = {
      {"growth, a repeat and a restart",
       {codex_event(output_total(100), output_total(30)), codex_event(output_total(150)),
        codex_event(output_total(150)), codex_event(output_total(40))},
       {{"2025-09-18", tally(0, 30 + 50 + 40)}}},
      {"a small drop is ignored and the larger total kept",
       {codex_event(output_total(100), output_total(100)), codex_event(output_total(150)),
        codex_event(output_total(100)), codex_event(output_total(160))},
       {{"2025-09-18", tally(0, 100 + 50 + 10)}}},
      {"the first total without a last usage only sets the start",
       {codex_event(output_total(100)), codex_event(output_total(120))},
       {{"2025-09-18", tally(0, 20)}}},
      {"a field that dropped alone is no growth",
       {codex_event(R"({"input_tokens":100,"output_tokens":100})", R"({"output_tokens":1})"),
        codex_event(R"({"input_tokens":90,"output_tokens":500})")},
       {{"2025-09-18", tally(0, 1)}}},
      {"reasoning above output moves all of output to reasoning",
       {codex_event(output_total(0), R"({"output_tokens":10,"reasoning_output_tokens":25})")},
       {{"2025-09-18", tally(0, 0, 0, 0, 10)}}},
      {"cached input is split out of input",
       {codex_event(output_total(0),
                    R"({"input_tokens":100,"cached_input_tokens":60,"cache_write_input_tokens":7,"output_tokens":5})")},
       {{"2025-09-18", tally(40, 5, 60, 7)}}},
      {"an increment without input or output adds nothing",
       {codex_event(output_total(0), R"({"cached_input_tokens":60,"reasoning_output_tokens":5})")},
       {}},
      {"negative fields read as 0",
       {codex_event(output_total(0), R"({"input_tokens":-10,"output_tokens":5})")},
       {{"2025-09-18", tally(0, 5)}}},
      {"a total of 2^62 is never a restart",
       {codex_event(R"({"output_tokens":9223372036854775807})", output_total(1)),
        codex_event(R"({"input_tokens":4611686018427387904})")},
       {{"2025-09-18", tally(0, 1)}}},
      {"events without a total or a usable stamp change nothing",
       {codex_event(output_total(100), output_total(100)),
        R"({"timestamp":"2025-09-18T10:00:00Z","type":"event_msg","payload":{"type":"token_count","info":null}})",
        codex_event(output_total(5), "null", "not a time"),
        R"({"timestamp":"2025-09-18T10:00:00Z","type":"response_item","payload":{"type":"token_count","info":{"total_token_usage":{"output_tokens":5}}}})",
        codex_event(output_total(130))},
       {{"2025-09-18", tally(0, 130)}}},
  };
  // Each row has its own list of lines and starts without a previous total.
  for (const auto& c : cases) EXPECT_EQ(codex_days(c.lines), c.days) << c.name;
}

// The second event has no last usage, so a total forgotten at midnight would leave the second day
// empty.
TEST(CodexUsageLines, ThePreviousTotalRunsAcrossDays) {
  const std::vector<std::string> lines = {
      codex_event(output_total(100), output_total(100), "2025-09-18T23:59:00Z"),
      codex_event(output_total(130), "null", "2025-09-19T00:01:00Z"),
  };
  // The difference of 30 goes to the day of the later event, even if part of it was used before
  // midnight.
  EXPECT_EQ(codex_days(lines), (UsageDays{{"2025-09-18", tally(0, 100)}, {"2025-09-19", tally(0, 30)}}));
}

TEST(CodexUsageLines, ARolloutLogPerZone) {
  struct Case {
    const char* zone;
    UsageDays days;
  };
  // Los Angeles is seven hours behind UTC in September, so the events after midnight UTC still
  // fall on the 18th there. Its single day is the sum of the two UTC days: 900 + 300 input, 160 +
  // 40 output, 1600 + 200 cached and 90 + 10 reasoning.
  const Case cases[] = {
      {"UTC", {{"2025-09-18", tally(900, 160, 1'600, 0, 90)}, {"2025-09-19", tally(300, 40, 200, 0, 10)}}},
      {"America/Los_Angeles", {{"2025-09-18", tally(1'200, 200, 1'800, 0, 100)}}},
  };
  const auto path = testing::usage_fixture("codex_rollout.jsonl");
  for (const auto& c : cases) {
    // The same file is parsed afresh for each zone, as the day is fixed while a line is read and
    // can't be shifted later.
    const ParsedUsageFile file = parse_file(path, UsageSource::Codex, 0, testing::zone(c.zone), testing::kFullBudget);
    EXPECT_EQ(file.days, c.days) << c.zone;
    EXPECT_EQ(testing::flags(file), "---");
  }
}

}  // namespace
}  // namespace vz::agents::agent_usage
