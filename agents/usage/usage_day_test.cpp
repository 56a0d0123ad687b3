#include "agents/usage/usage_day.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "agents/usage/usage_test_support.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/json_text.hpp"

namespace vz::agents::agent_usage {
namespace {

using testing::zone;
using vz::testing::json;

TEST(UsageDay, InstantsBecomeTheCivilDateOfTheZone) {
  struct Case {
    const char* zone;
    std::int64_t seconds;
    std::int32_t nanos;
    const char* day;
  };
  const Case cases[] = {
      {"UTC", 0, 0, "1970-01-01"},
      {"UTC", -1, 0, "1969-12-31"},
      {"UTC", 0, -1, "1969-12-31"},                    // a negative fraction belongs to the second before
      {"UTC", 1'749'943'800, 0, "2025-06-14"},         // 23:30 UTC
      {"Asia/Tokyo", 1'749'943'800, 0, "2025-06-15"},  // 08:30 the next morning
      {"America/Los_Angeles", 1'749'943'800, 0, "2025-06-14"},
      {"America/Los_Angeles", 1'749'884'399, 999'999'999, "2025-06-13"},  // 23:59:59 PDT
      {"America/Los_Angeles", 1'749'884'400, 0, "2025-06-14"},            // midnight PDT (UTC-7)
      {"America/Los_Angeles", 1'736'927'999, 0, "2025-01-14"},            // 23:59:59 PST
      {"America/Los_Angeles", 1'736'928'000, 0, "2025-01-15"},            // midnight PST (UTC-8)
      {"UTC", -60'836'400'000, 0, "0042-03-04"},  // four digits, leading zeros kept
      {"UTC", kLatestDaySeconds, 0, "9999-12-30"},
      {"Asia/Tokyo", kLatestDaySeconds, 0, "9999-12-31"},
      {"UTC", kEarliestDaySeconds, 0, "-9999-01-02"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(day_of_timestamp(c.seconds, c.nanos, zone(c.zone)), c.day) << c.zone << " " << c.seconds;
  }
  EXPECT_EQ(day_of_timestamp(1'749'943'800, 0, UsageZone::utc()), "2025-06-14");
  EXPECT_FALSE(UsageZone::named("Mars/Olympus_Mons").has_value());
}

TEST(UsageDay, StampNumbersAreSecondsOrMilliseconds) {
  struct Case {
    double value;
    std::optional<std::int64_t> seconds;
  };
  const Case cases[] = {
      {1'700'000'000, 1'700'000'000},
      {1'700'000'000'000, 1'700'000'000},
      {1'700'000'000'999, 1'700'000'000},  // truncated, not rounded
      {1'700'000'000.9, 1'700'000'000},
      {1'000'000'000'000, std::nullopt},  // seconds, far past the year 9999
      {1'000'000'000'001, 1'000'000'000},
      {static_cast<double>(kLatestDaySeconds), kLatestDaySeconds},
      {static_cast<double>(kLatestDaySeconds) + 1, std::nullopt},
      {1e300, std::nullopt},
      {0, std::nullopt},
      {-5, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stamp_seconds(c.value), c.seconds) << c.value;
}

TEST(UsageDay, StampsGiveTheirDayOrNone) {
  const UsageZone tokyo = zone("Asia/Tokyo");
  struct Case {
    std::optional<FlexibleStamp> stamp;
    std::optional<std::string> day;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {FlexibleStamp(1'749'943'800.0), "2025-06-15"},
      {FlexibleStamp(1'749'943'800'000.0), "2025-06-15"},
      {FlexibleStamp(std::string("2025-06-14T23:30:00Z")), "2025-06-15"},
      {FlexibleStamp(std::string("2025-06-14T23:30:00.123456789+00:00")), "2025-06-15"},
      {FlexibleStamp(std::string("2025-06-15T08:30:00+09:00")), "2025-06-15"},
      {FlexibleStamp(std::string("2025-06-14T10:00:00-12:00")), "2025-06-15"},
      {FlexibleStamp(std::string("2025-06-14T23:30:00")), std::nullopt},  // no offset
      {FlexibleStamp(std::string("2025-02-30T10:00:00Z")), std::nullopt},
      {FlexibleStamp(std::string("yesterday")), std::nullopt},
      {FlexibleStamp(std::string("1749943800")), std::nullopt},
      {FlexibleStamp(0.0), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stamp_day(c.stamp, tokyo), c.day);
  EXPECT_EQ(modified_day(1'749'943'800'000, tokyo), "2025-06-15");
  EXPECT_EQ(modified_day(0, tokyo), std::nullopt);
  EXPECT_EQ(modified_day(-1'000, tokyo), std::nullopt);
}

TEST(UsageDay, FlexibleStampsAreNumbersOrTexts) {
  EXPECT_EQ(read_flexible_stamp(json("1700000000"), "$.t"), FlexibleStamp(1'700'000'000.0));
  EXPECT_EQ(read_flexible_stamp(json("1.5"), "$.t"), FlexibleStamp(1.5));
  EXPECT_EQ(read_flexible_stamp(json(R"("2025-06-14T23:30:00Z")"), "$.t"),
            FlexibleStamp(std::string("2025-06-14T23:30:00Z")));
  for (const char* other : {"true", "[]", "{}", "null"}) {
    EXPECT_EQ(vz::testing::error_of(read_flexible_stamp(json(other), "$.t")).path, "$.t") << other;
  }
}

TEST(UsageTally, AdditionSaturatesInBothDirections) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(saturating_add(kMax - 1, 5), kMax);
  EXPECT_EQ(saturating_add(kMin + 1, -5), kMin);
  EXPECT_EQ(saturating_add(40, 2), 42);
  UsageTally total = testing::tally(kMax - 10, 1, 2, 3, 4);
  total.add(testing::tally(100, 1, kMax, 1, 1));
  EXPECT_EQ(total, testing::tally(kMax, 2, kMax, 4, 5));
}

TEST(UsageTally, SourcesAndTalliesKeepTheirWireForms) {
  for (auto source : {UsageSource::ClaudeCode, UsageSource::Codex, UsageSource::Grok, UsageSource::OpenCode,
                      UsageSource::Gemini, UsageSource::Droid, UsageSource::Cursor}) {
    EXPECT_EQ(read_usage_source(to_json(source), "$"), source);
    EXPECT_EQ(usage_source_from_name(usage_source_name(source)), source);
  }
  EXPECT_EQ(to_json(UsageSource::OpenCode), json(R"("open-code")"));
  EXPECT_EQ(to_json(UsageSource::ClaudeCode), json(R"("claude-code")"));
  EXPECT_FALSE(read_usage_source(json(R"("claude")"), "$").has_value());
  EXPECT_FALSE(usage_source_from_name("Codex").has_value());

  const UsageTally tally = testing::tally(1, 2, 3, 4, 5);
  EXPECT_EQ(to_json(tally), json(R"({"input":1,"output":2,"cacheRead":3,"cacheWrite":4,"reasoning":5})"));
  EXPECT_EQ(read_usage_tally(to_json(tally), "$"), tally);
  EXPECT_FALSE(read_usage_tally(json(R"({"input":1,"output":2,"cacheRead":3,"cacheWrite":4})"), "$").has_value());
}

}  // namespace
}  // namespace vz::agents::agent_usage
