#pragma once

// The one way into the command history for the rest of the program: a cheap
// handle (copies share the store and the on/off flag) whose operations run
// their store work on the blocking pool, one at a time under the store's
// lock, and turn store failures into neutral answers with a warning in the
// log. A store found damaged during any operation is set aside and opened
// afresh (once per process), or replaced by one in memory.
//
// Opening never fails: the service lives in `~/.velmora/history.db` when
// that folder can be made private, otherwise in memory for this run, so a
// command line that slipped past redaction never lands in a folder others
// can read.
//
// Operations may be called from any task; the pool and the clock must
// outlive every copy. A caller that stops waiting does not stop the store
// work it started.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/clock.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "persistence/history/command_history_store.hpp"

namespace vz::core {
class BlockingPool;
}

namespace vz::persistence {

struct HistorySettings {
  bool enabled = true;
  std::int64_t total_rows = 0;
  std::int64_t redacted_count = 0;
  bool imported_from_corlith = false;
};
// {"enabled","totalRows","redactedCount","importedFromCorlith"}
VZ_DESCRIBED(HistorySettings);
core::Json to_json(const HistorySettings& settings);

inline constexpr std::size_t kSuggestionLimit = 5;

class HistoryService {
 public:
  struct Shared;

  static HistoryService open(const std::filesystem::path& home, core::BlockingPool& blocking, const core::Clock& clock);
  static HistoryService open_in_memory(core::BlockingPool& blocking, const core::Clock& clock);

  // Whether recording and lookups are on right now.
  bool enabled() const;
  // Whether the store lives on disk (false after a fallback to memory).
  bool on_disk() const;

  // Whether a command row was written (history on, the line kept).
  boost::asio::awaitable<bool> record(std::string session_id, std::string command, std::string cwd,
                                      std::string shell) const;
  boost::asio::awaitable<void> update_exit(std::string session_id, std::int32_t exit_code) const;
  boost::asio::awaitable<void> dismiss(std::string cwd, std::string command) const;
  // At most five suggestions, best first; empty when off or on any failure.
  boost::asio::awaitable<std::vector<HistorySuggestion>> lookup(std::string prefix,
                                                                std::optional<std::string> cwd) const;
  boost::asio::awaitable<HistorySettings> settings() const;
  // The flag changes at once; false when the stored value could not be
  // written (the flag keeps the new value for this run).
  boost::asio::awaitable<bool> set_enabled(bool enabled) const;
  // Whether a maintenance pass ran.
  boost::asio::awaitable<bool> run_maintenance() const;
  // The number of command rows deleted, or nothing when the deletion failed.
  boost::asio::awaitable<std::optional<std::int64_t>> delete_all() const;

  // Runs `body(state)` on the calling thread under the store's lock: tests
  // and benchmarks seed and inspect the store through it.
  template <typename Body>
  auto with_state(Body&& body) const {
    auto guard = lock_state();
    return body(*guard.state);
  }

 private:
  struct Guard {
    std::unique_lock<std::mutex> lock;
    HistoryState* state;
  };
  explicit HistoryService(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Guard lock_state() const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace vz::persistence
