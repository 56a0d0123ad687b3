// Control: stop, resume or retry the newest attempt of a task. Every request
// carries a control receipt, so a request sent again answers the attempt it
// acted on instead of acting twice. Resume and retry never change the old
// attempt: they admit a new one that continues it.

#include <algorithm>
#include <utility>

#include "tasks/execution/task_execution_coordinator.hpp"

namespace vz::tasks::execution {
namespace {

namespace asio = boost::asio;

constexpr domain::StaticSentence kOtherAction = "This control receipt belongs to another action.";
constexpr domain::StaticSentence kNoAttempt = "This task has no execution attempt.";
constexpr domain::StaticSentence kStopFirst = "Stop the current attempt before retrying.";
constexpr domain::StaticSentence kChooseAction = "Choose stop, resume or retry.";
constexpr domain::StaticSentence kTooManyReceipts = "This attempt has too many control receipts.";
constexpr domain::StaticSentence kRunUnavailable = "The task run is unavailable.";
constexpr std::string_view kStoppedBeforeStart = "Stopped before the agent started. Workspace files were retained.";

// The attempt that used the receipt decides: the same task and the same
// kind of action answer it, anything else is refused.
std::optional<RuntimeResult<TaskExecution>> replay_control(const CoordinatorState& state, std::string_view task,
                                                           std::string_view action, const std::string& receipt) {
  for (const TaskExecution& run : state.executions) {
    // An attempt holds two kinds of receipt: the one that admitted it, by start, resume or retry,
    // and those of the stops sent to it.
    const bool stop_receipt = std::ranges::find(run.stop_receipts, receipt) != run.stop_receipts.end();
    if (run.receipt != receipt && !stop_receipt) continue;
    // A stop receipt answers only a stop, and an admitting receipt only another action. If
    // "retry-1" admitted attempt 2, a resume with "retry-1" answers attempt 2, while a stop with
    // it is refused.
    if (names_task(run, task) && stop_receipt == (action == "stop")) return run;
    return std::unexpected(TaskExecutionError(kOtherAction));
  }
  return std::nullopt;
}

// The order of the tests matters: operator[] on a const object requires the member to exist, so
// contains must come first.
bool text_member(const tickets::Json& answer, const char* name) {
  return answer.is_object() && answer.contains(name) && answer[name].is_string();
}

}  // namespace

asio::awaitable<RuntimeResult<TaskExecution>> CoordinatorInner::control(std::string task, std::string action,
                                                                        std::string receipt) {
  auto readying = ready();
  if (auto loaded = co_await std::move(readying); !loaded) co_return std::unexpected(loaded.error());
  {
    auto state = co_await lock_state();
    // Replays are answered before the board is read. The lock ends with this block, so it is not
    // held during the board call.
    if (auto replayed = replay_control(*state, task, action, receipt)) co_return std::move(*replayed);
  }
  // The caller may name the task by id or uuid; the board's answer supplies both for the lookup of
  // the newest attempt.
  auto reading = call("get_issue", tickets::Json{{"id", task}});
  auto answer = co_await std::move(reading);
  if (!answer) co_return std::unexpected(answer.error().error());
  if (!text_member(*answer, "id") || !text_member(*answer, "uuid")) {
    co_return std::unexpected(TaskExecutionError(kNoAttempt));
  }
  std::string id = (*answer)["id"].get<std::string>();
  std::string uuid = (*answer)["uuid"].get<std::string>();
  auto finding = latest(id, uuid);
  auto newest = co_await std::move(finding);
  if (!newest) co_return std::unexpected(TaskExecutionError(kNoAttempt));
  if (action == "resume" || action == "retry") {
    if (is_active(newest->state)) co_return std::unexpected(TaskExecutionError(kStopFirst));
    // The new attempt keeps the workspace, agent and reviewer, and takes the old record along to
    // continue from it. The receipt becomes its own, which is how replay_control recognises the
    // request when it is sent again.
    AdmissionRequest again{.task = id,
                           .source_workspace = newest->source_workspace,
                           .agent = newest->agent_id,
                           .reviewer = newest->reviewer_id,
                           .receipt = std::move(receipt),
                           .new_project = false,
                           .previous = *newest};
    auto admitting = execute(std::move(again));
    co_return co_await std::move(admitting);
  }
  // Unknown actions are refused only here, so a task without an attempt is reported first.
  if (action != "stop") co_return std::unexpected(TaskExecutionError(kChooseAction));
  auto stopping = stop(std::move(*newest), std::move(receipt), std::move(id), std::move(uuid));
  co_return co_await std::move(stopping);
}

// Stores the request, then signals the job and the runtime, and finishes the attempt itself only
// when no agent is running. If storing fails, neither job nor runtime has been touched.
asio::awaitable<RuntimeResult<TaskExecution>> CoordinatorInner::stop(TaskExecution newest, std::string receipt,
                                                                     std::string task_id, std::string task_uuid) {
  // Finished attempts are held to the limit too, as they also record their stops.
  if (newest.stop_receipts.size() >= kStopReceiptLimit) co_return std::unexpected(TaskExecutionError(kTooManyReceipts));
  auto recording = repository_.request_stop(newest.id, std::move(receipt));
  auto stored = co_await std::move(recording);
  if (!stored) co_return std::unexpected(StoreFailure::of(stored.error()).error());
  TaskExecution stopping;
  TaskExecutionSnapshot snapshot;
  {
    auto state = co_await lock_state();
    state->merge(std::move(*stored));
    // Read back after the merge, because the record passed in predates the stop and still shows
    // the old state.
    const TaskExecution* found = state->find(newest.id);
    if (found == nullptr) co_return std::unexpected(TaskExecutionError(kRunUnavailable));
    stopping = *found;
    snapshot = state->snapshot();
  }
  auto telling = runtime_->changed(std::move(snapshot));
  co_await std::move(telling);
  // For a finished attempt the receipt is all there is to record; its state stays as it was.
  if (is_finished(stopping.state)) co_return stopping;
  bool agent_started = false;
  {
    auto state = co_await lock_state();
    // The flag is set before the runtime is told to halt, so a job woken by the halt finds it
    // already set. The job may be gone by now, hence the lookup.
    if (auto job = state->jobs.find(stopping.id); job != state->jobs.end()) job->second->store(true);
    // A recorded engine run id alone is not enough; the run must still be among the active ones.
    agent_started = stopping.engine_run_id && state->active_runs.contains(*stopping.engine_run_id);
  }
  auto halting = runtime_->stop(stopping);
  co_await std::move(halting);
  // With no running agent, no end of a run will follow to close the attempt, so it is finished
  // here. Otherwise it stays cancel requested until its run ends.
  if (!agent_started) {
    // `finish` stores a "cancelRequested" attempt with its own stop message.
    auto finishing = finish(stopping.id, TaskRunState::Cancelled, std::string(kStoppedBeforeStart));
    co_await std::move(finishing);
  }
  // Looked up again so that the answer shows what finishing changed; the earlier copy serves only
  // when nothing is found.
  auto finding = latest(std::move(task_id), std::move(task_uuid));
  auto shown = co_await std::move(finding);
  co_return shown ? std::move(*shown) : std::move(stopping);
}

}  // namespace vz::tasks::execution
