// The scheduler's side of the routine service: one pass over the due
// occurrences, and one occurrence checked again under `routine_lock` and
// launched, or recorded failed when its Agent cannot run on a schedule.

#include "routines/routine_service.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "domain/agent/agent_profile.hpp"
#include "domain/chat/chat_run_mode.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/log.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/routines/agent_routine_store.hpp"
#include "persistence/routines/routine_run_receipts.hpp"
#include "routines/routine_failures.hpp"
#include "routines/routine_scheduler.hpp"

namespace vz::routines {

using domain::AppError;
using domain::AppErrorKind;
using domain::RoutineApplicationErrorKind;
using domain::RoutineBook;

// What an occurrence decided before it launches.
struct RoutineService::OccurrencePlan {
  persistence::DueRoutineOccurrence occurrence;
  core::Uuid request_id;
  // The pass's single clock reading. Every book built from the plan and the launch itself use this
  // value, so one occurrence never carries two different times.
  std::int64_t now = 0;
  // The book as it was read under `routine_lock`. It goes to the write beside the changed book, so
  // it must stay exactly as loaded.
  RoutineBook loaded;
  domain::Routine routine;
  domain::AgentProfile profile;
};

namespace {

// Stored as the failure's text, so it names the Agent: a profile called "Ada" gives "Ada can only
// run in a terminal, not on a schedule."
std::string terminal_only_text(const domain::AgentProfile& profile) {
  return profile.name + " can only run in a terminal, not on a schedule.";
}

// The book with the occurrence's run recorded at `now`.
RoutineResult<RoutineBook> recorded(RoutineBook book, const persistence::DueRoutineOccurrence& occurrence,
                                    std::int64_t now, const domain::RoutineRunOutcome& outcome,
                                    const domain::RoutineCalendar& calendar) {
  const RoutineClockAt at(now);
  // `book` is this function's own copy, so the caller's stays unchanged and several outcomes can
  // be worked out from the same loaded book.
  auto done = book.record_run_for_agent(occurrence.agent_id, occurrence.routine_id, outcome, at, calendar);
  if (!done) return routine_failure(done.error());
  return book;
}

}  // namespace

// Occurrences run one after another, each awaited before the next. A failure to list ends the pass
// at once; a failure of one occurrence either ends it or is logged and passed over, so success
// here does not mean that each occurrence ran.
boost::asio::awaitable<RoutineResult<void>> RoutineService::run_due_at(std::int64_t now) const {
  if (now < 0) co_return failed_with(AppError::invalid_request("The routine clock is invalid."));
  auto listing = persistence::list_due_routine_occurrences(parts_.persistence, now);
  auto listed = co_await std::move(listing);
  if (!listed) co_return failed_with(std::move(listed.error()));
  // An Agent's further occurrences wait for a later pass, even when its
  // first one is skipped.
  std::unordered_set<core::Uuid> agents;
  for (const persistence::DueRoutineOccurrence& occurrence : *listed) {
    // With A/r1, A/r2 and B/r3 listed in that order, r1 and r3 are tried; the second insert of A
    // reports false and r2 is left due.
    if (!agents.insert(occurrence.agent_id).second) continue;
    auto running = run_scheduled_occurrence(occurrence, now);
    auto ran = co_await std::move(running);
    if (ran) continue;
    // A RuntimeUnavailable or Database error leaves the rest of the list untried, while AgentBusy
    // or Conflict costs only this occurrence.
    if (scheduler_failure_ends_pass(ran.error())) co_return std::unexpected(std::move(ran.error()));
    core::log_warn("routine.scheduler_occurrence_skipped", {{"agent_id", occurrence.agent_id.to_string()},
                                                            {"routine_id", occurrence.routine_id.to_string()},
                                                            {"error", scheduler_skip_error_code(ran.error())}});
  }
  co_return RoutineResult<void>{};
}

// The order is fence, lock, plan, launch. The plan decides under the lock from freshly loaded
// data, because the listing was made before it was held and may be stale by now.
boost::asio::awaitable<RoutineResult<void>> RoutineService::run_scheduled_occurrence(
    persistence::DueRoutineOccurrence occurrence, std::int64_t now) const {
  // Asked before waiting on the fence or the lock. This error kind also makes `run_due_at` end its
  // pass.
  if (!launches_available()) co_return failed_plainly(RoutineApplicationErrorKind::RuntimeUnavailable);
  // Built from the scheduled time and not from `now`, so a pass 30 seconds later derives the same
  // id and can find the receipt of the earlier one.
  const core::Uuid request_id =
      scheduled_occurrence_request_id(occurrence.agent_id, occurrence.routine_id, occurrence.scheduled_for_unix_ms);
  // The fence once, before the lock; the launch is handed this hold.
  auto fencing = terminals::admit_grant_mutation(parts_.grant_fence);
  terminals::WorktreeGrantFence::SharedHold fence = co_await std::move(fencing);
  auto locking = routine_lock_->lock();
  // Held until this coroutine returns, launch included. Released after the plan, it would let
  // another holder change the routine between the check and the start.
  core::AsyncMutex::Guard locked = co_await std::move(locking);
  auto planning = plan_occurrence(occurrence, request_id, now);
  auto plan = co_await std::move(planning);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  // An empty plan means there is nothing left to do. It is a success, so the pass goes on without
  // a warning.
  if (!*plan) co_return RoutineResult<void>{};
  auto launching = launch_occurrence(std::move(**plan), std::move(fence));
  co_return co_await std::move(launching);
}

boost::asio::awaitable<RoutineResult<std::optional<RoutineService::OccurrencePlan>>> RoutineService::plan_occurrence(
    const persistence::DueRoutineOccurrence& occurrence, core::Uuid request_id, std::int64_t now) const {
  // The job holds copies only: this service may go before it ends.
  auto planning = parts_.persistence.run([occurrence, request_id, now](const persistence::Database& database)
                                             -> persistence::DbResult<RoutineResult<std::optional<OccurrencePlan>>> {
    return plan_occurrence_now(database, occurrence, request_id, now);
  });
  auto planned = co_await std::move(planning);
  // Two layers of failure: this one is the database job's own, while the result returned below may
  // still hold the plan's error.
  if (!planned) co_return failed_with(std::move(planned.error()));
  co_return std::move(*planned);
}

// Answers in three ways: an error, an empty optional when the occurrence no longer applies, or a
// full plan. The receipt is looked up first, so a handled occurrence ends here whatever has become
// of its routine since.
RoutineResult<std::optional<RoutineService::OccurrencePlan>> RoutineService::plan_occurrence_now(
    const persistence::Database& database, const persistence::DueRoutineOccurrence& occurrence,
    const core::Uuid& request_id, std::int64_t now) {
  using Planned = std::optional<OccurrencePlan>;
  auto receipt = persistence::load_routine_run_receipt(database, request_id);
  if (!receipt) return failed_with(std::move(receipt.error()));
  if (*receipt) {
    // Handled before: by an earlier pass, or before a restart.
    if ((*receipt)->agent_id == occurrence.agent_id && (*receipt)->routine_id == occurrence.routine_id) {
      return Planned{};
    }
    // A receipt with this id but another Agent or routine contradicts how the id is derived. It is
    // reported as invalid data, which ends the pass, and not taken as already handled.
    return failed_with(AppError::persisted_data_invalid());
  }
  auto book = persistence::load_agent_routine_book(database, occurrence.agent_id);
  if (!book) {
    if (book.error().kind() == AppErrorKind::InvalidRequest) return Planned{};  // the Agent is gone
    return failed_with(std::move(book.error()));
  }
  const auto& routines = book->routines();
  const auto found = std::find_if(routines.begin(), routines.end(),
                                  [&](const domain::Routine& r) { return r.id == occurrence.routine_id; });
  if (found == routines.end()) return Planned{};
  // A routine filed in this Agent's book but naming another Agent is an error, unlike one that is
  // simply missing.
  if (found->agent_id != occurrence.agent_id) return routine_failure(domain::RoutineError::WrongAgent);
  // Paused, edited, rescheduled or run since it was listed.
  if (!found->enabled || found->next_run_at_unix_ms != occurrence.scheduled_for_unix_ms ||
      occurrence.scheduled_for_unix_ms > now) {
    // Listed for 9:00 and since moved to 10:00, the times differ and nothing runs; the 10:00
    // occurrence has its own request id.
    return Planned{};
  }
  auto profile = persistence::load_agent_profile(database, occurrence.agent_id);
  if (!profile) return failed_with(std::move(profile.error()));
  if (!*profile) return Planned{};
  // Copied before the plan takes `*book`, since `found` points into that book.
  domain::Routine routine = *found;
  return Planned{OccurrencePlan{.occurrence = occurrence,
                                .request_id = request_id,
                                .now = now,
                                .loaded = std::move(*book),
                                .routine = std::move(routine),
                                .profile = std::move(**profile)}};
}

boost::asio::awaitable<RoutineResult<void>> RoutineService::launch_occurrence(
    OccurrencePlan plan, terminals::WorktreeGrantFence::SharedHold fence) const {
  // The intent and both books are made before anything is launched or recorded, so an error in
  // them returns with the occurrence untouched.
  auto intent = domain::Routine::launch_intent(plan.routine);
  if (!intent) co_return routine_failure(intent.error());
  // Chosen ahead of the launch because the started book has to name the chat.
  const core::Uuid chat_id = core::Uuid::v4();
  const domain::RoutineCalendar& calendar = *parts_.calendar;
  auto started = recorded(plan.loaded, plan.occurrence, plan.now, domain::RoutineRunSucceeded{chat_id}, calendar);
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto failed = recorded(plan.loaded, plan.occurrence, plan.now,
                         domain::RoutineRunFailed{std::string(kRoutineStartFailed)}, calendar);
  if (!failed) co_return std::unexpected(std::move(failed.error()));
  if (!domain::is_chat_engine(plan.profile.engine)) {
    // It can never start here: recorded failed, with why, and moved on.
    auto refused = recorded(plan.loaded, plan.occurrence, plan.now,
                            domain::RoutineRunFailed{terminal_only_text(plan.profile)}, calendar);
    if (!refused) co_return std::unexpected(std::move(refused.error()));
    auto recording = persistence::record_routine_run_failure(
        parts_.persistence, plan.request_id, plan.occurrence.agent_id, plan.occurrence.routine_id,
        plan.occurrence.scheduled_for_unix_ms, std::move(plan.loaded), std::move(*refused));
    auto written = co_await std::move(recording);
    if (!written) co_return failed_with(std::move(written.error()));
    // Success means that the occurrence was dealt with, not that the routine ran: the pass logs no
    // skip for it.
    co_return RoutineResult<void>{};
  }
  // `plan.loaded` may be moved only now, after the outcomes were computed from copies of it.
  PreparedRoutineRun prepared{.intent = std::move(*intent),
                              .current_book = std::move(plan.loaded),
                              .started_book = std::move(*started),
                              .failed_book = std::move(*failed),
                              .request_id = plan.request_id};
  // `chat_id` must be the one recorded in the started book, or the stored run would point to a
  // different chat.
  auto launching = launch_prepared_run(std::move(prepared), chat_id, plan.now, std::move(fence));
  auto launched = co_await std::move(launching);
  if (!launched) co_return std::unexpected(std::move(launched.error()));
  // The Agent's turn in progress keeps the occurrence due: retried next pass.
  if (std::holds_alternative<RoutineAgentBusy>(*launched))
    co_return failed_plainly(RoutineApplicationErrorKind::AgentBusy);
  co_return RoutineResult<void>{};
}

}  // namespace vz::routines
