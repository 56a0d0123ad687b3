// unity-build: excluded (defines listed and read_name, as other domain sources do)
#include "domain/voice/dictation_settings.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/value_json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::domain {
namespace {

constexpr std::array<std::string_view, 31> kLanguages = {
    "auto", "zh-Hant", "en", "es", "fr", "de", "it", "pt", "nl", "pl", "ru", "tr", "sv", "no", "da", "fi",
    "cs",   "el",      "he", "ar", "hi", "id", "ja", "ko", "zh", "th", "vi", "uk", "ro", "hu", "ca"};

constexpr std::array<std::string_view, 2> kModeNames = {"local", "cloud"};
constexpr std::array<std::string_view, 2> kEngineNames = {"whisper", "parakeet"};
constexpr std::array<std::string_view, 27> kKeyNames = {"Space", "A", "B", "C", "D", "E", "F", "G", "H",
                                                        "I",     "J", "K", "L", "M", "N", "O", "P", "Q",
                                                        "R",     "S", "T", "U", "V", "W", "X", "Y", "Z"};
constexpr std::array<std::string_view, 3> kShortcutKinds = {"standard", "off", "custom"};
constexpr std::array<std::string_view, 7> kSettingsFields = {"schemaVersion", "mode",        "localEngine", "language",
                                                             "deviceId",      "cuesEnabled", "shortcut"};
constexpr std::size_t kMaxTextBytes = 64;

std::string listed(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  return out;
}

// The first member that is not a settings field, named with the list of the
// fields (the reader's own unknown-field error does not list them).
std::expected<void, core::JsonError> refuse_unknown_fields(const core::Json& value, const std::string& path) {
  if (!value.is_object()) return {};
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (std::find(kSettingsFields.begin(), kSettingsFields.end(), it.key()) == kSettingsFields.end()) {
      return std::unexpected(
          core::JsonError{fmt::format("{}.{}", path, it.key()),
                          fmt::format("unknown field `{}`, expected one of {}", it.key(), listed(kSettingsFields))});
    }
  }
  return {};
}

template <typename E, std::size_t N>
std::expected<E, core::JsonError> read_name(const std::array<std::string_view, N>& names, const core::Json& value,
                                            const std::string& path) {
  auto index = core::read_enum_index(value, names, path);
  if (!index) return std::unexpected(index.error());
  return static_cast<E>(*index);
}

// A key by name, or by its position in the list.
std::expected<DictationShortcutKey, core::JsonError> read_key(const core::Json& value, const std::string& path) {
  if (value.is_number_integer() || value.is_number_unsigned()) {
    if (value.is_number_unsigned() || value.get<std::int64_t>() >= 0) {
      const auto index = value.get<std::uint64_t>();
      if (index < kKeyNames.size()) return static_cast<DictationShortcutKey>(index);
    }
    return std::unexpected(core::JsonError{path, "invalid value: integer, expected variant index 0 <= i < 27"});
  }
  return read_name<DictationShortcutKey>(kKeyNames, value, path);
}

std::expected<DictationShortcutChord, core::JsonError> read_chord(const core::Json& value, const std::string& path) {
  static constexpr std::string_view kNames[] = {"meta", "control", "alt", "shift", "key"};
  core::JsonObjectReader reader(value, path, "DictationShortcutChord", kNames);
  DictationShortcutChord chord;
  chord.meta = reader.boolean("meta");
  chord.control = reader.boolean("control");
  chord.alt = reader.boolean("alt");
  chord.shift = reader.boolean("shift");
  if (auto key = reader.nested<DictationShortcutKey>("key", read_key)) chord.key = *key;
  if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
  return chord;
}

std::expected<DictationShortcut, core::JsonError> read_shortcut(const core::Json& value, const std::string& path) {
  static constexpr std::string_view kTagOnly[] = {"kind"};
  static constexpr std::string_view kCustom[] = {"kind", "chord"};
  auto kind = read_tag(value, "kind", kShortcutKinds, path, "DictationShortcut");
  if (!kind) return std::unexpected(kind.error());
  const bool custom = *kind == 2;
  core::JsonObjectReader reader(
      value, path, "DictationShortcut",
      custom ? std::span<const std::string_view>(kCustom) : std::span<const std::string_view>(kTagOnly));
  reader.member("kind");
  DictationShortcut shortcut;
  if (custom) {
    if (auto chord = reader.nested<DictationShortcutChord>("chord", read_chord)) {
      shortcut.value = DictationShortcut::Custom{*chord};
    }
  } else if (*kind == 1) {
    shortcut.value = DictationShortcut::Off{};
  }
  // Standard and Off take no fields: a "chord" beside them is refused.
  if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
  return shortcut;
}

