#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/uuid.hpp"
#include "libs/tickets/ticket_error.hpp"
#include "libs/tickets/ticket_json.hpp"
#include "libs/tickets/ticket_store.hpp"
#include "tasks/execution/task_execution.hpp"
#include "tasks/execution/task_execution_repository.hpp"
#include "tasks/execution/task_execution_runtime.hpp"
#include "tasks/execution/task_execution_snapshot.hpp"

namespace vz::core {
class BlockingPool;
class Clock;
}  // namespace vz::core

// The one owner of every task attempt of the running program. It keeps the
// attempts in memory, loads and stores them through the executions
// repository, runs one job per attempt that prepares it and starts its agent
// run, follows the chat run events of every attempt with one event pump,
// ends attempts, projects their progress onto the task board and tells the
// front end about every change through the runtime.
//
// Lock rule: all state sits in `CoordinatorState` behind the state lock, an
// asynchronous mutex held only for short copy, search and update steps and
// never across an await of the runtime, the repository or the board. Every
// operation therefore locks, copies, unlocks, does its slow work and re-reads
// the attempt (`record`) before it changes it; a change made from an
// overtaken copy fails as a revision conflict of the repository and changes
// nothing. The load gate is a second asynchronous mutex, held for a whole
// load and never taken under the state lock. The event lock serialises the
// handling of run events between the pump and the reconciliation of missed
// ends; it is taken before either of the other two.
//
// Tasks: the event pump, the job tasks and the projection loops they run
// belong to the coordinator's task set; closing stops them all and waits
// for them, and destroying the coordinator cancels whatever still runs.
// Any coroutine on any executor may call the operations; blocking work (the
// executions file, board calls) runs on the blocking pool.
namespace vz::tasks::execution {

// Why a call against the board or the executions file failed: the tickets
// code, or none when the blocking task itself could not finish.
class StoreFailure {
 public:
  static StoreFailure of(vz::tickets::Error code) { return StoreFailure(code); }
  static StoreFailure unfinished() { return StoreFailure(std::nullopt); }

  const std::optional<vz::tickets::Error>& code() const { return code_; }
  // The tickets sentence, or "The task operation could not finish.".
  TaskExecutionError error() const;

 private:
  explicit StoreFailure(std::optional<vz::tickets::Error> code) : code_(code) {}
  std::optional<vz::tickets::Error> code_;
};

template <typename T>
using StoreResult = std::expected<T, StoreFailure>;

// Shared between a job and whoever asks it to stop; read between its steps.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct CoordinatorState {
  // Every known attempt, in the order `merge_runs` keeps.
  std::vector<TaskExecution> executions;
  // Merges an answer of the repository into `executions` and lets it go,
  // so that the repository's next change need not copy the list.
  void merge(StoredRuns stored);
  // The last failure shown to the user.
  std::optional<std::string> last_error;
  // `engineRunId`s of runs that were started and have not sent their end.
  std::unordered_set<core::Uuid> active_runs;
  // The runs among them whose start has not returned yet; not yet known to
  // the chat side, so never taken for a run whose end was missed.
  std::unordered_set<core::Uuid> starting_runs;
  // One stop flag per job under way, by attempt id.
  std::unordered_map<core::Uuid, StopFlag> jobs;
  // The projection queue, by attempt id.
  std::unordered_map<core::Uuid, TaskExecution> pending;
  bool projecting = false;
  // Raised at every sign-out.
  std::uint64_t generation = 0;
  // The event pump has been started.
  bool pump = false;
  // Set by the quit teardown: nothing is admitted or started from then on.
  bool closed = false;
  // The executions file has been read and merged.
  bool loaded = false;

  TaskExecutionSnapshot snapshot() const;
  const TaskExecution* find(const core::Uuid& id) const;
};

struct TaskExecutionCoordinatorOptions {
  // Time stamps and the lock deadlines of the board and the executions file;
  // the system clock when null. Must outlive the coordinator.
  const core::Clock* clock = nullptr;
  std::chrono::milliseconds lock_timeout{2000};
  std::chrono::milliseconds lock_retry{10};
};

// A request to run a task, from the task commands and task control.
struct AdmissionRequest {
  // The task's display identifier or UUID text, as the board's "id".
  std::string task;
  std::string source_workspace;
  core::Uuid agent;
  std::optional<core::Uuid> reviewer = std::nullopt;  // none: the implementing Agent reviews
  // One receipt stands for one start request.
  std::string receipt;
  bool new_project = false;
  // For a resume or retry: the attempt whose workspace and stage the new
  // attempt continues.
  std::optional<TaskExecution> previous = std::nullopt;
};

// Equal when only the case of the letters A to Z differs.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
// The attempt is of the task named by its display identifier (any case of
// A to Z) or its UUID text (exactly).
bool names_task(const TaskExecution& run, std::string_view task);

// How `finish` went: the attempt was already gone or finished, its end was
// stored, or storing it failed.
enum class FinishOutcome { Ignored, Stored, Failed };

