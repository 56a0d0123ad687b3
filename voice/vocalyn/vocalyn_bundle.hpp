#pragma once

// One reading of the Vocalyn desktop app's files: its preferences from the
// configuration folder ("config.json"), its vocabulary and, when asked for,
// its dictation history from the data folder ("vocabulary.json",
// "history-state.v1.json", else "history.json"), turned into a
// `VoiceLibrary`, with a SHA-256 fingerprint over what was read.
//
// Vocalyn's files are only read, never changed. Each data file is read once,
// whole, through the no-symlink reader from the canonical folder, within its
// own bound (1 MiB, 16 MiB, 64 MiB); the marker files are only tested for
// existence and stop the reading with their own sentence. The fingerprint
// stream is one byte for the history flag, then for every data file
// considered, in order, its name, a presence byte and, when present, its
// length (u64 little-endian) and bytes; markers are not part of it.
//
// A row that breaks only itself (a required field missing or unusable, a
// repeated id, one past the 10,000 vocabulary entries or 500 history
// records) is skipped and counted; anything else that is wrong fails the
// whole reading with the general failure sentence.
//
// Blocks on the file system; call it from the blocking pool. No state.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "domain/voice/voice_library.hpp"
#include "libs/core/json/json.hpp"

namespace vz::core {
class Sha256;
}

namespace vz::voice::vocalyn {

inline constexpr std::string_view kGeneralFailure =
    "Vocalyn data could not be safely imported. The source and existing library were left unchanged.";
inline constexpr std::string_view kNewerStorage =
    "This Vocalyn dictionary uses newer storage. Legacy JSON import is unavailable; existing data was left "
    "unchanged.";
inline constexpr std::string_view kUnfinishedDeletion =
    "Vocalyn has an unfinished history deletion. Open Vocalyn to finish it, then preview again.";
inline constexpr std::string_view kMigrationRecovery =
    "Vocalyn history migration needs recovery. Legacy history was not read.";

inline constexpr std::size_t kConfigBound = 1'048'576;
inline constexpr std::size_t kVocabularyBound = 16'777'216;
inline constexpr std::size_t kHistoryBound = 67'108'864;
// The longest "entries" or "records" array, and the most skipped elements.
inline constexpr std::size_t kMaxElements = 100'000;
inline constexpr std::size_t kMaxSkipped = 100'000;

inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kVocabularyFile = "vocabulary.json";
inline constexpr std::string_view kHistoryStateFile = "history-state.v1.json";
inline constexpr std::string_view kHistoryFile = "history.json";
inline constexpr std::string_view kNewerVocabularyMarker = "vocabulary-v2.sqlite3";
inline constexpr std::string_view kAccountsMarker = "vocabulary-accounts";
inline constexpr std::string_view kDeletionMarker = "history-deletion.v1.json";
inline constexpr std::string_view kMigratedMarker = "history-migrated.v1.json";

// A sentence of this file (static text), the reason a reading failed.
using Message = std::string_view;
template <typename T>
using Result = std::expected<T, Message>;

enum class HistoryWanted : std::uint8_t { No, Yes };
// Verify: read and fingerprint only, parse nothing.
enum class ReadMode : std::uint8_t { Parse, Verify };

struct Bundle {
  // schemaVersion 1 and historyIncluded as asked; empty when verifying.
  domain::VoiceLibrary library;
  std::string fingerprint;  // 64 lower-case hex digits
  std::uint64_t skipped = 0;
  bool source_found = false;  // a config, vocabulary or (asked for) history file was there
};

Result<Bundle> read_bundle(const std::optional<std::filesystem::path>& config_folder,
                           const std::optional<std::filesystem::path>& data_folder, HistoryWanted history,
                           ReadMode mode);

// Whether anything is at `path` (a final link not followed); a missing path
// is false, any other failure the general failure.
Result<bool> exists(const std::filesystem::path& path);

// One data file's bytes, or none when the folder or the file is not there;
// feeds the fingerprint either way.
Result<std::optional<std::string>> file(const std::optional<std::filesystem::path>& folder, std::string_view name,
                                        std::size_t bound, core::Sha256& fingerprint);

// A data file as a JSON object whose "version" and "schemaVersion", where
// present, are the integer 1.
Result<core::Json> object(std::string_view bytes, std::size_t bound);

// A string trimmed of Unicode white space, 1 to `max` bytes, without NUL;
// none for anything else.
std::optional<std::string> bounded(const core::Json* value, std::size_t max);

}  // namespace vz::voice::vocalyn
