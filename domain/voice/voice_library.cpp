/*
 * Checks an imported voice library, applies its vocabulary to finished transcripts and converts it
 * to and from JSON. `postprocess` asks `valid` first, so the matching code can rely on non-empty
 * originals, bounded lengths and unique ids. It then walks the transcript from left to right,
 * trying the sorted entries at the current position and copying one scalar when none fits. The
 * matching helpers read the input transcript and not the output, which is what keeps replacements
 * from being matched again. The JSON half is independent of this: one record description per type
 * serves both reading and writing, and a library that was read still has to pass `valid`.
 */
#include "domain/voice/voice_library.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::domain {
namespace {

// These limits count bytes, not characters: a letter outside ASCII takes two to four of them in
// UTF-8.
constexpr std::size_t kMaxIdBytes = 128;
// Bounds both sides of a replacement. It also limits how far `postprocess` can overshoot its
// output limit with one append.
constexpr std::size_t kMaxPhraseBytes = 2'048;
// Timestamps are checked for length and NUL only, not parsed, so any short text passes.
constexpr std::size_t kMaxStampBytes = 64;
constexpr std::size_t kMaxHistoryTextBytes = 100'000;
constexpr std::size_t kMaxModelBytes = 128;
constexpr std::size_t kMaxLanguageBytes = 32;
constexpr std::size_t kMaxInstructionsBytes = 4'096;

// A bounded text 1..max: at least one byte, at most `max`, no NUL.
bool bounded(std::string_view text, std::size_t max) {
  return !text.empty() && text.size() <= max && text.find('\0') == std::string_view::npos;
}

// An absent value passes, but one that is present must not be empty: nullopt is fine, "" is
// refused.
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

// Works for both lists because it touches nothing but `id`. The set holds views into the entries,
// so no id is copied and the vector must stay unchanged while this runs.
template <typename Entry>
bool unique_ids(const std::vector<Entry>& entries) {
  std::unordered_set<std::string_view> seen;
  for (const Entry& entry : entries) {
    // `insert` reports false in `second` when the id is already there, so the first duplicate ends
    // the scan.
    if (!seen.insert(entry.id).second) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Matching

bool is_boundary(std::string_view text, std::size_t offset) {
  // UTF-8 continuation bytes have the form 10xxxxxx, which the mask reduces to 0x80. In "ä" (C3
  // A4) offset 0 is a boundary and offset 1 is not. The end of the text counts as a boundary, and
  // testing it first keeps the index in range.
  return offset >= text.size() || (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

bool is_word_scalar(char32_t scalar) {
  return scalar == U'_' || core::is_alphabetic(scalar) || core::is_numeric(scalar);
}

// The scalar that ends right before `offset` (> 0).
char32_t scalar_before(std::string_view text, std::size_t offset) {
  // Steps back over continuation bytes to the lead byte, at most four bytes in total, the longest
  // UTF-8 sequence. For "ég" and offset 2 it starts at A9, moves to C3 and decodes "é". An offset
  // of 0 would wrap around here, so the caller has to rule it out.
  std::size_t start = offset - 1;
  while (start > 0 && offset - start < 4 && !is_boundary(text, start)) --start;
  return core::decode_utf8(text, start).scalar;
}

char voice_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only ASCII letters fold: "Gpt" matches "gpt", "Ä" does not match "ä".
bool equal_ascii_folded(std::string_view a, std::string_view b) {
  // The four-iterator form of `std::equal` also compares the lengths, so texts of different size
  // are unequal and neither is read past its end.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return voice_ascii_lower(x) == voice_ascii_lower(y); });
}

// Expects `position` to be at most the transcript size and at the start of a scalar; `postprocess`
// keeps both true. The neighbours on both sides are tested whatever the original itself begins or
// ends with.
bool matches_at(std::string_view transcript, std::size_t position, std::string_view original) {
  // Subtracting from the size, rather than adding to the position, cannot overflow, and it
  // guarantees that `end` lies within the transcript.
  if (original.size() > transcript.size() - position) return false;
  const std::size_t end = position + original.size();
  // Refuses a match that would stop in the middle of a scalar and leave its remaining bytes behind
  // in the output.
  if (!is_boundary(transcript, end)) return false;
  if (!equal_ascii_folded(transcript.substr(position, original.size()), original)) return false;
  if (position > 0 && is_word_scalar(scalar_before(transcript, position))) return false;
  // In "gpt2" the scalar after the match is numeric, so "gpt" is refused; in "gpt." it is
  // punctuation, so the match stands. At the end of the transcript there is nothing to decode.
  return end == transcript.size() || !is_word_scalar(core::decode_utf8(transcript, end).scalar);
}

// Entries that may be applied, longest original first, then by id.
std::vector<const ImportedVocabulary*> applicable(const std::vector<ImportedVocabulary>& vocabulary) {
  // The pointers refer into `vocabulary`, which must outlive the result and must not be resized
  // meanwhile.
  std::vector<const ImportedVocabulary*> out;
  for (const auto& entry : vocabulary) {
    if (!entry.requires_review) out.push_back(&entry);
  }
  std::sort(out.begin(), out.end(), [](const ImportedVocabulary* a, const ImportedVocabulary* b) {
    // Length is in bytes. `std::sort` does not keep equal elements in order, so the id decides
    // ties; as ids are unique in a valid library, the order does not depend on how the list was
    // stored.
    if (a->original.size() != b->original.size()) return a->original.size() > b->original.size();
    return a->id < b->id;
  });
  return out;
}

// ---------------------------------------------------------------------------
// JSON

namespace codec = core::codec;

// The strings are the keys of the stored JSON and are separate from the C++ names, so a member can
// be renamed freely while changing a key breaks data already written.
constexpr auto kVocabulary =
    codec::record<ImportedVocabulary>("ImportedVocabulary", codec::field("id", &ImportedVocabulary::id),
                                      codec::field("original", &ImportedVocabulary::original),
                                      codec::field("replacement", &ImportedVocabulary::replacement),
                                      codec::field("category", &ImportedVocabulary::category),
                                      codec::field("requiresReview", &ImportedVocabulary::requires_review),
                                      codec::field("createdAt", &ImportedVocabulary::created_at),
                                      codec::field("updatedAt", &ImportedVocabulary::updated_at));

constexpr auto kHistory = codec::record<ImportedVoiceHistory>(
    "ImportedVoiceHistory", codec::field("id", &ImportedVoiceHistory::id),
    codec::field("text", &ImportedVoiceHistory::text), codec::field("rawText", &ImportedVoiceHistory::raw_text),
    codec::field("wordCount", &ImportedVoiceHistory::word_count),
    codec::field("durationSeconds", &ImportedVoiceHistory::duration_seconds),
    codec::field("transcriptionMilliseconds", &ImportedVoiceHistory::transcription_milliseconds),
    codec::field("model", &ImportedVoiceHistory::model), codec::field("timestamp", &ImportedVoiceHistory::timestamp));

// `mode` is an enum, so it needs its own pair of conversions: `read_dictation_mode` for reading
// and its name as text for writing.
constexpr auto kVoicePreferences = codec::record<ImportedVoicePreferences>(
    "ImportedVoicePreferences",
    codec::field(
        "mode", &ImportedVoicePreferences::mode,
        codec::custom<DictationMode>(read_dictation_mode, [](DictationMode mode) { return core::Json(name(mode)); })),
    codec::field("model", &ImportedVoicePreferences::model),
    codec::field("language", &ImportedVoicePreferences::language),
    codec::field("recordingSounds", &ImportedVoicePreferences::recording_sounds),
    codec::field("dictionaryEnabled", &ImportedVoicePreferences::dictionary_enabled),
    codec::field("customInstructions", &ImportedVoicePreferences::custom_instructions),
    codec::field("copyToClipboard", &ImportedVoicePreferences::copy_to_clipboard),
    codec::field("autoEnhancePrompt", &ImportedVoicePreferences::auto_enhance_prompt));

// Built from the three descriptions above, so it has to come after them.
constexpr auto kLibrary = codec::record<VoiceLibrary>(
    "VoiceLibrary", codec::field("schemaVersion", &VoiceLibrary::schema_version),
    codec::field("preferences", &VoiceLibrary::preferences, codec::nested(kVoicePreferences)),
    codec::field("vocabulary", &VoiceLibrary::vocabulary, codec::array_of(codec::nested(kVocabulary))),
    codec::field("history", &VoiceLibrary::history, codec::array_of(codec::nested(kHistory))),
    codec::field("historyIncluded", &VoiceLibrary::history_included));

}  // namespace

bool VoiceLibrary::valid() const {
  if (schema_version != kSchemaVersion) return false;
  // The list sizes are tested before the loops, so an oversized library is refused without looking
  // at its entries.
  if (vocabulary.size() > kMaxVoiceVocabulary || history.size() > kMaxVoiceHistory) return false;
  for (const auto& entry : vocabulary) {
    if (!valid_entry(entry)) return false;
  }
  for (const auto& entry : history) {
    if (!valid_entry(entry)) return false;
  }
  if (preferences && !valid_preferences(*preferences)) return false;
  // Ids are compared within one list at a time; a vocabulary entry and a history entry may share
  // an id.
  return unique_ids(vocabulary) && unique_ids(history);
}

std::string VoiceLibrary::postprocess(std::string_view transcript) const {
  // The size test comes first because it is cheap, whereas `valid` goes through the whole library
  // on each call.
  if (transcript.size() > kMaxPostprocessBytes || !valid()) return std::string(transcript);
  // Only an explicit false switches the dictionary off. Missing preferences, or preferences
  // without the flag, leave it on.
  if (preferences && preferences->dictionary_enabled.has_value() && !*preferences->dictionary_enabled) {
    return std::string(transcript);
  }
  // With the longest original first, the first hit is also the longest: "gpt four" is tried before
  // "gpt".
  const std::vector<const ImportedVocabulary*> entries = applicable(vocabulary);
  std::string out;
  // Counts the bytes of originals tried, over all positions. With originals totalling 10,000 bytes
  // and no hits, 838 positions fit into the bound of 8,388,608 and the next one exceeds it.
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
      // `valid` has refused empty originals, so a hit moves the position forward and the loop
      // ends.
      position += hit->original.size();
    } else {
      // Copies a whole scalar, not a byte, so that the next position is again the start of one, as
      // `matches_at` expects.
      const std::size_t length = core::decode_utf8(transcript, position).length;
      out.append(transcript.substr(position, length));
      position += length;
    }
    // Tested after each append, so the buffer exceeds the limit by at most one replacement: 32,768
    // + 2,048 = 34,816 bytes.
    if (out.size() > kMaxPostprocessBytes) return std::string(transcript);
  }
  return out;
}

core::Json to_json(const ImportedVocabulary& entry) { return kVocabulary.write(entry); }
core::Json to_json(const ImportedVoiceHistory& entry) { return kHistory.write(entry); }
core::Json to_json(const ImportedVoicePreferences& preferences) { return kVoicePreferences.write(preferences); }
core::Json to_json(const VoiceLibrary& library) { return kLibrary.write(library); }

std::expected<ImportedVocabulary, core::JsonError> read_imported_vocabulary(const core::Json& value,
                                                                            const std::string& path) {
  return kVocabulary.read(value, path);
}

std::expected<ImportedVoiceHistory, core::JsonError> read_imported_voice_history(const core::Json& value,
                                                                                 const std::string& path) {
  return kHistory.read(value, path);
}

std::expected<ImportedVoicePreferences, core::JsonError> read_imported_voice_preferences(const core::Json& value,
                                                                                         const std::string& path) {
  return kVoicePreferences.read(value, path);
}

// Success means that the shape and the types are right. Call `valid` before relying on sizes or
// unique ids.
std::expected<VoiceLibrary, core::JsonError> read_voice_library(const core::Json& value, const std::string& path) {
  return kLibrary.read(value, path);
}

}  // namespace vz::domain
