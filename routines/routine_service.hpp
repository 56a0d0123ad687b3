#pragma once

// The service every change of a standing Agent's routines goes through: the
// window's routine commands, the schedule tool of running Agents, run now,
// delete and routine launch (routine_launch.hpp), and the scheduler. It
// loads every Agent's book as one `LoadedRoutineCollection`, checks the
// revision a caller says it saw, writes a changed book back by
// compare-and-swap against the routine store and renders the collection as
// the window's view. It keeps no routine data between operations.
//
// The edit flow, which every operation that changes books follows:
//   1. (create and update, which can pin a workspace) the shared side of
//      the worktree grant fence;
//   2. `routine_lock`;
//   3. the operation's own checks (the Agent, the workspace);
//   4. load the collection, find the Agent's book;
//   5. (window requests) the caller's revision against the book as loaded;
//   6. the domain operation on a copy of the book;
//   7. write the copy by compare-and-swap against the book as loaded, with
//      the legacy wait change the operation records in the same transaction;
//   8. put the copy in the loaded collection and build the view;
//   9. release `routine_lock`, then the fence.
// Steps 1 to 6 write nothing and step 7 is one transaction, so a failed
// operation leaves the store as it was.
//
// Locks, always taken in this order and never the other way round:
//   the worktree grant fence (shared side; terminals/worktrees/worktree_grant_fence.hpp),
//                     taken once: a launch is handed its caller's hold and
//                     never asks for the fence under `routine_lock`, where
//                     it would queue behind a waiting worktree removal;
//   routine_lock      asynchronous, granted in arrival order, held across
//                     every read-modify-write of a book and every routine
//                     launch, so no two of them in this process overlap;
//   a pinned workspace's admission (the launch's working folder);
//   (the chat service's turn-start lock, taken inside `start_routine_turn`,
//    then the chat service's own order: chat/service/chat_service.hpp)
// Listing for the window takes no lock. Writers that do not take
// `routine_lock` (the start-up reconcile, run bookkeeping, imports) are
// caught by the store's compare-and-swap inside its write transaction.
//
// One service per process, built by the routines module and shared by handle;
// every operation may be awaited from any task of the runtime and runs its
// store calls on the blocking pool. The service must outlive the awaitables
// it hands out.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/tools/agent_tool_call.hpp"
#include "domain/routine/routine.hpp"
#include "persistence/persistence_service.hpp"
#include "routines/routine_collection.hpp"
#include "routines/routine_launch.hpp"
#include "terminals/worktrees/workspace_admission.hpp"
#include "terminals/worktrees/worktree_grant_fence.hpp"

namespace vz::core {
class AsyncMutex;
}
namespace vz::domain {
class RoutineCalendar;
class RoutineClock;
}  // namespace vz::domain
namespace vz::chat {
class ChatService;
}

namespace vz::routines {

inline constexpr std::string_view kAgentSchedulingUnavailable = "Agent scheduling is unavailable.";

// One call of an Agent's schedule tool.
struct AgentScheduleCall {
  core::Uuid agent_id;
  agents::AgentToolCall call;  // one of the five schedule forms
  // The broker's receipt of the call; a create takes it as the routine's id.
  std::optional<core::Uuid> receipt_id;
};

struct RoutineServiceParts {
  persistence::PersistenceService persistence;
  std::shared_ptr<const domain::RoutineCalendar> calendar;
  std::shared_ptr<const domain::RoutineClock> clock;
  std::optional<std::filesystem::path> home_folder;  // for routine launches
  // Runs routine turns; without it runs are unavailable.
  std::shared_ptr<chat::ChatService> chat_runtime;
  // The application's data folder, which a routine chat's places may not
  // lie in; runs need it too.
  std::optional<std::filesystem::path> app_data{};
  // Holds a pinned local workspace against worktree changes while its
  // routine starts; none: the folder is only resolved.
  std::shared_ptr<terminals::WorkspaceAdmission> workspace_admission{};
  // The program's grant fence, whose shared side routine launches and
  // workspace-pinning edits hold; a fence of the service's own when none is
  // given.
  std::shared_ptr<terminals::WorktreeGrantFence> grant_fence = std::make_shared<terminals::WorktreeGrantFence>();
  // How long a routine's engine may take to start and take its prompt;
  // none: the chat service's own deadline.
  std::optional<std::chrono::steady_clock::duration> start_deadline{};
};

// What `run_now` answers; `snapshot` is the collection after the run.
struct RunRoutineNowView {
  bool started = false;
  bool replayed = false;
  std::optional<core::Uuid> thread_id{};
  std::optional<core::Uuid> run_id{};
  RoutineCollectionView snapshot{};
  friend bool operator==(const RunRoutineNowView&, const RunRoutineNowView&) = default;
};
struct DeleteRoutineView {
  bool deleted = false;
  RoutineCollectionView snapshot;
  friend bool operator==(const DeleteRoutineView&, const DeleteRoutineView&) = default;
};
// {"started","replayed","threadId","runId","snapshot"} and {"deleted","snapshot"}.
VZ_DESCRIBED(RunRoutineNowView);
VZ_DESCRIBED(DeleteRoutineView);

class RoutineService {
 public:
  explicit RoutineService(RoutineServiceParts parts);
  ~RoutineService();
  RoutineService(const RoutineService&) = delete;
  RoutineService& operator=(const RoutineService&) = delete;

