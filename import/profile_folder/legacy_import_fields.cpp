/*
 * Turns fields of untyped JSON rows into typed values or a skip reason. The `optional_` parsers
 * fetch their value through present_value, which folds missing and null into one absent case
 * before the type is checked. Fixed words go through `choice`, which turns a position in a name
 * table into an enumerator, so tables and enums must keep the same order. A cadence is split by
 * its kind between two helpers that check their numbers before narrowing them. Timestamps are read
 * from left to right by small functions that share one cursor, then converted to a day count.
 */
#include "import/profile_folder/legacy_import_fields.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::import {
namespace {

using enum LegacySkipReason;

// The value of `key`, or null when the row is not an object, the key is
// missing or its value is null.
const core::Json* present_value(const core::Json& row, std::string_view key) {
  if (!row.is_object()) return nullptr;
  const auto found = row.find(key);
  if (found == row.end() || found->is_null()) return nullptr;
  // The pointer leads into `row`, so it holds only while the row lives and is not changed.
  return &*found;
}

bool visible_scalar(char32_t scalar, LineBreaks breaks) {
  // TAB, LF and CR lie below 0x20, so they must be let through before the range test refuses them.
  if (breaks == LineBreaks::Allowed && (scalar == U'\t' || scalar == U'\n' || scalar == U'\r')) return true;
  return scalar >= 0x20 && !(scalar >= 0x7F && scalar <= 0x9F);
}

bool all_visible(std::string_view text, LineBreaks breaks) {
  bool visible = true;
  // The walk is not cut short: once one scalar fails, the flag stays false and the later ones are
  // no longer tested. Empty text counts as visible.
  core::for_each_scalar(text, [&](char32_t scalar) { visible = visible && visible_scalar(scalar, breaks); });
  return visible;
}

// The index of the match becomes the enumerator's value, so `names` must follow the enum's order
// from 0 without gaps. In the run mode table "readOnly" is at index 2 and so gives the enumerator
// of value 2.
template <typename E, std::size_t N>
FieldResult<E> choice(std::string_view text, const std::array<std::string_view, N>& names) {
  const auto found = std::ranges::find(names, text);
  if (found == names.end()) return std::unexpected(UnknownEnum);
  return static_cast<E>(found - names.begin());
}

// A JSON integer (not a number with a fraction or exponent) in [min, max].
std::optional<std::int64_t> small_integer(const core::Json* value, std::int64_t min, std::int64_t max) {
  // Takes a pointer so that the result of present_value can be passed in unchecked. Absent,
  // wrongly typed and out of range all give nullopt, which the callers report as invalid-shape.
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  std::int64_t number = 0;
  if (value->is_number_unsigned()) {
    const auto wide = value->get<std::uint64_t>();
    // Compared while still unsigned, because 2^64 - 1 cast first would turn into -1. The cast of
    // `max` needs it to be 0 or more, as the callers' 23, 59 and 7 are.
    if (wide > static_cast<std::uint64_t>(max)) return std::nullopt;
    number = static_cast<std::int64_t>(wide);
  } else {
    number = value->get<std::int64_t>();
  }
  if (number < min || number > max) return std::nullopt;
  return number;
}

// -- RFC 3339 ---------------------------------------------------------------------

// Reads `count` decimal digits at `at`, advancing it.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t count) {
  // `at` moves only on success, so a failed read leaves the cursor in place. The callers ask for 2
  // or 4 digits, so `value` stays below 10,000.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += count;
  return value;
}

// Consumes `c` only when it comes next; otherwise the cursor stays, which lets a caller try 'T'
// and then 't' at the same place.
bool expect(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

// 2000 is a leap year, 1900 is not, 2024 is.
bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, since it indexes the table; parse_legacy_timestamp checks it before
// calling.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the civil date (the proleptic Gregorian calendar).
std::int64_t days_from_civil(int year, int month, int day) {
  // Years are counted from 1 March, so January and February belong to the year before and a leap
  // day falls at the very end of a year.
  year -= month <= 2 ? 1 : 0;
  // An era is 400 years. Division truncates toward zero, so 399 is taken off first for a negative
  // year: January of year 0 becomes year -1, and (-1 - 399) / 400 gives era -1.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  // March is month 0 and February month 11. (153 * m + 2) / 5 is the number of days before month
  // m: 31 for April (155 / 5), 61 for May (308 / 5).
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // Shifts the count from 0000-03-01 to the epoch. 1970-01-01 is era 4, year 369, day 306 of that
  // year: 4 * 146,097 + 135,080 - 719,468 = 0.
  return era * 146'097 + day_of_era - 719'468;
}

}  // namespace