core::Json shortcut_json(const DictationShortcut& shortcut) {
  core::Json out = core::Json::object();
  out["kind"] = kShortcutKinds[shortcut.value.index()];
  if (const auto* custom = std::get_if<DictationShortcut::Custom>(&shortcut.value)) {
    core::Json chord = core::Json::object();
    chord["meta"] = custom->chord.meta;
    chord["control"] = custom->chord.control;
    chord["alt"] = custom->chord.alt;
    chord["shift"] = custom->chord.shift;
    chord["key"] = name(custom->chord.key);
    out["chord"] = std::move(chord);
  }
  return out;
}

}  // namespace

namespace dictation {

bool supported_language(std::string_view language) {
  return std::find(kLanguages.begin(), kLanguages.end(), language) != kLanguages.end();
}

bool text(std::string_view value) {
  return !value.empty() && value.size() <= kMaxTextBytes && value.find('\0') == std::string_view::npos;
}

}  // namespace dictation

std::string_view name(DictationMode mode) { return kModeNames[static_cast<std::size_t>(mode)]; }
std::string_view name(LocalDictationEngine engine) { return kEngineNames[static_cast<std::size_t>(engine)]; }
std::string_view name(DictationShortcutKey key) { return kKeyNames[static_cast<std::size_t>(key)]; }

std::expected<DictationMode, core::JsonError> read_dictation_mode(const core::Json& value, const std::string& path) {
  return read_name<DictationMode>(kModeNames, value, path);
}

bool DictationShortcutChord::valid() const {
  const int held = int{meta} + int{control} + int{alt} + int{shift};
  return (meta || control) && held >= 2;
}

bool DictationSettings::valid() const {
  if (schema_version != kSchemaVersion || !dictation::supported_language(language)) return false;
  if (const auto* custom = std::get_if<DictationShortcut::Custom>(&shortcut.value); custom && !custom->chord.valid()) {
    return false;
  }
  if (device_id) {
    auto id = core::Uuid::parse(*device_id);
    if (!id || id->is_nil()) return false;
  }
  return true;
}

core::Json to_json(const DictationSettings& settings) {
  core::Json out = core::Json::object();
  out["schemaVersion"] = settings.schema_version;
  out["mode"] = name(settings.mode);
  out["localEngine"] = settings.local_engine ? core::Json(name(*settings.local_engine)) : core::Json(nullptr);
  out["language"] = settings.language;
  out["deviceId"] = settings.device_id ? core::Json(*settings.device_id) : core::Json(nullptr);
  out["cuesEnabled"] = settings.cues_enabled;
  if (!std::holds_alternative<DictationShortcut::Standard>(settings.shortcut.value)) {
    out["shortcut"] = shortcut_json(settings.shortcut);
  }
  return out;
}

std::expected<DictationSettings, core::JsonError> read_dictation_settings(const core::Json& value,
                                                                          const std::string& path) {
  if (auto fields = refuse_unknown_fields(value, path); !fields) return std::unexpected(fields.error());
  core::JsonObjectReader reader(value, path, "DictationSettings", positional_names(value, kSettingsFields, 6));
  DictationSettings settings;
  settings.schema_version = reader.integer_as<std::uint16_t>("schemaVersion");
  if (auto mode = reader.nested<DictationMode>("mode", read_dictation_mode)) settings.mode = *mode;
  if (const core::Json* engine = reader.member("localEngine"); engine != nullptr && !engine->is_null()) {
    auto read = read_name<LocalDictationEngine>(kEngineNames, *engine, reader.member_path("localEngine"));
    if (read)
      settings.local_engine = *read;
    else
      reader.fail_with(read.error());
  }
  settings.language = reader.string("language");
  settings.device_id = reader.optional_string("deviceId");
  settings.cues_enabled = reader.boolean("cuesEnabled");
  // Missing means Standard; null is not a shortcut.
  if (reader.has("shortcut")) {
    if (auto shortcut = reader.nested<DictationShortcut>("shortcut", read_shortcut)) settings.shortcut = *shortcut;
  }
  if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
  return settings;
}

std::expected<DictationSettings, core::JsonError> parse_dictation_settings(std::string_view text) {
  return read_json_text<DictationSettings>(
      text, [](const core::Json& value, const std::string& path) { return read_dictation_settings(value, path); });
}

}  // namespace vz::domain
