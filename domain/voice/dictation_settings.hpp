#pragma once

// How push-to-talk dictation behaves: on-device or hosted transcription, the
// on-device engine, the spoken language, the microphone, the sound cues and
// the push-to-talk shortcut. A plain value with its JSON form; the settings
// store keeps it and the dictation service uses it for every take.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "libs/core/json/json.hpp"

namespace vz::domain {

namespace dictation {

// "auto", "zh-Hant" or one of the 29 two-letter codes, compared exactly. The
// hosted transcription uses the same list.
bool supported_language(std::string_view language);

// 1 to 64 bytes and no NUL character.
bool text(std::string_view value);

}  // namespace dictation

enum class DictationMode : std::uint8_t { Local, Cloud };
enum class LocalDictationEngine : std::uint8_t { Whisper, Parakeet };
// "Space", then "A" to "Z".
enum class DictationShortcutKey : std::uint8_t {
  Space,
  A,
  B,
  C,
  D,
  E,
  F,
  G,
  H,
  I,
  J,
  K,
  L,
  M,
  N,
  O,
  P,
  Q,
  R,
  S,
  T,
  U,
  V,
  W,
  X,
  Y,
  Z,
};

std::string_view name(DictationMode mode);
std::string_view name(LocalDictationEngine engine);
std::string_view name(DictationShortcutKey key);

std::expected<DictationMode, core::JsonError> read_dictation_mode(const core::Json& value,
                                                                  const std::string& path = "$");

struct DictationShortcutChord {
  bool meta = false;
  bool control = false;
  bool alt = false;
  bool shift = false;
  DictationShortcutKey key = DictationShortcutKey::Space;

  // Holds Meta or Control, and at least two of the four modifiers.
  bool valid() const;

  friend bool operator==(const DictationShortcutChord&, const DictationShortcutChord&) = default;
};

struct DictationShortcut {
  struct Standard {
    friend bool operator==(const Standard&, const Standard&) = default;
  };
  struct Off {
    friend bool operator==(const Off&, const Off&) = default;
  };
  struct Custom {
    DictationShortcutChord chord;
    friend bool operator==(const Custom&, const Custom&) = default;
  };

  std::variant<Standard, Off, Custom> value;

  friend bool operator==(const DictationShortcut&, const DictationShortcut&) = default;
};

struct DictationSettings {
  static constexpr std::uint16_t kSchemaVersion = 1;

  std::uint16_t schema_version = kSchemaVersion;
  DictationMode mode = DictationMode::Local;
  std::optional<LocalDictationEngine> local_engine;
  std::string language = "auto";
  std::optional<std::string> device_id;  // a microphone's UUID text; none leaves the choice open
  bool cues_enabled = true;
  DictationShortcut shortcut;

  // What the store uses when nothing usable is stored.
  static DictationSettings defaults() { return {}; }

  // Schema version 1, a supported language, a usable custom chord and a
  // device id that is the text of a non-nil UUID. Reading does not check
  // these; the store and the settings command do, with this.
  bool valid() const;

  friend bool operator==(const DictationSettings&, const DictationSettings&) = default;
};

// Keys in the order of the fields; "shortcut" left out when Standard.
core::Json to_json(const DictationSettings& settings);

// From an object (the seven members; unknown and repeated ones refused) or
// from the positional array of six or seven fields.
std::expected<DictationSettings, core::JsonError> read_dictation_settings(const core::Json& value,
                                                                          const std::string& path = "$");
// The stored document's text, through the strict parser.
std::expected<DictationSettings, core::JsonError> parse_dictation_settings(std::string_view text);

}  // namespace vz::domain
