/*
 * Works out when a routine runs next and words its schedule for display. Intervals are plain
 * arithmetic on `after`; a clock cadence walks forward from the local date of `after`, asking the
 * calendar to resolve the wall time on each matching day until an instant lies past `after`. The
 * zoned calendar turns exceptions of the tz library into CalendarUnavailable, so its failures
 * reach callers as error values. Both cadence functions validate first, and the helpers rely on
 * that.
 */
#include "domain/routine/cadence_schedule.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>

#include "libs/core/clock.hpp"
#include "libs/core/try.hpp"

namespace vz::domain {
namespace {

// The instants the zone conversion accepts: local dates from year -9999 to
// 9999, with a day to spare at either end. Dates outside years 1 to 9999 are
// refused once converted.
constexpr std::int64_t kEarliestInstantMs = -377'705'023'201'000;
// Year 10000 starts at 253'402'300'800 s in UTC; this bound is 93'600 s (26 hours) earlier, so
// zones ahead of UTC still read a date in 9999.
constexpr std::int64_t kLatestInstantMs = 253'402'207'200'000;

// Days examined for a clock cadence: a weekly slot is found on the eighth day
// at the latest, and one more covers a slot that a fold or gap pushed out.
constexpr int kClockSearchDays = 9;

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[static_cast<std::size_t>(month - 1)];
}

// The month test has to come before `days_in_month`, which indexes its table with `month - 1`
// unchecked.
bool is_supported_date(const RoutineLocalDate& date) {
  return date.year >= 1 && date.year <= 9999 && date.month >= 1 && date.month <= 12 && date.day >= 1 &&
         date.day <= days_in_month(date.year, date.month);
}

// 1 = Sunday ... 7 = Saturday.
std::uint8_t weekday_of(const RoutineLocalDate& date) {
  // c_encoding() counts from Sunday = 0, so Monday 2024-03-11 gives 1 and becomes 2.
  const date::year_month_day ymd{date::year{date.year}, date::month{date.month}, date::day{date.day}};
  return static_cast<std::uint8_t>(date::weekday{date::sys_days{ymd}}.c_encoding() + 1);
}

// Expects a date that passed is_supported_date: 2024-02-29 goes to 2024-03-01, and 9999-12-31 has
// no successor.
std::expected<RoutineLocalDate, RoutineError> next_day(RoutineLocalDate date) {
  if (date.day < days_in_month(date.year, date.month)) {
    ++date.day;
  } else if (date.month < 12) {
    ++date.month;
    date.day = 1;
  } else {
    if (date.year >= 9999) return std::unexpected(RoutineError::CalendarUnavailable);
    ++date.year;
    date.month = 1;
    date.day = 1;
  }
  return date;
}

// The local date of `after` comes first because its slot may still be ahead. For Mondays at 9:00
// in New York, asked on Monday 2024-03-04 at 10:00, that day resolves to nothing, six days fail
// the weekday test, and the eighth, 2024-03-11, gives 13:00 UTC.
std::expected<std::int64_t, RoutineError> next_clock_run(const RoutineCadence::Clock& clock, std::int64_t after,
                                                         const RoutineCalendar& calendar) {
  auto day = VZ_TRY(calendar.local_date_at(after));
  if (!is_supported_date(day)) return std::unexpected(RoutineError::CalendarUnavailable);
  for (int examined = 0; examined < kClockSearchDays; ++examined) {
    if (!clock.weekdays || clock.weekdays->contains(weekday_of(day))) {
      auto resolved = VZ_TRY(calendar.resolve_local_time(day, clock.hour, clock.minute, after));
      if (resolved) {
        // A negative instant ends the search with an error instead of moving on to the next day.
        if (*resolved < 0) return std::unexpected(RoutineError::CalendarUnavailable);
        if (*resolved > after) return *resolved;
      }
    }
    auto following = VZ_TRY(next_day(day));
    day = following;
  }
  return std::unexpected(RoutineError::CalendarUnavailable);
}

// Picks the largest unit that divides the interval evenly: 129'600 s is not a whole number of days
// but is 36 hours. Seconds left over from minutes are dropped, so 1'000 s reads as 16 minutes.
std::string interval_phrase(std::int64_t seconds) {
  if (seconds % 86'400 == 0) {
    return seconds == 86'400 ? "every day" : fmt::format("every {} days", seconds / 86'400);
  }
  if (seconds % 3'600 == 0) {
    return seconds == 3'600 ? "every hour" : fmt::format("every {} hours", seconds / 3'600);
  }
  if (seconds < 120) return "every minute";
  return fmt::format("every {} minutes", seconds / 60);
}

