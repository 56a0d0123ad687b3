#pragma once

// The desktop's routine clock and calendar. `NativeRoutineClock` reads the
// real-time clock; `NativeRoutineCalendar` does the routine model's calendar
// arithmetic in the system's local time zone, which it looks up once, when it
// is built: the zone named by `TZ` when that is set, else the one
// `/etc/localtime` links to, against the system tz database. A calendar
// built without a zone logs "routine.calendar_unavailable" and fails every
// operation; the program keeps running and only clock-time schedules fail.
//
// Both are immutable after construction and may be used from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "domain/routine/cadence_schedule.hpp"

namespace vz::platform {

class NativeRoutineClock final : public domain::RoutineClock {
 public:
  // Whole milliseconds since the epoch; 0 before it.
  std::int64_t now_unix_ms() const override;
};

class NativeRoutineCalendar final : public domain::RoutineCalendar {
 public:
  // The system's local zone, from the process's `TZ` and /etc/localtime.
  static NativeRoutineCalendar native();
  // The same lookup over given sources: `tz` is TZ's value (nullopt when
  // unset) and `localtime` the link to read when TZ is unset or empty.
  static NativeRoutineCalendar from_sources(std::optional<std::string_view> tz,
                                            const std::filesystem::path& localtime);

  bool has_zone() const { return zoned_.has_zone(); }

  std::expected<domain::RoutineLocalDate, domain::RoutineError> local_date_at(std::int64_t instant_ms) const override;
  std::expected<std::optional<std::int64_t>, domain::RoutineError> resolve_local_time(
      const domain::RoutineLocalDate& date, std::uint8_t hour, std::uint8_t minute,
      std::int64_t after_ms) const override;

 private:
  explicit NativeRoutineCalendar(domain::ZonedRoutineCalendar zoned) : zoned_(zoned) {}
  domain::ZonedRoutineCalendar zoned_;
};

// The tz database name a TZ value or a /etc/localtime link target names:
// ":Europe/Berlin" and "Europe/Berlin" give "Europe/Berlin", and so does a
// path that runs through a "zoneinfo" folder; nothing for anything else.
std::optional<std::string> zone_name_of(std::string_view text);

}  // namespace vz::platform
