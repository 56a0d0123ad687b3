/*
 * Checks the schedule parser through tables that pair an input with the exact cadence or error it
 * must give. run_table sends each row through RoutineCadence::parse, and an accepted result must
 * also pass RoutineCadence::validate. The tables cover intervals, clock times, combined fields,
 * cron lines and the raw field check; the last test calls the exported helpers directly. Many rows
 * pin which error wins when several could apply, so reordering checks in the parser shows up here.
 */
#include "domain/routine/cadence_parser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include "tests/support/error_of.hpp"

namespace vz::domain {
namespace {

using vz::testing::error_of;

using Result = std::variant<RoutineCadence, RoutineError>;

// Applies no interval checks, so a table can name any expected value, such as 1000 seconds.
RoutineCadence every(double seconds) { return RoutineCadence::interval(seconds); }
// Fills the clock cadence directly instead of calling RoutineCadence::clock, so the expected value
// is not normalised and a row must state the canonical form itself. Hour and minute are narrowed
// unchecked and must fit in a byte.
RoutineCadence at(int hour, int minute, std::optional<RoutineWeekdays> days = std::nullopt) {
  return RoutineCadence{
      RoutineCadence::Clock{static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute), std::move(days)}};
}

// `expected` holds either the cadence or the error, and the alternative held selects the branch in
// run_table.
struct Case {
  RoutineCadenceInput input;
  Result expected;
};

// Labels a failing row. The brackets make blanks visible and set an empty field, shown as "[]",
// apart from an absent one, which is left out.
std::string describe_cadence(const RoutineCadenceInput& input) {
  std::string out;
  const auto field = [&](const char* name, const std::optional<std::string>& value) {
    if (value) out += std::string(name) + "=[" + *value + "] ";
  };
  field("every", input.every);
  field("at", input.at);
  field("weekdays", input.weekdays);
  field("cron", input.cron);
  return out.empty() ? "(nothing)" : out;
}

// The ASSERT lines return from this function, so a row that succeeds or fails against expectation
// hides the rows after it. A wrong value or wrong error is recorded and the loop goes on.
void run_table(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto result = RoutineCadence::parse(c.input);
    if (const auto* cadence = std::get_if<RoutineCadence>(&c.expected)) {
      // The streamed text is evaluated just on failure, when the result does hold an error to
      // read.
      ASSERT_TRUE(result.has_value()) << describe_cadence(c.input) << " gave " << message(result.error());
      EXPECT_EQ(*result, *cadence) << describe_cadence(c.input);
      // Equality alone would accept a table row that is itself not canonical; this check catches
      // that.
      EXPECT_TRUE(RoutineCadence::validate(*result).has_value()) << describe_cadence(c.input);
    } else {
      ASSERT_FALSE(result.has_value()) << describe_cadence(c.input);
      EXPECT_EQ(result.error(), std::get<RoutineError>(c.expected))
          << describe_cadence(c.input) << " gave " << message(result.error());
    }
  }
}

RoutineCadenceInput every_in(std::string text) { return {.every = std::move(text)}; }
RoutineCadenceInput at_in(std::string text) { return {.at = std::move(text)}; }
RoutineCadenceInput cron_in(std::string text) { return {.cron = std::move(text)}; }

// Monday to Friday in the routine numbering, one higher than the cron digits 1 to 5.
const RoutineWeekdays kWeekdays{2, 3, 4, 5, 6};

// The refusals show where a phrase stops. "15 min" and "1w" do not end in a known unit, so nothing
// reads and the schedule is missing. "0m" and "1e-400h" read as 0 and are too tight, while a bare
// "0" does not read at all. "900.0005" passes the minimum but is 900000.5 milliseconds, which is
// not whole.
TEST(RoutineCadenceParse, IntervalPhrases) {
  run_table({
      {every_in("15m"), every(900)},
      {every_in("0.25h"), every(900)},
      {every_in("900"), every(900)},
      {every_in("900s"), every(900)},
      {every_in(" 15 M "), every(900)},
      {every_in("1.5h"), every(5400)},
      {every_in("daily"), every(86400)},
      {every_in("Hourly"), every(3600)},
      {every_in("weekly"), every(604800)},
      {every_in("2d"), every(172800)},
      {every_in("+1e3s"), every(1000)},
      {every_in("14m"), RoutineError::ScheduleTooTight},
      {every_in("0m"), RoutineError::ScheduleTooTight},
      {every_in("-1h"), RoutineError::ScheduleTooTight},
      {every_in("15 min"), RoutineError::ScheduleMissing},
      {every_in("1w"), RoutineError::ScheduleMissing},
      {every_in("soon"), RoutineError::ScheduleMissing},
      {every_in("0"), RoutineError::ScheduleMissing},
      {every_in("infh"), RoutineError::ScheduleMissing},
      {every_in("nan"), RoutineError::ScheduleMissing},
      {every_in("1e400s"), RoutineError::ScheduleMissing},
      {every_in("1e-400h"), RoutineError::ScheduleTooTight},
      {every_in("900.0005"), RoutineError::IntervalNotWholeMilliseconds},
  });
}

