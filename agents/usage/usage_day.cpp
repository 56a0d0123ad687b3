#include "agents/usage/usage_day.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "libs/core/timestamp.hpp"

namespace vz::agents::agent_usage {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

}  // namespace

std::optional<UsageZone> UsageZone::named(std::string_view name) {
  try {
    return UsageZone(date::locate_zone(name));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

UsageZone UsageZone::system_local() {
  try {
    return UsageZone(date::current_zone());
  } catch (const std::exception&) {
    return utc();
  }
}

std::int64_t UsageZone::offset_at(std::int64_t seconds) const {
  if (zone_ == nullptr) return 0;
  try {
    const date::sys_seconds instant{std::chrono::seconds{seconds}};
    return zone_->get_info(instant).offset.count();
  } catch (const std::exception&) {
    // The zone's file is read lazily; an unreadable one ends up here.
    return 0;
  }
}

std::string day_of_timestamp(std::int64_t seconds, std::int32_t nanos, const UsageZone& zone) {
  seconds = std::clamp(seconds, kEarliestDaySeconds, kLatestDaySeconds);
  // A negative fraction belongs to the second before.
  seconds += floor_div(nanos, kNanosPerSecond);
  const std::int64_t local = seconds + zone.offset_at(seconds);
  const date::sys_days day{date::days{floor_div(local, kSecondsPerDay)}};
  const date::year_month_day ymd{day};
  const int year = static_cast<int>(ymd.year());
  const unsigned month = static_cast<unsigned>(ymd.month());
  const unsigned day_of_month = static_cast<unsigned>(ymd.day());
  if (year < 0) return fmt::format("-{:04}-{:02}-{:02}", -year, month, day_of_month);
  // Every scanned line names its day, so the common form is written by hand
  // (the clamp above keeps the year within four digits).
  std::string text = "0000-00-00";
  for (int at = 3, left = year; at >= 0; --at, left /= 10) text[static_cast<std::size_t>(at)] = static_cast<char>('0' + left % 10);
  text[5] = static_cast<char>('0' + month / 10);
  text[6] = static_cast<char>('0' + month % 10);
  text[8] = static_cast<char>('0' + day_of_month / 10);
  text[9] = static_cast<char>('0' + day_of_month % 10);
  return text;
}

std::expected<FlexibleStamp, core::JsonError> read_flexible_stamp(const core::Json& value, const std::string& path) {
  if (value.is_number()) return FlexibleStamp(value.get<double>());
  if (value.is_string()) return FlexibleStamp(value.get<std::string>());
  return std::unexpected(core::JsonError{path, core::invalid_type_message(value, "a number or a string")});
}

std::optional<std::int64_t> stamp_seconds(double value) {
  if (!(value > 0)) return std::nullopt;
  if (value > kMillisecondStampAbove) value /= 1000.0;
  value = std::trunc(value);
  // 2^63 is the first double past the signed 64-bit range.
  const std::int64_t seconds = value >= 9'223'372'036'854'775'808.0 ? std::numeric_limits<std::int64_t>::max()
                                                                    : static_cast<std::int64_t>(value);
  if (seconds < kEarliestDaySeconds || seconds > kLatestDaySeconds) return std::nullopt;
  return seconds;
}

std::optional<std::string> text_stamp_day(std::string_view text, const UsageZone& zone) {
  const auto instant = core::parse_timestamp(text);
  if (!instant || instant->seconds < kEarliestDaySeconds || instant->seconds > kLatestDaySeconds) return std::nullopt;
  return day_of_timestamp(instant->seconds, static_cast<std::int32_t>(instant->nanos), zone);
}

std::optional<std::string> stamp_day(const std::optional<FlexibleStamp>& stamp, const UsageZone& zone) {
  if (!stamp) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&*stamp)) return text_stamp_day(*text, zone);
  const auto seconds = stamp_seconds(std::get<double>(*stamp));
  if (!seconds) return std::nullopt;
  return day_of_timestamp(*seconds, 0, zone);
}

std::optional<std::string> modified_day(std::int64_t modified_ms, const UsageZone& zone) {
  return stamp_day(FlexibleStamp(static_cast<double>(modified_ms)), zone);
}

}  // namespace vz::agents::agent_usage
