#pragma once

// The import of the Vocalyn desktop app's data into the signed-in user's
// voice library, in two steps: a preview reads and parses Vocalyn's files
// (vocalyn_bundle.hpp), keeps the result under a new random id and answers
// with its counts; an apply of that id, within 600 seconds and from the
// same sign-in session, reads the files again without parsing them, and
// only when their fingerprint is unchanged merges the kept library into the
// stored one (`import_voice_library`) and forgets the preview.
//
// Previews and applies run one at a time, in arrival order, under the
// operation lock. The one kept preview sits under a short lock of its own
// that `clear` also takes, so a sign-out, a quit or a new page empties it
// while a reading runs; `clear` raises the generation first, and a preview
// whose reading straddled a raise keeps nothing ("This Vocalyn preview was
// cancelled.").
//
// Failures are the sentences of this feature (static text). Readings run on
// the blocking pool; ages are taken on the clock. Shared by handle; any
// thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "libs/core/async/async_mutex.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/voice/voice_library_store.hpp"
#include "voice/vocalyn/vocalyn_bundle.hpp"

namespace vz::core {
class BlockingPool;
}

namespace vz::voice {

inline constexpr std::string_view kVocalynPreviewCancelled = "This Vocalyn preview was cancelled.";
inline constexpr std::string_view kVocalynRefreshPreview = "Refresh the Vocalyn preview before importing.";
inline constexpr std::string_view kVocalynDataChanged = "Vocalyn data changed. Refresh the preview before importing.";
inline constexpr std::string_view kVocalynNoData = "No supported Vocalyn data was found.";
inline constexpr std::chrono::seconds kVocalynPreviewLifetime{600};

namespace dictation_import {

// What a preview answers:
// {"schemaVersion":1,"previewId","sourceFound","hasPreferences",
//  "vocabularyCount","historyCount":n|null,"skippedCount","hasImportableData"}.
struct PreviewView {
  std::uint16_t schema_version = 1;
  core::Uuid preview_id;
  bool source_found = false;
  bool has_preferences = false;
  std::uint64_t vocabulary_count = 0;
  std::optional<std::uint64_t> history_count;  // none when history was not asked for
  std::uint64_t skipped_count = 0;
  bool has_importable_data = false;
};

VZ_DESCRIBED(PreviewView);

}  // namespace dictation_import

template <typename T>
using VocalynResult = std::expected<T, std::string_view>;

class VocalynImporter {
 public:
  struct Options {
    // The user's configuration and data homes; none when unknown.
    std::optional<std::filesystem::path> config_home;
    std::optional<std::filesystem::path> data_home;
    persistence::PersistenceService persistence;
    std::shared_ptr<const core::Clock> clock;
    core::BlockingPool& blocking;
  };

  explicit VocalynImporter(Options options);
  VocalynImporter(const VocalynImporter&) = delete;
  VocalynImporter& operator=(const VocalynImporter&) = delete;

  // Vocalyn's two folders: each home joined with "vocalyn".
  const std::optional<std::filesystem::path>& config_folder() const { return config_folder_; }
  const std::optional<std::filesystem::path>& data_folder() const { return data_folder_; }

  // Forgets the kept preview and voids a preview still reading. Never waits
  // for the operation lock.
  void clear();

  // `binding` is the session binding of the command (the preview's owner).
  boost::asio::awaitable<VocalynResult<dictation_import::PreviewView>> preview(std::string binding,
                                                                               vocalyn::HistoryWanted history);
  // `owner` is the signed-in user whose voice library receives the import.
  boost::asio::awaitable<VocalynResult<persistence::voice_library::VoiceImportOutcome>> apply(std::string binding,
                                                                                              std::string owner,
                                                                                              core::Uuid preview_id);

 private:
  struct Kept {
    std::string binding;
    vocalyn::Bundle bundle;
    core::SteadyTime created;
    core::Uuid preview_id;
    vocalyn::HistoryWanted history = vocalyn::HistoryWanted::No;
  };
  // What an apply takes out of the kept preview.
  struct Taken {
    domain::VoiceLibrary library;
    std::string fingerprint;
    vocalyn::HistoryWanted history = vocalyn::HistoryWanted::No;
  };

  boost::asio::awaitable<VocalynResult<vocalyn::Bundle>> read(vocalyn::HistoryWanted history, vocalyn::ReadMode mode);
  VocalynResult<Taken> take_kept(const std::string& binding, const core::Uuid& preview_id) const;
  VocalynResult<dictation_import::PreviewView> keep(std::string binding, vocalyn::Bundle bundle,
                                                    vocalyn::HistoryWanted history, std::uint64_t generation);

  std::optional<std::filesystem::path> config_folder_;
  std::optional<std::filesystem::path> data_folder_;
  persistence::PersistenceService persistence_;
  std::shared_ptr<const core::Clock> clock_;
  core::BlockingPool* blocking_;

  core::AsyncMutex operation_;
  mutable std::mutex slot_mutex_;
  std::optional<Kept> slot_;  // guarded by slot_mutex_
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace vz::voice
