#pragma once

// When a routine runs (a fixed interval, or a local wall-clock time on every
// day or on chosen weekdays), its canonical form and JSON form, and
// `RoutineError`, the one error type of the whole routine model (cadences,
// routines, the routine book, the schedule parser).
//
// Plain values and pure functions: callable from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"

namespace vz::domain {

class RoutineCalendar;
struct RoutineCadenceInput;

// The error variants of the routine model. `InvalidSchedule` and `Invalid`
// carry one of several fixed sentences; the others have one sentence each.
enum class RoutineErrorKind : std::uint8_t {
  InvalidSchedule,
  Invalid,
  UnsupportedVersion,
  DuplicateId,
  DuplicateName,
  TooManyRoutines,
  CollectionTooLarge,
  NotFound,
  WrongAgent,
  RunNotInFlight,
  OutOfRange,
  CalendarUnavailable,
};

// One value per user sentence, grouped by kind. The sentences are told to the
// user or to the Agent that made the request, so each says what to do next.
enum class RoutineError : std::uint8_t {
  // InvalidSchedule
  ScheduleTooTight,
  CronTooRich,
  CronCalendarFields,
  CronFieldCount,
  CronInvalid,
  CronWeekdayUnknown,
  WeekdayUnknown,
  WeekdaysNeedClock,
  ScheduleMissing,
  // Invalid
  IntervalNotWholeMilliseconds,
  ClockOutOfRange,
  WeekdayOutOfRange,
  WeekdaysNotCanonical,
  CadenceFieldInvalid,
  NegativeTimestamp,
  NameInvalid,
  PromptInvalid,
  WorkspaceIdInvalid,
  ErrorSummaryInvalid,
  TimestampsInvalid,
  LookupInvalid,
  CreateFailed,
  StartClaimMismatch,
  // One sentence each
  UnsupportedVersion,
  DuplicateId,
  DuplicateName,
  TooManyRoutines,
  CollectionTooLarge,
  NotFound,
  WrongAgent,
  RunNotInFlight,
  OutOfRange,
  CalendarUnavailable,
};

inline constexpr std::size_t kRoutineErrorCount = 33;

RoutineErrorKind kind(RoutineError error);
// Stable snake_case code of the error's kind ("invalid_schedule", "not_found", ...).
std::string_view code(RoutineError error);
// The user sentence; also the error's display text.
std::string_view message(RoutineError error);

// Weekday numbers: 1 = Sunday, 2 = Monday ... 7 = Saturday.
using RoutineWeekdays = std::set<std::uint8_t>;

inline constexpr double kMinimumIntervalSeconds = 900.0;
// 2^62 milliseconds: far beyond any useful interval, and next-run sums stay
// clear of i64 overflow for every realistic start time.
inline constexpr double kMaximumIntervalMilliseconds = 4'611'686'018'427'387'904.0;

// Every `seconds`, counted from the instant handed to the next-run computation.
struct RoutineCadenceInterval {
  double seconds = 0;
  friend bool operator==(const RoutineCadenceInterval&, const RoutineCadenceInterval&) = default;  // float equality
};

// At hour:minute local time; every day when `weekdays` is absent.
struct RoutineCadenceClock {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::optional<RoutineWeekdays> weekdays{};
  friend bool operator==(const RoutineCadenceClock&, const RoutineCadenceClock&) = default;
};

struct RoutineCadence {
  using Interval = RoutineCadenceInterval;
  using Clock = RoutineCadenceClock;

  std::variant<Interval, Clock> value;

  static RoutineCadence interval(double seconds) { return RoutineCadence{Interval{seconds}}; }
  // The clock cadence in canonical form, or the error of the first rule it breaks.
  static std::expected<RoutineCadence, RoutineError> clock(std::uint8_t hour, std::uint8_t minute,
                                                           std::optional<RoutineWeekdays> weekdays);

  bool is_interval() const { return std::holds_alternative<Interval>(value); }
  bool is_clock() const { return std::holds_alternative<Clock>(value); }
  const Interval* as_interval() const { return std::get_if<Interval>(&value); }
  const Clock* as_clock() const { return std::get_if<Clock>(&value); }

  // The canonical copy, or the error of the first rule broken. An interval is
  // never altered, only checked; an empty or complete weekday set becomes absent.
  static std::expected<RoutineCadence, RoutineError> normalized(const RoutineCadence& cadence);
  // Success only for a valid cadence that is already canonical.
  static std::expected<void, RoutineError> validate(const RoutineCadence& cadence);

  // The next due instant, strictly later than `after` (ms since the epoch).
  // Defined with the calendar in cadence_schedule.cpp.
  static std::expected<std::int64_t, RoutineError> next_after(const RoutineCadence& cadence, std::int64_t after,
                                                              const RoutineCalendar& calendar);
  // The short English phrase: "every 2 hours", "weekdays at 9:00".
  static std::expected<std::string, RoutineError> summary(const RoutineCadence& cadence);

  // The canonical cadence of a schedule phrase (every=, at=, weekdays=,
  // cron=). Defined with the parser in cadence_parser.cpp.
  static std::expected<RoutineCadence, RoutineError> parse(const RoutineCadenceInput& input);

  friend bool operator==(const RoutineCadence&, const RoutineCadence&) = default;
};

// The canonical weekday set: absent stays absent; members outside 1..=7 are
// refused; an empty or complete set becomes absent ("every day").
std::expected<std::optional<RoutineWeekdays>, RoutineError> normalize_weekdays(std::optional<RoutineWeekdays> weekdays);

// The interval checks shared by `normalized`, the next-run computation and
// the summary: the interval in whole milliseconds (halves away from zero).
std::expected<std::int64_t, RoutineError> interval_milliseconds(double seconds);

// {"kind":"interval","seconds":3600.0} or
// {"kind":"clock","hour":9,"minute":0,"weekdays":[2,3,4,5,6]} (weekdays null
// for every day).
core::Json to_json(const RoutineCadence& cadence);
// Strict reading, then `normalized`; a failure of `normalized` fails the read
// with the error's message as the text and its command reply as the refusal.
std::expected<RoutineCadence, core::JsonError> read_routine_cadence(const core::Json& value,
                                                                    const std::string& path = "$");
// A routine value of the right shape that a check refused: `error` as the
// read's text and refusal.
core::JsonError refused_routine_value(const std::string& path, RoutineError error);
// The JSON form's shape, for the front end's contract: reading through it
// checks the shape only (read_routine_cadence also normalizes).
VZ_DESCRIBED(RoutineCadence);

}  // namespace vz::domain