  bool runs_available() const { return parts_.chat_runtime != nullptr; }
  // Runs can start: the chat runtime, the home folder and the data folder.
  bool launches_available() const {
    return parts_.chat_runtime != nullptr && parts_.home_folder.has_value() && parts_.app_data.has_value();
  }
  const std::optional<std::filesystem::path>& home_folder() const { return parts_.home_folder; }
  const std::shared_ptr<chat::ChatService>& chat_runtime() const { return parts_.chat_runtime; }
  const persistence::PersistenceService& persistence() const { return parts_.persistence; }
  core::AsyncMutex& routine_lock() const { return *routine_lock_; }
  const std::shared_ptr<terminals::WorktreeGrantFence>& grant_fence() const { return parts_.grant_fence; }

  // Every Agent the Agent store lists with its book, in the store's order;
  // any failure fails the whole load.
  boost::asio::awaitable<RoutineResult<LoadedRoutineCollection>> load_collection() const;
  // No workspace passes without a read; an unknown one is "The workspace
  // does not exist.".
  boost::asio::awaitable<RoutineResult<void>> require_known_workspace(std::optional<core::Uuid> workspace) const;
  // Writes `replacement` only if the stored book still is `expected`
  // (Conflict otherwise).
  boost::asio::awaitable<RoutineResult<void>> commit(core::Uuid agent, domain::RoutineBook expected,
                                                     domain::RoutineBook replacement) const;

  // The window's edits, each one run of the edit flow; each answers the view
  // after the change.
  boost::asio::awaitable<RoutineResult<RoutineCollectionView>> create(core::Uuid agent, std::string expected_revision,
                                                                      domain::RoutineDraft draft) const;
  boost::asio::awaitable<RoutineResult<RoutineCollectionView>> update(core::Uuid agent, core::Uuid routine,
                                                                      std::string expected_revision,
                                                                      domain::RoutineUpdate update) const;
  boost::asio::awaitable<RoutineResult<RoutineCollectionView>> set_enabled(core::Uuid agent, core::Uuid routine,
                                                                           bool enabled,
                                                                           std::string expected_revision) const;

  // Run now: exactly once per request id. A request id with a receipt for
  // this routine answers from it (before the revision is looked at);
  // otherwise the routine is made due at once and launched. The fence's
  // shared side and then `routine_lock` are held across it.
  boost::asio::awaitable<RoutineResult<RunRoutineNowView>> run_now(core::Uuid agent, core::Uuid routine,
                                                                   std::string expected_revision,
                                                                   core::Uuid request_id) const;
  // Delete, around the window's confirmation: the routine as the revision
  // names it (under `routine_lock`, released before the dialog), then its
  // removal under the same revision, its wait document made the builder's.
  boost::asio::awaitable<RoutineResult<domain::Routine>> routine_for_delete_review(core::Uuid agent, core::Uuid routine,
                                                                                   std::string expected_revision) const;
  boost::asio::awaitable<RoutineResult<DeleteRoutineView>> remove(core::Uuid agent, core::Uuid routine,
                                                                  std::string expected_revision) const;
  // The collection's view as it stands, without any lock.
  boost::asio::awaitable<RoutineResult<RoutineCollectionView>> current_view() const;

