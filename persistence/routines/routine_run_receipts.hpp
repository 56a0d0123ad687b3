#pragma once

// Exactly-once runs of routines: one row of `routine_run_receipts` per run
// request. A claim writes the receipt, the new routine chat and the Agent's
// advanced routine book in one "BEGIN IMMEDIATE" transaction and reads them
// back before it commits; the chat service then marks the receipt started,
// and the end of the turn settles it completed or failed. A start that never
// began is failed with its chat deleted; an occurrence that could not be
// launched at all is recorded as failed without a chat. An Agent has at most
// one claimed or started run (a unique partial index).
//
// The request id is a replay key, not an authority: every operation checks
// the Agent, routine and chat identities and the book the caller observed.
// A settled time is the later of now and the receipt's creation time, so a
// clock that went back never breaks the table's rules.
//
// The `Database` forms take their connection and block (run them on the
// blocking pool; the PersistenceService forms do).

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/chat/chat_thread.hpp"
#include "domain/routine/routine_book.hpp"
#include "libs/core/uuid.hpp"
#include "libs/process/process_tree.hpp"
#include "persistence/database.hpp"

namespace vz::persistence {

class PersistenceService;

inline constexpr std::int64_t kMaxRoutineRunReceipts = 4'096;
inline constexpr std::int64_t kMaxDueRoutineOccurrences = 4'096;

struct RoutineRunReceipt {
  core::Uuid request_id;
  core::Uuid agent_id;
  core::Uuid routine_id;
  std::optional<core::Uuid> thread_id;

  friend bool operator==(const RoutineRunReceipt&, const RoutineRunReceipt&) = default;
};

struct DueRoutineOccurrence {
  core::Uuid agent_id;
  core::Uuid routine_id;
  std::int64_t scheduled_for_unix_ms = 0;  // the routine's stored next run

