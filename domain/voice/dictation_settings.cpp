/*
 * Turns dictation settings into JSON and back, and checks whether a set of them is usable. The
 * name tables drive everything: the codecs built from them at compile time do both reading and
 * writing, and the name functions index them by enumerator. Reading first refuses unknown members
 * and then hands the value to the settings codec, which goes down into the shortcut and its chord.
 * A successful read says only that the form is right; valid() is a separate step that callers have
 * to take.
 */
#include "domain/voice/dictation_settings.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/value_json.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/try.hpp"
#include "libs/core/uuid.hpp"

namespace vz::domain {
namespace {

// The declared size must match the list: spare entries would be empty strings, and
// supported_language would then accept an empty language.
constexpr std::array<std::string_view, 31> kLanguages = {
    "auto", "zh-Hant", "en", "es", "fr", "de", "it", "pt", "nl", "pl", "ru", "tr", "sv", "no", "da", "fi",
    "cs",   "el",      "he", "ar", "hi", "id", "ja", "ko", "zh", "th", "vi", "uk", "ro", "hu", "ca"};

// Here and in the next two tables the order must follow the enumerators, because name() uses the
// enumerator's value as the index.
constexpr std::array<std::string_view, 2> kModeNames = {"local", "cloud"};
constexpr std::array<std::string_view, 2> kEngineNames = {"whisper", "parakeet"};
// The position is also part of the JSON form, since read_key accepts it: 0 is Space and 26 is Z.
// Moving an entry would change what such a number means.
constexpr std::array<std::string_view, 27> kKeyNames = {"Space", "A", "B", "C", "D", "E", "F", "G", "H",
                                                        "I",     "J", "K", "L", "M", "N", "O", "P", "Q",
                                                        "R",     "S", "T", "U", "V", "W", "X", "Y", "Z"};
// In the order of the variant's alternatives and of the records listed in kShortcut.
constexpr std::array<std::string_view, 3> kShortcutKinds = {"standard", "off", "custom"};
// Has to name each field of kSettings: one that is missing here would be refused before the codec
// sees it.
constexpr std::array<std::string_view, 7> kSettingsFields = {"schemaVersion", "mode",        "localEngine", "language",
                                                             "deviceId",      "cuesEnabled", "shortcut"};
constexpr std::size_t kMaxTextBytes = 64;

std::string listed_names(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  return out;
}

// The first member that is not a settings field, named with the list of the
// fields (the reader's own unknown-field error does not list them).
std::expected<void, core::JsonError> refuse_unknown_fields(const core::Json& value, const std::string& path) {
  // Arrays and values of a wrong type pass through, so that the settings codec judges them.
  if (!value.is_object()) return {};
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (std::find(kSettingsFields.begin(), kSettingsFields.end(), it.key()) == kSettingsFields.end()) {
      return std::unexpected(core::JsonError{
          fmt::format("{}.{}", path, it.key()),
          fmt::format("unknown field `{}`, expected one of {}", it.key(), listed_names(kSettingsFields))});
    }
  }
  return {};
}

namespace codec = core::codec;

constexpr auto kMode = codec::enumeration<DictationMode>(kModeNames);
constexpr auto kDictationEngine = codec::enumeration<LocalDictationEngine>(kEngineNames);

// A key by name, or by its position in the list.
std::expected<DictationShortcutKey, core::JsonError> read_key(const core::Json& value, const std::string& path) {
  if (value.is_number_integer() || value.is_number_unsigned()) {
    // The unsigned test comes first, so a number beyond the int64 range is not read as signed. A
    // negative number skips the block and ends in the error below.
    if (value.is_number_unsigned() || value.get<std::int64_t>() >= 0) {
      const auto index = value.get<std::uint64_t>();
      if (index < kKeyNames.size()) return static_cast<DictationShortcutKey>(index);
    }
    // The 27 in this text is fixed and must change together with kKeyNames.
    return std::unexpected(core::JsonError{path, "invalid value: integer, expected variant index 0 <= i < 27"});
  }
  return codec::enumeration<DictationShortcutKey>(kKeyNames).read(value, path);
}

// The order of the fields is also that of the array form: [true,true,false,false,"A"] holds Meta
// and Control with A. A key read by position is still written by name.
constexpr auto kChord = codec::record<DictationShortcutChord>(
    "DictationShortcutChord", {.positional = codec::Positional::Allowed},
    codec::field("meta", &DictationShortcutChord::meta), codec::field("control", &DictationShortcutChord::control),
    codec::field("alt", &DictationShortcutChord::alt), codec::field("shift", &DictationShortcutChord::shift),
    codec::field(
        "key", &DictationShortcutChord::key,
        codec::custom<DictationShortcutKey>(read_key, [](DictationShortcutKey key) { return core::Json(name(key)); })));

// Standard and Off take no members: a "chord" beside them is refused.
constexpr codec::Policy kShortcutPolicy{.positional = codec::Positional::Allowed};
// The tag's index picks the record, so names, records and variant alternatives must keep one
// order.
constexpr auto kShortcut =
    codec::internal("DictationShortcut", &DictationShortcut::value, "kind", kShortcutKinds,
                    codec::record<DictationShortcut::Standard>("DictationShortcut", kShortcutPolicy),
                    codec::record<DictationShortcut::Off>("DictationShortcut", kShortcutPolicy),
                    codec::record<DictationShortcut::Custom>(
                        "DictationShortcut", kShortcutPolicy,
                        codec::field("chord", &DictationShortcut::Custom::chord, codec::nested(kChord))));

// The array form may leave the shortcut off. Missing means Standard, which
// is also left out when written; null is not a shortcut.
constexpr auto kSettings = codec::record<DictationSettings>(
    "DictationSettings", {.positional = codec::Positional::Allowed, .positional_minimum = 6},
    codec::field("schemaVersion", &DictationSettings::schema_version),
    codec::field("mode", &DictationSettings::mode, kMode),
    codec::field("localEngine", &DictationSettings::local_engine, kDictationEngine),
    codec::field("language", &DictationSettings::language), codec::field("deviceId", &DictationSettings::device_id),
    codec::field("cuesEnabled", &DictationSettings::cues_enabled),
    codec::field("shortcut", &DictationSettings::shortcut, codec::nested(kShortcut)).defaulted().omit_when_empty());

}  // namespace

