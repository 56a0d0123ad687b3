/*
 * Turns routine errors into kinds, codes and sentences, and checks, normalises, reads and writes a
 * routine's cadence, which is either an interval or a clock time with optional weekdays. JSON
 * input is first checked for structure by a reader and then passed to
 * `RoutineCadence::normalized`, where the schedule rules apply; the clock factory and `validate`
 * go through the same function. Rule violations travel as RoutineError and become JSON errors only
 * when the reader returns. The codec shapes at the end describe the same JSON form a second time,
 * so a change to its members or ranges has to be made in both places.
 */
#include "domain/routine/cadence.hpp"

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "domain/command_error_mapping.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/try.hpp"

namespace vz::domain {

// Folds the detailed errors into the coarser kinds that `code` works with. The switch has no
// default, so compilers that warn about unhandled enumerators can point out a new error here.
RoutineErrorKind kind(RoutineError error) {
  switch (error) {
    case RoutineError::ScheduleTooTight:
    case RoutineError::CronTooRich:
    case RoutineError::CronCalendarFields:
    case RoutineError::CronFieldCount:
    case RoutineError::CronInvalid:
    case RoutineError::CronWeekdayUnknown:
    case RoutineError::WeekdayUnknown:
    case RoutineError::WeekdaysNeedClock:
    case RoutineError::ScheduleMissing:
      return RoutineErrorKind::InvalidSchedule;
    case RoutineError::IntervalNotWholeMilliseconds:
    case RoutineError::ClockOutOfRange:
    case RoutineError::WeekdayOutOfRange:
    case RoutineError::WeekdaysNotCanonical:
    case RoutineError::CadenceFieldInvalid:
    case RoutineError::NegativeTimestamp:
    case RoutineError::NameInvalid:
    case RoutineError::PromptInvalid:
    case RoutineError::WorkspaceIdInvalid:
    case RoutineError::ErrorSummaryInvalid:
    case RoutineError::TimestampsInvalid:
    case RoutineError::LookupInvalid:
    case RoutineError::CreateFailed:
    case RoutineError::StartClaimMismatch:
      return RoutineErrorKind::Invalid;
    case RoutineError::UnsupportedVersion:
      return RoutineErrorKind::UnsupportedVersion;
    case RoutineError::DuplicateId:
      return RoutineErrorKind::DuplicateId;
    case RoutineError::DuplicateName:
      return RoutineErrorKind::DuplicateName;
    case RoutineError::TooManyRoutines:
      return RoutineErrorKind::TooManyRoutines;
    case RoutineError::CollectionTooLarge:
      return RoutineErrorKind::CollectionTooLarge;
    case RoutineError::NotFound:
      return RoutineErrorKind::NotFound;
    case RoutineError::WrongAgent:
      return RoutineErrorKind::WrongAgent;
    case RoutineError::RunNotInFlight:
      return RoutineErrorKind::RunNotInFlight;
    case RoutineError::OutOfRange:
      return RoutineErrorKind::OutOfRange;
    case RoutineError::CalendarUnavailable:
      return RoutineErrorKind::CalendarUnavailable;
  }
  // Reached only by a number cast to RoutineError that matches no enumerator.
  return RoutineErrorKind::Invalid;
}

// Derived from the kind, so errors of one kind share a code: CronInvalid and WeekdayUnknown both
// give "invalid_schedule", and only `message` tells them apart.
std::string_view code(RoutineError error) {
  switch (kind(error)) {
    case RoutineErrorKind::InvalidSchedule:
      return "invalid_schedule";
    case RoutineErrorKind::Invalid:
      return "invalid_routine";
    case RoutineErrorKind::UnsupportedVersion:
      return "unsupported_routine_version";
    case RoutineErrorKind::DuplicateId:
      return "duplicate_routine_id";
    case RoutineErrorKind::DuplicateName:
      return "duplicate_routine_name";
    case RoutineErrorKind::TooManyRoutines:
      return "too_many_routines";
    case RoutineErrorKind::CollectionTooLarge:
      return "routine_collection_too_large";
    case RoutineErrorKind::NotFound:
      return "routine_not_found";
    case RoutineErrorKind::WrongAgent:
      return "routine_wrong_agent";
    case RoutineErrorKind::RunNotInFlight:
      return "routine_run_not_in_flight";
    case RoutineErrorKind::OutOfRange:
      return "routine_out_of_range";
    case RoutineErrorKind::CalendarUnavailable:
      return "routine_calendar_unavailable";
  }
  return "invalid_routine";
}

namespace {

// The error is stored beside its text so that the table's order can be checked at compile time;
// `message` reads only the text.
struct ErrorSentence {
  RoutineError error;
  std::string_view text;
};

// In the enumeration's order, one row per value.
constexpr std::array<ErrorSentence, kRoutineErrorCount> kErrorSentences{{
    {RoutineError::ScheduleTooTight, "The tightest schedule is every 15 minutes."},
    {RoutineError::CronTooRich,
     "That cron is more than this scheduler runs. Use every=1h, at=09:00, or '0 9 * * 1-5'."},
    {RoutineError::CronCalendarFields,
     "Day-of-month and month cron fields have to be *. Use at= and weekdays= for a clock."},
    {RoutineError::CronFieldCount, "Cron needs five fields: minute hour day month weekday."},
    {RoutineError::CronInvalid, "The cron schedule is invalid."},
    {RoutineError::CronWeekdayUnknown, "Unknown cron weekday."},
    {RoutineError::WeekdayUnknown, "Unknown weekday. Use mon-fri, weekends, or mon,wed,fri."},
    {RoutineError::WeekdaysNeedClock,
     "weekdays only apply to a clock time. Pass at=09:00 with weekdays, or drop weekdays."},
    {RoutineError::ScheduleMissing, "Need a schedule: every=1h, or at=09:00, or cron like '0 9 * * 1-5'."},
    {RoutineError::IntervalNotWholeMilliseconds, "Routine intervals must resolve to whole milliseconds."},
    {RoutineError::ClockOutOfRange, "A routine clock must use an hour from 0 to 23 and a minute from 0 to 59."},
    {RoutineError::WeekdayOutOfRange, "Routine weekdays must use numbers from 1 through 7."},
    {RoutineError::WeekdaysNotCanonical, "Routine weekdays must be canonical and unique."},
    {RoutineError::CadenceFieldInvalid, "A routine cadence field is invalid."},
    {RoutineError::NegativeTimestamp, "Routine timestamps must not be negative."},
    {RoutineError::NameInvalid, "Routine names must be 1 to 160 visible characters."},
    {RoutineError::PromptInvalid, "Routine prompts must be 1 to 64,000 visible characters."},
    {RoutineError::WorkspaceIdInvalid, "The routine workspace identifier is invalid."},
    {RoutineError::ErrorSummaryInvalid, "The routine error summary is invalid."},
    {RoutineError::TimestampsInvalid, "Routine timestamps are invalid."},
    {RoutineError::LookupInvalid, "The routine lookup is invalid."},
    {RoutineError::CreateFailed, "The routine could not be created."},
    {RoutineError::StartClaimMismatch, "The routine start claim does not match."},
    {RoutineError::UnsupportedVersion, "This routine data version is not supported."},
    {RoutineError::DuplicateId, "That routine identifier is already in use."},
    {RoutineError::DuplicateName, "This agent already has a routine with that name."},
    // Paused routines count towards the limit, so pausing one would not
    // make room: the advice names the only thing that does.
    {RoutineError::TooManyRoutines, "This agent already has 20 routines, paused ones included. Delete one first."},
    {RoutineError::CollectionTooLarge, "The routine collection is too large."},
    {RoutineError::NotFound, "That routine does not exist."},
    {RoutineError::WrongAgent, "That routine does not belong to this agent."},
    {RoutineError::RunNotInFlight, "That routine run is not in flight."},
    {RoutineError::OutOfRange, "The routine schedule is outside the supported time range."},
    {RoutineError::CalendarUnavailable, "The local calendar could not resolve the next routine run."},
}};

// `message` uses the error's number as a row index, so a row out of place would show the wrong
// sentence. A forgotten row is caught too: the array's size is fixed, the missing last entry is
// filled with error value 0, and that differs from its index.
constexpr bool routine_sentences_in_order() {
  for (std::size_t i = 0; i < kErrorSentences.size(); ++i) {
    if (static_cast<std::size_t>(kErrorSentences[i].error) != i) return false;
  }
  return true;
}
static_assert(routine_sentences_in_order(), "one sentence per routine error, in the enumeration's order");

}  // namespace

// Returns a view of a string literal, so it stays valid for the whole run. A value past the table
// gets the same sentence as CreateFailed instead of an out-of-bounds read.
std::string_view message(RoutineError error) {
  const auto index = static_cast<std::size_t>(error);
  return index < kErrorSentences.size() ? kErrorSentences[index].text : "The routine could not be created.";
}

// Accepts an interval only if it comes out as whole milliseconds within the limits. 3600.5 seconds
// gives 3600500; 3600.0005 seconds gives 3600000.5, which lies half a millisecond from the nearest
// whole number and is refused.
std::expected<std::int64_t, RoutineError> interval_milliseconds(double seconds) {
  // The finite check is needed for NaN, which compares false with everything and would pass the
  // minimum test. Infinity is reported as too tight as well, not as out of range.
  if (!std::isfinite(seconds) || seconds < kMinimumIntervalSeconds) {
    return std::unexpected(RoutineError::ScheduleTooTight);
  }
  const double ms = seconds * 1000.0;
  // A huge but finite number of seconds can overflow to infinity in the multiplication. The upper
  // bound also has to hold before the cast below, since converting a double that does not fit an
  // int64 is undefined.
  if (!std::isfinite(ms) || ms > kMaximumIntervalMilliseconds) return std::unexpected(RoutineError::OutOfRange);
  const double whole = std::round(ms);  // halves away from zero
  // The small tolerance absorbs binary rounding from the multiplication, so a decimal fraction
  // that means whole milliseconds is not refused for a tiny residue.
  if (std::fabs(ms - whole) > 0.000001) return std::unexpected(RoutineError::IntervalNotWholeMilliseconds);
  return static_cast<std::int64_t>(whole);
}

// Gives "every day" a single form, no set at all: both an empty set and all seven days become
// nullopt. Any other valid set is returned as it came.
std::expected<std::optional<RoutineWeekdays>, RoutineError> normalize_weekdays(
    std::optional<RoutineWeekdays> weekdays) {
  if (!weekdays) return std::nullopt;
  // Has to run before the size test. A set such as {1, 2, 3, 4, 5, 6, 9} also has seven members
  // and would otherwise pass as the full week.
  for (std::uint8_t day : *weekdays) {
    if (day < 1 || day > 7) return std::unexpected(RoutineError::WeekdayOutOfRange);
  }
  if (weekdays->empty() || weekdays->size() == 7) return std::nullopt;
  return weekdays;
}

// Builds a clock cadence through `normalized`, so the result is already canonical: 9:30 with all
// seven days is stored without weekdays, and hour 24 gives ClockOutOfRange.
std::expected<RoutineCadence, RoutineError> RoutineCadence::clock(std::uint8_t hour, std::uint8_t minute,
                                                                  std::optional<RoutineWeekdays> weekdays) {
  return normalized(RoutineCadence{Clock{hour, minute, std::move(weekdays)}});
}

// Returns the canonical form or the first rule broken. For a clock the time is checked before the
// weekdays, so a value wrong in both reports ClockOutOfRange.
std::expected<RoutineCadence, RoutineError> RoutineCadence::normalized(const RoutineCadence& cadence) {
  if (const Interval* interval = cadence.as_interval()) {
    // Only the failure matters here; the milliseconds are dropped and the interval keeps its
    // seconds exactly as given.
    VZ_TRY(interval_milliseconds(interval->seconds));
    return cadence;
  }
  // The dereference relies on a cadence holding one of two alternatives: what is not an interval
  // is a clock.
  const Clock& clock = *cadence.as_clock();
  // Both fields are unsigned, so the upper bounds are enough.
  if (clock.hour >= 24 || clock.minute >= 60) return std::unexpected(RoutineError::ClockOutOfRange);
  auto weekdays = VZ_TRY(normalize_weekdays(clock.weekdays));
  return RoutineCadence{Clock{clock.hour, clock.minute, std::move(weekdays)}};
}

// Stricter than `normalized`: a value that could be normalised but is not yet canonical is
// refused. A clock with all seven days passes there and fails here.
std::expected<void, RoutineError> RoutineCadence::validate(const RoutineCadence& cadence) {
  auto canonical = VZ_TRY(normalized(cadence));
  // Weekdays are the only part that `normalized` may change, as intervals come back untouched and
  // hour and minute are copied. A difference can therefore only mean non-canonical weekdays.
  if (!(canonical == cadence)) return std::unexpected(RoutineError::WeekdaysNotCanonical);
  return {};
}

core::Json to_json(const RoutineCadence& cadence) {
  core::Json out = core::Json::object();
  if (const auto* interval = cadence.as_interval()) {
    out["kind"] = "interval";
    // Always a float, so 3600 seconds is written 3600.0.
    out["seconds"] = interval->seconds;
    return out;
  }
  const auto& clock = *cadence.as_clock();
  out["kind"] = "clock";
  out["hour"] = clock.hour;
  out["minute"] = clock.minute;
  if (clock.weekdays) {
    core::Json days = core::Json::array();
    for (std::uint8_t day : *clock.weekdays) days.push_back(day);
    out["weekdays"] = std::move(days);
  } else {
    // "Every day" is written as an explicit null, so a clock object carries the weekdays member in
    // either case.
    out["weekdays"] = nullptr;
  }
  return out;
}

namespace {

// Returns nullopt both for absent weekdays and after a failure; the failure is kept in the reader,
// so the caller must finish the reader before using the result. An empty array gives an empty set,
// which normalisation later turns into none.
std::optional<RoutineWeekdays> read_weekday_array(core::JsonObjectReader& reader) {
  const core::Json* days = reader.optional_array("weekdays");
  if (days == nullptr) return std::nullopt;
  if (days->size() > 7) {
    // Counted before duplicates collapse, so a padded array cannot hide.
    reader.fail("weekdays", "too many routine weekdays");
    return std::nullopt;
  }
  RoutineWeekdays set;
  std::size_t index = 0;
  for (const core::Json& day : *days) {
    // Only checks that the number fits the byte it is stored in; a float such as 1.0 is refused. 0
    // or 9 passes here and is refused later by `normalize_weekdays` as a broken schedule rule,
    // while 300 fails here with the path of its element.
    const bool in_range = (day.is_number_unsigned() && day.get<std::uint64_t>() <= 255) ||
                          (day.is_number_integer() && day.get<std::int64_t>() >= 0 && day.get<std::int64_t>() <= 255);
    if (!in_range) {
      reader.fail_with({core::element_path(reader.member_path("weekdays"), index), "expected an integer in 0..255"});
      return std::nullopt;
    }
    set.insert(static_cast<std::uint8_t>(day.get<std::int64_t>()));
    ++index;
  }
  return set;
}

}  // namespace

// Carries the error in two forms: the routine sentence as the JSON error's own text, and the code
// and message of the command reply as its refusal.
core::JsonError refused_routine_value(const std::string& path, RoutineError error) {
  const CommandError reply = routine_error_reply(error);
  return core::JsonError{path, std::string(message(error)), core::JsonRefusal{reply.code, reply.message}};
}

// Reads in two stages: structure first, with failures collected in the reader, then the schedule
// rules through `normalized`. The returned cadence is therefore always canonical.
std::expected<RoutineCadence, core::JsonError> read_routine_cadence(const core::Json& value, const std::string& path) {
  core::JsonObjectReader reader(value, path, "internally tagged enum RoutineCadenceWire");
  // The tag is a plain string; it may stand anywhere in the object.
  const std::string tag = reader.string("kind");
  // The tag is judged only if it could be read, so a missing or mistyped `kind` is not also
  // reported as an unknown variant.
  if (reader.ok() && tag != "interval" && tag != "clock") {
    reader.fail("kind", "unknown variant `" + tag + "`, expected `interval` or `clock`");
  }
  RoutineCadence cadence;
  if (reader.ok() && tag == "interval") {
    cadence = RoutineCadence::interval(reader.number("seconds"));
  } else if (reader.ok()) {
    RoutineCadence::Clock clock;
    // The 0 to 255 bound makes the narrowing cast lossless. Hour 24 is let through on purpose of
    // the second stage, which answers with ClockOutOfRange and its sentence.
    clock.hour = static_cast<std::uint8_t>(reader.integer("hour", 0, 255));
    clock.minute = static_cast<std::uint8_t>(reader.integer("minute", 0, 255));
    clock.weekdays = read_weekday_array(reader);
    cadence.value = std::move(clock);
  }
  // Must come before normalisation: after a failed read the cadence may hold only default values,
  // and judging those would report the wrong error.
  VZ_TRY(reader.finish(core::UnknownMembers::Refuse));
  auto canonical = RoutineCadence::normalized(cadence);
  if (!canonical) return std::unexpected(refused_routine_value(path, canonical.error()));
  return std::move(*canonical);
}

namespace {

namespace codec = core::codec;

// The weekday set as the JSON form holds it: its days in ascending order.
struct WeekdaySet {
  using value_type = RoutineWeekdays;
  // Takes at most seven entries, each from 1 to 7, and lets the set sort them and drop repeats:
  // [5, 1, 5] becomes {1, 5}. Unlike `read_weekday_array`, it refuses 0 and 8 as malformed input.
  std::expected<RoutineWeekdays, core::JsonError> read(const core::Json& value, const std::string& path) const {
    auto days = VZ_TRY(codec::array_of(codec::integer<std::uint8_t>(1, 7), 7).read(value, path));
    return RoutineWeekdays(days.begin(), days.end());
  }
  core::Json write(const RoutineWeekdays& days) const {
    core::Json out = core::Json::array();
    for (std::uint8_t day : days) out.push_back(day);
    return out;
  }
  // The range is written out by hand in this text, so a change to the bounds in `read` has to be
  // repeated here.
  void typescript(codec::TypeScript& ts) const { ts.append("c.array(c.integer(1, 7))"); }
};

// Describes the member only; the shortest and longest interval are enforced by
// `interval_milliseconds`.
constexpr auto kIntervalShape = codec::record<RoutineCadenceInterval>(
    "RoutineCadenceInterval", codec::field("seconds", &RoutineCadenceInterval::seconds));
// Uses the same hour and minute limits as `RoutineCadence::normalized`, and the two have to stay
// in step.
constexpr auto kClockShape = codec::record<RoutineCadenceClock>(
    "RoutineCadenceClock", codec::field("hour", &RoutineCadenceClock::hour, codec::integer<std::uint8_t>(0, 23)),
    codec::field("minute", &RoutineCadenceClock::minute, codec::integer<std::uint8_t>(0, 59)),
    codec::field("weekdays", &RoutineCadenceClock::weekdays, WeekdaySet{}));
// Each name belongs to the shape at the same position in the description below, so the order of
// names and shapes must change together.
constexpr std::array<std::string_view, 2> kCadenceKinds{"interval", "clock"};
constexpr auto kCadenceShape =
    codec::internal("RoutineCadence", &RoutineCadence::value, "kind", kCadenceKinds, kIntervalShape, kClockShape);

}  // namespace

VZ_DESCRIBE(kCadenceShape)

}  // namespace vz::domain
