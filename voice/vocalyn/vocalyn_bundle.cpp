/*
 * Reads settings, vocabulary and, when wanted, history from two optional folders into one bundle,
 * and takes a SHA-256 fingerprint of what it found. `read_bundle` checks for newer storage first,
 * then runs the three readers in a fixed order over one shared `Reading`. Their bytes come through
 * `file`, which feeds the hash, and then through `parsed`, which turns them into an object unless
 * the reading only verifies. Verifying therefore gives the same fingerprint as a full reading of
 * unchanged files. A bad file ends the reading, while a bad row is merely skipped and counted.
 */
#include "voice/vocalyn/vocalyn_bundle.hpp"

#include <array>
#include <cerrno>
#include <initializer_list>
#include <unordered_set>

#include <sys/stat.h>

#include "libs/core/crypto.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "platform/voice/voice_context_files.hpp"

namespace vz::voice::vocalyn {
namespace {

namespace fs = std::filesystem;

std::unexpected<Message> general_failure() { return std::unexpected(kGeneralFailure); }

void feed_byte(core::Sha256& fingerprint, std::uint8_t byte) { fingerprint.update(core::ByteView(&byte, 1)); }

void feed_length(core::Sha256& fingerprint, std::uint64_t length) {
  std::array<std::uint8_t, 8> little{};
  // Lowest byte first whatever the machine's own order, so a fingerprint does not depend on it:
  // 258 is fed as 2, 1 and six zeros.
  for (std::size_t i = 0; i < little.size(); ++i) little[i] = static_cast<std::uint8_t>(length >> (8 * i));
  fingerprint.update(core::ByteView(little.data(), little.size()));
}

// The value at a path of member names (a JSON Pointer of plain names).
const core::Json* at(const core::Json& root, std::initializer_list<std::string_view> names) {
  const core::Json* value = &root;
  for (std::string_view name : names) {
    value = core::find_member(*value, name);
    // A step missing anywhere on the path makes the whole value missing. A pointer that is
    // returned points into `root` and is good only as long as `root` lives.
    if (value == nullptr) return nullptr;
  }
  return value;
}

// The first key's value when it is there, else the second's.
const core::Json* either(const core::Json& object, std::string_view first, std::string_view second) {
  const core::Json* value = core::find_member(object, first);
  // Presence decides, not usefulness: a `rawText` holding the number 5 still hides a good
  // `raw_text`, and the caller then gets no text.
  return value != nullptr ? value : core::find_member(object, second);
}

bool is_integer_one(const core::Json* value) {
  // The type is checked as well as the value, so 1.0, "1" and true are not accepted as a version.
  return value != nullptr && value->is_number_unsigned() && value->get<std::uint64_t>() == 1;
}

std::optional<std::uint64_t> non_negative(const core::Json* value) {
  // Negative numbers and fractions are treated like a missing value: -3 and 2.5 both give none.
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

std::optional<bool> boolean(const core::Json* value) {
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z alone and ignores the locale; other bytes, such as those of accented letters,
    // must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

domain::ImportedVoicePreferences preferences_of(const core::Json& config) {
  // Settings are taken one by one: a missing, mistyped or overlong one stays unset and does not
  // spoil the others.
  domain::ImportedVoicePreferences preferences;
  if (const core::Json* mode = at(config, {"transcription", "mode"}); mode != nullptr && mode->is_string()) {
    const auto& text = mode->get_ref<const std::string&>();
    // Any other word leaves the mode unset, so an unknown mode is not mistaken for one of these
    // two.
    if (text == "local") preferences.mode = domain::DictationMode::Local;
    if (text == "cloud") preferences.mode = domain::DictationMode::Cloud;
  }
  preferences.model = bounded(at(config, {"transcription", "model"}), 128);
  preferences.language = bounded(at(config, {"transcription", "language"}), 32);
  preferences.recording_sounds = boolean(at(config, {"audio", "recording_sound_enabled"}));
  preferences.dictionary_enabled = boolean(at(config, {"dictionary", "enabled"}));
  preferences.custom_instructions = bounded(at(config, {"instructions", "custom_instructions"}), 4'096);
  preferences.copy_to_clipboard = boolean(at(config, {"output", "copy_to_clipboard"}));
  preferences.auto_enhance_prompt = boolean(at(config, {"output", "auto_enhance_prompt"}));
  return preferences;
}

std::optional<domain::ImportedVocabulary> vocabulary_entry(const core::Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto id = bounded(core::find_member(element, "id"), 128);
  auto original = bounded(core::find_member(element, "original"), 2'048);
  auto replacement = bounded(core::find_member(element, "replacement"), 2'048);
  auto created_at = bounded(core::find_member(element, "createdAt"), 64);
  auto updated_at = bounded(core::find_member(element, "updatedAt"), 64);
  // These five are required. An entry lacking one is dropped whole, and `take_rows` counts it as
  // skipped.
  if (!id || !original || !replacement || !created_at || !updated_at) return std::nullopt;
  const core::Json* category = core::find_member(element, "category");
  // "Auto-Detected" matches too. An entry with no category, or one that is not a string, is kept
  // without the mark for review.
  const bool review = category != nullptr && category->is_string() &&
                      ascii_equal_ignoring_case(category->get_ref<const std::string&>(), "auto-detected");
  return domain::ImportedVocabulary{.id = std::move(*id),
                                    .original = std::move(*original),
                                    .replacement = std::move(*replacement),
                                    .category = bounded(category, 64),
                                    .requires_review = review,
                                    .created_at = std::move(*created_at),
                                    .updated_at = std::move(*updated_at)};
}

std::optional<domain::ImportedVoiceHistory> history_record(const core::Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto id = bounded(core::find_member(element, "id"), 128);
  auto text = bounded(core::find_member(element, "text"), 100'000);
  auto timestamp = bounded(core::find_member(element, "timestamp"), 64);
  // Without an id, a text or a time the record is dropped; a text over 100,000 bytes counts as
  // missing and is not cut short.
  if (!id || !text || !timestamp) return std::nullopt;
  // Word count and duration fall back to 0 when unreadable, but the transcription time stays
  // unset, so "unknown" and 0 remain distinct there.
  return domain::ImportedVoiceHistory{
      .id = std::move(*id),
      .text = std::move(*text),
      .raw_text = bounded(either(element, "rawText", "raw_text"), 100'000),
      .word_count = non_negative(either(element, "wordCount", "word_count")).value_or(0),
      .duration_seconds = non_negative(either(element, "durationSeconds", "duration_seconds")).value_or(0),
      .transcription_milliseconds =
          non_negative(either(element, "transcriptionMilliseconds", "transcription_milliseconds")),
      .model = bounded(core::find_member(element, "model"), 128),
      .timestamp = std::move(*timestamp)};
}

// Takes the rows of `array` in order into `rows`: the first of an id wins,
// at most `cap` are taken, every other element is counted as skipped.
template <typename Row, typename Parse>
Result<std::uint64_t> take_rows(const core::Json* array, std::size_t cap, Parse parse, std::vector<Row>& rows) {
  // A missing or oversized array fails the whole reading, unlike a bad element inside it.
  if (array == nullptr || !array->is_array() || array->size() > kMaxElements) return general_failure();
  std::uint64_t skipped = 0;
  std::unordered_set<std::string> ids;
  for (const core::Json& element : *array) {
    // Once `cap` rows are taken, the remaining elements are not parsed at all.
    std::optional<Row> row = rows.size() < cap ? parse(element) : std::nullopt;
    // The order matters: the id may be read only when there is a row. An element that failed to
    // parse does not reserve its id, so a later good one can still use it. With a cap of 2, the
    // ids a, a, b, c give rows a and b and 2 skipped.
    if (!row || !ids.insert(row->id).second) {
      ++skipped;
      continue;
    }
    rows.push_back(std::move(*row));
  }
  return skipped;
}

Result<bool> any_exists(const fs::path& folder, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    // An error while looking ends the search as a failure and is not taken for "absent".
    auto found = VZ_TRY(vocalyn::exists(folder / name));
    if (found) return true;
  }
  return false;
}

// What a reading keeps between its steps.
struct Reading {
  // Both folders are references to the arguments of `read_bundle`, so a `Reading` must not outlive
  // that call.
  const std::optional<fs::path>& config;
  const std::optional<fs::path>& data;
  ReadMode mode;
  core::Sha256 fingerprint;
  Bundle bundle;
};

// A data file just read: its object, or none when it is absent or the
// reading only verifies.
Result<std::optional<core::Json>> parsed(Reading& reading, Result<std::optional<std::string>> bytes,
                                         std::size_t bound) {
  if (!bytes) return std::unexpected(bytes.error());
  // An absent file is a success with no object, so its part of the library simply stays empty.
  if (!*bytes) return std::nullopt;
  // Set before the mode is looked at, so a verifying pass also reports whether any source was
  // there.
  reading.bundle.source_found = true;
  if (reading.mode == ReadMode::Verify) return std::nullopt;
  auto root = VZ_TRY(object(**bytes, bound));
  return std::move(root);
}

Result<void> read_config(Reading& reading) {
  auto config =
      VZ_TRY(parsed(reading, file(reading.config, kConfigFile, kConfigBound, reading.fingerprint), kConfigBound));
  if (config) reading.bundle.library.preferences = preferences_of(*config);
  return {};
}

Result<void> read_vocabulary(Reading& reading) {
  auto root = VZ_TRY(
      parsed(reading, file(reading.data, kVocabularyFile, kVocabularyBound, reading.fingerprint), kVocabularyBound));
  if (!root) return {};
  // Rows go straight into the library; a failure here abandons the whole bundle, so no half-filled
  // list gets out.
  auto skipped = VZ_TRY(take_rows(core::find_member(*root, "entries"), domain::kMaxVoiceVocabulary, vocabulary_entry,
                                  reading.bundle.library.vocabulary));
  // Added to a total shared with the history, which `read_bundle` holds against one limit.
  reading.bundle.skipped += skipped;
  return {};
}

// The history file's bytes (state file first), after the two markers.
Result<std::optional<std::string>> history_bytes(Reading& reading, bool& state_file) {
  bool migrated = false;
  if (reading.data) {
    auto deleting = VZ_TRY(vocalyn::exists(*reading.data / kDeletionMarker));
    // Checked before any history file is opened, so a deletion under way wins even over a readable
    // state file.
    if (deleting) return std::unexpected(kUnfinishedDeletion);
    auto moved = VZ_TRY(vocalyn::exists(*reading.data / kMigratedMarker));
    migrated = moved;
  }
  auto state = file(reading.data, kHistoryStateFile, kHistoryBound, reading.fingerprint);
  // A failed read is returned as well: falling through to the older file would hide a damaged
  // state file behind older records.
  if (!state || *state) {
    state_file = true;
    return state;
  }
  // The marker is there but the state file is not, so the older file must not be passed off as the
  // current history.
  if (migrated) return std::unexpected(kMigrationRecovery);
  state_file = false;
  // By now the hash already holds the state file's name and its "absent" byte, so the same records
  // found in the older file give another fingerprint.
  return file(reading.data, kHistoryFile, kHistoryBound, reading.fingerprint);
}

Result<void> read_history(Reading& reading) {
  bool state_file = false;
  auto root = VZ_TRY(parsed(reading, history_bytes(reading, state_file), kHistoryBound));
  if (!root) return {};
  // `object` lets a file without a version pass; the state file has to carry one. A verifying pass
  // returns above and does not check this.
  if (state_file && !is_integer_one(core::find_member(*root, "version"))) return general_failure();
  auto skipped = VZ_TRY(take_rows(core::find_member(*root, "records"), domain::kMaxVoiceHistory, history_record,
                                  reading.bundle.library.history));
  reading.bundle.skipped += skipped;
  return {};
}

}  // namespace

std::optional<std::string> bounded(const core::Json* value, std::size_t max) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view text = core::trim_white_space(value->get_ref<const std::string&>());
  // Limits count bytes after trimming, and an overlong text is refused, not shortened. With a
  // limit of 32, "  en " gives "en", while blank text or one holding a NUL gives none.
  if (text.empty() || text.size() > max || text.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

Result<bool> exists(const fs::path& path) {
  struct stat info {};
  // `lstat` does not follow links, so a link whose target is gone still counts as existing.
  if (::lstat(path.c_str(), &info) == 0) return true;
  // Other errors, such as a folder that may not be searched, are failures: reporting "absent"
  // could make a marker go unnoticed.
  if (errno == ENOENT) return false;
  return general_failure();
}

Result<std::optional<std::string>> file(const std::optional<fs::path>& folder, std::string_view name, std::size_t bound,
                                        core::Sha256& fingerprint) {
  // The name goes in first, even for an absent file, so equal bytes under two names give different
  // fingerprints.
  fingerprint.update(name);
  struct stat info {};
  const bool listed = folder && ::lstat(folder->c_str(), &info) == 0;
  // `errno` is looked at only when `lstat` has just failed. A folder not given and one that does
  // not exist are hashed alike, as an absent file.
  if (!folder || (!listed && errno == ENOENT)) {
    feed_byte(fingerprint, 0);
    return std::nullopt;
  }
  // A link to a folder is not the folder.
  if (!listed || !S_ISDIR(info.st_mode)) return general_failure();
  auto found = VZ_TRY(vocalyn::exists(*folder / name));
  if (!found) {
    feed_byte(fingerprint, 0);
    return std::nullopt;
  }
  std::error_code error;
  // Resolves links in the folders above; the folder itself was already refused if it was a link.
  const fs::path canonical = fs::canonical(*folder, error);
  if (error) return general_failure();
  auto bytes = platform::voice_context_files::read(canonical, fs::path(name), bound);
  if (!bytes) return general_failure();
  // The 1 separates an empty file from an absent one, and the length marks where the contents end,
  // so bytes cannot pass from one file to the next without changing the hash.
  feed_byte(fingerprint, 1);
  feed_length(fingerprint, bytes->size());
  fingerprint.update(std::string_view(*bytes));
  return std::move(*bytes);
}

Result<core::Json> object(std::string_view bytes, std::size_t bound) {
  auto parsed = core::parse_json(bytes, {.max_bytes = bound});
  if (!parsed || !parsed->is_object()) return general_failure();
  // Either key may be missing, but one that is present must be the integer 1; a later format is
  // refused before any of its members are read.
  for (std::string_view key : {"version", "schemaVersion"}) {
    const core::Json* version = core::find_member(*parsed, key);
    if (version != nullptr && !is_integer_one(version)) return general_failure();
  }
  return std::move(*parsed);
}

Result<Bundle> read_bundle(const std::optional<fs::path>& config_folder, const std::optional<fs::path>& data_folder,
                           HistoryWanted history, ReadMode mode) {
  Reading reading{.config = config_folder, .data = data_folder, .mode = mode, .fingerprint = {}, .bundle = {}};
  if (data_folder) {
    // Comes before the three files are read, so older files lying beside newer storage are not
    // taken for the current data.
    auto newer = VZ_TRY(any_exists(*data_folder, {kNewerVocabularyMarker, kAccountsMarker}));
    if (newer) return std::unexpected(kNewerStorage);
  }
  // Part of the fingerprint, so the same files read with and without history do not compare equal.
  feed_byte(reading.fingerprint, history == HistoryWanted::Yes ? 1 : 0);
  // The order of these readers is part of the fingerprint: swapping two would change it for
  // unchanged files.
  VZ_TRY(read_config(reading));
  VZ_TRY(read_vocabulary(reading));
  if (history == HistoryWanted::Yes) {
    VZ_TRY(read_history(reading));
  }
  // Too many skipped rows fail the whole reading, so a mostly unreadable source does not pass as a
  // small library.
  if (reading.bundle.skipped > kMaxSkipped || !reading.bundle.library.valid()) return general_failure();
  reading.bundle.library.schema_version = domain::VoiceLibrary::kSchemaVersion;
  reading.bundle.library.history_included = history == HistoryWanted::Yes;
  // The hash is closed only after the last reader has fed it.
  const core::Sha256Digest digest = reading.fingerprint.finish();
  reading.bundle.fingerprint = core::hex_encode(digest);
  return std::move(reading.bundle);
}

}  // namespace vz::voice::vocalyn