namespace dictation {

bool supported_language(std::string_view language) {
  return std::find(kLanguages.begin(), kLanguages.end(), language) != kLanguages.end();
}

bool text(std::string_view value) {
  // The limit is in bytes, so a text of two-byte characters holds at most 32 of them.
  return !value.empty() && value.size() <= kMaxTextBytes && value.find('\0') == std::string_view::npos;
}

}  // namespace dictation

// The index is not checked; the value must be a declared enumerator.
std::string_view name(DictationMode mode) { return kModeNames[static_cast<std::size_t>(mode)]; }
std::string_view name(LocalDictationEngine engine) { return kEngineNames[static_cast<std::size_t>(engine)]; }
std::string_view name(DictationShortcutKey key) { return kKeyNames[static_cast<std::size_t>(key)]; }

std::expected<DictationMode, core::JsonError> read_dictation_mode(const core::Json& value, const std::string& path) {
  return kMode.read(value, path);
}

bool DictationShortcutChord::valid() const {
  // Meta with Alt counts 2 and passes. Control alone counts 1 and fails, and Alt with Shift counts
  // 2 but fails for lack of Meta or Control. The key plays no part.
  const int held = int{meta} + int{control} + int{alt} + int{shift};
  return (meta || control) && held >= 2;
}

bool DictationSettings::valid() const {
  if (schema_version != kSchemaVersion || !dictation::supported_language(language)) return false;
  // The pointer is null for Standard and Off, which have no chord to check.
  if (const auto* custom = std::get_if<DictationShortcut::Custom>(&shortcut.value); custom && !custom->chord.valid()) {
    return false;
  }
  if (device_id) {
    // Any textual form that parses is accepted, but the text is kept as it came, so two spellings
    // of one UUID make unequal settings. Mode and engine are not checked against each other.
    auto id = core::Uuid::parse(*device_id);
    if (!id || id->is_nil()) return false;
  }
  return true;
}

core::Json to_json(const DictationSettings& settings) { return kSettings.write(settings); }

std::expected<DictationSettings, core::JsonError> read_dictation_settings(const core::Json& value,
                                                                          const std::string& path) {
  // Runs before the codec so that an unknown member is reported with the list of fields, even when
  // other members are wrong too.
  VZ_TRY(refuse_unknown_fields(value, path));
  return kSettings.read(value, path);
}

std::expected<DictationSettings, core::JsonError> parse_dictation_settings(std::string_view text) {
  return read_json_text<DictationSettings>(
      text, [](const core::Json& value, const std::string& path) { return read_dictation_settings(value, path); });
}

}  // namespace vz::domain
