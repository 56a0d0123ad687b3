/*
 * Loads the stored attempts, keeps the list in memory in step with the executions file and winds
 * runs down at sign-out and quit. A saved change goes through `persist`: the repository stores it,
 * the answer is merged under the state lock, and a snapshot taken there goes to the runtime once
 * the lock is released. `ready` must succeed before the list counts as available; its first pass
 * also starts the event pump and catches up on owed projections and notices. Slow work runs on
 * copies, so steps that follow it look the attempt up again by id.
 */
#include "tasks/execution/task_execution_coordinator.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "domain/app_error.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/async/race.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/timestamp.hpp"
#include "libs/tickets/private_files.hpp"

namespace vz::tasks::execution {
namespace {

namespace asio = boost::asio;

constexpr domain::StaticSentence kClosing = "Task execution is unavailable while Velmora is closing.";
// Also serves as a mark: a later successful load clears the last error only when it still equals
// this text, so other failures stay visible.
constexpr std::string_view kStorageUnavailable =
    "Task execution storage is unavailable. Existing files were preserved.";
constexpr domain::StaticSentence kUnfinished = "The task operation could not finish.";
constexpr std::string_view kNoticeNotAcknowledged =
    "The completion notice could not be acknowledged. Its saved result is still available.";
constexpr std::string_view kAccessEnded = "Account access ended. Inspect the workspace before resuming.";

TaskExecutionError sentence_of(tickets::Error code) {
  return TaskExecutionError(domain::StaticSentence::from_table(tickets::message(code)));
}

// Keeps the coordinator alive while one of its tasks runs.
asio::awaitable<void> holding([[maybe_unused]] std::shared_ptr<CoordinatorInner> owner, asio::awaitable<void> task) {
  co_await std::move(task);
}

// Side by side, so that one run slow to stop does not keep the others
// from being asked within the quit bound.
asio::awaitable<void> stop_runs(TaskExecutionRuntime& runtime, std::span<const TaskExecution> attempts) {
  // Recursion over the span: for attempts a, b, c it runs stop(a) beside the pair of stop(b) and
  // stop(c). The span only views the caller's vector, which must stay alive until the whole chain
  // has ended.
  if (attempts.empty()) co_return;
  if (attempts.size() == 1) {
    auto stopping = runtime.stop(attempts.front());
    co_await std::move(stopping);
    co_return;
  }
  auto stopping = core::together(runtime.stop(attempts.front()), stop_runs(runtime, attempts.subspan(1)));
  co_await std::move(stopping);
}

// Copies rather than pointers, because callers use the result after the state lock is released,
// when a merge may have replaced the list.
std::vector<TaskExecution> active_copies(const CoordinatorState& state) {
  std::vector<TaskExecution> active;
  for (const TaskExecution& run : state.executions) {
    if (is_active(run.state)) active.push_back(run);
  }
  return active;
}

// Only raises the flags and waits for nothing; a job notices at its next check between steps. Call
// with the state locked.
void ask_jobs_to_stop(CoordinatorState& state) {
  for (auto& [id, stop] : state.jobs) stop->store(true);
}

}  // namespace

TaskExecutionError StoreFailure::error() const { return code_ ? sentence_of(*code_) : TaskExecutionError(kUnfinished); }

// `available` is false both before the first successful load and after closing, though the
// attempts held are still listed.
TaskExecutionSnapshot CoordinatorState::snapshot() const {
  return {.available = loaded && !closed, .runs = executions, .last_error = last_error};
}

// An attempt held at a higher revision survives the merge: with revision 5 in memory and 4 in
// `stored`, 5 stays. An answer that arrives late therefore cannot take the list back.
void CoordinatorState::merge(StoredRuns stored) { executions = merge_runs(std::move(executions), *stored); }

// The pointer leads into `executions`. It is good only while the state lock is held and until the
// next merge, which replaces the vector.
const TaskExecution* CoordinatorState::find(const core::Uuid& id) const {
  auto found = std::ranges::find(executions, id, &TaskExecution::id);
  return found == executions.end() ? nullptr : &*found;
}

// Members are initialised in the order the class declares them, so `directory_` and `clock_` are
// ready when the repository and the store read them. The parameter `directory` has been moved from
// by then.
CoordinatorInner::CoordinatorInner(std::filesystem::path directory, std::shared_ptr<TaskExecutionRuntime> runtime,
                                   asio::any_io_executor executor, core::BlockingPool& pool,
                                   TaskExecutionCoordinatorOptions options)
    : directory_(std::move(directory)),
      clock_(&tickets::disk::clock_or_system(options.clock)),
      pool_(&pool),
      repository_(directory_, pool,
                  {.clock = clock_, .lock_timeout = options.lock_timeout, .lock_retry = options.lock_retry}),
      store_(directory_, {.clock = clock_, .lock_timeout = options.lock_timeout, .lock_retry = options.lock_retry}),
      runtime_(std::move(runtime)),
      tasks_(std::move(executor)) {}

asio::awaitable<CoordinatorInner::Locked> CoordinatorInner::lock_state() {
  auto guard = co_await state_mutex_.lock();
  co_return Locked(std::move(guard), state_);
}

// Every task owns the object whose task set holds it. This cycle ends when the task finishes or is
// cancelled, which is why the handle's destructor cancels explicitly.
void CoordinatorInner::start_task(asio::awaitable<void> task, std::string_view name) {
  tasks_.start(holding(shared_from_this(), std::move(task)), name);
}

asio::awaitable<RuntimeResult<void>> CoordinatorInner::ready() {
  {
    auto state = co_await lock_state();
    if (state->closed) co_return std::unexpected(TaskExecutionError(kClosing));
  }
  // Concurrent callers wait here for the one load.
  auto gate = co_await load_mutex_.lock();
  // Looked at only once the gate is held: a caller that waited out another's successful load
  // returns here, while after a failed one it loads again itself.
  if (gate_ == Gate::Loaded) co_return RuntimeResult<void>();
  // A failed load is tried again: a store busy for a moment at start-up
  // must not disable task execution until the next start.
  co_return co_await load();
}

void CoordinatorInner::start_pump(CoordinatorState& state) {
  state.pump = true;
  // `subscribe` runs right here, before the task gets its first turn, so events are collected from
  // this moment on.
  start_task(event_pump(runtime_->subscribe()), "task_execution.event_pump");
}

// Runs with the load gate held.
asio::awaitable<RuntimeResult<void>> CoordinatorInner::load() {
  {
    // The pump exists before the file is read, so no end event of a run
    // the file knows can pass unseen.
    auto state = co_await lock_state();
    // The flag outlives a failed load, so a repeated attempt does not start a second pump.
    if (!state->pump) start_pump(*state);
  }
  auto loading = repository_.load();
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    gate_ = Gate::Failed;
    co_await report_error(kStorageUnavailable);
    co_return std::unexpected(sentence_of(loaded.error()));
  }
  // Projecting and announcing take the state lock themselves, so they work from copies made under
  // it. The load gate stays held throughout, and other callers of `ready` wait until both loops
  // are through.
  std::vector<TaskExecution> copies;
  {
    auto state = co_await lock_state();
    state->merge(std::move(*loaded));
    // Set ahead of the loops below, so that snapshots sent while they store changes already report
    // the list as available.
    state->loaded = true;
    if (state->last_error == kStorageUnavailable) state->last_error.reset();
    copies = state->executions;
  }
  for (const TaskExecution& copy : copies) {
    if (!copy.projection_pending) continue;
    auto projecting = project(copy);
    co_await std::move(projecting);
  }
  for (const TaskExecution& copy : copies) {
    if (is_active(copy.state) || copy.announced) continue;
    // Passes the id, not the copy: the projection above may have stored a newer revision, and
    // saving from the old one would be a conflict.
    auto announcing = announce(copy.id);
    co_await std::move(announcing);
  }
  gate_ = Gate::Loaded;
  co_return RuntimeResult<void>();
}