  friend bool operator==(const DueRoutineOccurrence&, const DueRoutineOccurrence&) = default;
};

// This call wrote the receipt, the chat and the routine's advance.
struct RoutineRunClaimed {
  core::Uuid thread_id;
  friend bool operator==(const RoutineRunClaimed&, const RoutineRunClaimed&) = default;
};
// The same request was claimed before for the same run: nothing written.
struct RoutineRunReplayed {
  core::Uuid thread_id;
  friend bool operator==(const RoutineRunReplayed&, const RoutineRunReplayed&) = default;
};
using RoutineRunClaim = std::variant<RoutineRunClaimed, RoutineRunReplayed>;

struct RoutineRunClaimRequest {
  core::Uuid request_id;
  core::Uuid agent_id;
  core::Uuid routine_id;
  std::int64_t scheduled_for_unix_ms = 0;
  domain::RoutineBook observed;  // the book the caller read
  domain::RoutineBook next;      // the routine advanced, its last run chat the new chat
  domain::ChatThread chat;       // the new routine chat, with its first prompt
};

DbResult<RoutineRunClaim> claim_routine_run(const Database& database, RoutineRunClaimRequest request);
// True when the run is (or already was) started or completed. A first mark
// keeps `engine_session` (the session of the run's engine program) with the
// receipt until the run is settled, for the start-up reconcile to end.
DbResult<bool> mark_routine_run_started(const Database& database, const core::Uuid& request_id,
                                        const std::optional<pty::RecordedSession>& engine_session = std::nullopt);
// A claimed run that never started: the receipt failed without its chat, the
// chat deleted, `next` stored. True when written (or written before); false
// when there is no receipt or the book is no longer `observed`.
DbResult<bool> fail_claimed_routine_run(const Database& database, const core::Uuid& request_id,
                                        const core::Uuid& agent_id, const core::Uuid& routine_id,
                                        const core::Uuid& thread_id, domain::RoutineBook observed,
                                        domain::RoutineBook next);
// An occurrence that never got a chat. A repeat answers the same receipt.
DbResult<RoutineRunReceipt> record_routine_run_failure(const Database& database, const core::Uuid& request_id,
                                                       const core::Uuid& agent_id, const core::Uuid& routine_id,
                                                       std::int64_t scheduled_for_unix_ms,
                                                       domain::RoutineBook observed, domain::RoutineBook next);
// Settles the active receipt of a chat; true when exactly one was settled.
DbResult<bool> settle_routine_run_for_thread(const Database& database, const core::Uuid& thread_id, bool succeeded);
DbResult<std::optional<RoutineRunReceipt>> load_routine_run_receipt(const Database& database,
                                                                    const core::Uuid& request_id);
// Enabled routines due at `now`, oldest due first. A row that breaks its
// rules (ids not canonical, times out of order) is skipped with the warning
// event `routine.due_row_skipped`; more than 4,096 rows is
// PersistedDataInvalid, never a shortened list.
DbResult<std::vector<DueRoutineOccurrence>> list_due_routine_occurrences(const Database& database,
                                                                         std::int64_t now_unix_ms);
// Makes room for one more receipt: the oldest settled ones go. Inside the
// caller's transaction.
DbResult<void> prune_routine_run_receipts(Connection& connection);

boost::asio::awaitable<DbResult<RoutineRunClaim>> claim_routine_run(PersistenceService service,
                                                                    RoutineRunClaimRequest request);
boost::asio::awaitable<DbResult<bool>> mark_routine_run_started(
    PersistenceService service, core::Uuid request_id,
    std::optional<pty::RecordedSession> engine_session = std::nullopt);
boost::asio::awaitable<DbResult<bool>> fail_claimed_routine_run(PersistenceService service, core::Uuid request_id,
                                                                core::Uuid agent_id, core::Uuid routine_id,
                                                                core::Uuid thread_id, domain::RoutineBook observed,
                                                                domain::RoutineBook next);
boost::asio::awaitable<DbResult<RoutineRunReceipt>> record_routine_run_failure(
    PersistenceService service, core::Uuid request_id, core::Uuid agent_id, core::Uuid routine_id,
    std::int64_t scheduled_for_unix_ms, domain::RoutineBook observed, domain::RoutineBook next);
boost::asio::awaitable<DbResult<bool>> settle_routine_run_for_thread(PersistenceService service,
                                                                     core::Uuid thread_id, bool succeeded);
boost::asio::awaitable<DbResult<std::optional<RoutineRunReceipt>>> load_routine_run_receipt(
    PersistenceService service, core::Uuid request_id);
boost::asio::awaitable<DbResult<std::vector<DueRoutineOccurrence>>> list_due_routine_occurrences(
    PersistenceService service, std::int64_t now_unix_ms);

// --- Start-up reconcile ------------------------------------------------------

// Settles every receipt a previous process left claimed or started: a
// claimed run's chat is deleted and its routine's start claim cleared with
// "The routine provider did not start before the app restarted."; a started
// run's chat is kept and settled as interrupted. The session kept with a
// receipt is ended first (pty::end_recorded_session: only while it is of
// this boot and its leader's number still names it). A receipt that cannot be
// reconciled is salvaged (failed, its chat kept when it exists) with the
// warning event `routine.receipt_reconcile_salvaged`. Begins its own
// transaction on the writer; only a failure of the database itself stops it,
// and then nothing of it is kept.
DbResult<void> reconcile_claimed_routine_runs(Connection& writer);
// The reconcile as a start-up repair: a failure logs
// "routine.receipt_reconcile_failed".
StartupRepair claimed_routine_runs_repair();
// The same under the writer lock.
DbResult<void> reconcile_unsettled_routine_runs(const Database& database);
// A stored routine chat written back settled as interrupted.
DbResult<void> settle_interrupted_routine_chat(Connection& connection, const core::Uuid& agent_id,
                                               domain::ChatThread chat);

}  // namespace vz::persistence