// Only these two exact sets get a name; {1, 2} is listed as "Mon, Sun". An empty set would give an
// empty phrase, but validate refuses it before summary gets here.
std::string day_phrase(const RoutineWeekdays& days) {
  if (days == RoutineWeekdays{2, 3, 4, 5, 6}) return "weekdays";
  if (days == RoutineWeekdays{1, 7}) return "weekends";
  // Monday first, Sunday last.
  static constexpr std::array<std::pair<std::uint8_t, std::string_view>, 7> kNames{{
      {2, "Mon"},
      {3, "Tue"},
      {4, "Wed"},
      {5, "Thu"},
      {6, "Fri"},
      {7, "Sat"},
      {1, "Sun"},
  }};
  std::string out;
  for (const auto& [number, name] : kNames) {
    if (!days.contains(number)) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

// An interval never consults `calendar`, so it works without a zone.
std::expected<std::int64_t, RoutineError> RoutineCadence::next_after(const RoutineCadence& cadence, std::int64_t after,
                                                                     const RoutineCalendar& calendar) {
  if (after < 0) return std::unexpected(RoutineError::NegativeTimestamp);
  VZ_TRY(validate(cadence));
  if (const Interval* interval = cadence.as_interval()) {
    auto ms = VZ_TRY(interval_milliseconds(interval->seconds));
    // `after` is non-negative here, so this subtraction cannot overflow, while adding first could.
    if (ms > std::numeric_limits<std::int64_t>::max() - after) return std::unexpected(RoutineError::OutOfRange);
    return after + ms;
  }
  return next_clock_run(*cadence.as_clock(), after, calendar);
}

std::expected<std::string, RoutineError> RoutineCadence::summary(const RoutineCadence& cadence) {
  VZ_TRY(validate(cadence));
  if (const Interval* interval = cadence.as_interval()) {
    // Called only for its error, so an interval that next_after would refuse here gets no summary
    // either.
    VZ_TRY(interval_milliseconds(interval->seconds));
    // Rounding lets 3'599.999 s read as "every hour"; 900.5 becomes 901 and still reads as 15
    // minutes.
    return interval_phrase(static_cast<std::int64_t>(std::round(interval->seconds)));
  }
  const Clock& clock = *cadence.as_clock();
  const std::string time = fmt::format("{}:{:02}", clock.hour, clock.minute);
  if (!clock.weekdays) return "every day at " + time;
  return day_phrase(*clock.weekdays) + " at " + time;
}

std::int64_t CoreRoutineClock::now_unix_ms() const { return clock_.now_unix_ms(); }

// An unknown name does not throw out of here; the result has no zone, which callers can see
// through has_zone().
ZonedRoutineCalendar ZonedRoutineCalendar::for_zone(std::string_view zone_name) {
  try {
    return ZonedRoutineCalendar(date::locate_zone(zone_name));
  } catch (const std::exception&) {
    return without_zone();
  }
}

ZonedRoutineCalendar ZonedRoutineCalendar::system_local() {
  try {
    return ZonedRoutineCalendar(date::current_zone());
  } catch (const std::exception&) {
    return without_zone();
  }
}

std::expected<RoutineLocalDate, RoutineError> ZonedRoutineCalendar::local_date_at(std::int64_t instant_ms) const {
  if (zone_ == nullptr || instant_ms < kEarliestInstantMs || instant_ms > kLatestInstantMs) {
    return std::unexpected(RoutineError::CalendarUnavailable);
  }
  try {
    const date::sys_time<std::chrono::milliseconds> instant{std::chrono::milliseconds{instant_ms}};
    const auto local = zone_->to_local(instant);
    // Flooring keeps local times before 1970 on their own day: 1969-12-31 23:00 is one hour below
    // zero and belongs to day -1, where truncation would give day 0.
    const date::year_month_day ymd{date::floor<date::days>(local)};
    const int year = static_cast<int>(ymd.year());
    if (year < 1 || year > 9999) return std::unexpected(RoutineError::CalendarUnavailable);
    return RoutineLocalDate{static_cast<std::int16_t>(year), static_cast<std::uint8_t>(unsigned(ymd.month())),
                            static_cast<std::uint8_t>(unsigned(ymd.day()))};
  } catch (const std::exception&) {
    // The zone's data is read lazily; an unreadable zone file ends up here.
    return std::unexpected(RoutineError::CalendarUnavailable);
  }
}

std::expected<std::optional<std::int64_t>, RoutineError> ZonedRoutineCalendar::resolve_local_time(
    const RoutineLocalDate& date, std::uint8_t hour, std::uint8_t minute, std::int64_t after_ms) const {
  const date::year_month_day ymd{date::year{date.year}, date::month{date.month}, date::day{date.day}};
  if (zone_ == nullptr || date.year < -9999 || date.year > 9999 || !ymd.ok() || hour > 23 || minute > 59) {
    return std::unexpected(RoutineError::CalendarUnavailable);
  }
  try {
    const date::local_seconds wall = date::local_days{ymd} + std::chrono::hours{hour} + std::chrono::minutes{minute};
    // `first` is the offset before a gap and the earlier one of a fold, which
    // is exactly the resolution wanted in both cases (and the only offset
    // when the time is unique).
    const date::local_info info = zone_->get_info(wall);
    // For 2:30 in New York on 2024-03-10 the offset is -5 hours, giving 7:30 UTC, which the clock
    // there shows as 3:30.
    const std::int64_t seconds = (wall.time_since_epoch() - info.first.offset).count();
    const std::int64_t instant = seconds * 1000;
    // The last local minutes of year 9999 west of UTC lie past the range
    // that local dates are read back from.
    if (instant < kEarliestInstantMs || instant > kLatestInstantMs) {
      return std::unexpected(RoutineError::CalendarUnavailable);
    }
    // Once the first of two repeated times has passed this yields nothing, even while the second
    // is still ahead, so a fold does not run a slot twice.
    if (instant > after_ms) return instant;
    return std::nullopt;
  } catch (const std::exception&) {
    return std::unexpected(RoutineError::CalendarUnavailable);
  }
}

}  // namespace vz::domain