// An unreadable time gives ScheduleMissing because no interval stands beside it to fall back on.
// "0am" and "13pm" lie outside the 1 to 12 range of the twelve-hour form.
TEST(RoutineCadenceParse, ClockTimes) {
  run_table({
      {at_in("09:00"), at(9, 0)},
      {at_in("9"), at(9, 0)},
      {at_in("9am"), at(9, 0)},
      {at_in("12am"), at(0, 0)},
      {at_in("12pm"), at(12, 0)},
      {at_in("7:05 PM"), at(19, 5)},
      {at_in("9:30:45"), at(9, 30)},
      {at_in("9::30"), at(9, 30)},
      {at_in("+9:+05"), at(9, 5)},
      {at_in("24:00"), RoutineError::ScheduleMissing},
      {at_in("0am"), RoutineError::ScheduleMissing},
      {at_in("13pm"), RoutineError::ScheduleMissing},
      {at_in("9:60"), RoutineError::ScheduleMissing},
      {at_in("am"), RoutineError::ScheduleMissing},
      {at_in("noon"), RoutineError::ScheduleMissing},
  });
}

// A clock time wins over an interval of a day or more and loses to a shorter one. Losing does not
// relax the interval rules, so "5m" beside "09:00" is still too tight. An empty `every` counts as
// present, and the row with it gives ScheduleMissing instead of 9:00. Weekdays "daily" passes
// beside "2h" because it reads as an absent set, while "mon" needs a clock time.
TEST(RoutineCadenceParse, Combinations) {
  run_table({
      {{.every = "daily", .at = "09:00"}, at(9, 0)},
      {{.every = "1d", .at = "09:00"}, at(9, 0)},
      {{.every = "weekly", .at = "09:00"}, at(9, 0)},
      {{.every = "2h", .at = "09:00"}, every(7200)},
      {{.every = "5m", .at = "09:00"}, RoutineError::ScheduleTooTight},
      {{.every = "", .at = "09:00"}, RoutineError::ScheduleMissing},
      {{.every = "2h", .at = "25:00"}, every(7200)},
      {{.at = "9am", .weekdays = "mon-fri"}, at(9, 0, kWeekdays)},
      {{.at = "9am", .weekdays = "Weekdays"}, at(9, 0, kWeekdays)},
      {{.at = "9am", .weekdays = "weekends"}, at(9, 0, RoutineWeekdays{1, 7})},
      {{.at = "9am", .weekdays = "sat-sun"}, at(9, 0, RoutineWeekdays{1, 7})},
      {{.at = "9am", .weekdays = "Mon, Wed, Fri"}, at(9, 0, RoutineWeekdays{2, 4, 6})},
      {{.at = "9am", .weekdays = "1,3,5"}, at(9, 0, RoutineWeekdays{2, 4, 6})},
      {{.at = "9am", .weekdays = "tues thurs"}, at(9, 0, RoutineWeekdays{3, 5})},
      {{.at = "9am", .weekdays = "mon-wed,sat"}, at(9, 0, RoutineWeekdays{2, 3, 4, 7})},
      {{.at = "9am", .weekdays = "sun-sat"}, at(9, 0)},
      {{.at = "9am", .weekdays = "every day"}, at(9, 0)},
      {{.at = "9am", .weekdays = " , "}, at(9, 0)},
      {{.at = "9am", .weekdays = "fri-mon"}, RoutineError::WeekdayUnknown},
      {{.at = "9am", .weekdays = "mon-sun"}, RoutineError::WeekdayUnknown},
      {{.at = "9am", .weekdays = "mon-wed-fri"}, RoutineError::WeekdayUnknown},
      {{.at = "9am", .weekdays = "funday"}, RoutineError::WeekdayUnknown},
      {{.at = "9am", .weekdays = "8"}, RoutineError::WeekdayUnknown},
      {{.every = "2h", .weekdays = "daily"}, every(7200)},
      {{.every = "2h", .weekdays = "mon"}, RoutineError::WeekdaysNeedClock},
      {{.weekdays = "mon"}, RoutineError::ScheduleMissing},
      {{}, RoutineError::ScheduleMissing},
      // The weekday phrase is read before the clock time.
      {{.at = "25:00", .weekdays = "funday"}, RoutineError::WeekdayUnknown},
  });
}

