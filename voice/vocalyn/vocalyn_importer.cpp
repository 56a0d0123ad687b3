/*
 * Keeps at most one parsed preview in memory and imports it later if the files have not changed. A
 * preview reads in parse mode and stores the bundle through `keep`; an apply copies it out with
 * `take_kept`, reads again in verify mode, compares fingerprints and hands the copy to
 * persistence. The operation lock spans both whole sequences, while the slot mutex covers just the
 * short accesses to the slot and is not held across a suspension. The generation links `clear` to
 * a reading in flight, because `clear` does not wait for the operation lock.
 */
#include "voice/vocalyn/vocalyn_importer.hpp"

#include <utility>

#include "libs/core/async/blocking_pool.hpp"

namespace vz::voice {
namespace {

// An unknown home stays unknown. Joining "vocalyn" to an empty path instead would give a relative
// path that resolves against the working directory.
std::optional<std::filesystem::path> vocalyn_folder(const std::optional<std::filesystem::path>& home) {
  if (!home) return std::nullopt;
  return *home / "vocalyn";
}

dictation_import::PreviewView preview_of(const vocalyn::Bundle& bundle, const core::Uuid& id,
                                         vocalyn::HistoryWanted history) {
  dictation_import::PreviewView view;
  view.preview_id = id;
  view.source_found = bundle.source_found;
  view.has_preferences = bundle.library.preferences.has_value();
  view.vocabulary_count = bundle.library.vocabulary.size();
  // Stays null when history was not wanted, so that a reader can tell "not asked" from a count of
  // 0.
  if (history == vocalyn::HistoryWanted::Yes) view.history_count = bundle.library.history.size();
  view.skipped_count = bundle.skipped;
  view.has_importable_data = view.has_preferences || view.vocabulary_count > 0 || !bundle.library.history.empty();
  return view;
}

}  // namespace

// The pool is kept as a plain pointer, so it must outlive the importer; persistence and the clock
// are held by the importer itself.
VocalynImporter::VocalynImporter(Options options)
    : config_folder_(vocalyn_folder(options.config_home)),
      data_folder_(vocalyn_folder(options.data_home)),
      persistence_(std::move(options.persistence)),
      clock_(std::move(options.clock)),
      blocking_(&options.blocking) {}

void VocalynImporter::clear() {
  // Raising the generation before taking the lock closes both orders against `keep`. If `keep`
  // gets the lock later, it sees the new number and stores nothing; if it already has the lock,
  // this call waits and then empties the slot it filled.
  generation_.fetch_add(1);
  std::lock_guard lock(slot_mutex_);
  slot_.reset();
}

boost::asio::awaitable<VocalynResult<vocalyn::Bundle>> VocalynImporter::read(vocalyn::HistoryWanted history,
                                                                             vocalyn::ReadMode mode) {
  auto reading = core::run_blocking(*blocking_, [config = config_folder_, data = data_folder_, history, mode] {
    return vocalyn::read_bundle(config, data, history, mode);
  });
  // There are two layers of failure: a task that did not complete gives the general sentence,
  // while the result of `read_bundle` passes through with its own sentence, such as
  // `kNewerStorage`.
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(vocalyn::kGeneralFailure);
  co_return std::move(*read);
}

VocalynResult<dictation_import::PreviewView> VocalynImporter::keep(std::string binding, vocalyn::Bundle bundle,
                                                                   vocalyn::HistoryWanted history,
                                                                   std::uint64_t generation) {
  const core::Uuid id = core::Uuid::v4();
  // The generation must be compared under the same lock that guards the store. Comparing first and
  // locking afterwards would let a `clear` slip in between and leave a preview behind it.
  std::lock_guard lock(slot_mutex_);
  if (generation_.load() != generation) return std::unexpected(kVocalynPreviewCancelled);
  dictation_import::PreviewView view = preview_of(bundle, id, history);
  slot_ = Kept{.binding = std::move(binding),
               .bundle = std::move(bundle),
               .created = clock_->now_monotonic(),
               .preview_id = id,
               .history = history};
  return view;
}

boost::asio::awaitable<VocalynResult<dictation_import::PreviewView>> VocalynImporter::preview(
    std::string binding, vocalyn::HistoryWanted history) {
  auto locking = operation_.lock();
  const core::AsyncMutex::Guard operation = co_await std::move(locking);
  // Noted after the lock is won and before the reading starts. A `clear` that comes while this
  // preview is still queued does not void it, but one during the reading does.
  const std::uint64_t generation = generation_.load();
  auto reading = read(history, vocalyn::ReadMode::Parse);
  auto bundle = co_await std::move(reading);
  if (!bundle) co_return std::unexpected(bundle.error());
  co_return keep(std::move(binding), std::move(*bundle), history, generation);
}

VocalynResult<VocalynImporter::Taken> VocalynImporter::take_kept(const std::string& binding,
                                                                 const core::Uuid& preview_id) const {
  std::lock_guard lock(slot_mutex_);
  // An empty slot, another id, another session and an expired age share one answer, so the caller
  // is not told which of them applied. The id and the binding are compared before the age.
  if (!slot_ || slot_->preview_id != preview_id || slot_->binding != binding ||
      clock_->now_monotonic() - slot_->created >= kVocalynPreviewLifetime) {
    return std::unexpected(kVocalynRefreshPreview);
  }
  // Copies the library and the fingerprint and leaves the slot filled, so an apply that fails
  // later can be tried again with the same id.
  return Taken{.library = slot_->bundle.library, .fingerprint = slot_->bundle.fingerprint, .history = slot_->history};
}

boost::asio::awaitable<VocalynResult<persistence::voice_library::VoiceImportOutcome>> VocalynImporter::apply(
    std::string binding, std::string owner, core::Uuid preview_id) {
  auto locking = operation_.lock();
  const core::AsyncMutex::Guard operation = co_await std::move(locking);
  auto taken = take_kept(binding, preview_id);
  if (!taken) co_return std::unexpected(taken.error());
  // Must use the history choice of the preview. Another choice would cover different data, and the
  // two fingerprints could not be compared.
  auto reading = read(taken->history, vocalyn::ReadMode::Verify);
  auto verified = co_await std::move(reading);
  if (!verified) co_return std::unexpected(verified.error());
  // Comes before the test for missing data, so files that were deleted since the preview are
  // reported as changed. `kVocalynNoData` is left for a preview that found nothing and still finds
  // nothing.
  if (verified->fingerprint != taken->fingerprint) co_return std::unexpected(kVocalynDataChanged);
  if (!verified->source_found) co_return std::unexpected(kVocalynNoData);
  auto importing = persistence::import_voice_library(persistence_, std::move(owner), std::move(taken->library));
  auto imported = co_await std::move(importing);
  if (!imported) co_return std::unexpected(vocalyn::kGeneralFailure);
  // Runs only after a successful import, which makes a preview usable once. `clear` takes the slot
  // mutex alone, so calling it with the operation lock held cannot deadlock, and a preview queued
  // behind this apply is not voided, as it has not noted its generation yet.
  clear();
  co_return *imported;
}

}  // namespace vz::voice