  // The one launch path of routines (routine_launch.hpp). The caller holds
  // `routine_lock` and hands in its shared hold on the grant fence, which
  // the launch keeps until it returns.
  boost::asio::awaitable<RoutineResult<RoutineLaunchOutcome>> launch_prepared_run(
      PreparedRoutineRun prepared, core::Uuid chat_id, std::int64_t now,
      terminals::WorktreeGrantFence::SharedHold fence) const;
  // A start that failed before any claim: the receipt already there (same
  // Agent and routine) or a failed one written now with the failed book.
  boost::asio::awaitable<RoutineResult<persistence::RoutineRunReceipt>> settle_unclaimed_start_failure(
      domain::RoutineBook current_book, domain::RoutineBook failed_book, core::Uuid request_id, core::Uuid agent,
      core::Uuid routine, std::int64_t scheduled_for_unix_ms) const;

  // One pass of the scheduler at `now`: every due occurrence, at most one
  // per Agent, in the store's order. A failure that concerns one occurrence
  // skips it with the event "routine.scheduler_occurrence_skipped"; any
  // other ends the pass with it (the rest wait for the next pass).
  boost::asio::awaitable<RoutineResult<void>> run_due_at(std::int64_t now) const;
  // One due occurrence, once per request id: the fence's shared side and
  // then `routine_lock` from its receipt check to the end of its launch or
  // failure record. A routine paused, edited, removed or run since it was
  // listed, a gone Agent and an occurrence handled before end it without
  // a write.
  boost::asio::awaitable<RoutineResult<void>> run_scheduled_occurrence(persistence::DueRoutineOccurrence occurrence,
                                                                       std::int64_t now) const;

  // The schedule tool: a JSON array of the Agent's routine summaries in book
  // order after the call, keys sorted.
  boost::asio::awaitable<RoutineResult<core::Json>> execute_agent_tool(AgentScheduleCall call) const;

  // Tests only, set before the first call: awaited between the schedule
  // tool's change and its second profile read.
  void set_schedule_probe(std::function<boost::asio::awaitable<void>()> probe) { schedule_probe_ = std::move(probe); }

 private:
  struct Edit;
  struct RunPlan;
  struct OccurrencePlan;
  // The occurrence's checks under `routine_lock`; none: skipped. Its reads
  // run as one blocking job (`plan_occurrence_now`), so an occurrence goes
  // to the blocking pool once for all of them.
  boost::asio::awaitable<RoutineResult<std::optional<OccurrencePlan>>> plan_occurrence(
      const persistence::DueRoutineOccurrence& occurrence, core::Uuid request_id, std::int64_t now) const;
  static RoutineResult<std::optional<OccurrencePlan>> plan_occurrence_now(
      const persistence::Database& database, const persistence::DueRoutineOccurrence& occurrence,
      const core::Uuid& request_id, std::int64_t now);
  // The blocking body of `settle_unclaimed_start_failure`.
  static RoutineResult<persistence::RoutineRunReceipt> settle_unclaimed_start_failure_now(
      const persistence::Database& database, domain::RoutineBook current_book, domain::RoutineBook failed_book,
      const core::Uuid& request_id, const core::Uuid& agent, const core::Uuid& routine,
      std::int64_t scheduled_for_unix_ms);
  boost::asio::awaitable<RoutineResult<void>> launch_occurrence(OccurrencePlan plan,
                                                                terminals::WorktreeGrantFence::SharedHold fence) const;
  // A pinned folder the Agent was never granted: the run recorded failed
  // with why, instead of a start the chat service would refuse every time.
  boost::asio::awaitable<std::optional<RoutineResult<RoutineLaunchOutcome>>> refuse_ungranted_folder(
      const PreparedRoutineRun& prepared, std::string folder) const;
  boost::asio::awaitable<RoutineResult<RoutineCollectionView>> run_edit(Edit edit) const;
  // The working folder of a pinned routine's chat, with the admission
  // that holds it; none (after the fallback event when the workspace is
  // refused) starts the chat without one.
  boost::asio::awaitable<std::optional<std::string>> pinned_folder(
      const domain::RoutineLaunchIntent& intent, std::unique_ptr<terminals::WorkspaceAdmission::Hold>& admission) const;
  boost::asio::awaitable<RoutineResult<RoutineLaunchOutcome>> launch_outcome(PreparedRoutineRun prepared,
                                                                             core::Uuid chat_id, std::int64_t now,
                                                                             std::optional<std::string> folder) const;
  boost::asio::awaitable<RoutineResult<RunRoutineNowView>> run_prepared_now(RunPlan plan) const;
  boost::asio::awaitable<RoutineResult<RunRoutineNowView>> with_snapshot(RunRoutineNowView answer) const;

  RoutineServiceParts parts_;
  std::shared_ptr<core::AsyncMutex> routine_lock_;
  std::function<boost::asio::awaitable<void>()> schedule_probe_;
};

}  // namespace vz::routines
