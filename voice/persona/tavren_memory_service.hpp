#pragma once

// The persona memory: Tavren's settings, its two memory files, its call
// journal and the state of a call review, all kept in the private folder
// "Tavren" of the application data folder, which nothing else reads or
// writes. Files are read once, at `open`; from then on the state in memory
// is the truth and every change is made on a copy, written whole through
// `write_atomically` and only then put into the state.
//
// The handle is cheap to copy; copies share one mutex over the whole
// state. Every operation holds it from start to end, file writes and
// flushes included, so changes never interleave and a view never mixes
// states; `reveal` holds it only to copy the folder. Operations block on
// the file system: call them from the blocking pool. `cancel_reflection`
// is also called from the teardown paths and then waits for a write in
// progress. A file that could not be read at `open` blocks every write
// until the next start, so it is never replaced by the empty value shown
// in its place.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/agent/memory_ledger.hpp"
#include "domain/agent/persona.hpp"
#include "libs/core/platform_error.hpp"
#include "voice/persona/tavren_journal.hpp"
#include "voice/persona/tavren_memory_error.hpp"
#include "voice/persona/tavren_memory_target.hpp"
#include "voice/persona/tavren_memory_view.hpp"
#include "voice/persona/tavren_reflection_runtime.hpp"

namespace vz::core {
class BlockingPool;
class Clock;
}  // namespace vz::core

namespace vz::voice {

struct TavrenMemoryState {
  std::filesystem::path folder;
  domain::TavrenPersona persona;  // always normalized
  bool settings_read_only = false;
  domain::MemoryLedger builder;  // USER.md
  domain::MemoryLedger notes;    // MEMORY.md
  std::vector<TavrenJournalEntry> journal;
  ReflectionRuntime reflection;
  std::optional<std::string> problem;
  bool writes_blocked = false;

  domain::MemoryLedger& ledger(TavrenMemoryTarget target) {
    return target == TavrenMemoryTarget::Builder ? builder : notes;
  }
};

// Functions used inside the subsystem by operations that hold the lock.
// Writes `ledger` as the target's file and, once written, puts it into the
// state and clears the problem; a failure names the file in the problem.
std::expected<void, TavrenMemoryError> commit(TavrenMemoryState& state, TavrenMemoryTarget target,
                                              domain::MemoryLedger ledger);
TavrenMemoryView view(const TavrenMemoryState& state);
std::expected<void, TavrenMemoryError> save_journal(TavrenMemoryState& state, std::vector<TavrenJournalEntry> journal);

// Shows a folder in the desktop file manager (platform/desktop/reveal_directory.hpp).
using FolderRevealer = std::function<std::expected<void, core::PlatformError>(const std::filesystem::path&)>;

struct TavrenForgetResult {
  std::string forgot;
  TavrenMemoryView memory;
};

class TavrenMemoryService {
 public:
  struct Options {
    // The pool the window commands run the operations on; it outlives
    // every copy of the handle.
    core::BlockingPool* blocking = nullptr;
    // Names set-aside files by the time; the system clock when null.
    std::shared_ptr<const core::Clock> clock;
    // None: `reveal` answers RevealUnavailable.
    FolderRevealer reveal;
  };

  // Reads the folder under `app_data`; never fails and creates nothing.
  static TavrenMemoryService open(const std::filesystem::path& app_data, Options options);

  core::BlockingPool& blocking() const;
  // The clock of `Options`, or the system clock.
  const core::Clock& clock() const;

  TavrenPersonaView persona() const;
  std::expected<TavrenPersonaView, TavrenMemoryError> update_persona(const domain::TavrenPersona& requested) const;
  void cancel_reflection() const;

  TavrenMemoryView memory() const;
  std::expected<TavrenMemoryView, TavrenMemoryError> remember(TavrenMemoryTarget target, std::string_view text) const;
  std::expected<TavrenMemoryView, TavrenMemoryError> replace(TavrenMemoryTarget target, std::string_view match,
                                                             std::string_view replacement) const;
  std::expected<TavrenForgetResult, TavrenMemoryError> forget(TavrenMemoryTarget target, std::string_view match) const;
  // Empties USER.md, MEMORY.md and the journal and cancels a review, in
  // that order, stopping at the first failure (earlier steps stay done).
  std::expected<TavrenMemoryView, TavrenMemoryError> forget_everything() const;
  // Creates the folder (0700) when missing and shows it; waits for the
  // file manager's opener.
  std::expected<void, TavrenMemoryError> reveal() const;

  std::expected<TavrenMemoryView, TavrenMemoryError> record(const TavrenJournalEntryInput& input) const;

  // Runs `body(state)` under the lock: the call review and tests use it.
  template <typename Body>
  auto with_state(Body&& body) const {
    std::lock_guard lock(shared_->mutex);
    return body(shared_->state);
  }

 private:
  struct Shared {
    std::mutex mutex;
    TavrenMemoryState state;
    Options options;
  };
  explicit TavrenMemoryService(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
};

}  // namespace vz::voice