asio::awaitable<std::optional<TaskExecution>> CoordinatorInner::record(core::Uuid id) {
  auto state = co_await lock_state();
  const TaskExecution* found = state->find(id);
  if (found == nullptr) co_return std::nullopt;
  co_return *found;
}

asio::awaitable<std::optional<TaskExecution>> CoordinatorInner::latest(std::string task,
                                                                       std::optional<std::string> task_uuid) {
  auto state = co_await lock_state();
  const auto& runs = state->executions;
  // Searches from the back, because merging appends new ids and replaces known ones in place. With
  // attempts 1 and 2 of a task in the list, 2 is found first.
  auto found = std::find_if(runs.rbegin(), runs.rend(), [&](const TaskExecution& run) {
    return run.task_id == task && (!task_uuid || run.task_uuid == *task_uuid);
  });
  if (found == runs.rend()) co_return std::nullopt;
  co_return *found;
}

asio::awaitable<TaskExecutionSnapshot> CoordinatorInner::snapshot() {
  auto state = co_await lock_state();
  co_return state->snapshot();
}

asio::awaitable<std::size_t> CoordinatorInner::active_count() {
  auto state = co_await lock_state();
  co_return static_cast<std::size_t>(
      std::ranges::count_if(state->executions, [](const TaskExecution& run) { return is_active(run.state); }));
}

asio::awaitable<StoreResult<tickets::Json>> CoordinatorInner::call(std::string tool, tickets::Json arguments) {
  // The closure owns copies of the store, the tool name and the arguments, so the pool thread
  // depends on nothing in this coroutine's frame.
  auto body = [store = store_, tool = std::move(tool), arguments = std::move(arguments)] {
    return store.call(tool, arguments, tickets::TicketActor::local());
  };
  auto calling = core::run_blocking(*pool_, std::move(body));
  auto finished = co_await std::move(calling);
  // Two layers of failure: the outer one means the blocking work did not finish and has no code,
  // the inner one carries the store's own code.
  if (!finished) co_return std::unexpected(StoreFailure::unfinished());
  if (!*finished) co_return std::unexpected(StoreFailure::of(finished->error()));
  co_return std::move(**finished);
}