// How `change_attempt` went, with the attempt: as stored; as held when the
// change was declined (none when it is gone); or the change that could not
// be stored.
struct AttemptChange {
  enum class Outcome { Stored, Declined, Failed };
  Outcome outcome;
  std::optional<TaskExecution> attempt;
};

// The issue a run is admitted for, as the task board answers it.
struct AdmittedTask;

class CoordinatorInner : public std::enable_shared_from_this<CoordinatorInner> {
 public:
  // `pool` and the clock must outlive the coordinator; its tasks run on
  // `executor`.
  CoordinatorInner(std::filesystem::path directory, std::shared_ptr<TaskExecutionRuntime> runtime,
                   boost::asio::any_io_executor executor, core::BlockingPool& pool,
                   TaskExecutionCoordinatorOptions options);

  // The state, locked while the value lives. A default one holds nothing.
  class Locked {
   public:
    Locked() = default;
    CoordinatorState* operator->() const { return state_; }
    CoordinatorState& operator*() const { return *state_; }
    void release() { guard_.release(); }

   private:
    friend class CoordinatorInner;
    Locked(core::AsyncMutex::Guard guard, CoordinatorState& state) : guard_(std::move(guard)), state_(&state) {}
    core::AsyncMutex::Guard guard_;
    CoordinatorState* state_ = nullptr;
  };
  boost::asio::awaitable<Locked> lock_state();

  // Loads the executions file once it has been read successfully; a failed
  // load is tried again by the next call. Starts the event pump first.
  boost::asio::awaitable<RuntimeResult<void>> ready();
  boost::asio::awaitable<std::optional<TaskExecution>> record(core::Uuid id);
  // The newest attempt of the task (its display identifier byte for byte,
  // and its UUID when given).
  boost::asio::awaitable<std::optional<TaskExecution>> latest(std::string task, std::optional<std::string> task_uuid);
  boost::asio::awaitable<TaskExecutionSnapshot> snapshot();
  // The attempts in progress (preparing to cancelRequested), counted under
  // the state lock.
  boost::asio::awaitable<std::size_t> active_count();
  // One board tool call as the local user, on the blocking pool.
  boost::asio::awaitable<StoreResult<vz::tickets::Json>> call(std::string tool, vz::tickets::Json arguments);
  // Stores a changed attempt (compare-and-swap on its revision), merges the
  // stored list and sends the new snapshot. On failure nothing changes.
  boost::asio::awaitable<StoreResult<void>> persist(TaskExecution execution);
  // Shows `message` as the last error; sends nothing.
  boost::asio::awaitable<void> report_error(domain::StaticSentence message);
  // Tells the front end once that a finished attempt has finished.
  boost::asio::awaitable<void> announce(core::Uuid id);
  // Clears the last error, loads, ends the attempts whose run ended
  // unnoticed and projects every attempt whose result is still owed to the
  // board; answers the snapshot.
  boost::asio::awaitable<TaskExecutionSnapshot> refresh();
  // Admission: the new attempt of the request, handed to its job, or the
  // attempt that already exists for it.
  boost::asio::awaitable<RuntimeResult<TaskExecution>> execute(AdmissionRequest request);
  // Stop, resume or retry of the task's newest attempt; a receipt already
  // used answers the attempt it acted on.
  boost::asio::awaitable<RuntimeResult<TaskExecution>> control(std::string task, std::string action,
                                                               std::string receipt);
  // Sign-out: ends every active attempt as "interrupted" and stops its run.
  boost::asio::awaitable<void> interrupt_for_auth_loss();
  // Quit: admits and starts nothing more, drops the projection queue, asks
  // every job to stop, stops the runs of the active attempts (for at most
  // `stop_bound` on the clock), then stops every task of the coordinator
  // and waits for them.
  boost::asio::awaitable<void> close(std::chrono::steady_clock::duration stop_bound);

  // Job pipeline. `launch` is called with the state locked.
  void launch(CoordinatorState& state, core::Uuid id);
  boost::asio::awaitable<RuntimeResult<void>> start_stage(core::Uuid id);
  // Stores the session of the engine of the attempt's run `run` with the
  // attempt while that run is its current one and still goes on.
  boost::asio::awaitable<void> keep_engine_session(core::Uuid id, core::Uuid run);

  // Run events. `finish` ends an attempt unless it is gone or finished.
  boost::asio::awaitable<FinishOutcome> finish(core::Uuid id, TaskRunState target, std::string message);
  // Stores what `change` makes of the attempt `id` as held; `change` answers
  // false to leave it as it is. A save that meets a newer record (a stop
  // stored meanwhile) reads the file's runs again and applies `change` to
  // the attempt as it now stands, up to three saves in all.
  boost::asio::awaitable<AttemptChange> change_attempt(core::Uuid id, std::function<bool(TaskExecution&)> change);

  // Projection: queues the attempt and, unless a loop runs already, runs
  // the loop in the caller's task until the queue is empty.
  boost::asio::awaitable<void> project(TaskExecution execution);

