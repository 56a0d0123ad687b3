// How attempts advance once their agent run has started: the event pump
// receives the run events of every chat, one at a time in the order they
// came, and moves the attempt an event belongs to: waiting for input and
// back, from the implementation stage to the review stage, and to its end.
// Every end of an attempt goes through `finish`, which re-reads the attempt
// before and after its one slow step, so an attempt is finished once.
//
// An end event the pump never saw (it fell behind the broadcast) or whose
// end could not be stored would leave the attempt active for good. After a
// lag report and at every refresh, each active attempt whose run the
// coordinator still counts as active but the chat side no longer runs is
// handled as the end event it missed.

#include <algorithm>
#include <utility>
#include <variant>

#include "libs/core/text/unicode.hpp"
#include "tasks/execution/task_execution_coordinator.hpp"
#include "tasks/execution/task_execution_result.hpp"
#include "tasks/execution/task_projection.hpp"

namespace vz::tasks::execution {
namespace {

namespace asio = boost::asio;
using domain::AgentRunEvent;
using domain::AgentRunOutcome;

constexpr std::size_t kSummaryMessageCharacters = 16'000;
constexpr std::size_t kReplyTailCharacters = 12'000;

constexpr std::string_view kRunStopped = "Stopped. Any partial changes remain in the task workspace.";
constexpr std::string_view kRunFailed = "The agent run failed. Open its session for the error and retained work.";
constexpr std::string_view kImplementationHeading = "Implementation:\n";
constexpr std::string_view kReviewHeading = "\n\nIndependent review completed. Reported checks:\n";
constexpr std::string_view kEvidenceIncomplete = "The agent finished, but acceptance evidence is incomplete.\n";
constexpr std::string_view kProgressNotPersisted =
    "Could not persist task progress. The run was stopped to avoid untracked work.";
constexpr std::string_view kScopeUnchecked =
    "The current task scope could not be checked. Review it before accepting this result.\n";
constexpr std::string_view kInstructionsChanged =
    "Task instructions changed during execution. Review the new scope before accepting this result.\n";
constexpr std::string_view kStoppedRetained = "Stopped. Workspace files were retained.";
constexpr std::string_view kResultNotSaved = "Could not save the task result. Its session and workspace were retained.";
constexpr std::string_view kIntegration =
    "\nIntegration: the coordinator has not verified a merge or release. Inspect the agent evidence, workspace and "
    "diff.";

enum class RunEventKind { Ended, WaitingForInput, Active };

RunEventKind kind_of(const AgentRunEvent& event) {
  if (std::holds_alternative<AgentRunEvent::Settled>(event.kind)) return RunEventKind::Ended;
  if (std::holds_alternative<AgentRunEvent::NeedsInput>(event.kind)) return RunEventKind::WaitingForInput;
  return RunEventKind::Active;
}

// The chat thread a run event is about.
std::optional<core::Uuid> thread_of(const AgentRunEvent& event) {
  const auto source = event.target.source;
  if (source != domain::AgentRunSource::AgentChat && source != domain::AgentRunSource::CodeThread) return std::nullopt;
  return event.target.id;
}

bool belongs(const TaskExecution& attempt, const core::Uuid& run, const std::optional<core::Uuid>& thread) {
  return attempt.thread_id && thread && *attempt.thread_id == *thread && attempt.engine_run_id &&
         *attempt.engine_run_id == run;
}

// A stage is accepted only on a complete result whose every check passed
// with evidence.
bool accepted(const std::optional<TaskExecutionResult>& result) {
  if (!result || result->status != "complete" || result->checks.empty()) return false;
  return std::ranges::all_of(result->checks, [](const TaskExecutionCheck& check) {
    return check.passed && !core::trim_white_space(check.evidence).empty();
  });
}

std::string summary_of(std::string_view message, const TaskExecution& attempt) {
  std::string summary(core::clip_scalars(message, kSummaryMessageCharacters));
  summary += "\n\nWorkspace: ";
  summary += attempt.workspace ? *attempt.workspace : "not created";
  if (attempt.branch) summary += "\nBranch: " + *attempt.branch;
  summary += kIntegration;
  return summary;
}

AgentRunEvent ended_event(const TaskExecution& attempt, AgentRunOutcome outcome) {
  AgentRunEvent event;
  event.run_id = *attempt.engine_run_id;
  event.kind = AgentRunEvent::Settled{outcome};
  event.target = {.source = domain::AgentRunSource::AgentChat, .id = *attempt.thread_id};
  return event;
}

}  // namespace

asio::awaitable<void> CoordinatorInner::event_pump(RunEvents::Receiver events) {
  for (;;) {
    auto receiving = events.recv();
    auto received = co_await std::move(receiving);
    if (!received && received.error().kind == core::BroadcastError::Kind::Closed) co_return;
    auto handling = co_await event_mutex_.lock();
    if (received) {
      auto applying = handle_event(std::move(*received));
      co_await std::move(applying);
    } else {
      // Events were lost; an end among them shows as a run that no longer
      // runs.
      co_await reconcile_missed_ends();
    }
  }
}

asio::awaitable<void> CoordinatorInner::handle_event(AgentRunEvent event) {
  const RunEventKind kind = kind_of(event);
  const std::optional<core::Uuid> thread = thread_of(event);
  std::optional<TaskExecution> attempt;
  {
    auto state = co_await lock_state();
    if (kind == RunEventKind::Ended) state->active_runs.erase(event.run_id);
    auto found = std::ranges::find_if(state->executions,
                                      [&](const TaskExecution& run) { return belongs(run, event.run_id, thread); });
    if (found != state->executions.end()) attempt = *found;
  }
  if (!attempt || is_finished(attempt->state)) co_return;

  if (kind == RunEventKind::Ended) {
    auto ending = handle_end(std::move(*attempt), std::get<AgentRunEvent::Settled>(event.kind).outcome);
    co_await std::move(ending);
    co_return;
  }
  auto change = [&](TaskExecution& held) {
    if (is_finished(held.state) || !belongs(held, event.run_id, thread)) return false;
    if (kind == RunEventKind::WaitingForInput) {
      if (held.state == TaskRunState::CancelRequested || held.state == TaskRunState::WaitingForInput) return false;
      held.state = TaskRunState::WaitingForInput;
    } else {
      if (held.state != TaskRunState::WaitingForInput) return false;
      held.state = held.reviewing ? TaskRunState::Validating : TaskRunState::Running;
    }
    return true;
  };
  auto changing = change_attempt(attempt->id, change);
  AttemptChange changed = co_await std::move(changing);
  if (changed.outcome != AttemptChange::Outcome::Failed) co_return;
  auto failing = fail_progress(std::move(*changed.attempt));
  co_await std::move(failing);
}

asio::awaitable<void> CoordinatorInner::handle_end(TaskExecution attempt, AgentRunOutcome outcome) {
  const core::Uuid id = attempt.id;
  const core::Uuid run = *attempt.engine_run_id;
  TaskRunState target = TaskRunState::Cancelled;
  std::string message(kRunStopped);
  if (outcome == AgentRunOutcome::Cancelled || attempt.state == TaskRunState::CancelRequested) {
    // Stopped, as asked or not.
  } else if (outcome == AgentRunOutcome::Failed) {
    target = TaskRunState::Failed;
    message = kRunFailed;
  } else {
    auto replying = runtime_->reply(attempt);
    const std::string reply = co_await std::move(replying);
    const auto result = TaskExecutionResult::parse(reply);
    if (!accepted(result)) {
      target = TaskRunState::NeedsReview;
      message = std::string(kEvidenceIncomplete) + tail_characters(reply, kReplyTailCharacters);
    } else if (attempt.reviewing) {
      target = TaskRunState::Succeeded;
      message = std::string(kImplementationHeading) + attempt.implementation_reply + std::string(kReviewHeading) +
                result->text();
    } else {
      auto reviewing = begin_review(id, run, result->text());
      co_await std::move(reviewing);
      co_return;
    }
  }
  auto finishing = finish(id, target, std::move(message));
  if (co_await std::move(finishing) == FinishOutcome::Failed) co_await count_as_active(id, run);
}

// The implementation is accepted: the review stage follows with a run of
// its own.
asio::awaitable<void> CoordinatorInner::begin_review(core::Uuid id, core::Uuid run, std::string implementation) {
  auto change = [&](TaskExecution& held) {
    if (is_finished(held.state) || held.engine_run_id != run || held.state == TaskRunState::CancelRequested) {
      return false;
    }
    held.implementation_reply = implementation;
    held.reviewing = true;
    return true;
  };
  auto changing = change_attempt(id, change);
  AttemptChange changed = co_await std::move(changing);
  if (changed.outcome == AttemptChange::Outcome::Declined) {
    const std::optional<TaskExecution>& held = changed.attempt;
    if (held && held->engine_run_id == run && held->state == TaskRunState::CancelRequested) {
      auto finishing = finish(id, TaskRunState::Cancelled, std::string(kRunStopped));
      if (co_await std::move(finishing) == FinishOutcome::Failed) co_await count_as_active(id, run);
    }
    co_return;
  }
  if (changed.outcome == AttemptChange::Outcome::Failed) {
    co_await count_as_active(id, run);
    auto failing = fail_progress(std::move(*changed.attempt));
    co_await std::move(failing);
    co_return;
  }
  auto starting = start_stage(id);
  if (auto started = co_await std::move(starting); started) co_return;
  auto failing = fail_progress(std::move(*changed.attempt));
  co_await std::move(failing);
}

asio::awaitable<AttemptChange> CoordinatorInner::change_attempt(core::Uuid id,
                                                                std::function<bool(TaskExecution&)> change) {
  constexpr int kSaves = 3;
  for (int saves = 1;; ++saves) {
    auto attempt = co_await record(id);
    if (!attempt || !change(*attempt)) co_return AttemptChange{AttemptChange::Outcome::Declined, std::move(attempt)};
    TaskExecution changed = *attempt;
    auto storing = persist(std::move(*attempt));
    auto stored = co_await std::move(storing);
    if (stored) co_return AttemptChange{AttemptChange::Outcome::Stored, std::move(changed)};
    if (stored.error().code() == tickets::Error::RevisionConflict && saves < kSaves) {
      auto loading = repository_.load();
      if (auto loaded = co_await std::move(loading); loaded) {
        auto state = co_await lock_state();
        state->merge(std::move(*loaded));
        continue;
      }
    }
    co_return AttemptChange{AttemptChange::Outcome::Failed, std::move(changed)};
  }
}

// An end that could not be stored: the run counts as active again, so that
// the next reconciliation handles its end once more.
asio::awaitable<void> CoordinatorInner::count_as_active(core::Uuid id, core::Uuid run) {
  auto state = co_await lock_state();
  if (const TaskExecution* held = state->find(id); held && is_active(held->state) && held->engine_run_id == run) {
    state->active_runs.insert(run);
  }
}

// Progress that cannot be stored stops the run rather than let it go on
// unrecorded; the attempt keeps its stored state.
asio::awaitable<void> CoordinatorInner::fail_progress(TaskExecution attempt) {
  co_await report_error(kProgressNotPersisted);
  auto stopping = runtime_->stop(std::move(attempt));
  co_await std::move(stopping);
}

asio::awaitable<void> CoordinatorInner::reconcile_missed_ends() {
  std::vector<TaskExecution> candidates;
  {
    auto state = co_await lock_state();
    for (const TaskExecution& run : state->executions) {
      if (!is_active(run.state) || !run.thread_id || !run.engine_run_id) continue;
      if (state->active_runs.contains(*run.engine_run_id) && !state->starting_runs.contains(*run.engine_run_id)) {
        candidates.push_back(run);
      }
    }
  }
  for (const TaskExecution& attempt : candidates) {
    auto asking = runtime_->run_outcome(attempt);
    const std::optional<AgentRunOutcome> outcome = co_await std::move(asking);
    if (!outcome) continue;
    auto applying = handle_event(ended_event(attempt, *outcome));
    co_await std::move(applying);
  }
}

asio::awaitable<FinishOutcome> CoordinatorInner::finish(core::Uuid id, TaskRunState target, std::string message) {
  auto attempt = co_await record(id);
  if (!attempt || is_finished(attempt->state)) co_return FinishOutcome::Ignored;
  if (target == TaskRunState::Succeeded) {
    // A success counts only for the instructions the run was given.
    auto reading = call("get_issue", tickets::Json{{"id", attempt->task_uuid}});
    auto task = co_await std::move(reading);
    if (!task) {
      target = TaskRunState::NeedsReview;
      message = std::string(kScopeUnchecked) + message;
    } else if (task_text(*task) != attempt->request) {
      target = TaskRunState::NeedsReview;
      message = std::string(kInstructionsChanged) + message;
    }
  }
  // An attempt stopped while its end was on its way ends as stopped.
  auto change = [&](TaskExecution& held) {
    if (is_finished(held.state)) return false;
    const bool stopped = held.state == TaskRunState::CancelRequested;
    held.state = stopped ? TaskRunState::Cancelled : target;
    held.summary = summary_of(stopped ? kStoppedRetained : std::string_view(message), held);
    held.projection_pending = true;
    return true;
  };
  auto changing = change_attempt(id, change);
  AttemptChange changed = co_await std::move(changing);
  switch (changed.outcome) {
    case AttemptChange::Outcome::Declined:
      co_return FinishOutcome::Ignored;
    case AttemptChange::Outcome::Failed:
      co_await report_error(kResultNotSaved);
      co_return FinishOutcome::Failed;
    case AttemptChange::Outcome::Stored:
      break;
  }
  auto projecting = project(std::move(*changed.attempt));
  co_await std::move(projecting);
  co_return FinishOutcome::Stored;
}

}  // namespace vz::tasks::execution
