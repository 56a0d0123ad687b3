/*
 * Checks next-run times, summaries, the zoned calendar and the program-clock adapter. The
 * daylight-saving table runs whole cadences through real tz data, so it covers the day search and
 * the wall-time resolution together. A stub calendar with fixed answers then drives the search
 * into its error exits. The zone tests need a tz database on the machine that knows New York,
 * Berlin and Lord Howe.
 */
#include "domain/routine/cadence_schedule.hpp"

#include <date/date.h>
#include <gtest/gtest.h>

#include <chrono>

#include "libs/core/clock.hpp"
#include "tests/support/error_of.hpp"

namespace vz::domain {
namespace {

using vz::testing::error_of;

// Milliseconds of a UTC wall time; the expected instants below are written
// in UTC so that no zone arithmetic of the code under test leaks into them.
std::int64_t utc(int year, unsigned month, unsigned day, int hour, int minute, int second = 0) {
  const auto days = date::sys_days{date::year{year} / month / day};
  const auto time = days + std::chrono::hours{hour} + std::chrono::minutes{minute} + std::chrono::seconds{second};
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// Fills the Clock directly, with no normalizing, so a test can also hand over a weekday set that
// validate refuses.
RoutineCadence daily(int hour, int minute, std::optional<RoutineWeekdays> days = std::nullopt) {
  return RoutineCadence{
      RoutineCadence::Clock{static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute), std::move(days)}};
}

struct NextRunCase {
  const char* what;
  const char* zone;
  RoutineCadence cadence;
  std::int64_t after;
  std::int64_t expected;
};

TEST(RoutineCadenceNextAfter, ClockRunsAcrossDaylightSavingChanges) {
  // `after` is exclusive, and the gap between runs follows the local clock: 9:00 in New York moves
  // from 14:00 UTC to 13:00 UTC over the March change, 23 hours apart. In the Berlin weekday case
  // 22:15 UTC on Friday 2024-06-07 is already 0:15 on Saturday, so day 7 matches at once. On Lord
  // Howe 2:15 is read with +10:30, giving 15:45 UTC, which +11 shows as 2:45; code that assumed
  // one-hour shifts would miss it.
  const NextRunCase cases[] = {
      // New York: EST (-5) until 2024-03-10 02:00, EDT (-4) until 2024-11-03 02:00.
      {"8:59 gives 9:00 the same day", "America/New_York", daily(9, 0), utc(2024, 3, 9, 13, 59),
       utc(2024, 3, 9, 14, 0)},
      {"exactly 9:00 gives 9:00 the next day (after the change)", "America/New_York", daily(9, 0),
       utc(2024, 3, 9, 14, 0), utc(2024, 3, 10, 13, 0)},
      {"2:30 in the spring gap lands on 3:30", "America/New_York", daily(2, 30), utc(2024, 3, 10, 5, 0),
       utc(2024, 3, 10, 7, 30)},
      {"1:30 in the autumn fold takes the first one", "America/New_York", daily(1, 30), utc(2024, 11, 3, 4, 0),
       utc(2024, 11, 3, 5, 30)},
      {"between the two 1:30s the run moves to the next day", "America/New_York", daily(1, 30), utc(2024, 11, 3, 6, 0),
       utc(2024, 11, 4, 6, 30)},
      {"Mondays at 9:00 from Monday 10:00 gives the next Monday, across the change", "America/New_York",
       daily(9, 0, RoutineWeekdays{2}), utc(2024, 3, 4, 15, 0), utc(2024, 3, 11, 13, 0)},
      // Berlin: CET (+1) until 2024-03-31 02:00, CEST (+2) until 2024-10-27 03:00.
      {"2:30 in the spring gap lands on 3:30", "Europe/Berlin", daily(2, 30), utc(2024, 3, 30, 23, 0),
       utc(2024, 3, 31, 1, 30)},
      {"2:30 in the autumn fold takes the first one", "Europe/Berlin", daily(2, 30), utc(2024, 10, 26, 22, 0),
       utc(2024, 10, 27, 0, 30)},
      {"between the two 2:30s the run moves to the next day", "Europe/Berlin", daily(2, 30), utc(2024, 10, 27, 1, 0),
       utc(2024, 10, 28, 1, 30)},
      {"weekdays from a Friday morning give Monday, across the change", "Europe/Berlin",
       daily(9, 0, RoutineWeekdays{2, 3, 4, 5, 6}), utc(2024, 3, 29, 9, 0), utc(2024, 4, 1, 7, 0)},
      {"the local date, not the UTC date, picks the day", "Europe/Berlin", daily(0, 30, RoutineWeekdays{7}),
       utc(2024, 6, 7, 22, 15), utc(2024, 6, 7, 22, 30)},
      // Lord Howe: +10:30 standard, +11 summer; the shifts are 30 minutes.
      {"2:15 in the 30-minute spring gap lands on 2:45", "Australia/Lord_Howe", daily(2, 15), utc(2024, 10, 5, 13, 0),
       utc(2024, 10, 5, 15, 45)},
      {"1:45 in the 30-minute fold takes the first one", "Australia/Lord_Howe", daily(1, 45), utc(2024, 4, 6, 13, 0),
       utc(2024, 4, 6, 14, 45)},
      {"between the two 1:45s the run moves to the next day", "Australia/Lord_Howe", daily(1, 45),
       utc(2024, 4, 6, 15, 0), utc(2024, 4, 7, 15, 15)},
  };
  for (const NextRunCase& c : cases) {
    const auto calendar = ZonedRoutineCalendar::for_zone(c.zone);
    // Stops with the zone's name when the tz database lacks it; otherwise the case would fail
    // later with a less telling CalendarUnavailable.
    ASSERT_TRUE(calendar.has_zone()) << c.zone;
    auto next = RoutineCadence::next_after(c.cadence, c.after, calendar);
    ASSERT_TRUE(next.has_value()) << c.zone << ": " << c.what << ": " << message(next.error());
    EXPECT_EQ(*next, c.expected) << c.zone << ": " << c.what;
  }
}

TEST(RoutineCadenceNextAfter, IntervalsCountFromAfter) {
  // A calendar without a zone fails every operation, so the successes below show that intervals do
  // not ask it anything.
  const auto calendar = ZonedRoutineCalendar::without_zone();
  EXPECT_EQ(*RoutineCadence::next_after(RoutineCadence::interval(3600), 1'000, calendar), 3'601'000);
  EXPECT_EQ(*RoutineCadence::next_after(RoutineCadence::interval(900.5), 0, calendar), 900'500);
  EXPECT_EQ(error_of(RoutineCadence::next_after(RoutineCadence::interval(3600), -1, calendar)),
            RoutineError::NegativeTimestamp);
  // 4.6e15 s is 4.6e18 ms, which is accepted as an interval by itself. Only 10 ms are left above
  // `after`, so it is the addition that is refused.
  EXPECT_EQ(error_of(RoutineCadence::next_after(RoutineCadence::interval(4.6e15),
                                                std::numeric_limits<std::int64_t>::max() - 10, calendar)),
            RoutineError::OutOfRange);
  EXPECT_EQ(error_of(RoutineCadence::next_after(RoutineCadence::interval(60), 0, calendar)),
            RoutineError::ScheduleTooTight);
  // A cadence that is valid but not canonical is refused before any arithmetic.
  EXPECT_EQ(error_of(RoutineCadence::next_after(daily(9, 0, RoutineWeekdays{}), 0, calendar)),
            RoutineError::WeekdaysNotCanonical);
}

TEST(RoutineCadenceNextAfter, WithoutAZoneEveryClockFails) {
  // An unknown name still yields a usable object; the failure shows only when a date is asked for.
  const auto missing = ZonedRoutineCalendar::for_zone("Nowhere/Atlantis");
  EXPECT_FALSE(missing.has_zone());
  EXPECT_EQ(error_of(RoutineCadence::next_after(daily(9, 0), 0, missing)), RoutineError::CalendarUnavailable);
  EXPECT_EQ(error_of(missing.local_date_at(0)), RoutineError::CalendarUnavailable);
  // The interval succeeds with the very calendar that failed the clock cadence.
  EXPECT_TRUE(RoutineCadence::next_after(RoutineCadence::interval(900), 0, missing).has_value());
}

// A calendar that answers with fixed values, for the edges the real zones
// cannot reach.
class FixedCalendar final : public RoutineCalendar {
 public:
  // Both answers ignore the arguments, so `resolved` is returned for every day, even when it is
  // not later than `after`.
  FixedCalendar(RoutineLocalDate date, std::optional<std::int64_t> resolved) : date_(date), resolved_(resolved) {}
  std::expected<RoutineLocalDate, RoutineError> local_date_at(std::int64_t) const override { return date_; }
  std::expected<std::optional<std::int64_t>, RoutineError> resolve_local_time(const RoutineLocalDate&, std::uint8_t,
                                                                              std::uint8_t,
                                                                              std::int64_t) const override {
    ++calls;
    return resolved_;
  }
  // Mutable because the overridden methods are const; counts how many days the search tried to
  // resolve.
  mutable int calls = 0;

 private:
  RoutineLocalDate date_;
  std::optional<std::int64_t> resolved_;
};

TEST(RoutineCadenceNextAfter, CalendarEdges) {
  // The only day left resolves to nothing, and stepping past 9999-12-31 fails before the search
  // has used up its days.
  FixedCalendar last_day({9999, 12, 31}, std::nullopt);
  EXPECT_EQ(error_of(RoutineCadence::next_after(daily(9, 0), 5, last_day)), RoutineError::CalendarUnavailable);

  FixedCalendar never({2024, 1, 1}, std::nullopt);
  EXPECT_EQ(error_of(RoutineCadence::next_after(daily(9, 0), 5, never)), RoutineError::CalendarUnavailable);
  // With no weekday filter each examined day asks once, so this pins the search limit; changing
  // kClockSearchDays means changing it here too.
  EXPECT_EQ(never.calls, 9);

  // 10 is later than the `after` of 5 and would be a valid answer, so the error can come only from
  // the date check: 2023 has no February 29. The year-zero case works the same way.
  FixedCalendar not_a_date({2023, 2, 29}, 10);
  EXPECT_EQ(error_of(RoutineCadence::next_after(daily(9, 0), 5, not_a_date)), RoutineError::CalendarUnavailable);

  FixedCalendar year_zero({0, 1, 1}, 10);
  EXPECT_EQ(error_of(RoutineCadence::next_after(daily(9, 0), 5, year_zero)), RoutineError::CalendarUnavailable);

  FixedCalendar before_epoch({2024, 1, 1}, -1);
  EXPECT_EQ(error_of(RoutineCadence::next_after(daily(9, 0), 5, before_epoch)), RoutineError::CalendarUnavailable);
}

TEST(ZonedRoutineCalendar, LocalDatesAndRanges) {
  const auto berlin = ZonedRoutineCalendar::for_zone("Europe/Berlin");
  // Berlin is at +1 in winter: 23:30 UTC is 0:30 on New Year's Day, while 22:59 UTC is still 23:59
  // on the last day of the year.
  EXPECT_EQ(*berlin.local_date_at(utc(2024, 12, 31, 23, 30)), (RoutineLocalDate{2025, 1, 1}));
  EXPECT_EQ(*berlin.local_date_at(utc(2024, 12, 31, 22, 59)), (RoutineLocalDate{2024, 12, 31}));
  // Both limits are inclusive, so one millisecond beyond either is refused while the upper limit
  // itself still converts.
  EXPECT_EQ(error_of(berlin.local_date_at(253'402'207'200'001)), RoutineError::CalendarUnavailable);
  EXPECT_EQ(error_of(berlin.local_date_at(-377'705'023'201'001)), RoutineError::CalendarUnavailable);
  EXPECT_TRUE(berlin.local_date_at(253'402'207'200'000).has_value());

  // Strictly later than `after`, else nothing.
  const RoutineLocalDate day{2024, 6, 1};
  // 9:00 in Berlin at the summer offset of +2. One millisecond before it the slot is still ahead;
  // at the instant itself it already counts as past.
  const std::int64_t nine = utc(2024, 6, 1, 7, 0);
  EXPECT_EQ(*berlin.resolve_local_time(day, 9, 0, nine - 1), nine);
  EXPECT_EQ(*berlin.resolve_local_time(day, 9, 0, nine), std::nullopt);
  // A day the month does not have and an hour past 23 are errors, not the empty answer that means
  // "not later than `after`".
  EXPECT_EQ(error_of(berlin.resolve_local_time({2024, 2, 30}, 9, 0, 0)), RoutineError::CalendarUnavailable);
  EXPECT_EQ(error_of(berlin.resolve_local_time(day, 24, 0, 0)), RoutineError::CalendarUnavailable);
}

TEST(CoreRoutineClock, ReadsTheProgramClock) {
  // The adapter keeps a reference and reads it on each call, so a change to the manual clock shows
  // without building a new adapter.
  core::ManualClock manual(1'234);
  const CoreRoutineClock clock(manual);
  EXPECT_EQ(clock.now_unix_ms(), 1'234);
  manual.set_unix_ms(99'000);
  EXPECT_EQ(clock.now_unix_ms(), 99'000);
}

TEST(RoutineCadenceSummary, Phrases) {
  struct Case {
    RoutineCadence cadence;
    const char* expected;
  };
  // Lists run from Monday to Sunday whatever the numbers, hence "Mon, Sun" for {1, 2}. A larger
  // unit is used only when it divides evenly: 5'400 s stays 90 minutes and 129'600 s stays 36
  // hours. Minutes are cut, not rounded: 1'000 / 60 gives 16, and 900.5 s, rounded to 901, gives
  // 15.
  const Case cases[] = {
      {daily(9, 5), "every day at 9:05"},
      {daily(0, 0, RoutineWeekdays{1, 7}), "weekends at 0:00"},
      {daily(9, 0, RoutineWeekdays{2, 3, 4, 5, 6}), "weekdays at 9:00"},
      {daily(18, 30, RoutineWeekdays{1, 2}), "Mon, Sun at 18:30"},
      {daily(9, 0, RoutineWeekdays{2, 4, 6}), "Mon, Wed, Fri at 9:00"},
      {daily(17, 30, RoutineWeekdays{7}), "Sat at 17:30"},
      {RoutineCadence::interval(86'400), "every day"},
      {RoutineCadence::interval(604'800), "every 7 days"},
      {RoutineCadence::interval(3'600), "every hour"},
      {RoutineCadence::interval(129'600), "every 36 hours"},
      {RoutineCadence::interval(900), "every 15 minutes"},
      {RoutineCadence::interval(5'400), "every 90 minutes"},
      {RoutineCadence::interval(1'000), "every 16 minutes"},
      {RoutineCadence::interval(900.5), "every 15 minutes"},
  };
  for (const Case& c : cases) {
    auto summary = RoutineCadence::summary(c.cadence);
    ASSERT_TRUE(summary.has_value()) << c.expected;
    EXPECT_EQ(*summary, c.expected);
  }
  // 900.0005 s is 900'000.5 ms; a summary is refused even though the phrase itself would only need
  // minutes.
  EXPECT_EQ(error_of(RoutineCadence::summary(RoutineCadence::interval(900.0005))),
            RoutineError::IntervalNotWholeMilliseconds);
  EXPECT_EQ(error_of(RoutineCadence::summary(daily(9, 0, RoutineWeekdays{}))), RoutineError::WeekdaysNotCanonical);
}

}  // namespace
}  // namespace vz::domain