// The tab row never reaches the cron reader, since a tab is a control character; the ideographic
// space does reach it and separates fields. "0,7" names Sunday twice and gives a single day. The
// very large step is the smallest whose seconds no longer fit in 64 unsigned bits.
TEST(RoutineCadenceParse, CronLines) {
  run_table({
      {cron_in("0 9 * * 1-5"), at(9, 0, kWeekdays)},
      {cron_in("30 18 * * *"), at(18, 30)},
      {cron_in("0 9 * * 0,7"), at(9, 0, RoutineWeekdays{1})},
      {cron_in("0 9 * * 0-6"), at(9, 0)},
      {cron_in("  0\t9 *  * 1  "), RoutineError::CadenceFieldInvalid},
      {cron_in("  0 9 *\u3000* 1  "), at(9, 0, RoutineWeekdays{2})},
      {cron_in("0 * * * *"), every(3600)},
      {cron_in("00 * * * *"), RoutineError::CronTooRich},
      {cron_in("*/15 * * * *"), every(900)},
      {cron_in("*/90 * * * *"), every(5400)},
      {cron_in("*/10 * * * *"), RoutineError::ScheduleTooTight},
      {cron_in("*/0 * * * *"), RoutineError::CronTooRich},
      {cron_in("*/x * * * *"), RoutineError::CronTooRich},
      {cron_in("*/307445734561825861 * * * *"), RoutineError::OutOfRange},
      {cron_in("*/15 9 * * *"), RoutineError::CronTooRich},
      {cron_in("* * * * *"), RoutineError::CronTooRich},
      {cron_in("0 */2 * * *"), RoutineError::CronTooRich},
      {cron_in("60 9 * * *"), RoutineError::CronTooRich},
      {cron_in("0 24 * * *"), RoutineError::CronTooRich},
      {cron_in("0 9 1 * *"), RoutineError::CronCalendarFields},
      {cron_in("0 9 * 1 *"), RoutineError::CronCalendarFields},
      {cron_in("0 9 * *"), RoutineError::CronFieldCount},
      {cron_in("0 9 * * * *"), RoutineError::CronFieldCount},
      {cron_in("0 9 * * 5-7"), RoutineError::CronWeekdayUnknown},
      {cron_in("0 9 * * mon"), RoutineError::CronWeekdayUnknown},
      {cron_in("0 9 * * 1,,2"), RoutineError::CronWeekdayUnknown},
      {cron_in("0 9 * * 8"), RoutineError::CronWeekdayUnknown},
      // A cron line decides alone; a blank one counts as absent.
      {{.every = "2h", .at = "10:00", .weekdays = "mon", .cron = "30 18 * * *"}, at(18, 30)},
      {{.every = "2h", .cron = "   "}, every(7200)},
  });
}

// The inputs sit on both sides of the limit: 257 bytes are refused, while 256 spaces pass and then
// count as no clock time. The newline, tab and U+0085 stand at the end of their fields, where
// trimming first would have hidden them. A valid `every` does not rescue a bad field beside it.
TEST(RoutineCadenceParse, FieldCheckComesFirst) {
  const std::string long_field(257, '1');
  run_table({
      {every_in(long_field), RoutineError::CadenceFieldInvalid},
      {{.every = "2h", .at = "9\n"}, RoutineError::CadenceFieldInvalid},
      {{.weekdays = "mon\t"}, RoutineError::CadenceFieldInvalid},
      {{.every = "2h", .cron = "0 9 * * 1\u0085"}, RoutineError::CadenceFieldInvalid},
      {{.every = "2h", .at = std::string(256, ' ')}, every(7200)},
  });
}

TEST(RoutineCadenceParse, Helpers) {
  EXPECT_EQ(weekday_number("THURS"), 5);
  EXPECT_EQ(weekday_number("0"), 1);
  // Both 0 and 7 are Sunday, so 7 must not come out as Saturday, which is 7 in the routine
  // numbering.
  EXPECT_EQ(weekday_number("7"), 1);
  EXPECT_EQ(weekday_number("+6"), 7);
  EXPECT_EQ(weekday_number(" mon"), std::nullopt);  // no trimming here
  EXPECT_EQ(weekday_number(""), std::nullopt);
  EXPECT_EQ(parse_interval("1.5h"), 5400.0);
  EXPECT_EQ(parse_interval("-2m"), -120.0);
  // Without a unit a negative number does not read, whereas "-2m" above does.
  EXPECT_EQ(parse_interval("-2"), std::nullopt);
  EXPECT_EQ(parse_interval(".5h"), 1800.0);
  EXPECT_EQ(parse_interval("5.m"), 300.0);
  EXPECT_EQ(parse_interval(".h"), std::nullopt);
  // An exponent mark needs digits after it; the leading "1" must not be accepted on its own.
  EXPECT_EQ(parse_interval("1e"), std::nullopt);
  EXPECT_EQ(parse_interval("0x10"), std::nullopt);
  EXPECT_EQ(parse_interval(std::string(257, '9')), std::nullopt);
  // The star unwraps the std::expected, so the comparison is with the optional inside: the read
  // succeeded and means every day.
  EXPECT_EQ(*parse_cron_weekdays("*"), std::nullopt);
  EXPECT_EQ(*parse_cron_weekdays("1-5"), kWeekdays);
  // An empty field is an error, not every day; "*" is the way to write that.
  EXPECT_EQ(error_of(parse_cron_weekdays("")), RoutineError::CronWeekdayUnknown);
}

}  // namespace
}  // namespace vz::domain