bool bounded_visible(std::string_view text, std::size_t max_graphemes, std::size_t max_bytes, LineBreaks breaks) {
  // The byte test needs no walk over the text, and it caps how much the two later tests have to
  // read.
  if (text.size() > max_bytes) return false;
  if (!core::grapheme_count_at_most(text, max_graphemes)) return false;
  return all_visible(text, breaks);
}

FieldResult<std::optional<std::string>> optional_string(const core::Json& row, std::string_view key, TextBound bound) {
  const core::Json* value = present_value(row, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) return std::unexpected(InvalidShape);
  const auto& text = value->get_ref<const std::string&>();
  // A control character is reported as limit-exceeded too, since bounded_visible gives one answer
  // for its three tests.
  if (!bounded_visible(text, bound.graphemes, bound.bytes, LineBreaks::Allowed)) return std::unexpected(LimitExceeded);
  return text;
}

FieldResult<std::string> required_string(const core::Json& row, std::string_view key, TextBound bound) {
  auto text = VZ_TRY(optional_string(row, key, bound));
  // Trimming serves the blank test alone; " a " is returned with both spaces.
  if (!text || core::trim_white_space(*text).empty()) return std::unexpected(InvalidShape);
  return std::move(*text);
}

FieldResult<std::optional<bool>> optional_bool(const core::Json& row, std::string_view key) {
  const core::Json* value = present_value(row, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_boolean()) return std::unexpected(InvalidShape);
  return value->get<bool>();
}

FieldResult<std::optional<core::Uuid>> optional_uuid(const core::Json& row, std::string_view key) {
  const core::Json* value = present_value(row, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) return std::unexpected(InvalidShape);
  const auto id = core::Uuid::parse(value->get_ref<const std::string&>());
  if (!id || id->is_nil()) return std::unexpected(InvalidId);
  return *id;
}

FieldResult<std::optional<std::uint64_t>> optional_usize(const core::Json& row, std::string_view key) {
  const core::Json* value = present_value(row, key);
  if (value == nullptr) return std::nullopt;
  // No upper limit is applied here: a caller may receive any value up to 2^64 - 1 and has to check
  // it before narrowing.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // "-0" is read as a signed zero.
  if (value->is_number_integer() && value->get<std::int64_t>() == 0) return std::uint64_t{0};
  return std::unexpected(InvalidShape);
}

