#pragma once

// The user's two telemetry choices and their file, "telemetry-preferences.json"
// in the application data folder.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"

namespace vz::app::telemetry {

inline constexpr std::string_view kPreferencesFileName = "telemetry-preferences.json";

struct TelemetryPreferences {
  bool diagnostics = true;  // failure reports of the desktop core are sent
  bool analytics = true;    // product analytics of the front end are allowed (stored only)

  bool operator==(const TelemetryPreferences&) const = default;
};

// The record as the front end reads and writes it.
VZ_DESCRIBED(TelemetryPreferences);

// {"diagnostics":true,"analytics":false}, compact, in that order.
core::Json to_json(const TelemetryPreferences& preferences);
std::string write_preferences(const TelemetryPreferences& preferences);

// Accepts an object with exactly the two boolean members in any order, or a
// two-element array [diagnostics, analytics] of booleans; nothing else.
std::expected<TelemetryPreferences, core::JsonError> read_preferences(const core::Json& value);
// The same over a document (whitespace around it allowed, nothing after it).
std::expected<TelemetryPreferences, core::JsonError> parse_preferences(std::string_view text);

// The choices in force at start-up: true/true when the file does not exist,
// false/false when it cannot be read or is invalid, otherwise as stored.
// Blocks on the file system.
TelemetryPreferences load_preferences(const std::filesystem::path& path);

// Writes the file atomically, owner-only: a temporary file in the same folder
// (created first with its missing parents), flushed and renamed over the old
// file; on failure the old file is untouched. Blocks on the file system.
std::expected<void, std::error_code> persist_preferences(const std::filesystem::path& path,
                                                         const TelemetryPreferences& preferences);

}  // namespace vz::app::telemetry
