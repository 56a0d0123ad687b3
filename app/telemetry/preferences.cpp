/*
 * Turns the two choices into JSON and back through one codec record, so reading and writing share
 * the same member names. Loading goes from a bounded read through parse_preferences to
 * read_preferences, and a failure at either stage ends with both choices off. Persisting
 * serialises the record and leaves the replacement of the file to atomic_write.
 */
#include "app/telemetry/preferences.hpp"

#include "libs/core/json/json_codec.hpp"

#include "libs/core/files/files.hpp"
#include "libs/core/try.hpp"

namespace vz::app::telemetry {
namespace {

// The document is two booleans; anything much larger is not ours.
constexpr std::size_t kMaxPreferencesBytes = 4096;

}  // namespace

namespace {

// An object with exactly the two members, or the array [diagnostics,
// analytics].
constexpr auto kPreferences = core::codec::record<TelemetryPreferences>(
    "TelemetryPreferences", {.positional = core::codec::Positional::Allowed},
    core::codec::field("diagnostics", &TelemetryPreferences::diagnostics),
    core::codec::field("analytics", &TelemetryPreferences::analytics));

}  // namespace

VZ_DESCRIBE(kPreferences)

core::Json to_json(const TelemetryPreferences& preferences) { return kPreferences.write(preferences); }

std::string write_preferences(const TelemetryPreferences& preferences) {
  return core::write_json(to_json(preferences));
}

std::expected<TelemetryPreferences, core::JsonError> read_preferences(const core::Json& value) {
  return kPreferences.read(value);
}

std::expected<TelemetryPreferences, core::JsonError> parse_preferences(std::string_view text) {
  // The size limit is applied here as well as in load_preferences, because text may reach this
  // function without coming from the file. A parse error returns from this line.
  auto document = VZ_TRY(core::parse_json(text, core::JsonLimits{.max_bytes = kMaxPreferencesBytes, .max_depth = 4}));
  return read_preferences(document);
}

TelemetryPreferences load_preferences(const std::filesystem::path& path) {
  constexpr TelemetryPreferences kOff{false, false};
  auto text = core::read_bounded(path, kMaxPreferencesBytes);
  // Only NotFound counts as never having chosen; other read errors must not switch reporting on.
  if (!text) {
    // Reporting is on for a user who never chose, and off when the stored
    // choice cannot be read.
    return text.error().kind == core::FileErrorKind::NotFound ? TelemetryPreferences{true, true} : kOff;
  }
  auto preferences = parse_preferences(*text);
  return preferences ? *preferences : kOff;
}

std::expected<void, std::error_code> persist_preferences(const std::filesystem::path& path,
                                                         const TelemetryPreferences& preferences) {
  std::filesystem::path folder = path.parent_path();
  // A bare file name such as "prefs.json" has an empty parent path, so it is refused rather than
  // written to the current directory.
  if (folder.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // An existing folder leaves ec clear, so repeated saves pass this check.
  if (ec) return std::unexpected(ec);
  auto written = core::atomic_write(path, write_preferences(preferences), core::FileMode::Private);
  if (!written) return std::unexpected(written.error().io);
  return {};
}

}  // namespace vz::app::telemetry