// Each step consumes its part of the text or ends the parse, so the order of the steps is the
// grammar itself.
std::optional<std::int64_t> parse_legacy_timestamp(std::string_view text) {
  if (text.size() > 64) return std::nullopt;
  // Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they exceed
  // 0x7E).
  if (!std::ranges::all_of(text, [](char c) { return c >= 0x20 && c <= 0x7E; })) return std::nullopt;
  std::size_t at = 0;
  const auto year = digits(text, at, 4);
  if (!year || !expect(text, at, '-')) return std::nullopt;
  const auto month = digits(text, at, 2);
  if (!month || *month < 1 || *month > 12 || !expect(text, at, '-')) return std::nullopt;
  const auto day = digits(text, at, 2);
  // The month has been checked by now, as days_in_month requires. 2023-02-29 fails here because 29
  // > 28.
  if (!day || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  if (!expect(text, at, 'T') && !expect(text, at, 't')) return std::nullopt;
  const auto hour = digits(text, at, 2);
  if (!hour || *hour > 23 || !expect(text, at, ':')) return std::nullopt;
  const auto minute = digits(text, at, 2);
  if (!minute || *minute > 59 || !expect(text, at, ':')) return std::nullopt;
  // 60 is a leap second; it counts as the first second of the next minute.
  const auto second = digits(text, at, 2);
  if (!second || *second > 60) return std::nullopt;
  std::int64_t millis = 0;
  if (expect(text, at, '.')) {
    const std::size_t first = at;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      // Digits after the third are consumed but not counted, so the cursor still reaches the
      // offset: ".1239" gives 123, cut and not rounded.
      if (at - first < 3) millis = millis * 10 + (text[at] - '0');
    }
    if (at == first) return std::nullopt;
    // Scales a short fraction to milliseconds: ".5" reads as 5 and is multiplied by ten twice,
    // giving 500.
    for (std::size_t given = at - first; given < 3; ++given) millis *= 10;
  }
  std::int64_t offset_minutes = 0;
  if (!expect(text, at, 'Z') && !expect(text, at, 'z')) {
    // A time without an offset names no definite instant, so it is refused instead of being taken
    // as UTC.
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
    const int sign = text[at++] == '-' ? -1 : 1;
    const auto offset_hour = digits(text, at, 2);
    if (!offset_hour || *offset_hour > 23 || !expect(text, at, ':')) return std::nullopt;
    const auto offset_minute = digits(text, at, 2);
    if (!offset_minute || *offset_minute > 59) return std::nullopt;
    offset_minutes = sign * (*offset_hour * 60 + *offset_minute);
  }
  // Text left after the offset, even one space, refuses the whole value.
  if (at != text.size()) return std::nullopt;
  // Local time minus its offset is UTC: 02:30 at +02:30 is 150 - 150 = 0 minutes into the day. A
  // second of 60 simply carries over in the sum.
  const std::int64_t seconds = days_from_civil(*year, *month, *day) * 86'400 + *hour * 3'600 + *minute * 60 +
                               *second - offset_minutes * 60;
  // Tested after the offset is applied: 1970-01-01T00:59:59+01:00 comes to -1 and is refused
  // despite its 1970 date.
  if (seconds < 0) return std::nullopt;
  return seconds * 1'000 + millis;
}

FieldResult<std::optional<std::int64_t>> optional_timestamp(const core::Json& row, std::string_view key) {
  const core::Json* value = present_value(row, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) return std::unexpected(InvalidTimestamp);
  const auto millis = parse_legacy_timestamp(value->get_ref<const std::string&>());
  if (!millis) return std::unexpected(InvalidTimestamp);
  return *millis;
}

FieldResult<std::vector<std::string>> parse_string_array(const core::Json& row, std::string_view key,
                                                         TextBound bound) {
  // present_value is not used here because null and missing differ: a missing key gives an empty
  // list, while null must reach the array test and fail it.
  if (!row.is_object()) return std::unexpected(InvalidShape);
  const auto found = row.find(key);
  if (found == row.end()) return std::vector<std::string>{};
  if (!found->is_array()) return std::unexpected(InvalidShape);
  // Counts the elements as written, before blanks and repeats are dropped. It also keeps the
  // linear search through `kept` short.
  if (found->size() > kMaxLegacyStringArray) return std::unexpected(LimitExceeded);
  std::vector<std::string> kept;
  for (const core::Json& element : *found) {
    if (!element.is_string()) return std::unexpected(InvalidShape);
    const auto& text = element.get_ref<const std::string&>();
    // The bounds apply to the untrimmed text, so outer white space counts against them and a line
    // break at either end is refused.
    if (!bounded_visible(text, bound.graphemes, bound.bytes, LineBreaks::Refused)) {
      return std::unexpected(LimitExceeded);
    }
    const std::string_view trimmed = core::trim_white_space(text);
    if (trimmed.empty() || std::ranges::find(kept, trimmed) != kept.end()) continue;
    kept.emplace_back(trimmed);
  }
  return kept;
}

FieldResult<LegacyEngine> parse_engine(const std::optional<std::string>& text) {
  if (!text) return LegacyEngine::Claude;
  return choice<LegacyEngine>(*text, kLegacyEngineNames);
}

FieldResult<domain::ChatRunMode> parse_run_mode(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kNames = {"acceptEdits", "fullAccess", "readOnly"};
  // Stops the build when ReadOnly no longer has the index of the last name. The order of the first
  // two names is held by the tests.
  static_assert(static_cast<int>(domain::ChatRunMode::ReadOnly) == 2);
  return choice<domain::ChatRunMode>(text, kNames);
}

