#pragma once

// What the user imported from the Vocalyn desktop app (or the migration
// carried over): a vocabulary of spoken-to-written replacements, the
// dictation history and the imported preferences. The settings store keeps
// one library per owner and checks it with `valid`; the dictation service
// runs every finished transcript through `postprocess`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/voice/dictation_settings.hpp"
#include "libs/core/json/json.hpp"

namespace vz::domain {

inline constexpr std::size_t kMaxVoiceVocabulary = 10'000;
inline constexpr std::size_t kMaxVoiceHistory = 500;
inline constexpr std::size_t kMaxPostprocessBytes = 32'768;
inline constexpr std::uint64_t kMaxPostprocessWork = 8'388'608;

struct ImportedVocabulary {
  std::string id;
  std::string original;     // what the transcript contains
  std::string replacement;  // what is written instead
  std::optional<std::string> category;
  bool requires_review = false;  // an entry awaiting review is never applied
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const ImportedVocabulary&, const ImportedVocabulary&) = default;
};

struct ImportedVoiceHistory {
  std::string id;
  std::string text;
  std::optional<std::string> raw_text;
  std::uint64_t word_count = 0;
  std::uint64_t duration_seconds = 0;
  std::optional<std::uint64_t> transcription_milliseconds;
  std::optional<std::string> model;
  std::string timestamp;
  friend bool operator==(const ImportedVoiceHistory&, const ImportedVoiceHistory&) = default;
};

struct ImportedVoicePreferences {
  std::optional<DictationMode> mode;
  std::optional<std::string> model;
  std::optional<std::string> language;
  std::optional<bool> recording_sounds;
  std::optional<bool> dictionary_enabled;
  std::optional<std::string> custom_instructions;
  std::optional<bool> copy_to_clipboard;
  std::optional<bool> auto_enhance_prompt;
  friend bool operator==(const ImportedVoicePreferences&, const ImportedVoicePreferences&) = default;
};

struct VoiceLibrary {
  static constexpr std::uint16_t kSchemaVersion = 1;

  std::uint16_t schema_version = kSchemaVersion;
  std::optional<ImportedVoicePreferences> preferences;
  std::vector<ImportedVocabulary> vocabulary;
  std::vector<ImportedVoiceHistory> history;
  bool history_included = false;

  // Schema version, list sizes, the byte bounds of every text and unique ids
  // within the vocabulary and within the history.
  bool valid() const;

  // The transcript with the vocabulary applied: longest original first,
  // ASCII letters matched without case, only at word boundaries of the
  // transcript, replacements never rescanned. Gives the transcript unchanged
  // when the library is invalid, the dictionary is switched off, the text or
  // the output would pass 32 KiB, or the work bound is reached.
  std::string postprocess(std::string_view transcript) const;

  friend bool operator==(const VoiceLibrary&, const VoiceLibrary&) = default;
};

// Keys in the order of the fields; absent optional values as null.
core::Json to_json(const ImportedVocabulary& entry);
core::Json to_json(const ImportedVoiceHistory& entry);
core::Json to_json(const ImportedVoicePreferences& preferences);
core::Json to_json(const VoiceLibrary& library);

// Unknown and repeated keys are refused; optional keys may be missing or
// null. Reading does not check the bounds.
std::expected<ImportedVocabulary, core::JsonError> read_imported_vocabulary(const core::Json& value,
                                                                            const std::string& path = "$");
std::expected<ImportedVoiceHistory, core::JsonError> read_imported_voice_history(const core::Json& value,
                                                                                 const std::string& path = "$");
std::expected<ImportedVoicePreferences, core::JsonError> read_imported_voice_preferences(const core::Json& value,
                                                                                         const std::string& path = "$");
std::expected<VoiceLibrary, core::JsonError> read_voice_library(const core::Json& value, const std::string& path = "$");

}  // namespace vz::domain
