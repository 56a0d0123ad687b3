/*
 * Turns the text fields of a schedule request into one canonical cadence or one RoutineError.
 * RoutineCadence::parse drives the work: the raw fields are checked first, a non-blank cron line
 * then decides alone, and otherwise weekdays, clock time and interval are read in that order and
 * combined. Most of the small readers return an empty optional when text does not read, and their
 * callers choose the error. Cron digits are converted to the Sunday-is-1 numbering as they are
 * read, and an absent weekday set means every day. No state is kept between calls.
 */
#include "domain/routine/cadence_parser.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::domain {
namespace {

// Counted in bytes, not characters. The underflow reasoning in read_float depends on this limit,
// so raising it means rechecking that code.
constexpr std::size_t kMaxFieldBytes = 256;

// Plain decimal digits with at most one leading "+", leading zeros allowed,
// no more than `max`.
std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max) {
  // A second sign stays in place and fails the digit test: "+6" reads as 6, "++6" does not read.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because a wrapped value could pass the `max` check. For
    // 18446744073709551616 the last digit is 6 and the limit is 1844674407370955160; the value so
    // far ends in 161, so the text is refused instead of becoming 0.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value > max) return std::nullopt;
  return value;
}

// The cap of 255 makes the narrowing cast lossless; hour and minute limits are left to the
// callers.
std::optional<std::uint8_t> read_u8(std::string_view text) {
  auto value = read_unsigned(text, 255);
  if (!value) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

// Cron numbering: 0 and 7 are Sunday.
std::uint8_t from_cron_number(std::uint64_t number) { return static_cast<std::uint8_t>(number == 7 ? 1 : number + 1); }

// `from` may equal the text's length, which gives 0; the exponent check for "1e" relies on that.
std::size_t count_digits(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return end - from;
}

// Decimal floating-point text the way the interval phrases have always been
// read: optional sign, digits with an optional fraction (either side may be
// empty but not both), optional exponent; also "inf", "infinity" and "nan".
// Locale-independent. Out-of-range magnitudes become infinity or zero.
std::optional<double> read_float(std::string_view text) {
  // The sign is taken off by hand because std::from_chars does not accept a leading "+".
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  // Compared in lower case, so callers must lower the text first. parse_interval later refuses
  // these non-finite values.
  if (text == "inf" || text == "infinity") return sign * std::numeric_limits<double>::infinity();
  if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
  const std::size_t int_digits = count_digits(text, 0);
  std::size_t pos = int_digits;
  std::size_t frac_digits = 0;
  if (pos < text.size() && text[pos] == '.') {
    frac_digits = count_digits(text, pos + 1);
    pos += 1 + frac_digits;
  }
  // Refuses a lone "." while "5." and ".5" pass.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    std::size_t exp_start = pos + 1;
    if (exp_start < text.size() && (text[exp_start] == '+' || text[exp_start] == '-')) ++exp_start;
    const std::size_t exp_digits = count_digits(text, exp_start);
    if (exp_digits == 0) return std::nullopt;
    pos = exp_start + exp_digits;
  }
  // The scan must have reached the end, so "0x10" stops at the "x" and is refused.
  if (pos != text.size()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // std::from_chars leaves `value` untouched here, so the result has to be rebuilt from the text:
  // "1e-400" becomes 0 and "1e400" becomes infinity.
  if (ec == std::errc::result_out_of_range) {
    // Texts are at most 256 bytes, so the digits alone stay within 1e-254 to
    // 1e256: only the exponent's sign can tell underflow from overflow.
    const auto e = text.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && text.substr(e + 1).starts_with('-');
    return tiny ? sign * 0.0 : sign * std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return sign * value;
}

// The result owns its text; views cut from it are valid just while that string lives.
std::string lower_trimmed(std::string_view text) { return core::to_lower_full(core::trim_white_space(text)); }

// Tokens separated by any of `separators`, empty ones skipped.
std::vector<std::string_view> split_skipping_empty(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // `start` may equal the size, where the search finds nothing and the loop ends after one more
  // pass. "9::30" split on ":" gives "9" and "30".
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find_first_of(separators, start), text.size());
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Fields separated by runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  // npos means that no field is open at the moment.
  std::size_t start = std::string_view::npos;
  for (std::size_t offset = 0; offset < text.size();) {
    const core::Utf8Step step = core::decode_utf8(text, offset);
    // Malformed bytes count as field content, so they reach the field readers instead of silently
    // separating fields.
    const bool white = step.well_formed && core::is_white_space(step.scalar);
    if (white && start != std::string_view::npos) {
      out.push_back(text.substr(start, offset - start));
      start = std::string_view::npos;
    } else if (!white && start == std::string_view::npos) {
      start = offset;
    }
    offset += step.length;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// An absent set in the result means every day, which is a success; a word that does not read is an
// error.
std::expected<std::optional<RoutineWeekdays>, RoutineError> parse_weekday_phrase(std::string_view raw) {
  if (raw.size() > kMaxFieldBytes) return std::unexpected(RoutineError::WeekdayUnknown);
  const std::string phrase = lower_trimmed(raw);
  if (phrase.empty() || phrase == "daily" || phrase == "every day") return std::nullopt;
  if (phrase == "mon-fri" || phrase == "weekdays") return RoutineWeekdays{2, 3, 4, 5, 6};
  // Must be matched before the range code below, which would refuse "sat-sun" because Saturday is
  // 7 and Sunday is 1.
  if (phrase == "sat-sun" || phrase == "weekends") return RoutineWeekdays{1, 7};
  RoutineWeekdays days;
  // Spaces separate too, so "mon - fri" yields a bare "-" token, which is refused.
  const auto tokens = split_skipping_empty(phrase, ", ");
  for (std::string_view token : tokens) {
    const std::size_t dash = token.find('-');
    if (dash == std::string_view::npos) {
      auto day = weekday_number(token);
      if (!day) return std::unexpected(RoutineError::WeekdayUnknown);
      days.insert(*day);
      continue;
    }
    // Split at the first dash: "mon-wed-fri" leaves "wed-fri" as the last day, which is no
    // weekday.
    auto first = weekday_number(token.substr(0, dash));
    auto last = weekday_number(token.substr(dash + 1));
    // Ranges do not wrap around the week: "fri-mon" is 6 to 2 and is refused.
    if (!first || !last || *first > *last) return std::unexpected(RoutineError::WeekdayUnknown);
    for (std::uint8_t day = *first; day <= *last; ++day) days.insert(day);
  }
  if (tokens.empty()) return std::nullopt;
  // Turns a complete set such as "sun-sat" into an absent one, so equal schedules compare equal.
  return normalize_weekdays(std::move(days));
}

// A time on the 24-hour clock, already checked to be within 0:00 and 23:59.
struct ClockTime {
  std::uint8_t hour;
  std::uint8_t minute;
};

// "09:00", "9", "7:30pm", "12am"; nothing when unreadable.
std::optional<ClockTime> parse_clock_time(std::string_view raw) {
  std::string text;
  for (char c : lower_trimmed(raw)) {
    // Dropping inner spaces lets "7:05 PM" end in "pm" directly after the digits.
    if (c != ' ') text += c;
  }
  enum class Form { TwentyFour, Am, Pm } form = Form::TwentyFour;
  if (text.size() >= 2 && (text.ends_with("am") || text.ends_with("pm"))) {
    form = text.ends_with("am") ? Form::Am : Form::Pm;
    text.resize(text.size() - 2);
  }
  // Pieces after the second are ignored, so "9:30:45" reads as 9:30. A bare "am" leaves no pieces.
  const auto pieces = split_skipping_empty(text, ":");
  if (pieces.empty()) return std::nullopt;
  auto hour = read_u8(pieces[0]);
  std::optional<std::uint8_t> minute = pieces.size() > 1 ? read_u8(pieces[1]) : std::optional<std::uint8_t>(0);
  if (!hour || !minute || *minute > 59) return std::nullopt;
  if (form == Form::TwentyFour) {
    if (*hour > 23) return std::nullopt;
    return ClockTime{*hour, *minute};
  }
  if (*hour < 1 || *hour > 12) return std::nullopt;
  // Twelve counts as 0 before the afternoon shift: "12am" is 0, "12pm" is 0 + 12 = 12, "7pm" is
  // 19.
  std::uint8_t h = *hour == 12 ? 0 : *hour;
  if (form == Form::Pm) h = static_cast<std::uint8_t>(h + 12);
  return ClockTime{h, *minute};
}

// The order of the checks decides which error a line with several problems gets: field count,
// calendar fields, minute and hour, then weekday.
std::expected<RoutineCadence, RoutineError> parse_cron(std::string_view raw) {
  const std::string_view cron = core::trim_white_space(raw);
  if (cron.size() > kMaxFieldBytes || core::has_control(cron)) return std::unexpected(RoutineError::CronInvalid);
  const auto fields = split_white_space(cron);
  if (fields.size() != 5) return std::unexpected(RoutineError::CronFieldCount);
  const std::string_view minute = fields[0];
  const std::string_view hour = fields[1];
  const std::string_view weekday = fields[4];
  if (fields[2] != "*" || fields[3] != "*") return std::unexpected(RoutineError::CronCalendarFields);
  if (minute.size() >= 2 && minute.starts_with("*/") && hour == "*" && weekday == "*") {
    auto every = read_unsigned(minute.substr(2), std::numeric_limits<std::uint64_t>::max());
    if (every && *every != 0) {
      // Without this guard, 307445734561825861 minutes would wrap to 44 seconds and be reported as
      // too tight.
      if (*every > std::numeric_limits<std::uint64_t>::max() / 60) return std::unexpected(RoutineError::OutOfRange);
      const std::uint64_t seconds = *every * 60;
      if (seconds < 900) return std::unexpected(RoutineError::ScheduleTooTight);
      return RoutineCadence::normalized(RoutineCadence::interval(static_cast<double>(seconds)));
    }
    // A step of 0 or an unreadable one is refused below as too rich.
  }
  // Compared as text, so "00 * * * *" is not taken as hourly; its "*" hour then fails read_u8.
  if (minute == "0" && hour == "*" && weekday == "*") {
    return RoutineCadence::normalized(RoutineCadence::interval(3600.0));
  }
  // Lists, ranges, steps and "*" all fail to read as a plain number, which is how richer cron
  // lines are refused.
  auto m = read_u8(minute);
  auto h = read_u8(hour);
  if (!m || !h || *m > 59 || *h > 23) return std::unexpected(RoutineError::CronTooRich);
  auto days = VZ_TRY(parse_cron_weekdays(weekday));
  return RoutineCadence::clock(*h, *m, std::move(days));
}

// Used when no clock cadence results. An absent phrase and an unreadable one both give
// ScheduleMissing.
std::expected<RoutineCadence, RoutineError> interval_form(const std::optional<std::string>& every,
                                                          const std::optional<RoutineWeekdays>& weekdays) {
  const std::optional<double> seconds = every ? parse_interval(*every) : std::nullopt;
  if (!seconds) return std::unexpected(RoutineError::ScheduleMissing);
  // Tested before the weekdays, so "5m" with "mon" reports the short interval. Zero and negative
  // values such as "-1h" end here too.
  if (*seconds < kMinimumIntervalSeconds) return std::unexpected(RoutineError::ScheduleTooTight);
  if (weekdays) return std::unexpected(RoutineError::WeekdaysNeedClock);
  return RoutineCadence::normalized(RoutineCadence::interval(*seconds));
}

}  // namespace

// Looks at the raw text before any trimming, so a trailing newline is refused although trimming
// would remove it.
std::expected<void, RoutineError> RoutineCadenceInput::validate(const RoutineCadenceInput& input) {
  for (const auto* field : {&input.every, &input.at, &input.weekdays, &input.cron}) {
    if (*field && (field->value().size() > kMaxFieldBytes || core::has_control(field->value()))) {
      return std::unexpected(RoutineError::CadenceFieldInvalid);
    }
  }
  return {};
}

std::optional<double> parse_interval(std::string_view raw) {
  // Repeated here because this function can be called without RoutineCadenceInput::validate.
  if (raw.size() > kMaxFieldBytes) return std::nullopt;
  const std::string text = lower_trimmed(raw);
  if (text.empty()) return std::nullopt;
  if (text == "daily") return 86'400.0;
  if (text == "hourly") return 3'600.0;
  if (text == "weekly") return 604'800.0;
  const char unit = text.back();
  if (unit == 'd' || unit == 'h' || unit == 'm' || unit == 's') {
    // Trimmed again so that a space before the unit is allowed, as in "15 m".
    auto number = read_float(core::trim_white_space(std::string_view(text).substr(0, text.size() - 1)));
    if (!number) return std::nullopt;
    // Multiplied step by step, so "1.5h" and "90m" give the very same value.
    double seconds = *number;
    if (unit == 'd') seconds = seconds * 24 * 60 * 60;
    if (unit == 'h') seconds = seconds * 60 * 60;
    if (unit == 'm') seconds = seconds * 60;
    if (!std::isfinite(seconds)) return std::nullopt;
    return seconds;
  }
  auto seconds = read_float(text);
  // Unlike the suffixed form, a bare number must be positive: "-2m" gives -120, but "-2" does not
  // read.
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) return std::nullopt;
  return seconds;
}

// Does not trim, so " mon" is not recognised; letter case is ignored.
std::optional<std::uint8_t> weekday_number(std::string_view raw) {
  static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 17> kWords{{
      {"sun", 1},
      {"sunday", 1},
      {"mon", 2},
      {"monday", 2},
      {"tue", 3},
      {"tues", 3},
      {"tuesday", 3},
      {"wed", 4},
      {"wednesday", 4},
      {"thu", 5},
      {"thur", 5},
      {"thurs", 5},
      {"thursday", 5},
      {"fri", 6},
      {"friday", 6},
      {"sat", 7},
      {"saturday", 7},
  }};
  const std::string text = core::to_lower_full(raw);
  for (const auto& [word, number] : kWords) {
    if (word == text) return number;
  }
  // Digits follow cron numbering, unlike the numbers in the table: "6" gives 7 (Saturday) and "7"
  // gives 1 (Sunday).
  auto number = read_unsigned(text, 7);
  if (!number) return std::nullopt;
  return from_cron_number(*number);
}

std::expected<std::optional<RoutineWeekdays>, RoutineError> parse_cron_weekdays(std::string_view field) {
  if (field == "*") return std::nullopt;
  RoutineWeekdays days;
  std::size_t start = 0;
  // Empty items are kept, unlike in split_skipping_empty, so "", "1,,2" and "1," are all refused.
  while (true) {
    const std::size_t comma = std::min(field.find(',', start), field.size());
    const std::string_view item = field.substr(start, comma - start);
    const std::size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      auto number = read_unsigned(item, 7);
      if (!number) return std::unexpected(RoutineError::CronWeekdayUnknown);
      days.insert(from_cron_number(*number));
    } else {
      auto first = read_unsigned(item.substr(0, dash), 7);
      auto last = read_unsigned(item.substr(dash + 1), 7);
      if (!first || !last) return std::unexpected(RoutineError::CronWeekdayUnknown);
      const std::uint8_t from = from_cron_number(*first);
      const std::uint8_t to = from_cron_number(*last);
      // Compared after conversion: "0-6" is 1 to 7 and passes, while "5-7" is 6 to 1 and is
      // refused.
      if (from > to) return std::unexpected(RoutineError::CronWeekdayUnknown);
      for (std::uint8_t day = from; day <= to; ++day) days.insert(day);
    }
    if (comma == field.size()) break;
    start = comma + 1;
  }
  return normalize_weekdays(std::move(days));
}

