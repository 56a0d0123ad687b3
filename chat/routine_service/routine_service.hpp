#pragma once

// The service every change of a standing Agent's routines goes through: the
// window's routine commands, the schedule tool of running Agents, and (once
// they are built) run now, delete, routine launch and the scheduler. It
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
//   the worktree grant fence (shared side; terminals/worktrees/worktree_grant_fence.hpp)
//   routine_lock      asynchronous, granted in arrival order, held across
//                     every read-modify-write of a book and every routine
//                     launch, so no two of them in this process overlap;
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

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/tools/agent_tool_call.hpp"
#include "chat/routine_service/routine_collection.hpp"
#include "domain/routine/routine.hpp"
#include "persistence/persistence_service.hpp"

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
};

class RoutineService {
 public:
  explicit RoutineService(RoutineServiceParts parts);
  ~RoutineService();
  RoutineService(const RoutineService&) = delete;
  RoutineService& operator=(const RoutineService&) = delete;

  bool runs_available() const { return parts_.chat_runtime != nullptr; }
  const std::optional<std::filesystem::path>& home_folder() const { return parts_.home_folder; }
  core::AsyncMutex& routine_lock() const { return *routine_lock_; }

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

  // The schedule tool: a JSON array of the Agent's routine summaries in book
  // order after the call, keys sorted.
  boost::asio::awaitable<RoutineResult<core::Json>> execute_agent_tool(AgentScheduleCall call) const;

  // Tests only, set before the first call: awaited between the schedule
  // tool's change and its second profile read.
  void set_schedule_probe(std::function<boost::asio::awaitable<void>()> probe) { schedule_probe_ = std::move(probe); }

 private:
  struct Edit;
  boost::asio::awaitable<RoutineResult<RoutineCollectionView>> run_edit(Edit edit) const;

  RoutineServiceParts parts_;
  std::shared_ptr<core::AsyncMutex> routine_lock_;
  std::function<boost::asio::awaitable<void>()> schedule_probe_;
};

}  // namespace vz::routines