FieldResult<LegacyReflectionMode> parse_reflection(std::string_view text) {
  return choice<LegacyReflectionMode>(text, kLegacyReflectionModeNames);
}

FieldResult<LegacyChatStatus> parse_chat_status(std::string_view text) {
  return choice<LegacyChatStatus>(text, kLegacyChatStatusNames);
}

FieldResult<LegacyRoutineAuthor> parse_author(std::string_view text) {
  return choice<LegacyRoutineAuthor>(text, kLegacyRoutineAuthorNames);
}

namespace {

FieldResult<LegacyRoutineCadence> interval_cadence(const core::Json& cadence) {
  const core::Json* seconds = present_value(cadence, "seconds");
  if (seconds == nullptr || !seconds->is_number()) return std::unexpected(InvalidShape);
  const double value = seconds->get<double>();
  // These tests must precede the cast below, since converting a double outside the target's range
  // is undefined. A whole number written as 3600.0 passes; 3600.5 differs from its floor and
  // fails.
  if (!std::isfinite(value) || value != std::floor(value) || value < kMinLegacyIntervalSeconds ||
      value > kMaxLegacyIntervalSeconds) {
    return std::unexpected(InvalidShape);
  }
  return LegacyIntervalCadence{static_cast<std::uint32_t>(value)};
}

FieldResult<LegacyRoutineCadence> clock_cadence(const core::Json& cadence) {
  const auto hour = small_integer(present_value(cadence, "hour"), 0, 23);
  const auto minute = small_integer(present_value(cadence, "minute"), 0, 59);
  if (!hour || !minute) return std::unexpected(InvalidShape);
  LegacyClockCadence clock{{}, static_cast<std::uint8_t>(*hour), static_cast<std::uint8_t>(*minute)};
  // Missing or null weekdays leave the set empty, which is accepted.
  if (const core::Json* weekdays = present_value(cadence, "weekdays")) {
    if (!weekdays->is_array()) return std::unexpected(InvalidShape);
    if (weekdays->size() > 7) return std::unexpected(LimitExceeded);
    for (const core::Json& element : *weekdays) {
      const auto day = small_integer(&element, 1, 7);
      // `insert` reports false for a day already in the set, so [1, 1] is refused, not merged.
      // `day` is read only after it is known to hold a value.
      if (!day || !clock.weekdays.insert(static_cast<std::uint8_t>(*day)).second) return std::unexpected(InvalidShape);
    }
  }
  return clock;
}

}  // namespace

FieldResult<LegacyRoutineCadence> parse_cadence(const core::Json* cadence) {
  if (cadence == nullptr || !cadence->is_object()) return std::unexpected(InvalidShape);
  const core::Json* kind = present_value(*cadence, "kind");
  if (kind == nullptr || !kind->is_string()) return std::unexpected(InvalidShape);
  const auto& name = kind->get_ref<const std::string&>();
  // Each helper reads its own keys only, so a "seconds" member in a clock cadence is ignored.
  if (name == "interval") return interval_cadence(*cadence);
  if (name == "clock") return clock_cadence(*cadence);
  return std::unexpected(UnknownEnum);
}

FieldResult<std::string> normalize_legacy_path(std::string_view text) {
  // Trimming comes before the visibility test because U+0085 is both white space and a control
  // character: at an end it is removed, inside the path it is refused. The length limit likewise
  // counts the trimmed bytes.
  std::string_view path = core::trim_white_space(text);
  if (path.empty() || path.size() > kMaxLegacyPathBytes || !all_visible(path, LineBreaks::Refused)) {
    return std::unexpected(UnsafePath);
  }
  const bool absolute = path.starts_with('/') && path.size() > 1;
  if (!absolute && !path.starts_with("~/")) return std::unexpected(UnsafePath);
  while (path.ends_with('/')) path.remove_suffix(1);
  // "//" and its like name the root, which is refused like "/".
  if (path.empty()) return std::unexpected(UnsafePath);
  // Only the ends are changed: "/a//b/" becomes "/a//b", and "~/" becomes "~".
  return std::string(path);
}

std::string legacy_basename(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  // With the trailing slashes gone, the last component is empty only if the whole path is:
  // "/a//b//" gives "b", "///" gives the fallback.
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.empty() ? std::string("Workspace") : std::string(last);
}

}  // namespace vz::import
