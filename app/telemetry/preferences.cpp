#include "app/telemetry/preferences.hpp"

#include "libs/core/files.hpp"

namespace vz::app::telemetry {
namespace {

// The document is two booleans; anything much larger is not ours.
constexpr std::size_t kMaxPreferencesBytes = 4096;

}  // namespace

core::Json to_json(const TelemetryPreferences& preferences) {
  core::Json json = core::Json::object();
  json["diagnostics"] = preferences.diagnostics;
  json["analytics"] = preferences.analytics;
  return json;
}

std::string write_preferences(const TelemetryPreferences& preferences) {
  return core::write_json(to_json(preferences));
}

std::expected<TelemetryPreferences, core::JsonError> read_preferences(const core::Json& value) {
  if (value.is_array()) {
    if (value.size() != 2 || !value[0].is_boolean() || !value[1].is_boolean()) {
      return std::unexpected(core::JsonError{"$", "expected two booleans"});
    }
    return TelemetryPreferences{value[0].get<bool>(), value[1].get<bool>()};
  }
  if (!value.is_object()) return std::unexpected(core::JsonError{"$", "expected an object or an array"});
  core::JsonObjectReader reader(value);
  TelemetryPreferences preferences;
  preferences.diagnostics = reader.boolean("diagnostics");
  preferences.analytics = reader.boolean("analytics");
  auto finished = reader.finish(core::UnknownMembers::Refuse);
  if (!finished) return std::unexpected(finished.error());
  return preferences;
}

std::expected<TelemetryPreferences, core::JsonError> parse_preferences(std::string_view text) {
  auto document = core::parse_json(text, core::JsonLimits{.max_bytes = kMaxPreferencesBytes, .max_depth = 4});
  if (!document) return std::unexpected(document.error());
  return read_preferences(*document);
}

TelemetryPreferences load_preferences(const std::filesystem::path& path) {
  constexpr TelemetryPreferences kOff{false, false};
  auto text = core::read_bounded(path, kMaxPreferencesBytes);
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
  if (folder.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec);
  auto written = core::atomic_write(path, write_preferences(preferences), core::FileMode::Private);
  if (!written) return std::unexpected(written.error().io);
  return {};
}

}  // namespace vz::app::telemetry
