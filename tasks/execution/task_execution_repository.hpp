#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/uuid.hpp"
#include "libs/tickets/ticket_error.hpp"
#include "tasks/execution/task_execution.hpp"

namespace vz::core {
class BlockingPool;
class Clock;
}  // namespace vz::core

// Every task attempt of the user, kept in one document, `executions.json`,
// in the ticket storage folder beside the board's own document:
// {"schemaVersion":1,"runs":[...]} with the runs in insertion order, never
// sorted, pruned or removed.
//
// Each operation, in this order: take the repository's mutex (shared by all
// copies, held to the end); the first load takes the process's ownership of
// the executions files (`execution-owner.lock`, kept for the life of the
// process); make sure the folder is private; take the folder's writer lock
// (shared with every tickets operation of any process); confirm that the
// lock file at its path is still the one held, with one link; read and check
// the document; apply the operation's one change; when something changed,
// put the new document in place as `executions.json` and keep the old one
// as `executions.previous.json` (`swap_in`: the new bytes are written once,
// and the old file itself becomes the previous copy). A failure leaves
// `executions.json` as it was (unless only the final flush of the folder
// failed), and an operation that changes nothing writes nothing
// either, so the previous copy always holds the document as it was before
// the latest change.
//
// Attempts left active by an earlier process are closed as "interrupted" by
// the first operation that reads the document once this process owns the
// files (the coordinator's first load); a load that took the ownership and
// then failed leaves them to the next operation, which closes them before
// it counts active attempts.
//
// Decoding a large document costs far more than reading it, so the
// repository keeps the runs of the document it last wrote (or read in the
// form it writes) and uses them again while the file holds exactly those
// bytes. Each operation answers that list itself, shared rather than
// copied; the repository changes it in place only once no answer holds it,
// and copies it first otherwise. The previous copy that a change replaces
// is removed at once but closed (and its space given back) by the
// asynchronous forms on the pool after they answer, by the blocking forms
// before they return.
//
// Threads: the blocking forms block (locks, file input and output) and may
// be called from any thread that may block; the asynchronous forms run them
// on the blocking pool and may be awaited on any executor. Copies share the
// mutex, the ownership and the kept runs; the ownership ends with the last
// copy.
namespace vz::tasks::execution {

// Limits of the document, enforced when attempts are inserted and stops
// recorded.
inline constexpr std::size_t kActiveRunLimit = 4;
inline constexpr std::size_t kStoredRunLimit = 10'000;
inline constexpr std::size_t kStopReceiptLimit = 128;
inline constexpr std::uint32_t kExecutionsSchemaVersion = 1;

inline constexpr std::string_view kExecutionsFile = "executions.json";
inline constexpr std::string_view kPreviousExecutionsFile = "executions.previous.json";

// The summary of an attempt that the application's end interrupted.
inline constexpr std::string_view kInterruptedSummary =
    "The app closed during this attempt. Inspect its workspace and resume explicitly.";

struct TaskExecutionRepositoryOptions {
  // Time stamps and the writer lock's deadline; the system clock when null.
  // Must outlive the repository.
  const core::Clock* clock = nullptr;
  std::chrono::milliseconds lock_timeout{2000};
  std::chrono::milliseconds lock_retry{10};
};

using Runs = std::vector<TaskExecution>;

// The whole stored list as an operation left it: read-only, shared with the
// repository and with other answers, and unchanged for as long as it is
// held. Read it as the list itself; letting it go early spares the next
// change a copy.
class StoredRuns {
 public:
  StoredRuns() : runs_(std::make_shared<const Runs>()) {}
  explicit StoredRuns(std::shared_ptr<const Runs> runs) : runs_(std::move(runs)) {}

  const Runs& operator*() const { return *runs_; }
  const Runs* operator->() const { return runs_.get(); }
  operator const Runs&() const { return *runs_; }  // NOLINT(google-explicit-constructor): read as the list

  std::size_t size() const { return runs_->size(); }
  bool empty() const { return runs_->empty(); }
  const TaskExecution& operator[](std::size_t at) const { return (*runs_)[at]; }
  const TaskExecution& front() const { return runs_->front(); }
  const TaskExecution& back() const { return runs_->back(); }
  Runs::const_iterator begin() const { return runs_->begin(); }
  Runs::const_iterator end() const { return runs_->end(); }

  bool operator==(const Runs& other) const { return *runs_ == other; }

 private:
  std::shared_ptr<const Runs> runs_;
};

class TaskExecutionRepository {
 public:
  // `pool` must outlive every copy.
  TaskExecutionRepository(std::filesystem::path folder, core::BlockingPool& pool,
                          TaskExecutionRepositoryOptions options = {});

  const std::filesystem::path& folder() const;

  // Each answers the whole stored list as it now stands. A body that cannot
  // finish on the pool answers `persistence_unavailable`.
  boost::asio::awaitable<vz::tickets::Result<StoredRuns>> load() const;
  boost::asio::awaitable<vz::tickets::Result<StoredRuns>> insert(TaskExecution run) const;
  boost::asio::awaitable<vz::tickets::Result<StoredRuns>> save(TaskExecution run) const;
  boost::asio::awaitable<vz::tickets::Result<StoredRuns>> request_stop(core::Uuid id, std::string receipt) const;

  // `store_busy` while another process owns the files or the writer lock
  // stays busy; `recovery_required` for a damaged document,
  // `unsupported_schema` for a newer one (both left as they are).
  vz::tickets::Result<StoredRuns> load_blocking() const;
  // A repeat of a stored receipt with the same instructions changes
  // nothing; with other ones it is `idempotency_conflict`. `store_busy`
  // while the task has an active attempt, `capacity_exceeded` at 4 active or
  // 10,000 stored attempts.
  vz::tickets::Result<StoredRuns> insert_blocking(TaskExecution run) const;
  // Compare-and-swap on the revision the caller read (`revision_conflict`);
  // the stored revision rises by one.
  vz::tickets::Result<StoredRuns> save_blocking(TaskExecution run) const;
  // Records the receipt once and moves an active attempt to
  // "cancelRequested"; a known receipt changes nothing; the 129th is
  // `capacity_exceeded`.
  vz::tickets::Result<StoredRuns> request_stop_blocking(const core::Uuid& id, const std::string& receipt) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  core::BlockingPool* pool_;
};

}  // namespace vz::tasks::execution
