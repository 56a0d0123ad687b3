#pragma once

// The time sources of the routine model: `RoutineClock` (the current time)
// and `RoutineCalendar` (local dates and wall-clock times), plus the calendar
// over a time zone of the system's tz database. `RoutineCadence::next_after`
// and `RoutineCadence::summary` (declared with the cadence) live in the .cpp.
//
// Calendars and clocks are immutable after construction and may be used from
// any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "domain/routine/cadence.hpp"

namespace date {
class time_zone;
}

namespace vz::core {
class Clock;
}

namespace vz::domain {

struct RoutineLocalDate {
  std::int16_t year = 1970;
  std::uint8_t month = 1;  // 1..=12
  std::uint8_t day = 1;    // 1..=31

  friend bool operator==(const RoutineLocalDate&, const RoutineLocalDate&) = default;
};

class RoutineClock {
 public:
  virtual ~RoutineClock() = default;
  // Milliseconds since the Unix epoch.
  virtual std::int64_t now_unix_ms() const = 0;
};

// The routine clock over the program's clock (a manual clock in tests).
class CoreRoutineClock final : public RoutineClock {
 public:
  // `clock` must outlive this object.
  explicit CoreRoutineClock(const core::Clock& clock) : clock_(clock) {}
  std::int64_t now_unix_ms() const override;

 private:
  const core::Clock& clock_;
};

class RoutineCalendar {
 public:
  virtual ~RoutineCalendar() = default;
  // The local date at an instant; CalendarUnavailable without a usable zone
  // or for an instant out of range.
  virtual std::expected<RoutineLocalDate, RoutineError> local_date_at(std::int64_t instant_ms) const = 0;
  // The instant the local wall clock shows hour:minute:00 on `date`, given
  // only when strictly later than `after_ms`. A time in a daylight-saving gap
  // takes the offset in force before the gap (it lands the gap's length
  // later); a time repeated in a fold takes its first occurrence.
  virtual std::expected<std::optional<std::int64_t>, RoutineError> resolve_local_time(const RoutineLocalDate& date,
                                                                                      std::uint8_t hour,
                                                                                      std::uint8_t minute,
                                                                                      std::int64_t after_ms) const = 0;
};

// The calendar of one zone of the system tz database. Without a zone (it
// could not be loaded) every operation fails with CalendarUnavailable.
class ZonedRoutineCalendar final : public RoutineCalendar {
 public:
  // An IANA zone name such as "Europe/Berlin".
  static ZonedRoutineCalendar for_zone(std::string_view zone_name);
  // The machine's local zone.
  static ZonedRoutineCalendar system_local();
  static ZonedRoutineCalendar without_zone() { return ZonedRoutineCalendar(nullptr); }

  bool has_zone() const { return zone_ != nullptr; }

  std::expected<RoutineLocalDate, RoutineError> local_date_at(std::int64_t instant_ms) const override;
  std::expected<std::optional<std::int64_t>, RoutineError> resolve_local_time(const RoutineLocalDate& date,
                                                                              std::uint8_t hour, std::uint8_t minute,
                                                                              std::int64_t after_ms) const override;

 private:
  explicit ZonedRoutineCalendar(const date::time_zone* zone) : zone_(zone) {}
  // Owned by the tz database, which lives as long as the process.
  const date::time_zone* zone_;
};

}  // namespace vz::domain