  const TaskExecutionRepository& repository() const { return repository_; }
  TaskExecutionRuntime& runtime() const { return *runtime_; }
  const core::Clock& clock() const { return *clock_; }
  // Tasks of the coordinator still running.
  std::size_t running_tasks() const { return tasks_.running(); }
  void cancel_tasks() { tasks_.cancel_all(); }

 private:
  enum class JobOutcome { Done, Stopped, Failed };
  struct JobEnd {
    JobOutcome outcome = JobOutcome::Done;
    std::optional<TaskExecutionError> failure = std::nullopt;
  };
  enum class Projected { Done, Quiet };
  using ProjectionResult = StoreResult<Projected>;

  // Loading.
  boost::asio::awaitable<RuntimeResult<void>> load();

  // Admission and control.
  struct Admitted;
  RuntimeResult<std::optional<TaskExecution>> replay(const CoordinatorState& state,
                                                     const AdmissionRequest& request) const;
  RuntimeResult<Admitted> place(const CoordinatorState& state, const AdmissionRequest& request,
                                const AdmittedTask& task) const;
  TaskExecution build_attempt(const AdmissionRequest& request, const AdmittedTask& task, std::uint32_t number) const;
  boost::asio::awaitable<RuntimeResult<TaskExecution>> store_admitted(TaskExecution attempt, std::uint64_t generation);
  boost::asio::awaitable<RuntimeResult<TaskExecution>> stop(TaskExecution newest, std::string receipt,
                                                            std::string task_id, std::string task_uuid);
  void start_pump(CoordinatorState& state);

  // Job pipeline.
  boost::asio::awaitable<void> job(core::Uuid id, StopFlag stop);
  boost::asio::awaitable<JobEnd> run_job(core::Uuid id, StopFlag stop);
  boost::asio::awaitable<StoreResult<void>> ensure_assignments(core::Uuid id);
  boost::asio::awaitable<StoreResult<void>> create_subtask(core::Uuid id, bool review);
  boost::asio::awaitable<StoreResult<void>> link_subtasks(core::Uuid id);

  // Run events.
  boost::asio::awaitable<void> event_pump(RunEvents::Receiver events);
  boost::asio::awaitable<void> handle_event(domain::AgentRunEvent event);
  boost::asio::awaitable<void> handle_end(TaskExecution attempt, domain::AgentRunOutcome outcome);
  boost::asio::awaitable<void> begin_review(core::Uuid id, core::Uuid run, std::string implementation);
  boost::asio::awaitable<void> count_as_active(core::Uuid id, core::Uuid run);
  boost::asio::awaitable<void> fail_progress(TaskExecution attempt);
  boost::asio::awaitable<void> reconcile_missed_ends();

  // Projection.
  boost::asio::awaitable<void> projection_loop();
  boost::asio::awaitable<void> apply_projection(TaskExecution execution);
  boost::asio::awaitable<ProjectionResult> try_apply_projection(TaskExecution execution);
  boost::asio::awaitable<StoreResult<void>> project_state(std::string task_id, std::string target,
                                                          TaskExecution execution);

  // Starts a task of the coordinator; nothing starts once it is stopped.
  void start_task(boost::asio::awaitable<void> task, std::string_view name);

  std::filesystem::path directory_;
  const core::Clock* clock_;
  core::BlockingPool* pool_;
  TaskExecutionRepository repository_;
  vz::tickets::TicketStore store_;
  std::shared_ptr<TaskExecutionRuntime> runtime_;

  core::AsyncMutex state_mutex_;
  CoordinatorState state_;  // guarded by state_mutex_

  enum class Gate { NotLoaded, Loaded, Failed };
  core::AsyncMutex load_mutex_;
  Gate gate_ = Gate::NotLoaded;  // guarded by load_mutex_

  core::AsyncMutex event_mutex_;
  core::TaskSet tasks_;
};

// The handle the application holds. Destroying it cancels the tasks that
// still run (each leaves at its next wait); `close` stops and joins them.
class TaskExecutionCoordinator {
 public:
  // Builds the repository on the same folder; loads nothing and starts
  // nothing.
  TaskExecutionCoordinator(std::filesystem::path directory, std::shared_ptr<TaskExecutionRuntime> runtime,
                           boost::asio::any_io_executor executor, core::BlockingPool& pool,
                           TaskExecutionCoordinatorOptions options = {});
  TaskExecutionCoordinator(const TaskExecutionCoordinator&) = delete;
  TaskExecutionCoordinator& operator=(const TaskExecutionCoordinator&) = delete;
  ~TaskExecutionCoordinator();

  const std::shared_ptr<CoordinatorInner>& inner() const { return inner_; }

  boost::asio::awaitable<void> interrupt_for_auth_loss() { return inner_->interrupt_for_auth_loss(); }
  boost::asio::awaitable<void> close(std::chrono::steady_clock::duration stop_bound) {
    return inner_->close(stop_bound);
  }

 private:
  std::shared_ptr<CoordinatorInner> inner_;
};

}  // namespace vz::tasks::execution
