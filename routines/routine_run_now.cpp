// Run now and delete of the routine service: one routine of one Agent, under
// the revision the window saw.

#include "routines/routine_service.hpp"

#include <algorithm>
#include <utility>

#include "domain/agent/agent_profile.hpp"
#include "domain/chat/chat_run_mode.hpp"
#include "domain/routine/cadence_schedule.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/routines/agent_routine_store.hpp"
#include "routines/routine_failures.hpp"

namespace vz::routines {

using domain::AppError;
using domain::RoutineApplicationError;
using domain::RoutineBook;

namespace {

// The answer of a run that did not start, from its receipt.
RunRoutineNowView not_started(const persistence::RoutineRunReceipt& receipt, bool replayed) {
  // The thread id comes from the receipt and is empty for a run that failed before it had a chat.
  // The empty snapshot is filled in by with_snapshot.
  return RunRoutineNowView{
      .started = false, .replayed = replayed, .thread_id = receipt.thread_id, .run_id = {}, .snapshot = {}};
}

}  // namespace

// Everything run now decides before it launches.
struct RoutineService::RunPlan {
  core::Uuid agent;
  core::Uuid routine;
  core::Uuid request_id;
  // Stays as it was read, because the store compares it with what it holds before it writes a new
  // book.
  RoutineBook loaded;     // as read under the revision
  RoutineBook immediate;  // the routine enabled and due now
  bool chat_engine = false;
  // Chosen before the launch, since the started book has to name the chat that the launch will
  // then create.
  core::Uuid chat_id;
  terminals::WorktreeGrantFence::SharedHold fence;
};

// Loads the collection afresh, so an answer built after a launch shows the book with that run
// already recorded.
boost::asio::awaitable<RoutineResult<RoutineCollectionView>> RoutineService::current_view() const {
  auto loading = load_collection();
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return loaded->view(runs_available());
}

// Called once the run's outcome is settled. If loading the view fails, the caller gets that error
// even though the run is recorded; a retry with the same request id then answers from the receipt.
boost::asio::awaitable<RoutineResult<RunRoutineNowView>> RoutineService::with_snapshot(RunRoutineNowView answer) const {
  auto viewing = current_view();
  auto view = co_await std::move(viewing);
  if (!view) co_return std::unexpected(std::move(view.error()));
  answer.snapshot = std::move(*view);
  co_return answer;
}

// Checks run from the request outwards: its id, its receipt, the book's revision, then the Agent's
// profile. Nothing is written until run_prepared_now.
boost::asio::awaitable<RoutineResult<RunRoutineNowView>> RoutineService::run_now(core::Uuid agent, core::Uuid routine,
                                                                                 std::string expected_revision,
                                                                                 core::Uuid request_id) const {
  if (request_id.is_nil()) co_return failed_with(AppError::invalid_request("The routine run request is invalid."));
  if (!launches_available()) {
    co_return std::unexpected(RoutineApplicationError::plain(domain::RoutineApplicationErrorKind::RuntimeUnavailable));
  }
  // The fence once, before the lock; the launch is handed this hold.
  auto fencing = terminals::admit_grant_mutation(parts_.grant_fence);
  terminals::WorktreeGrantFence::SharedHold fence = co_await std::move(fencing);
  auto locking = routine_lock_->lock();
  // Held until this coroutine returns, launch and snapshot included. Of two identical requests
  // sent at once, the second waits here and then finds the receipt the first one left.
  core::AsyncMutex::Guard locked = co_await std::move(locking);

  // A request already handled answers from its receipt, whatever the book
  // has become since.
  auto looking = persistence::load_routine_run_receipt(parts_.persistence, request_id);
  auto receipt = co_await std::move(looking);
  if (!receipt) co_return failed_with(std::move(receipt.error()));
  if (*receipt) {
    // A request id belongs to one routine of one Agent. Reusing it for another is refused rather
    // than answered with a run the caller did not ask for.
    if ((*receipt)->agent_id != agent || (*receipt)->routine_id != routine) {
      co_return failed_with(AppError::invalid_request("That routine run request was already used."));
    }
    auto replaying = with_snapshot(not_started(**receipt, true));
    co_return co_await std::move(replaying);
  }

  auto reading = persistence::load_agent_routine_book(parts_.persistence, agent);
  auto book = co_await std::move(reading);
  if (!book) co_return failed_with(std::move(book.error()));
  // Has to follow the receipt lookup: a recorded run changes the book, so a retry still carrying
  // the old revision would end here as a conflict instead of getting its answer.
  if (auto current = require_revision(*book, expected_revision); !current) {
    co_return std::unexpected(std::move(current.error()));
  }
  auto profiling = persistence::load_agent_profile(parts_.persistence, agent);
  auto profile = co_await std::move(profiling);
  if (!profile) co_return failed_with(std::move(profile.error()));
  // The load itself succeeded but found no profile, which is a different answer from the store
  // error above.
  if (!*profile) co_return agent_gone();

  // The initialisers run in the order written, so loaded copies the book before immediate moves it
  // away. Swapping those two fields would leave loaded with a moved-from book.
  RunPlan plan{.agent = agent,
               .routine = routine,
               .request_id = request_id,
               .loaded = *book,
               .immediate = std::move(*book),
               .chat_engine = domain::is_chat_engine((*profile)->engine),
               .chat_id = core::Uuid::v4(),
               .fence = std::move(fence)};
  auto running = run_prepared_now(std::move(plan));
  co_return co_await std::move(running);
}

// Relies on run_now still holding the routine lock. It works out both possible result books before
// launching, so that the launch can store the matching one together with the receipt.
boost::asio::awaitable<RoutineResult<RunRoutineNowView>> RoutineService::run_prepared_now(RunPlan plan) const {
  const domain::RoutineClock& clock = *parts_.clock;
  // Changes the immediate book alone; the loaded one must still match the store.
  if (auto due = plan.immediate.request_immediate_run_for_agent(plan.agent, plan.routine, clock); !due) {
    co_return routine_failure(due.error());
  }
  auto found = plan.immediate.match_for_agent(plan.agent, plan.routine.to_string());
  if (!found) co_return routine_failure(found.error());
  auto intent = domain::Routine::launch_intent(*found);
  if (!intent) co_return routine_failure(intent.error());
  // Both copies start from the immediate book, so either result also carries the enabling of a
  // paused routine.
  RoutineBook started = plan.immediate;
  RoutineBook failed = plan.immediate;
  if (auto done = started.record_run_for_agent(plan.agent, plan.routine, domain::RoutineRunSucceeded{plan.chat_id},
                                               clock, *parts_.calendar);
      !done) {
    co_return routine_failure(done.error());
  }
  if (auto done = failed.record_run_for_agent(plan.agent, plan.routine,
                                              domain::RoutineRunFailed{std::string(kRoutineStartFailed)}, clock,
                                              *parts_.calendar);
      !done) {
    co_return routine_failure(done.error());
  }
  if (!plan.chat_engine) {
    // An engine that cannot chat never starts: the run is recorded failed.
    auto recording =
        persistence::record_routine_run_failure(parts_.persistence, plan.request_id, plan.agent, plan.routine,
                                                intent->scheduled_for_unix_ms, plan.loaded, std::move(failed));
    auto recorded = co_await std::move(recording);
    if (!recorded) co_return failed_with(std::move(recorded.error()));
    // Not a replay: the receipt was written just now, by this request.
    auto settling = with_snapshot(not_started(*recorded, false));
    co_return co_await std::move(settling);
  }
  // The loaded book is copied here, not moved, because the busy branch below still needs it for
  // its commit.
  PreparedRoutineRun prepared{.intent = std::move(*intent),
                              .current_book = plan.loaded,
                              .started_book = std::move(started),
                              .failed_book = std::move(failed),
                              .request_id = plan.request_id};
  // The chat id must be the one recorded in the started book. The fence hold leaves the plan here
  // and belongs to the launch from now on.
  auto launching = launch_prepared_run(std::move(prepared), plan.chat_id, clock.now_unix_ms(), std::move(plan.fence));
  auto launched = co_await std::move(launching);
  if (!launched) co_return std::unexpected(std::move(launched.error()));
  if (const auto* started_run = std::get_if<RoutineLaunchStarted>(&*launched)) {
    // A replay gives started false, replayed true and no run id. The thread id is taken from the
    // outcome, as that names the chat which holds the claim.
    auto answering = with_snapshot(RunRoutineNowView{.started = !started_run->replayed,
                                                     .replayed = started_run->replayed,
                                                     .thread_id = started_run->chat_id,
                                                     .run_id = started_run->run_id});
    co_return co_await std::move(answering);
  }
  // A start that failed is still a successful answer, with started false; the reason is in the
  // routine's last error.
  if (const auto* settled = std::get_if<RoutineLaunchSettled>(&*launched)) {
    auto answering = with_snapshot(not_started(settled->receipt, false));
    co_return co_await std::move(answering);
  }
  if (std::holds_alternative<RoutineAgentMissing>(*launched)) co_return agent_gone();
  // Busy: the routine stays enabled and due, for a later scheduler pass.
  auto committing = commit(plan.agent, std::move(plan.loaded), std::move(plan.immediate));
  // This commit changes the book but leaves no receipt, so a retry with the same request passes
  // the receipt lookup and stops at the revision check. If the commit fails, its error replaces
  // the busy answer.
  if (auto committed = co_await std::move(committing); !committed)
    co_return std::unexpected(std::move(committed.error()));
  co_return std::unexpected(RoutineApplicationError::plain(domain::RoutineApplicationErrorKind::AgentBusy));
}

// Reads without writing: the routine is returned only if the book still has the revision the
// caller saw.
boost::asio::awaitable<RoutineResult<domain::Routine>> RoutineService::routine_for_delete_review(
    core::Uuid agent, core::Uuid routine, std::string expected_revision) const {
  auto locking = routine_lock_->lock();
  core::AsyncMutex::Guard locked = co_await std::move(locking);
  auto reading = persistence::load_agent_routine_book(parts_.persistence, agent);
  auto book = co_await std::move(reading);
  if (!book) co_return failed_with(std::move(book.error()));
  if (auto current = require_revision(*book, expected_revision); !current) {
    co_return std::unexpected(std::move(current.error()));
  }
  const auto& routines = book->routines();
  // Searches by id alone, so that a routine held under another Agent is reported as WrongAgent and
  // not as NotFound.
  const auto found = std::find_if(routines.begin(), routines.end(),
                                  [&](const domain::Routine& candidate) { return candidate.id == routine; });
  if (found == routines.end()) co_return routine_failure(domain::RoutineError::NotFound);
  if (found->agent_id != agent) co_return routine_failure(domain::RoutineError::WrongAgent);
  // Returns a copy, since the book it was found in ends with this coroutine.
  co_return *found;
}

}  // namespace vz::routines
