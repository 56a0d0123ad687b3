#pragma once

// One prepared run of a routine, launched as the first turn of a fresh
// routine chat of its Agent (`RoutineService::launch_prepared_run`), or
// settled so that it is recorded exactly once. The scheduler and run now
// prepare the run (the launch intent, three copies of the Agent's book and
// the request id), hold the worktree grant fence's shared side and then
// `routine_lock` across the call, and read the outcome each in their own way.
//
// The launch does not claim the run: the chat service's
// `start_routine_turn` claims the receipt with the new chat and the
// started book in one transaction, starts the engine and settles a start
// that breaks down after the claim. The launch chooses the chat's working
// folder, translates the chat service's failures and records a start that
// failed before any claim.
//
// Plain values; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "domain/chat/chat_application_error.hpp"
#include "domain/routine/routine.hpp"
#include "domain/routine/routine_application_error.hpp"
#include "domain/routine/routine_book.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/routines/routine_run_receipts.hpp"

namespace vz::routines {

// The last error of a run that could not start.
inline constexpr std::string_view kRoutineStartFailed = "The routine could not start.";
// The last error of a run whose pinned workspace its Agent may not use.
inline constexpr std::string_view kRoutineWorkspaceNotGranted =
    "This routine's workspace is not one of its Agent's folders. Give the Agent that folder or pin another workspace.";

struct PreparedRoutineRun {
  domain::RoutineLaunchIntent intent;
  // The Agent's book as the caller loaded it: the store's compare-and-swap
  // expects exactly this book.
  domain::RoutineBook current_book;
  // The current book with this run recorded as started in the new chat.
  domain::RoutineBook started_book;
  // The current book with this run recorded as failed with
  // kRoutineStartFailed.
  domain::RoutineBook failed_book;
  // The run's identity in the routine store: one receipt per request id.
  core::Uuid request_id;
};

// The chat service took the run: a fresh start (its run, not replayed), or
// a request id already claimed for this run (no run, replayed, the claimed
// chat), which started nothing.
struct RoutineLaunchStarted {
  std::optional<core::Uuid> run_id;
  bool replayed = false;
  core::Uuid chat_id;
};
// The turn did not start and the run is recorded: the receipt that was
// there already, or the failed one written now with the failed book.
struct RoutineLaunchSettled {
  persistence::RoutineRunReceipt receipt;
};
// The Agent already has a turn in progress: nothing written.
struct RoutineAgentBusy {};
// The Agent's profile is gone: nothing written.
struct RoutineAgentMissing {};

using RoutineLaunchOutcome =
    std::variant<RoutineLaunchStarted, RoutineLaunchSettled, RoutineAgentBusy, RoutineAgentMissing>;

// What the launch answers for a failure of the chat service's start: a
// failure, or the busy and missing outcomes; none for the engine start
// failures (provider unavailable or failed, the limit of concurrent runs
// included), which the launch settles as a failed run.
std::optional<std::expected<RoutineLaunchOutcome, domain::RoutineApplicationError>> chat_failure_outcome(
    const domain::ChatApplicationError& error);

}  // namespace vz::routines
