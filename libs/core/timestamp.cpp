/*
 * Converts between Unix milliseconds and RFC 3339 text and checks calendar dates. Parsing reads
 * fixed columns for date and clock, then moves a cursor over the fraction and zone, and the cursor
 * must finish exactly at the end of the text. read_date ignores what follows its ten characters,
 * so each caller sets its own length rule.
 */
#include "libs/core/timestamp.hpp"

#include <chrono>

#include <fmt/format.h>

namespace vz::core {
namespace {

using namespace std::chrono;

// Reads exactly `count` decimal digits at `at`.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  // Checked once for the whole run, so the loop can index freely; too short a text is a failed
  // read.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::optional<year_month_day> read_date(std::string_view text) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto y = digits(text, 0, 4);
  auto m = digits(text, 5, 2);
  auto d = digits(text, 8, 2);
  if (!y || !m || !d) return std::nullopt;
  year_month_day date{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
  // Refuses well-formed but impossible dates such as 2023-02-29.
  if (!date.ok()) return std::nullopt;
  return date;
}

}  // namespace

std::string format_timestamp(std::int64_t unix_ms) {
  sys_time<milliseconds> instant{milliseconds{unix_ms}};
  // floor, not truncation: -1 ms falls on 1969-12-31 and leaves 23:59:59.999 rather than a
  // negative time of day.
  sys_days date = floor<days>(instant);
  year_month_day ymd{date};
  hh_mm_ss<milliseconds> time{instant - date};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

std::optional<Instant> parse_timestamp(std::string_view text) {
  auto date = read_date(text);
  // 19 characters reach the seconds and a zone needs at least one more, so the fixed indexes below
  // are in range.
  if (!date || text.size() < 20) return std::nullopt;
  char separator = text[10];
  if (separator != 'T' && separator != 't' && separator != ' ') return std::nullopt;
  auto hour = digits(text, 11, 2);
  auto minute = digits(text, 14, 2);
  auto second = digits(text, 17, 2);
  if (!hour || !minute || !second || text[13] != ':' || text[16] != ':') return std::nullopt;
  // A leap second (:60) counts as the second before it.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  std::size_t at = 19;
  std::uint32_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    std::size_t first = ++at;
    std::uint32_t scale = 100'000'000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // ".5" adds 500,000,000. After nine digits scale is 0, so further digits are accepted but
      // cut off, not rounded.
      nanos += static_cast<std::uint32_t>(text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  if (at >= text.size()) return std::nullopt;

  std::int64_t offset_seconds = 0;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    auto offset_hours = digits(text, at + 1, 2);
    auto offset_minutes = digits(text, at + 4, 2);
    // offset_minutes having been read proves that text[at + 3] exists.
    if (!offset_hours || !offset_minutes || text[at + 3] != ':' || *offset_hours > 23 || *offset_minutes > 59) {
      return std::nullopt;
    }
    offset_seconds = (*offset_hours * 3600 + *offset_minutes * 60) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;

  std::int64_t day_seconds = sys_days{*date}.time_since_epoch().count() * std::int64_t{86'400};
  std::int64_t clock_seconds = std::min(*second, 59) + *minute * 60 + *hour * 3600;
  // Local time minus offset is UTC: 10:00+02:00 gives 08:00Z.
  return Instant{day_seconds + clock_seconds - offset_seconds, nanos};
}

bool is_canonical_date(std::string_view text) { return text.size() == 10 && read_date(text).has_value(); }

}  // namespace vz::core
