/*
 * Checks the routine clock and calendar against fixed instants, zones and links. Most calendar
 * cases run through tables that name the zone directly, while the lookup tests build localtime
 * links in a temporary folder. Expected instants come from `utc`, which does not use the code
 * under test. A failed operation is always expected as CalendarUnavailable.
 */
#include "platform/routines/native_routine_time.hpp"

#include <date/date.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "libs/core/log.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::platform {
namespace {

using domain::RoutineError;
using domain::RoutineLocalDate;
using vz::testing::error_of;

// Milliseconds since the epoch for a UTC date and time, negative before 1970. No time zone is
// involved, so the expected values cannot share a mistake with the calendar's zone arithmetic.
std::int64_t utc(int year, unsigned month, unsigned day, int hour, int minute) {
  const auto time = date::sys_days{date::year{year} / month / day} + std::chrono::hours{hour} +
                    std::chrono::minutes{minute};
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// A calendar for the named zone. The localtime path does not exist, so a zone can come only from
// `name`.
NativeRoutineCalendar zone(std::string_view name) {
  return NativeRoutineCalendar::from_sources(name, "/nonexistent/localtime");
}

// Collects the log lines written while it lives.
class CapturedLog {
 public:
  // The sink holds a pointer to this object, so the destructor must replace it before `lines` goes
  // away. Captures must not overlap: the end of one leaves an empty sink for the other.
  CapturedLog() {
    core::set_log_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~CapturedLog() { core::set_log_sink({}); }
  bool has(std::string_view text) const {
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

TEST(NativeRoutineCalendar, LocalDatesAtTheEdges) {
  struct Case {
    const char* what;
    const char* zone;
    std::int64_t instant;
    std::optional<RoutineLocalDate> expected;  // nothing: the calendar error
  };
  // At the epoch Los Angeles is eight hours behind UTC and so still has 31 December 1969. The
  // upper limit, 253,402,207,200,000, is 22:00 UTC on 30 December 9999, and one millisecond more
  // fails. The last case is well inside the instant range but fails because its date falls in year
  // 0.
  const Case cases[] = {
      {"the epoch west of UTC", "America/Los_Angeles", 0, RoutineLocalDate{1969, 12, 31}},
      {"the epoch in UTC", "UTC", 0, RoutineLocalDate{1970, 1, 1}},
      {"the epoch east of UTC", "Asia/Tokyo", 0, RoutineLocalDate{1970, 1, 1}},
      {"the last instant of the range", "UTC", 253'402'207'200'000, RoutineLocalDate{9999, 12, 30}},
      {"one past the range", "UTC", 253'402'207'200'001, std::nullopt},
      {"one before the range", "UTC", -377'705'023'201'001, std::nullopt},
      {"a day before year 1", "UTC", utc(1, 1, 1, 0, 0) - 1, std::nullopt},
  };
  for (const Case& c : cases) {
    auto date = zone(c.zone).local_date_at(c.instant);
    if (c.expected) {
      ASSERT_TRUE(date.has_value()) << c.what;
      EXPECT_EQ(*date, *c.expected) << c.what;
    } else {
      EXPECT_EQ(error_of(date), RoutineError::CalendarUnavailable) << c.what;
    }
  }
}

TEST(NativeRoutineCalendar, ResolvesLocalTimes) {
  struct Case {
    const char* what;
    const char* zone;
    RoutineLocalDate date;
    int hour;
    int minute;
    std::int64_t after;
    // The inner optional is the calendar's own answer. An outer value with nothing inside means
    // success with no time after the reference, which is different from the error.
    std::optional<std::optional<std::int64_t>> expected;  // outer nothing: the calendar error
  };
  const std::int64_t noon_2024 = utc(2024, 2, 29, 12, 0);
  // In the spring gap 2:30 is read with the offset before the change, UTC-5, giving 7:30 UTC,
  // which New York's clocks show as 3:30. In the autumn fold the first 1:30 is at UTC-4, so 5:30
  // UTC, not the 6:30 of the second. In Los Angeles 23:59 on 31 December 9999 is 7:59 UTC the next
  // day, beyond the last instant.
  const Case cases[] = {
      {"29 February 2024", "UTC", {2024, 2, 29}, 12, 0, 0, std::optional<std::int64_t>(noon_2024)},
      {"29 February 2000", "UTC", {2000, 2, 29}, 12, 0, 0, std::optional<std::int64_t>(utc(2000, 2, 29, 12, 0))},
      {"29 February 2023", "UTC", {2023, 2, 29}, 12, 0, 0, std::nullopt},
      {"29 February 1900", "UTC", {1900, 2, 29}, 12, 0, 0, std::nullopt},
      {"hour 24", "UTC", {2024, 3, 1}, 24, 0, 0, std::nullopt},
      {"minute 60", "UTC", {2024, 3, 1}, 9, 60, 0, std::nullopt},
      {"month 13", "UTC", {2024, 13, 1}, 9, 0, 0, std::nullopt},
      {"year 10000", "UTC", {10000, 1, 1}, 9, 0, 0, std::nullopt},
      {"the last minute of year 9999 west of UTC", "America/Los_Angeles", {9999, 12, 31}, 23, 59, 0, std::nullopt},
      // New York springs forward from 2:00 to 3:00 on 10 March 2024 (EST to EDT).
      {"2:30 in the spring gap shows as 3:30", "America/New_York", {2024, 3, 10}, 2, 30, 0,
       std::optional<std::int64_t>(utc(2024, 3, 10, 7, 30))},
      // New York falls back from 2:00 to 1:00 on 3 November 2024: 1:30 EDT first.
      {"1:30 in the autumn fold is its first occurrence", "America/New_York", {2024, 11, 3}, 1, 30, 0,
       std::optional<std::int64_t>(utc(2024, 11, 3, 5, 30))},
      {"west of UTC", "America/Los_Angeles", {2024, 6, 1}, 9, 0, 0,
       std::optional<std::int64_t>(utc(2024, 6, 1, 16, 0))},
      {"equal to the reference is not after it", "UTC", {2024, 2, 29}, 12, 0, noon_2024,
       std::optional<std::optional<std::int64_t>>(std::optional<std::int64_t>())},
      {"one millisecond before the reference is after it", "UTC", {2024, 2, 29}, 12, 0, noon_2024 - 1,
       std::optional<std::int64_t>(noon_2024)},
  };
  for (const Case& c : cases) {
    auto resolved = zone(c.zone).resolve_local_time(c.date, static_cast<std::uint8_t>(c.hour),
                                                    static_cast<std::uint8_t>(c.minute), c.after);
    // Testing the outer value first separates "no such time after the reference" from a failure;
    // both would otherwise look empty.
    if (c.expected) {
      ASSERT_TRUE(resolved.has_value()) << c.what;
      EXPECT_EQ(*resolved, *c.expected) << c.what;
    } else {
      EXPECT_EQ(error_of(resolved), RoutineError::CalendarUnavailable) << c.what;
    }
  }
}

TEST(NativeRoutineCalendar, FindsTheZoneInTzThenTheLocaltimeLink) {
  vz::testing::TempDir folder;
  const auto link = folder / "localtime";
  std::filesystem::create_symlink("/usr/share/zoneinfo/Asia/Tokyo", link);
  // At 20:00 UTC it is 16:00 on 1 June in New York and 5:00 on 2 June in Tokyo, so the date alone
  // tells which source supplied the zone.
  const std::int64_t evening = utc(2024, 6, 1, 20, 0);  // already 2 June in Tokyo

  // TZ first, in each of its forms.
  for (std::string_view tz : {"America/New_York", ":America/New_York", "/usr/share/zoneinfo/America/New_York"}) {
    // The Tokyo link is present in each round, so getting 1 June proves that TZ wins over it.
    auto calendar = NativeRoutineCalendar::from_sources(tz, link);
    ASSERT_TRUE(calendar.has_zone()) << tz;
    EXPECT_EQ(*calendar.local_date_at(evening), (RoutineLocalDate{2024, 6, 1})) << tz;
  }
  // Unset or empty: the link.
  for (std::optional<std::string_view> tz : {std::optional<std::string_view>(), std::optional<std::string_view>("")}) {
    auto calendar = NativeRoutineCalendar::from_sources(tz, link);
    ASSERT_TRUE(calendar.has_zone());
    EXPECT_EQ(*calendar.local_date_at(evening), (RoutineLocalDate{2024, 6, 2}));
  }
}

TEST(NativeRoutineCalendar, WithoutAZoneEveryOperationFailsAndIsReported) {
  vz::testing::TempDir folder;
  const auto dangling = folder / "localtime";
  // The target does not exist and has no "zoneinfo/" in its path. Reading the link still succeeds,
  // so this case fails on the name, while the missing file fails on the read.
  std::filesystem::create_symlink(folder / "nowhere", dangling);
  struct Case {
    const char* what;
    std::optional<std::string_view> tz;
    std::filesystem::path localtime;
  };
  const Case cases[] = {
      {"TZ names no zone", "Nowhere/Atlantis", dangling},
      {"no TZ and no link", std::nullopt, folder / "missing"},
      {"no TZ and a link out of the tz database", std::nullopt, dangling},
  };
  for (const Case& c : cases) {
    // Made afresh for each case and before the calendar, since the warning is logged while the
    // calendar is being built.
    CapturedLog log;
    auto calendar = NativeRoutineCalendar::from_sources(c.tz, c.localtime);
    EXPECT_FALSE(calendar.has_zone()) << c.what;
    EXPECT_TRUE(log.has("routine.calendar_unavailable")) << c.what;
    EXPECT_EQ(error_of(calendar.local_date_at(0)), RoutineError::CalendarUnavailable) << c.what;
    EXPECT_EQ(error_of(calendar.resolve_local_time({2024, 6, 1}, 9, 0, 0)), RoutineError::CalendarUnavailable)
        << c.what;
  }
  // A zone found says nothing.
  CapturedLog log;
  // The link names no zone, so success also shows that a usable TZ is enough by itself.
  EXPECT_TRUE(NativeRoutineCalendar::from_sources("UTC", dangling).has_zone());
  EXPECT_FALSE(log.has("routine.calendar_unavailable"));
}

TEST(NativeRoutineCalendar, NativeReadsTheProcessTz) {
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> kept = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("TZ", "Pacific/Auckland", 1);
  auto calendar = NativeRoutineCalendar::native();
  // TZ is put back before the first ASSERT, which would leave the test on failure and let Auckland
  // leak into later tests.
  if (kept) {
    ::setenv("TZ", kept->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ASSERT_TRUE(calendar.has_zone());
  // The zone was fixed when the calendar was built, so restoring TZ does not change it. Auckland
  // is at UTC+12 in June: 13:00 UTC is 1:00 on 2 June.
  EXPECT_EQ(*calendar.local_date_at(utc(2024, 6, 1, 13, 0)), (RoutineLocalDate{2024, 6, 2}));
}

TEST(NativeRoutineClock, ReadsTheRealTimeClock) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Taken between two readings that are also cut to whole milliseconds, so equality at either end
  // is allowed.
  const std::int64_t now = NativeRoutineClock().now_unix_ms();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

// These are checks of text alone: no file is read and no zone is looked up. A colon or a folder
// with no name after it yields nothing, as does an absolute path without "zoneinfo/".
TEST(ZoneNameOf, Forms) {
  EXPECT_EQ(zone_name_of("Europe/Berlin"), "Europe/Berlin");
  EXPECT_EQ(zone_name_of(":Europe/Berlin"), "Europe/Berlin");
  EXPECT_EQ(zone_name_of("/usr/share/zoneinfo/Europe/Berlin"), "Europe/Berlin");
  EXPECT_EQ(zone_name_of("../usr/share/zoneinfo/posix/Europe/Berlin"), "Europe/Berlin");
  EXPECT_EQ(zone_name_of("/etc/somewhere/Berlin"), std::nullopt);
  EXPECT_EQ(zone_name_of(":"), std::nullopt);
  EXPECT_EQ(zone_name_of("/usr/share/zoneinfo/"), std::nullopt);
}

}  // namespace
}  // namespace vz::platform
