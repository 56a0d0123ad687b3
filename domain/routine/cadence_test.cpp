/*
 * Pins the rules of the cadence value itself: which intervals and clock times are accepted, which
 * weekday sets count as canonical, how cadences compare, and their JSON form. It also checks the
 * error table behind those refusals. Normalizing turns equivalent weekday sets into one form,
 * validating accepts only that form, and reading JSON ends in it as well. The JSON tests go
 * through text in both directions, so they cover parsing and writing along with the cadence code.
 */
#include "domain/routine/cadence.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "libs/core/try.hpp"
#include "tests/support/error_of.hpp"

namespace vz::domain {
namespace {

using vz::testing::error_of;

// Skips normalizing and range checks so that bad hours and non-canonical sets can be built. The
// casts keep 8 bits, so values must stay within 0 to 255 to arrive unchanged.
RoutineCadence clock_of(int hour, int minute, std::optional<RoutineWeekdays> days = std::nullopt) {
  return RoutineCadence{
      RoutineCadence::Clock{static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute), std::move(days)}};
}

TEST(RoutineErrorTable, EveryValueHasACodeAndItsOwnSentence) {
  std::set<std::string_view> messages;
  // Casting each index relies on the enumerators running from 0 to kRoutineErrorCount - 1 without
  // holes.
  for (std::size_t i = 0; i < kRoutineErrorCount; ++i) {
    const auto error = static_cast<RoutineError>(i);
    EXPECT_FALSE(code(error).empty()) << i;
    EXPECT_TRUE(message(error).ends_with(".")) << message(error);
    // insert() reports false in `second` when the sentence is already in the set, which catches
    // two errors sharing a text.
    EXPECT_TRUE(messages.insert(message(error)).second) << "repeated: " << message(error);
  }
  // Kinds are coarser than errors: CronTooRich belongs to the schedule kind, and ScheduleMissing
  // carries the code "invalid_schedule".
  EXPECT_EQ(kind(RoutineError::CronTooRich), RoutineErrorKind::InvalidSchedule);
  EXPECT_EQ(kind(RoutineError::StartClaimMismatch), RoutineErrorKind::Invalid);
  EXPECT_EQ(kind(RoutineError::CalendarUnavailable), RoutineErrorKind::CalendarUnavailable);
  EXPECT_EQ(code(RoutineError::ScheduleMissing), "invalid_schedule");
  EXPECT_EQ(code(RoutineError::TooManyRoutines), "too_many_routines");
}

TEST(RoutineErrorTable, TooManyRoutinesAdviceDoesNotSuggestPausing) {
  // Paused routines still count towards the limit, so pausing frees nothing.
  const std::string_view text = message(RoutineError::TooManyRoutines);
  EXPECT_EQ(text.find("Pause"), std::string_view::npos) << text;
  // The limit is spelled out in the sentence, so a different limit needs a new text and a new
  // expectation here.
  EXPECT_NE(text.find("20 routines"), std::string_view::npos);
  EXPECT_NE(text.find("Delete one"), std::string_view::npos);
}

TEST(RoutineCadenceNormalized, IntervalRules) {
  struct Case {
    double seconds;
    std::optional<RoutineError> error;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The lower limit is 900 s, and NaN and both infinities are reported as too tight, so positive
  // infinity does not count as out of range. 900.001 s is 900'001 ms and passes, while 900.0005 s
  // would be 900'000.5 ms. The upper limit lies near 2^62 ms, or 4'611'686'018'427'387.904 s; the
  // two cases around it are whole seconds below 2^53, which a double holds exactly.
  const Case cases[] = {
      {900.0, std::nullopt},
      {900.001, std::nullopt},
      {3600.0, std::nullopt},
      {899.999, RoutineError::ScheduleTooTight},
      {0.0, RoutineError::ScheduleTooTight},
      {-3600.0, RoutineError::ScheduleTooTight},
      {std::nan(""), RoutineError::ScheduleTooTight},
      {inf, RoutineError::ScheduleTooTight},
      {-inf, RoutineError::ScheduleTooTight},
      {900.0005, RoutineError::IntervalNotWholeMilliseconds},
      {5e15, RoutineError::OutOfRange},
      {4'611'686'018'427'387.0, std::nullopt},  // just under 2^62 ms
      {4'611'686'018'427'389.0, RoutineError::OutOfRange},
  };
  for (const Case& c : cases) {
    auto result = RoutineCadence::normalized(RoutineCadence::interval(c.seconds));
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.seconds;
      EXPECT_EQ(result.error(), *c.error) << c.seconds;
    } else {
      ASSERT_TRUE(result.has_value()) << c.seconds;
      // The value itself is never altered by the checks.
      EXPECT_EQ(result->as_interval()->seconds, c.seconds);
    }
  }
}

TEST(RoutineCadenceNormalized, ClockRules) {
  EXPECT_EQ(error_of(RoutineCadence::normalized(clock_of(24, 0))), RoutineError::ClockOutOfRange);
  EXPECT_EQ(error_of(RoutineCadence::normalized(clock_of(9, 60))), RoutineError::ClockOutOfRange);
  EXPECT_TRUE(RoutineCadence::normalized(clock_of(0, 59)).has_value());
  // One bad number refuses the whole set, although 2 is valid; it is not silently dropped.
  EXPECT_EQ(error_of(RoutineCadence::normalized(clock_of(9, 0, RoutineWeekdays{0, 2}))),
            RoutineError::WeekdayOutOfRange);
  EXPECT_EQ(error_of(RoutineCadence::normalized(clock_of(9, 0, RoutineWeekdays{8}))), RoutineError::WeekdayOutOfRange);

  // Empty and complete sets both mean "every day" and are stored absent.
  EXPECT_EQ(*RoutineCadence::normalized(clock_of(9, 0, RoutineWeekdays{})), clock_of(9, 0));
  EXPECT_EQ(*RoutineCadence::normalized(clock_of(9, 0, RoutineWeekdays{1, 2, 3, 4, 5, 6, 7})), clock_of(9, 0));
  // The clock() factory keeps a partial set as given, and its result equals the hand-built value.
  EXPECT_EQ(*RoutineCadence::clock(9, 0, RoutineWeekdays{2, 6}), clock_of(9, 0, RoutineWeekdays{2, 6}));
}

TEST(RoutineCadenceValidate, RefusesANonCanonicalWeekdaySet) {
  // The same value passes normalized, which repairs it, and fails validate, which only accepts a
  // set already in stored form.
  const RoutineCadence empty_set = clock_of(9, 0, RoutineWeekdays{});
  EXPECT_TRUE(RoutineCadence::normalized(empty_set).has_value());
  EXPECT_EQ(error_of(RoutineCadence::validate(empty_set)), RoutineError::WeekdaysNotCanonical);
  EXPECT_TRUE(RoutineCadence::validate(clock_of(9, 0, RoutineWeekdays{2})).has_value());
  EXPECT_EQ(error_of(RoutineCadence::validate(RoutineCadence::interval(60))), RoutineError::ScheduleTooTight);
}

TEST(RoutineCadenceEquality, ComparesVariantAndFields) {
  EXPECT_EQ(RoutineCadence::interval(3600), RoutineCadence::interval(3600.0));
  EXPECT_NE(RoutineCadence::interval(3600), RoutineCadence::interval(7200));
  EXPECT_NE(clock_of(9, 0), clock_of(9, 0, RoutineWeekdays{2}));
  // The same number 9 as an hour and as seconds must not compare equal. interval() itself checks
  // nothing, which is why 9 and NaN can be built here.
  EXPECT_NE(clock_of(9, 0), RoutineCadence::interval(9));
  // Equality follows floating-point rules, under which NaN differs from itself.
  EXPECT_NE(RoutineCadence::interval(std::nan("")), RoutineCadence::interval(std::nan("")));
}

// Syntax errors and refused cadences come back as the same error type, so the table below can
// treat them alike.
std::expected<RoutineCadence, core::JsonError> read_cadence_text(std::string_view text) {
  auto json = VZ_TRY(core::parse_json(text));
  return read_routine_cadence(json);
}

TEST(RoutineCadenceJson, WritesTheCanonicalForms) {
  // Whole seconds are still written with a decimal point, while hour and minute are written as
  // integers.
  EXPECT_EQ(core::write_json(to_json(RoutineCadence::interval(3600))), R"({"kind":"interval","seconds":3600.0})");
  EXPECT_EQ(core::write_json(to_json(RoutineCadence::interval(900.001))), R"({"kind":"interval","seconds":900.001})");
  // Days come out in ascending order whatever order they were given in, and an absent set is
  // written as null rather than left out.
  EXPECT_EQ(core::write_json(to_json(clock_of(9, 0, RoutineWeekdays{6, 2, 3, 4, 5}))),
            R"({"kind":"clock","hour":9,"minute":0,"weekdays":[2,3,4,5,6]})");
  EXPECT_EQ(core::write_json(to_json(clock_of(18, 30))), R"({"kind":"clock","hour":18,"minute":30,"weekdays":null})");
}

TEST(RoutineCadenceJson, ReadingTable) {
  struct Case {
    const char* text;
    std::optional<RoutineCadence> expected;
    const char* error_part = "";
  };
  // Key order is free, and missing, null, empty and full weekday lists all read as every day.
  // [6,2,2] collapses to two days, but eight entries are refused even though they are all 1, so
  // the array's length counts, not the number of distinct days. 256 must be refused rather than
  // narrowed, since its low 8 bits are 0 and would pass as midnight. An hour written 9.0 is
  // refused, whereas seconds may be an integer. Unknown keys, repeated keys and fields of the
  // other kind are errors.
  const Case cases[] = {
      {R"({"kind":"clock","hour":9,"minute":0})", clock_of(9, 0)},
      {R"({"minute":0,"hour":9,"kind":"clock","weekdays":null})", clock_of(9, 0)},
      {R"({"kind":"clock","hour":9,"minute":0,"weekdays":[]})", clock_of(9, 0)},
      {R"({"kind":"clock","hour":9,"minute":0,"weekdays":[1,2,3,4,5,6,7]})", clock_of(9, 0)},
      {R"({"kind":"clock","hour":9,"minute":0,"weekdays":[6,2,2]})", clock_of(9, 0, RoutineWeekdays{2, 6})},
      {R"({"kind":"interval","seconds":3600})", RoutineCadence::interval(3600)},
      {R"({"kind":"interval","seconds":900.001})", RoutineCadence::interval(900.001)},
      {R"({"kind":"clock","hour":9,"minute":0,"weekdays":[1,1,1,1,1,1,1,1]})", std::nullopt,
       "too many routine weekdays"},
      {R"({"kind":"clock","hour":9,"minute":0,"weekdays":[0]})", std::nullopt,
       "Routine weekdays must use numbers from 1 through 7."},
      {R"({"kind":"clock","hour":9,"minute":0,"weekdays":[256]})", std::nullopt, ""},
      {R"({"kind":"clock","hour":24,"minute":0})", std::nullopt,
       "A routine clock must use an hour from 0 to 23 and a minute from 0 to 59."},
      {R"({"kind":"clock","hour":256,"minute":0})", std::nullopt, ""},
      {R"({"kind":"clock","hour":9.0,"minute":0})", std::nullopt, ""},
      {R"({"kind":"clock","minute":0})", std::nullopt, "missing field `hour`"},
      {R"({"kind":"interval","seconds":60})", std::nullopt, "The tightest schedule is every 15 minutes."},
      {R"({"kind":"interval","seconds":900.0005})", std::nullopt,
       "Routine intervals must resolve to whole milliseconds."},
      {R"({"kind":"interval","seconds":"3600"})", std::nullopt, ""},
      {R"({"kind":"interval","seconds":3600,"timezone":"UTC"})", std::nullopt, "timezone"},
      {R"({"kind":"clock","hour":9,"minute":0,"timezone":"UTC"})", std::nullopt, "timezone"},
      {R"({"kind":"interval","seconds":3600,"hour":9})", std::nullopt, "hour"},
      {R"({"kind":"cron","seconds":3600})", std::nullopt, "cron"},
      {R"({"kind":{"clock":null},"hour":9,"minute":0})", std::nullopt, ""},
      {R"({"seconds":3600})", std::nullopt, "missing field `kind`"},
      {R"({"kind":"clock","kind":"clock","hour":9,"minute":0})", std::nullopt, ""},
      {R"([9,0])", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto result = read_cadence_text(c.text);
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << c.text << ": " << result.error().to_string();
      EXPECT_EQ(*result, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(result.has_value()) << c.text;
      // Matches a part of the message only, so the reader may add position or context around it.
      EXPECT_NE(result.error().to_string().find(c.error_part), std::string::npos)
          << c.text << " gave " << result.error().to_string();
    }
  }
}

TEST(RoutineCadenceJson, RoundTripsEveryCanonicalShape) {
  // Only canonical values belong here: an empty weekday set would be read back as absent and
  // differ from the original.
  const RoutineCadence cadences[] = {
      clock_of(0, 0),
      clock_of(23, 59, RoutineWeekdays{1, 7}),
      RoutineCadence::interval(900),
      RoutineCadence::interval(900.001),
      RoutineCadence::interval(604800),
  };
  for (const RoutineCadence& cadence : cadences) {
    const std::string text = core::write_json(to_json(cadence));
    auto back = read_cadence_text(text);
    ASSERT_TRUE(back.has_value()) << text;
    // For 900.001, which binary cannot hold exactly, this needs enough digits in the text to
    // restore the same double.
    EXPECT_EQ(*back, cadence) << text;
    // Writing the value read back must give identical text, so stored cadences do not change when
    // loaded and saved again.
    EXPECT_EQ(core::write_json(to_json(*back)), text);
  }
}

}  // namespace
}  // namespace vz::domain
