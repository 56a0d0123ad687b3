// The job of one admitted attempt, in this order: plan where it works from,
// create its two subtasks, prepare its workspace, start the agent run of
// its stage. The job reads its stop flag between the steps and never
// interrupts one under way; after every await it re-reads the attempt and
// acts on the fresh copy. Once the run has started the job ends, and the
// event pump follows the run.

#include <atomic>
#include <utility>

#include "tasks/execution/task_execution_coordinator.hpp"

namespace vz::tasks::execution {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kSetupStopped = "Task setup could not complete: the attempt was stopped.";
constexpr std::string_view kSetupFailed = "Task setup could not complete: ";
constexpr std::string_view kStoppedDuringSetup = "Stopped during workspace setup. The workspace was retained.";
constexpr std::string_view kStartFailed = "The agent could not start: ";

bool stopped(const StopFlag& stop) { return stop->load(); }

}  // namespace

void CoordinatorInner::launch(CoordinatorState& state, core::Uuid id) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  state.jobs.insert_or_assign(id, stop);
  start_task(job(id, std::move(stop)), "task_execution.job");
}

asio::awaitable<void> CoordinatorInner::job(core::Uuid id, StopFlag stop) {
  auto running = run_job(id, stop);
  JobEnd end = co_await std::move(running);
  if (end.outcome == JobOutcome::Stopped) {
    auto finishing = finish(id, TaskRunState::Cancelled, std::string(kSetupStopped));
    co_await std::move(finishing);
  } else if (end.outcome == JobOutcome::Failed) {
    const TaskRunState target = stopped(stop) ? TaskRunState::Cancelled : TaskRunState::Failed;
    auto finishing = finish(id, target, std::string(kSetupFailed) + end.failure->message());
    co_await std::move(finishing);
  }
  auto state = co_await lock_state();
  // A later launch of the same attempt put a flag of its own.
  if (auto held = state->jobs.find(id); held != state->jobs.end() && held->second == stop) state->jobs.erase(held);
}

asio::awaitable<CoordinatorInner::JobEnd> CoordinatorInner::run_job(core::Uuid id, StopFlag stop) {
  const JobEnd done{JobOutcome::Done};
  const JobEnd halted{JobOutcome::Stopped};
  auto failed = [](TaskExecutionError error) { return JobEnd{JobOutcome::Failed, std::move(error)}; };
  {
    auto state = co_await lock_state();
    if (state->closed || stopped(stop)) co_return halted;
  }

  auto attempt = co_await record(id);
  if (!attempt) co_return done;
  auto planning = runtime_->plan(*attempt);
  auto plan = co_await std::move(planning);
  if (!plan) co_return failed(plan.error());
  if (stopped(stop)) co_return halted;
  attempt = co_await record(id);
  // A stop request deals with an attempt it made "cancelRequested".
  if (!attempt || attempt->state >= TaskRunState::CancelRequested) co_return done;
  attempt->repository_root = std::move(plan->repository_root);
  attempt->base_commit = std::move(plan->base_commit);
  auto storing = persist(std::move(*attempt));
  if (auto stored = co_await std::move(storing); !stored) co_return failed(stored.error().error());

  auto assigning = ensure_assignments(id);
  if (auto assigned = co_await std::move(assigning); !assigned) co_return failed(assigned.error().error());
  if (stopped(stop)) co_return halted;

  attempt = co_await record(id);
  if (!attempt) co_return done;
  auto preparing = runtime_->prepare(*attempt);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return failed(prepared.error());
  attempt = co_await record(id);
  // A sign-out may have ended it meanwhile.
  if (!attempt || is_finished(attempt->state)) co_return done;
  attempt->workspace = std::move(prepared->workspace);
  attempt->branch = std::move(prepared->branch);
  const bool cancel_requested = attempt->state == TaskRunState::CancelRequested;
  auto keeping = persist(std::move(*attempt));
  if (auto kept = co_await std::move(keeping); !kept) co_return failed(kept.error().error());

  bool closed = false;
  {
    auto state = co_await lock_state();
    closed = state->closed;
  }
  if (stopped(stop) || cancel_requested || closed) {
    auto finishing = finish(id, TaskRunState::Cancelled, std::string(kStoppedDuringSetup));
    co_await std::move(finishing);
    co_return done;
  }
  auto starting = start_stage(id);
  if (auto started = co_await std::move(starting); !started) co_return failed(started.error());
  co_return done;
}

asio::awaitable<RuntimeResult<void>> CoordinatorInner::start_stage(core::Uuid id) {
  auto attempt = co_await record(id);
  if (!attempt || attempt->state >= TaskRunState::CancelRequested) co_return RuntimeResult<void>();
  {
    auto state = co_await lock_state();
    if (state->closed) co_return RuntimeResult<void>();
  }
  const core::Uuid run = core::Uuid::v4();
  attempt->thread_id = core::Uuid::v4();
  attempt->engine_run_id = run;
  attempt->state = attempt->reviewing ? TaskRunState::Validating : TaskRunState::Running;
  const TaskExecution staged = *attempt;
  auto storing = persist(std::move(*attempt));
  if (auto stored = co_await std::move(storing); !stored) co_return std::unexpected(stored.error().error());

  attempt = co_await record(id);
  // A stop request or a sign-out came first: the run is never started.
  if (!attempt || attempt->state >= TaskRunState::CancelRequested) co_return RuntimeResult<void>();
  {
    auto state = co_await lock_state();
    state->active_runs.insert(run);
    state->starting_runs.insert(run);
  }
  auto launching = runtime_->start(*attempt);
  auto launched = co_await std::move(launching);
  bool closed = false;
  {
    auto state = co_await lock_state();
    state->starting_runs.erase(run);
    if (!launched) state->active_runs.erase(run);
    closed = state->closed;
  }
  if (!launched) {
    auto finishing = finish(id, TaskRunState::Failed, std::string(kStartFailed) + launched.error().message());
    co_await std::move(finishing);
    co_return RuntimeResult<void>();
  }
  // While the run was starting, a stop request, a sign-out or the quit may
  // have come: the new run must not go on unrecorded.
  attempt = co_await record(id);
  if (attempt && attempt->engine_run_id == run && (closed || attempt->state >= TaskRunState::CancelRequested)) {
    auto stopping = runtime_->stop(std::move(*attempt));
    co_await std::move(stopping);
    co_return RuntimeResult<void>();
  }
  auto keeping = keep_engine_session(id, run);
  co_await std::move(keeping);
  auto projecting = project(staged);
  co_await std::move(projecting);
  co_return RuntimeResult<void>();
}

// With its engine's session stored, a start after this program died
// without ending that session (its sweeper killed with it) ends it. Only a
// help: when storing fails, the run goes on as before.
asio::awaitable<void> CoordinatorInner::keep_engine_session(core::Uuid id, core::Uuid run) {
  auto attempt = co_await record(id);
  if (!attempt || attempt->engine_run_id != run || attempt->state >= TaskRunState::CancelRequested) co_return;
  auto asking = runtime_->engine_session(*attempt);
  std::optional<pty::RecordedSession> session = co_await std::move(asking);
  if (!session) co_return;
  // Taken again: the attempt may have moved on while the runtime answered.
  attempt = co_await record(id);
  if (!attempt || attempt->engine_run_id != run || attempt->state >= TaskRunState::CancelRequested) co_return;
  attempt->engine_session = std::move(session);
  auto storing = persist(std::move(*attempt));
  (void)co_await std::move(storing);
}

}  // namespace vz::tasks::execution
