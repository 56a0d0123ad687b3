#pragma once

// Instants to local days, the keys of every usage tally. A day is the civil
// date of an instant in a time zone of the system's tz database, written
// "%Y-%m-%d". Zones are immutable and may be used from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "libs/core/json/json.hpp"

namespace date {
class time_zone;
}

namespace vz::agents::agent_usage {

// Whole seconds since the Unix epoch that have a day: the calendar
// arithmetic keeps every zone's date of them within the years -9999..9999.
inline constexpr std::int64_t kEarliestDaySeconds = -377'705'023'201;
inline constexpr std::int64_t kLatestDaySeconds = 253'402'207'200;

// A number above this is taken as milliseconds, else as seconds.
inline constexpr double kMillisecondStampAbove = 1'000'000'000'000.0;

// The zone in which instants become days. A copy is a pointer's size: hold
// one by value rather than by reference.
class UsageZone {
 public:
  static UsageZone utc() { return UsageZone(nullptr); }
  // An IANA name such as "Asia/Tokyo"; nothing when the tz database has no
  // such zone.
  static std::optional<UsageZone> named(std::string_view name);
  // The machine's local zone; UTC when it cannot be determined.
  static UsageZone system_local();

  // The zone's offset from UTC, in seconds, at an instant. A zone whose
  // rules cannot be read counts as UTC.
  std::int64_t offset_at(std::int64_t seconds) const;

 private:
  explicit UsageZone(const date::time_zone* zone) : zone_(zone) {}
  // Owned by the tz database, which lives as long as the process; null is UTC.
  const date::time_zone* zone_;
};

// The day of an instant (seconds and nanoseconds since the Unix epoch) in
// `zone`. Seconds outside the day range are held at its ends.
std::string day_of_timestamp(std::int64_t seconds, std::int32_t nanos, const UsageZone& zone);

// A timestamp member that is a JSON number (seconds, or milliseconds above
// 10^12) or a JSON string (an RFC 3339 date-time with a UTC offset).
using FlexibleStamp = std::variant<double, std::string>;

// Reads a FlexibleStamp; any JSON type but a number or a string is refused.
std::expected<FlexibleStamp, core::JsonError> read_flexible_stamp(const core::Json& value, const std::string& path);

// Seconds of a stamp number: nothing for 0, negatives and NaN; milliseconds
// above 10^12 divided by 1000; truncated toward zero (held at the signed
// 64-bit limits); nothing outside the day range.
std::optional<std::int64_t> stamp_seconds(double value);

// The day of an RFC 3339 date-time with offset; nothing when it does not
// parse or lies outside the day range.
std::optional<std::string> text_stamp_day(std::string_view text, const UsageZone& zone);

// The day of a stamp; nothing when absent or unusable.
std::optional<std::string> stamp_day(const std::optional<FlexibleStamp>& stamp, const UsageZone& zone);

// The day of a file's modification time in milliseconds, by the stamp number
// rule (zero or negative: unknown).
std::optional<std::string> modified_day(std::int64_t modified_ms, const UsageZone& zone);

}  // namespace vz::agents::agent_usage
