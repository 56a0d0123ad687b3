// The routine service's launch path: the working folder of a pinned
// routine, the start through the chat service, the translation of its
// failures and the record of a start that failed before any claim.

#include "routines/routine_service.hpp"

#include <algorithm>
#include <utility>

#include "domain/agent/agent_profile.hpp"
#include "libs/core/log.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/routines/routine_run_receipts.hpp"
#include "persistence/workspaces/ssh_workspace.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "routines/routine_failures.hpp"
#include "routines/turns/routine_turn_start.hpp"

namespace vz::routines {

using domain::AppError;
using domain::ChatApplicationError;
using domain::ChatApplicationErrorKind;
using domain::RoutineApplicationError;

namespace {

// Only the two ids are logged, not the folder or the routine's text.
void log_fallback(const domain::RoutineLaunchIntent& intent) {
  core::log_warn("routine.pinned_workspace_fallback",
                 {{"agent_id", intent.agent_id.to_string()}, {"routine_id", intent.routine_id.to_string()}});
}

}  // namespace

// Sorts a chat failure into three answers. An empty result means the failure must still be
// recorded as a failed run, which launch_outcome does; an outcome or an error is final and is
// handed back as it is. A missing or busy Agent is an outcome, not an error.
std::optional<RoutineResult<RoutineLaunchOutcome>> chat_failure_outcome(const ChatApplicationError& error) {
  switch (error.kind()) {
    case ChatApplicationErrorKind::InvalidRequest:
      return failed_with(AppError::invalid_request(domain::StaticSentence::from_table(error.sentence())));
    case ChatApplicationErrorKind::Conflict:
      return std::unexpected(RoutineApplicationError::plain(domain::RoutineApplicationErrorKind::Conflict));
    case ChatApplicationErrorKind::NotFound:
      return RoutineLaunchOutcome{RoutineAgentMissing{}};
    case ChatApplicationErrorKind::AlreadyRunning:
      return RoutineLaunchOutcome{RoutineAgentBusy{}};
    // The provider could not start the turn, so this is left to the caller to settle as a failed
    // run.
    case ChatApplicationErrorKind::ProviderUnavailable:
    case ChatApplicationErrorKind::ProviderFailed:
      return std::nullopt;
    case ChatApplicationErrorKind::App:
      // The store's refusals are invalid requests and keep their sentence.
      if (error.app_error() && error.app_error()->kind() == domain::AppErrorKind::InvalidRequest) {
        return failed_with(*error.app_error());
      }
      // Other application errors are reduced to the general background-task failure, and their
      // details do not reach the caller.
      return failed_with(AppError::background_task());
    // Listed without a default case, so a compiler that checks enum switches can point out a newly
    // added kind. Both end in the general failure below.
    case ChatApplicationErrorKind::ReadOnly:
    case ChatApplicationErrorKind::RunNotFound:
      break;
  }
  return failed_with(AppError::background_task());
}

// Finds the local folder the chat should start in. An empty result is not an error: it covers a
// routine without a pin, an SSH workspace and a folder that cannot be used, and the launch goes on
// without one. `admission` is filled only once the workspace is admitted, and it can be set while
// the result is empty, when the second resolve fails; the caller releases it either way.
boost::asio::awaitable<std::optional<std::string>> RoutineService::pinned_folder(
    const domain::RoutineLaunchIntent& intent, std::unique_ptr<terminals::WorkspaceAdmission::Hold>& admission) const {
  if (!intent.workspace_id) co_return std::nullopt;
  const core::Uuid workspace = *intent.workspace_id;
  // A workspace over SSH is admitted without a hold and has no local folder.
  auto looking = persistence::resolve_ssh_workspace(parts_.persistence, workspace);
  auto ssh = co_await std::move(looking);
  // A failed look-up and a workspace that is not over SSH both go on to the local check, which
  // decides for itself.
  if (ssh && *ssh) co_return std::nullopt;
  // A removed workspace, or a folder that moved or became a symbolic link,
  // is refused: the chat starts without it.
  auto checking = persistence::resolve_workspace_root(parts_.persistence, workspace, *parts_.home_folder);
  // Only success matters here and the path is dropped: the folder can change while the admission
  // is awaited, so it is resolved again afterwards.
  if (auto checked = co_await std::move(checking); !checked) {
    log_fallback(intent);
    co_return std::nullopt;
  }
  // Without an admission service the folder is used with no hold.
  if (parts_.workspace_admission) {
    auto admitting = parts_.workspace_admission->admit(workspace);
    auto admitted = co_await std::move(admitting);
    if (!admitted) {
      log_fallback(intent);
      co_return std::nullopt;
    }
    // Moved out to the caller, so the hold outlives this coroutine and covers the start itself.
    admission = std::move(*admitted);
  }
  // The folder as it stands under the admission.
  auto resolving = persistence::resolve_workspace_root(parts_.persistence, workspace, *parts_.home_folder);
  auto root = co_await std::move(resolving);
  if (!root) co_return std::nullopt;
  co_return root->string();
}

boost::asio::awaitable<RoutineResult<RoutineLaunchOutcome>> RoutineService::launch_prepared_run(
    PreparedRoutineRun prepared, core::Uuid chat_id, std::int64_t now,
    terminals::WorktreeGrantFence::SharedHold fence) const {
  // Released last, as the launch returns.
  const terminals::WorktreeGrantFence::SharedHold held = std::move(fence);
  // Asked before any folder work, so an unavailable runtime takes no hold and records nothing.
  if (!launches_available()) {
    co_return std::unexpected(RoutineApplicationError::plain(domain::RoutineApplicationErrorKind::RuntimeUnavailable));
  }
  // Declared after `held`, so on an early return the workspace hold is released before the fence.
  std::unique_ptr<terminals::WorkspaceAdmission::Hold> admission;
  auto choosing = pinned_folder(prepared.intent, admission);
  std::optional<std::string> folder = co_await std::move(choosing);
  // The grant check applies only to a pinned folder that was resolved; a start without one goes
  // directly to the chat service.
  if (folder) {
    auto checking = refuse_ungranted_folder(prepared, *folder);
    if (auto refused = co_await std::move(checking)) co_return std::move(*refused);
  }
  auto launching = launch_outcome(std::move(prepared), chat_id, now, std::move(folder));
  auto outcome = co_await std::move(launching);
  // Kept until the start was answered or its failure recorded, then given up before the result is
  // handed back.
  admission.reset();
  co_return outcome;
}

boost::asio::awaitable<RoutineResult<RoutineLaunchOutcome>> RoutineService::launch_outcome(
    PreparedRoutineRun prepared, core::Uuid chat_id, std::int64_t now, std::optional<std::string> folder) const {
  // A reference into `prepared`, so that object must stay in this frame; below only single books
  // are moved out of it, never the whole.
  const domain::RoutineLaunchIntent& intent = prepared.intent;
  // started_book is moved because nothing needs it later, while current_book and failed_book are
  // passed without a move: settling a failed start still uses them.
  RoutineTurnRequest request{.routine_name = intent.name,
                             .prompt = intent.prompt,
                             .routine_id = intent.routine_id,
                             .agent_id = intent.agent_id,
                             .scheduled_for_unix_ms = intent.scheduled_for_unix_ms,
                             .version = intent.schema_version,
                             .observed = prepared.current_book,
                             .advanced = std::move(prepared.started_book),
                             .failure = prepared.failed_book,
                             .workspace_folder = std::move(folder),
                             .request_id = prepared.request_id,
                             .thread_id = chat_id,
                             .created_at_unix_ms = now};
  RoutineTurnEnvironment environment{.app_data = *parts_.app_data};
  // Without a configured deadline the environment keeps its own default.
  if (parts_.start_deadline) environment.start_deadline = *parts_.start_deadline;
  auto starting = start_routine_turn(parts_.chat_runtime, std::move(request), std::move(environment));
  auto started = co_await std::move(starting);
  if (started) {
    // A start that answers without a run id is reported as replayed, with just the thread id; one
    // that has a run id is not.
    co_return RoutineLaunchOutcome{
        RoutineLaunchStarted{.run_id = started->run_id, .replayed = !started->run_id, .chat_id = started->thread_id}};
  }
  if (auto answer = chat_failure_outcome(started.error())) co_return std::move(*answer);
  // Reached only for ProviderUnavailable and ProviderFailed. The request id is the one the start
  // was made with, so a receipt already stored under it is found instead of a second one being
  // written.
  auto settling = settle_unclaimed_start_failure(std::move(prepared.current_book), std::move(prepared.failed_book),
                                                 prepared.request_id, intent.agent_id, intent.routine_id,
                                                 intent.scheduled_for_unix_ms);
  auto settled = co_await std::move(settling);
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  co_return RoutineLaunchOutcome{RoutineLaunchSettled{std::move(*settled)}};
}

// The chat service refuses a routine chat in a folder its Agent was not
// granted, before any claim and without a receipt, so the occurrence would
// stay due and fail again every pass while the builder sees nothing. It is
// recorded failed instead, with why as the routine's last error, and its
// next run moves on.
boost::asio::awaitable<std::optional<RoutineResult<RoutineLaunchOutcome>>> RoutineService::refuse_ungranted_folder(
    const PreparedRoutineRun& prepared, std::string folder) const {
  const domain::RoutineLaunchIntent& intent = prepared.intent;
  auto profiling = persistence::load_agent_profile(parts_.persistence, intent.agent_id);
  auto profile = co_await std::move(profiling);
  // A store failure or a gone Agent: the chat service answers those.
  if (!profile || !*profile) co_return std::nullopt;
  const std::vector<std::string>& places = (*profile)->places;
  // The match is on the whole path text: with /work/app granted, /work/app passes here and
  // /work/app/sub does not. An empty result lets the launch go on.
  if (std::find(places.begin(), places.end(), folder) != places.end()) co_return std::nullopt;
  const auto& routines = prepared.failed_book.routines();
  const auto failed_routine = std::find_if(routines.begin(), routines.end(),
                                           [&](const domain::Routine& r) { return r.id == intent.routine_id; });
  // The prepared failed book should already hold this run and its time. Without either there is no
  // instant to record the reason at, so the launch goes on and the chat service answers.
  if (failed_routine == routines.end() || !failed_routine->last_run_at_unix_ms) co_return std::nullopt;
  // The same run, at the same time, with the reason as its error.
  domain::RoutineBook failed = prepared.failed_book;
  // The clock stands at the time the prepared failure was recorded, so recording it again with the
  // reason keeps that instant instead of taking a later one.
  const RoutineClockAt at(*failed_routine->last_run_at_unix_ms);
  if (auto done = failed.record_run_for_agent(intent.agent_id, intent.routine_id,
                                              domain::RoutineRunFailed{std::string(kRoutineWorkspaceNotGranted)}, at,
                                              *parts_.calendar);
      !done) {
    co_return routine_failure(done.error());
  }
  // current_book goes along unchanged; only the failed copy carries the new reason, since
  // `prepared` is const and stays as it was.
  auto settling = settle_unclaimed_start_failure(prepared.current_book, std::move(failed), prepared.request_id,
                                                 intent.agent_id, intent.routine_id, intent.scheduled_for_unix_ms);
  auto settled = co_await std::move(settling);
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  co_return RoutineLaunchOutcome{RoutineLaunchSettled{std::move(*settled)}};
}

boost::asio::awaitable<RoutineResult<persistence::RoutineRunReceipt>> RoutineService::settle_unclaimed_start_failure(
    domain::RoutineBook current_book, domain::RoutineBook failed_book, core::Uuid request_id, core::Uuid agent,
    core::Uuid routine, std::int64_t scheduled_for_unix_ms) const {
  // The receipt's look-up and the record are one job on the blocking pool.
  auto settling =
      parts_.persistence.run([current_book = std::move(current_book), failed_book = std::move(failed_book), request_id,
                              agent, routine, scheduled_for_unix_ms](const persistence::Database& database) mutable
                             -> persistence::DbResult<RoutineResult<persistence::RoutineRunReceipt>> {
        // The job owns its captures because it runs on another thread. The lambda is mutable so
        // the books can be moved on, which makes it good for a single run.
        return settle_unclaimed_start_failure_now(database, std::move(current_book), std::move(failed_book), request_id,
                                                  agent, routine, scheduled_for_unix_ms);
      });
  auto settled = co_await std::move(settling);
  // Two layers of failure: this one means the job itself failed in the store, while the inner
  // result already holds the routine service's own answer and is passed on untouched.
  if (!settled) co_return failed_with(std::move(settled.error()));
  co_return std::move(*settled);
}

RoutineResult<persistence::RoutineRunReceipt> RoutineService::settle_unclaimed_start_failure_now(
    const persistence::Database& database, domain::RoutineBook current_book, domain::RoutineBook failed_book,
    const core::Uuid& request_id, const core::Uuid& agent, const core::Uuid& routine,
    std::int64_t scheduled_for_unix_ms) {
  // Looking for the receipt first makes settling repeatable: a second call with the same request
  // id returns the stored receipt, and the books given to it are not used.
  auto existing = persistence::load_routine_run_receipt(database, request_id);
  if (!existing) return failed_with(std::move(existing.error()));
  if (*existing) {
    // The chat service failed its own claim, or the run was recorded before.
    if ((*existing)->agent_id != agent || (*existing)->routine_id != routine) {
      return failed_with(AppError::persisted_data_invalid());
    }
    return std::move(**existing);
  }
  // No receipt exists, so the failed book and the receipt for this occurrence are handed to the
  // store, still within the same job.
  auto recorded = persistence::record_routine_run_failure(database, request_id, agent, routine, scheduled_for_unix_ms,
                                                          std::move(current_book), std::move(failed_book));
  if (!recorded) return failed_with(std::move(recorded.error()));
  return std::move(*recorded);
}

}  // namespace vz::routines
