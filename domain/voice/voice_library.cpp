// unity-build: excluded (defines ascii_lower and optional_text, as other domain sources do)
#include "domain/voice/voice_library.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "libs/core/unicode.hpp"

namespace vz::domain {
namespace {

constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kMaxPhraseBytes = 2'048;
constexpr std::size_t kMaxStampBytes = 64;
constexpr std::size_t kMaxHistoryTextBytes = 100'000;
constexpr std::size_t kMaxModelBytes = 128;
constexpr std::size_t kMaxLanguageBytes = 32;
constexpr std::size_t kMaxInstructionsBytes = 4'096;

// A bounded text 1..max: at least one byte, at most `max`, no NUL.
bool bounded(std::string_view text, std::size_t max) {
  return !text.empty() && text.size() <= max && text.find('\0') == std::string_view::npos;
}

bool bounded_optional(const std::optional<std::string>& text, std::size_t max) {
  return !text || bounded(std::string_view(*text), max);
}

bool valid_entry(const ImportedVocabulary& entry) {
  return bounded(entry.id, kMaxIdBytes) && bounded(entry.original, kMaxPhraseBytes) &&
         bounded(entry.replacement, kMaxPhraseBytes) && (!entry.category || dictation::text(*entry.category)) &&
         bounded(entry.created_at, kMaxStampBytes) && bounded(entry.updated_at, kMaxStampBytes);
}

bool valid_entry(const ImportedVoiceHistory& entry) {
  return bounded(entry.id, kMaxIdBytes) && bounded(entry.text, kMaxHistoryTextBytes) &&
         bounded_optional(entry.raw_text, kMaxHistoryTextBytes) && bounded_optional(entry.model, kMaxModelBytes) &&
         bounded(entry.timestamp, kMaxStampBytes);
}

bool valid_preferences(const ImportedVoicePreferences& preferences) {
  return bounded_optional(preferences.model, kMaxModelBytes) &&
         bounded_optional(preferences.language, kMaxLanguageBytes) &&
         bounded_optional(preferences.custom_instructions, kMaxInstructionsBytes);
}

template <typename Entry>
bool unique_ids(const std::vector<Entry>& entries) {
  std::unordered_set<std::string_view> seen;
  for (const Entry& entry : entries) {
    if (!seen.insert(entry.id).second) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Matching

bool is_boundary(std::string_view text, std::size_t offset) {
  return offset >= text.size() || (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

bool is_word_scalar(char32_t scalar) {
  return scalar == U'_' || core::is_alphabetic(scalar) || core::is_numeric(scalar);
}

// The scalar that ends right before `offset` (> 0).
char32_t scalar_before(std::string_view text, std::size_t offset) {
  std::size_t start = offset - 1;
  while (start > 0 && offset - start < 4 && !is_boundary(text, start)) --start;
  return core::decode_utf8(text, start).scalar;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only ASCII letters fold: "Gpt" matches "gpt", "Ä" does not match "ä".
bool equal_ascii_folded(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool matches_at(std::string_view transcript, std::size_t position, std::string_view original) {
  if (original.size() > transcript.size() - position) return false;
  const std::size_t end = position + original.size();
  if (!is_boundary(transcript, end)) return false;
  if (!equal_ascii_folded(transcript.substr(position, original.size()), original)) return false;
  if (position > 0 && is_word_scalar(scalar_before(transcript, position))) return false;
  return end == transcript.size() || !is_word_scalar(core::decode_utf8(transcript, end).scalar);
}

// Entries that may be applied, longest original first, then by id.
std::vector<const ImportedVocabulary*> applicable(const std::vector<ImportedVocabulary>& vocabulary) {
  std::vector<const ImportedVocabulary*> out;
  for (const auto& entry : vocabulary) {
    if (!entry.requires_review) out.push_back(&entry);
  }
  std::sort(out.begin(), out.end(), [](const ImportedVocabulary* a, const ImportedVocabulary* b) {
    if (a->original.size() != b->original.size()) return a->original.size() > b->original.size();
    return a->id < b->id;
  });
  return out;
}

// ---------------------------------------------------------------------------
// JSON

core::Json optional_text(const std::optional<std::string>& text) {
  return text ? core::Json(*text) : core::Json(nullptr);
}

template <typename T>
core::Json optional_value(const std::optional<T>& value) {
  return value ? core::Json(*value) : core::Json(nullptr);
}

}  // namespace

bool VoiceLibrary::valid() const {
  if (schema_version != kSchemaVersion) return false;
  if (vocabulary.size() > kMaxVoiceVocabulary || history.size() > kMaxVoiceHistory) return false;
  for (const auto& entry : vocabulary) {
    if (!valid_entry(entry)) return false;
  }
  for (const auto& entry : history) {
    if (!valid_entry(entry)) return false;
  }
  if (preferences && !valid_preferences(*preferences)) return false;
  return unique_ids(vocabulary) && unique_ids(history);
}

std::string VoiceLibrary::postprocess(std::string_view transcript) const {
  if (transcript.size() > kMaxPostprocessBytes || !valid()) return std::string(transcript);
  if (preferences && preferences->dictionary_enabled.has_value() && !*preferences->dictionary_enabled) {
    return std::string(transcript);
  }
  const std::vector<const ImportedVocabulary*> entries = applicable(vocabulary);
  std::string out;
  std::uint64_t work = 0;
  for (std::size_t position = 0; position < transcript.size();) {
    const ImportedVocabulary* hit = nullptr;
    for (const ImportedVocabulary* entry : entries) {
      // Every entry tried at every position costs its length; past the
      // bound the text is given back as spoken rather than half processed.
      work = std::min<std::uint64_t>(work + entry->original.size(), std::numeric_limits<std::uint64_t>::max());
      if (work > kMaxPostprocessWork) return std::string(transcript);
      if (matches_at(transcript, position, entry->original)) {
        hit = entry;
        break;
      }
    }
    if (hit != nullptr) {
      out += hit->replacement;
      position += hit->original.size();
    } else {
      const std::size_t length = core::decode_utf8(transcript, position).length;
      out.append(transcript.substr(position, length));
      position += length;
    }
    if (out.size() > kMaxPostprocessBytes) return std::string(transcript);
  }
  return out;
}

core::Json to_json(const ImportedVocabulary& entry) {
  core::Json out = core::Json::object();
  out["id"] = entry.id;
  out["original"] = entry.original;
  out["replacement"] = entry.replacement;
  out["category"] = optional_text(entry.category);
  out["requiresReview"] = entry.requires_review;
  out["createdAt"] = entry.created_at;
  out["updatedAt"] = entry.updated_at;
  return out;
}

core::Json to_json(const ImportedVoiceHistory& entry) {
  core::Json out = core::Json::object();
  out["id"] = entry.id;
  out["text"] = entry.text;
  out["rawText"] = optional_text(entry.raw_text);
  out["wordCount"] = entry.word_count;
  out["durationSeconds"] = entry.duration_seconds;
  out["transcriptionMilliseconds"] = optional_value(entry.transcription_milliseconds);
  out["model"] = optional_text(entry.model);
  out["timestamp"] = entry.timestamp;
  return out;
}

core::Json to_json(const ImportedVoicePreferences& preferences) {
  core::Json out = core::Json::object();
  out["mode"] = preferences.mode ? core::Json(name(*preferences.mode)) : core::Json(nullptr);
  out["model"] = optional_text(preferences.model);
  out["language"] = optional_text(preferences.language);
  out["recordingSounds"] = optional_value(preferences.recording_sounds);
  out["dictionaryEnabled"] = optional_value(preferences.dictionary_enabled);
  out["customInstructions"] = optional_text(preferences.custom_instructions);
  out["copyToClipboard"] = optional_value(preferences.copy_to_clipboard);
  out["autoEnhancePrompt"] = optional_value(preferences.auto_enhance_prompt);
  return out;
}

core::Json to_json(const VoiceLibrary& library) {
  core::Json out = core::Json::object();
  out["schemaVersion"] = library.schema_version;
  out["preferences"] = library.preferences ? to_json(*library.preferences) : core::Json(nullptr);
  core::Json vocabulary = core::Json::array();
  for (const auto& entry : library.vocabulary) vocabulary.push_back(to_json(entry));
  out["vocabulary"] = std::move(vocabulary);
  core::Json history = core::Json::array();
  for (const auto& entry : library.history) history.push_back(to_json(entry));
  out["history"] = std::move(history);
  out["historyIncluded"] = library.history_included;
  return out;
}

std::expected<ImportedVocabulary, core::JsonError> read_imported_vocabulary(const core::Json& value,
                                                                            const std::string& path) {
  core::JsonObjectReader reader(value, path, "ImportedVocabulary");
  ImportedVocabulary entry;
  entry.id = reader.string("id");
  entry.original = reader.string("original");
  entry.replacement = reader.string("replacement");
  entry.category = reader.optional_string("category");
  entry.requires_review = reader.boolean("requiresReview");
  entry.created_at = reader.string("createdAt");
  entry.updated_at = reader.string("updatedAt");
  if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
  return entry;
}

std::expected<ImportedVoiceHistory, core::JsonError> read_imported_voice_history(const core::Json& value,
                                                                                 const std::string& path) {
  core::JsonObjectReader reader(value, path, "ImportedVoiceHistory");
  ImportedVoiceHistory entry;
  entry.id = reader.string("id");
  entry.text = reader.string("text");
  entry.raw_text = reader.optional_string("rawText");
  entry.word_count = reader.unsigned_integer("wordCount");
  entry.duration_seconds = reader.unsigned_integer("durationSeconds");
  entry.transcription_milliseconds = reader.optional_unsigned_integer("transcriptionMilliseconds");
  entry.model = reader.optional_string("model");
  entry.timestamp = reader.string("timestamp");
  if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
  return entry;
}

std::expected<ImportedVoicePreferences, core::JsonError> read_imported_voice_preferences(const core::Json& value,
                                                                                         const std::string& path) {
  core::JsonObjectReader reader(value, path, "ImportedVoicePreferences");
  ImportedVoicePreferences preferences;
  if (const core::Json* mode = reader.member("mode"); mode != nullptr && !mode->is_null()) {
    auto read = read_dictation_mode(*mode, reader.member_path("mode"));
    if (read)
      preferences.mode = *read;
    else
      reader.fail_with(read.error());
  }
  preferences.model = reader.optional_string("model");
  preferences.language = reader.optional_string("language");
  preferences.recording_sounds = reader.optional_boolean("recordingSounds");
  preferences.dictionary_enabled = reader.optional_boolean("dictionaryEnabled");
  preferences.custom_instructions = reader.optional_string("customInstructions");
  preferences.copy_to_clipboard = reader.optional_boolean("copyToClipboard");
  preferences.auto_enhance_prompt = reader.optional_boolean("autoEnhancePrompt");
  if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
  return preferences;
}

std::expected<VoiceLibrary, core::JsonError> read_voice_library(const core::Json& value, const std::string& path) {
  core::JsonObjectReader reader(value, path, "VoiceLibrary");
  VoiceLibrary library;
  library.schema_version = reader.integer_as<std::uint16_t>("schemaVersion");
  if (const core::Json* preferences = reader.member("preferences"); preferences != nullptr && !preferences->is_null()) {
    auto read = read_imported_voice_preferences(*preferences, reader.member_path("preferences"));
    if (read)
      library.preferences = std::move(*read);
    else
      reader.fail_with(read.error());
  }
  auto vocabulary =
      reader.nested<std::vector<ImportedVocabulary>>("vocabulary", [](const core::Json& list, const std::string& p) {
        return core::read_array<ImportedVocabulary>(list, p, read_imported_vocabulary);
      });
  if (vocabulary) library.vocabulary = std::move(*vocabulary);
  auto history =
      reader.nested<std::vector<ImportedVoiceHistory>>("history", [](const core::Json& list, const std::string& p) {
        return core::read_array<ImportedVoiceHistory>(list, p, read_imported_voice_history);
      });
  if (history) library.history = std::move(*history);
  library.history_included = reader.boolean("historyIncluded");
  if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
  return library;
}

}  // namespace vz::domain