// Fields that end up ignored must still pass validate, even beside a usable cron line.
std::expected<RoutineCadence, RoutineError> RoutineCadence::parse(const RoutineCadenceInput& input) {
  VZ_TRY(RoutineCadenceInput::validate(input));
  if (input.cron && !core::trim_white_space(*input.cron).empty()) return parse_cron(*input.cron);
  std::optional<RoutineWeekdays> weekdays;
  if (input.weekdays) {
    auto phrase = VZ_TRY(parse_weekday_phrase(*input.weekdays));
    weekdays = std::move(phrase);
  }
  // An unreadable time counts as absent, so "25:00" beside "2h" still gives the two-hour interval.
  const std::optional<ClockTime> time = input.at ? parse_clock_time(*input.at) : std::nullopt;
  if (time) {
    // A daily (or longer) interval given beside a clock time means "at that
    // time"; a shorter one wins over the time.
    const std::optional<double> every = input.every ? parse_interval(*input.every) : std::nullopt;
    // The limit is one second under a day: "1d" is 86400 and keeps the clock time, "2h" is 7200
    // and does not. A present but unreadable interval also falls through and ends as
    // ScheduleMissing.
    if (!input.every || (every && *every >= 86'399)) return RoutineCadence::clock(time->hour, time->minute, weekdays);
  }
  return interval_form(input.every, weekdays);
}

}  // namespace vz::domain