asio::awaitable<StoreResult<void>> CoordinatorInner::persist(TaskExecution execution) {
  execution.updated_at = core::format_timestamp(clock_->now_unix_ms());
  auto saving = repository_.save(std::move(execution));
  auto stored = co_await std::move(saving);
  // Leaves before the merge, so after a failed save memory still holds the previous record and no
  // snapshot is sent.
  if (!stored) co_return std::unexpected(StoreFailure::of(stored.error()));
  TaskExecutionSnapshot snapshot;
  {
    auto state = co_await lock_state();
    state->merge(std::move(*stored));
    snapshot = state->snapshot();
  }
  auto telling = runtime_->changed(std::move(snapshot));
  co_await std::move(telling);
  co_return StoreResult<void>();
}

asio::awaitable<void> CoordinatorInner::report_error(domain::StaticSentence message) {
  auto state = co_await lock_state();
  state->last_error = std::string(message.text());
}

asio::awaitable<void> CoordinatorInner::announce(core::Uuid id) {
  auto found = co_await record(id);
  if (!found || is_active(found->state) || found->announced) co_return;
  // Told first, marked afterwards: if the program ends in between, the notice is repeated rather
  // than lost.
  auto telling = runtime_->completed(*found);
  co_await std::move(telling);
  // The notice went out either way; an attempt left unannounced is told
  // again by a later announcement or the next start.
  found->announced = true;
  auto storing = persist(std::move(*found));
  auto stored = co_await std::move(storing);
  if (!stored) co_await report_error(kNoticeNotAcknowledged);
}

asio::awaitable<TaskExecutionSnapshot> CoordinatorInner::refresh() {
  {
    auto state = co_await lock_state();
    // Cleared before the work, so a failure reported by the steps below is still in the snapshot
    // answered at the end.
    state->last_error.reset();
  }
  auto readying = ready();
  if (auto loaded = co_await std::move(readying); loaded) {
    {
      // Taken only after `ready` has let go of the load gate, and released before projecting, so
      // the pump is not held up by board calls.
      auto events = co_await event_mutex_.lock();
      co_await reconcile_missed_ends();
    }
    std::vector<TaskExecution> owed;
    {
      auto state = co_await lock_state();
      for (const TaskExecution& run : state->executions) {
        if (run.projection_pending) owed.push_back(run);
      }
    }
    for (TaskExecution& run : owed) {
      auto projecting = project(std::move(run));
      co_await std::move(projecting);
    }
  }
  co_return co_await snapshot();
}

asio::awaitable<void> CoordinatorInner::interrupt_for_auth_loss() {
  std::vector<TaskExecution> active;
  {
    auto state = co_await lock_state();
    // Generation, stop flags and the copy of active attempts change hands under one lock, so no
    // attempt can slip in between them.
    ++state->generation;
    ask_jobs_to_stop(*state);
    active = active_copies(*state);
  }
  for (TaskExecution& attempt : active) {
    // Stored as interrupted before the run is stopped. The end event that the stop may cause then
    // meets a finished attempt, which `finish` ignores, and the state and sentence set here
    // remain.
    auto finishing = finish(attempt.id, TaskRunState::Interrupted, std::string(kAccessEnded));
    co_await std::move(finishing);
    auto stopping = runtime_->stop(std::move(attempt));
    co_await std::move(stopping);
  }
}

asio::awaitable<void> CoordinatorInner::close(std::chrono::steady_clock::duration stop_bound) {
  std::vector<TaskExecution> active;
  {
    auto state = co_await lock_state();
    // Set before anything is awaited, so that `ready` refuses from here on. Unlike sign-out, this
    // function ends no attempt itself; it only stops the runs.
    state->closed = true;
    state->pending.clear();
    ask_jobs_to_stop(*state);
    active = active_copies(*state);
  }
  auto stopping = stop_runs(*runtime_, active);
  // The bound covers the stopping of runs alone; joining the coordinator's tasks below is not
  // limited by it.
  co_await core::with_timeout(*clock_, stop_bound, std::move(stopping));
  co_await tasks_.stop();
}

TaskExecutionCoordinator::TaskExecutionCoordinator(std::filesystem::path directory,
                                                   std::shared_ptr<TaskExecutionRuntime> runtime,
                                                   asio::any_io_executor executor, core::BlockingPool& pool,
                                                   TaskExecutionCoordinatorOptions options)
    : inner_(std::make_shared<CoordinatorInner>(std::move(directory), std::move(runtime), std::move(executor), pool,
                                                options)) {}

// The tasks hold the inner state; cancelling them lets it go.
TaskExecutionCoordinator::~TaskExecutionCoordinator() { inner_->cancel_tasks(); }

}  // namespace vz::tasks::execution
