#pragma once

// The schedule phrases an Agent (or the user) gives when creating or
// revising a routine: an interval ("every=1h"), a clock time with optional
// weekdays ("at=09:00", "weekdays=mon-fri"), or a restricted five-field cron
// line ("0 9 * * 1-5"). `RoutineCadence::parse` turns them into one canonical
// cadence; every refusal names the form to use instead.
//
// Pure functions: callable from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "domain/routine/cadence.hpp"

namespace vz::domain {

struct RoutineCadenceInput {
  std::optional<std::string> every = std::nullopt;
  std::optional<std::string> at = std::nullopt;
  std::optional<std::string> weekdays = std::nullopt;
  std::optional<std::string> cron = std::nullopt;

  // Each present field at most 256 bytes without control characters, else
  // CadenceFieldInvalid.
  static std::expected<void, RoutineError> validate(const RoutineCadenceInput& input);
};

// Seconds of an interval phrase ("15m", "1.5h", "daily", "900"); nothing when
// it does not read. Zero and negative values read here and are refused later.
std::optional<double> parse_interval(std::string_view text);

// 1 = Sunday ... 7 = Saturday, from a weekday word ("mon", "tues", "friday")
// or a cron number (0 and 7 are Sunday).
std::optional<std::uint8_t> weekday_number(std::string_view text);

// The weekday field of a cron line: "*", "1-5", "0,6".
std::expected<std::optional<RoutineWeekdays>, RoutineError> parse_cron_weekdays(std::string_view field);

}  // namespace vz::domain
