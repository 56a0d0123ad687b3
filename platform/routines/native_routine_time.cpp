/*
 * Reads the real-time clock in milliseconds and finds the local time zone for routine schedules. A
 * TZ value or the target of the localtime link is reduced to a database name by zone_name_of, and
 * the name is turned into a ZonedRoutineCalendar that does the date arithmetic. Finding no zone is
 * not an error here: the calendar is still built, and its operations fail later.
 */
#include "platform/routines/native_routine_time.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <system_error>

#include "libs/core/log.hpp"

namespace vz::platform {
namespace {

constexpr std::string_view kZoneFolder = "zoneinfo/";
constexpr std::string_view kDefaultLocaltime = "/etc/localtime";

domain::ZonedRoutineCalendar zoned_for(const std::optional<std::string>& name) {
  if (!name) return domain::ZonedRoutineCalendar::without_zone();
  return domain::ZonedRoutineCalendar::for_zone(*name);
}

// Reads one level of the link without following it, so the target's text is enough and the target
// need not exist. A missing file and a regular file both give an error and take the fallback; only
// the default path may then ask for the system's zone.
domain::ZonedRoutineCalendar zone_of_link(const std::filesystem::path& localtime) {
  std::error_code error;
  const std::filesystem::path target = std::filesystem::read_symlink(localtime, error);
  if (!error) return zoned_for(zone_name_of(target.string()));
  // A copied zone file rather than a link: the tz library's own lookup
  // knows the other places a distribution records the zone's name.
  if (localtime == kDefaultLocaltime) return domain::ZonedRoutineCalendar::system_local();
  return domain::ZonedRoutineCalendar::without_zone();
}

}  // namespace

std::int64_t NativeRoutineClock::now_unix_ms() const {
  timespec now{};
  // A failed read and a time before 1970 both give 0.
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto seconds = static_cast<std::int64_t>(now.tv_sec);
  // Both limits are tested before the arithmetic they guard, because signed overflow is undefined.
  if (seconds > kMax / 1000) return 0;
  const std::int64_t millis = static_cast<std::int64_t>(now.tv_nsec) / 1'000'000;
  if (seconds * 1000 > kMax - millis) return 0;
  return seconds * 1000 + millis;
}

std::optional<std::string> zone_name_of(std::string_view text) {
  if (text.starts_with(':')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (text.starts_with('/') || text.starts_with('.')) {
    // The last match counts, so an earlier folder of the same name does no harm:
    // "../usr/share/zoneinfo/posix/Europe/Berlin" becomes "posix/Europe/Berlin", then
    // "Europe/Berlin".
    const std::size_t at = text.rfind(kZoneFolder);
    if (at == std::string_view::npos) return std::nullopt;
    text.remove_prefix(at + kZoneFolder.size());
    // The "posix/" and "right/" trees hold the same zones.
    if (text.starts_with("posix/")) text.remove_prefix(6);
    if (text.empty()) return std::nullopt;
  }
  // A plain name is returned unchecked; whether the database knows it shows only when the calendar
  // is built.
  return std::string(text);
}

NativeRoutineCalendar NativeRoutineCalendar::from_sources(std::optional<std::string_view> tz,
                                                          const std::filesystem::path& localtime) {
  // An empty TZ counts as unset; a set one that names no zone is not
  // replaced by a guess.
  NativeRoutineCalendar calendar(tz && !tz->empty() ? zoned_for(zone_name_of(*tz)) : zone_of_link(localtime));
  if (!calendar.has_zone()) core::log_warn("routine.calendar_unavailable");
  return calendar;
}

NativeRoutineCalendar NativeRoutineCalendar::native() {
  const char* tz = std::getenv("TZ");
  return from_sources(tz ? std::optional<std::string_view>(tz) : std::nullopt,
                      std::filesystem::path(kDefaultLocaltime));
}

std::expected<domain::RoutineLocalDate, domain::RoutineError> NativeRoutineCalendar::local_date_at(
    std::int64_t instant_ms) const {
  return zoned_.local_date_at(instant_ms);
}

std::expected<std::optional<std::int64_t>, domain::RoutineError> NativeRoutineCalendar::resolve_local_time(
    const domain::RoutineLocalDate& date, std::uint8_t hour, std::uint8_t minute, std::int64_t after_ms) const {
  return zoned_.resolve_local_time(date, hour, minute, after_ms);
}

}  // namespace vz::platform
