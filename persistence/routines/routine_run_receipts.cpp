/*
 * Keeps one receipt for each routine run request, taking it from claimed to started to completed
 * or failed together with the Agent's routine book and the run's chat. Claims and failures pass
 * the book the caller observed, and new ones are written only while the stored book still equals
 * it. Book, chat and receipt change in one transaction, and a repeated request is answered from
 * its receipt. The reconcile settles receipts left claimed or started as failed, receipt by
 * receipt under savepoints. The coroutine forms at the end hand the same work to the
 * PersistenceService.
 */
#include "persistence/routines/routine_run_receipts.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "libs/core/log.hpp"
#include "libs/core/try.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_store_queries.hpp"
#include "persistence/chat/chat_tables.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/routines/agent_routine_store.hpp"
#include "persistence/row_helpers.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {
namespace {

using domain::Routine;
using domain::RoutineBook;

// Read by position in replayed_claim and record_failure_in_transaction: thread is column 3 and
// state is column 4. A change of order has to reach both readers.
constexpr std::string_view kSelectClaimReceipt =
    "SELECT agent_id, routine_id, scheduled_for_unix_ms, thread_id, state FROM routine_run_receipts "
    "WHERE request_id = ?1";
// Leaves out the scheduled time, so thread is column 2 and state column 3 here, one less than in
// the query above.
constexpr std::string_view kSelectFailReceipt =
    "SELECT agent_id, routine_id, thread_id, state FROM routine_run_receipts WHERE request_id = ?1";
constexpr std::string_view kInsertChat =
    "INSERT INTO chat_threads(id, profile_id, updated_at_unix_ms, payload) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kInsertClaimedReceipt =
    "INSERT INTO routine_run_receipts(request_id, agent_id, routine_id, scheduled_for_unix_ms, thread_id, state, "
    "created_at_unix_ms, settled_at_unix_ms) VALUES (?1, ?2, ?3, ?4, ?5, 'claimed', ?6, NULL)";
// Such a run never had a chat, so the thread is NULL. The receipt is settled as it is created,
// with ?5 used for both times.
constexpr std::string_view kInsertFailedReceipt =
    "INSERT INTO routine_run_receipts(request_id, agent_id, routine_id, scheduled_for_unix_ms, thread_id, state, "
    "created_at_unix_ms, settled_at_unix_ms) VALUES (?1, ?2, ?3, ?4, NULL, 'failed', ?5, ?5)";
// The condition on the state makes a second mark change no row, which mark_routine_run_started
// recognises by the change count.
constexpr std::string_view kMarkStarted =
    "UPDATE routine_run_receipts SET state = 'started' WHERE request_id = ?1 AND state = 'claimed'";
constexpr std::string_view kInsertEngineSession =
    "INSERT OR REPLACE INTO routine_run_engine_sessions(request_id, leader, started, boot_id) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kSelectState = "SELECT state FROM routine_run_receipts WHERE request_id = ?1";
constexpr std::string_view kDeleteChat = "DELETE FROM chat_threads WHERE id = ?1 COLLATE NOCASE";
// The max keeps a receipt from settling before it was created when the clock has gone back:
// created at 2000 and settled at 1500 is stored as 2000. The thread is cleared because the chat is
// deleted in the same transaction.
constexpr std::string_view kFailClaimed =
    "UPDATE routine_run_receipts SET state = 'failed', thread_id = NULL, "
    "settled_at_unix_ms = max(?2, created_at_unix_ms) WHERE request_id = ?1 AND state = 'claimed'";
// Unlike a claimed run, a started one keeps its thread, because its chat stays in the archive.
constexpr std::string_view kFailStarted =
    "UPDATE routine_run_receipts SET state = 'failed', settled_at_unix_ms = max(?2, created_at_unix_ms) "
    "WHERE request_id = ?1 AND state = 'started'";
// Takes both open states, since it is used after the ordinary settlement failed. ?3 says whether
// the link to the chat survives.
constexpr std::string_view kSalvage =
    "UPDATE routine_run_receipts SET state = 'failed', thread_id = CASE WHEN ?3 THEN thread_id ELSE NULL END, "
    "settled_at_unix_ms = max(?2, created_at_unix_ms) WHERE request_id = ?1 AND state IN ('claimed', 'started')";
// Finds the receipt by its chat. A receipt already settled does not match, so its first result and
// time stay as they are.
constexpr std::string_view kSettleForThread =
    "UPDATE routine_run_receipts SET state = ?2, settled_at_unix_ms = max(?3, created_at_unix_ms) "
    "WHERE thread_id = ?1 AND state IN ('claimed', 'started')";
constexpr std::string_view kSelectReceipt =
    "SELECT agent_id, routine_id, thread_id FROM routine_run_receipts WHERE request_id = ?1";
// The due rows come in no order and are sorted here (by next run, creation
// time, Agent id text, routine id text, as SQLite compares them): no index
// holds the creation time, so SQLite would sort every run of rows with one
// next-run time on its own, which cost most of the scan.
constexpr std::string_view kSelectDue =
    "SELECT agent_id, id, next_run_at_unix_ms, created_at_unix_ms FROM agent_routines WHERE enabled = 1 AND "
    "next_run_at_unix_ms <= ?1 LIMIT ?2";
constexpr std::string_view kCountReceipts = "SELECT count(*) FROM routine_run_receipts";
// Only settled receipts can be deleted, the earliest settled first. Claimed and started ones are
// out of reach however many there are.
constexpr std::string_view kPruneReceipts =
    "DELETE FROM routine_run_receipts WHERE request_id IN (SELECT request_id FROM routine_run_receipts WHERE state "
    "IN ('completed', 'failed') ORDER BY settled_at_unix_ms, created_at_unix_ms, request_id LIMIT ?1)";
// The left join keeps receipts without a recorded engine session, whose last three columns are
// then NULL. A settled receipt drops out of the result, which lets the reconcile simply ask again
// for the next batch.
constexpr std::string_view kSelectUnsettled =
    "SELECT r.request_id, r.agent_id, r.routine_id, r.thread_id, r.state, s.leader, s.started, s.boot_id "
    "FROM routine_run_receipts AS r LEFT JOIN routine_run_engine_sessions AS s ON s.request_id = r.request_id "
    "WHERE r.state IN ('claimed', 'started') ORDER BY r.created_at_unix_ms, r.request_id LIMIT ?1";
constexpr std::string_view kUpdateChat =
    "UPDATE chat_threads SET profile_id = ?2, updated_at_unix_ms = ?3, payload = ?4 WHERE id = ?1 COLLATE NOCASE";

// Bounds the archive including the chat about to be added. A total exactly on the bound is
// accepted.
constexpr std::int64_t kMaxChatArchiveBytes = 536'870'912;
// Limits how many receipts are held in memory at once, not how many are reconciled: the loop goes
// on until no open receipt is found.
constexpr std::int64_t kReconcileBatch = 4'096;
// Recorded in the routine book as the failure of a run that was still only claimed at the
// reconcile.
constexpr std::string_view kRestartFailure = "The routine provider did not start before the app restarted.";

std::unexpected<AppError> refuse_receipt(domain::StaticSentence sentence) {
  return std::unexpected(AppError::invalid_request(sentence));
}

// Treats NULL as damaged data and not as a missing id. Where NULL is a valid value, the caller has
// to test the column before coming here.
DbResult<core::Uuid> stored_receipt_id(const Statement& row, int column) {
  if (row.column_is_null(column)) return std::unexpected(AppError::persisted_data_invalid());
  return parse_uuid(VZ_TRY(row.column_text(column)));
}

// The result points into the book that was passed in, so it is usable only while that book lives
// unchanged. It is null when no routine has the id.
const Routine* find_book_routine(const RoutineBook& book, const core::Uuid& id) {
  for (const Routine& routine : book.routines()) {
    if (routine.id == id) return &routine;
  }
  return nullptr;
}

// The projected routine of `next`: present and of the Agent.
DbResult<const Routine*> projected_receipt_routine(const RoutineBook& next, const core::Uuid& agent_id,
                                                   const core::Uuid& routine_id) {
  // Absent and foreign routines are both refused here, so callers may dereference the result of a
  // successful call without a null test.
  const Routine* routine = find_book_routine(next, routine_id);
  if (routine == nullptr || routine->agent_id != agent_id) return refuse_receipt("The routine book is invalid.");
  return routine;
}

// Guards against lost updates. Its callers run it inside an immediate transaction, so a book found
// equal here cannot be changed by another connection before the commit.
DbResult<bool> stored_routine_book_is(Connection& writer, const core::Uuid& agent_id, const RoutineBook& observed) {
  const RoutineBook stored = VZ_TRY(load_agent_routine_book_from_connection(writer, agent_id));
  return stored == observed;
}

// SQLite reports the changes of the latest insert, update or delete, so this has to follow the
// statement directly. No row and several rows are both errors.
DbResult<void> expect_one_receipt_change(const Connection& connection) {
  if (connection.changes() != 1) return std::unexpected(AppError::persisted_data_invalid());
  return {};
}

// For writes that must hit exactly one row. Together with a condition on the state, a receipt in
// the wrong state becomes an error and does not pass silently. The values bind to ?1, ?2 and so on
// in the order given.
DbResult<void> run_receipt_statement(Connection& connection, std::string_view sql, auto&&... values) {
  Statement statement = VZ_TRY(connection.prepare(sql));
  VZ_TRY(statement.bind_all(values...));
  VZ_TRY(statement.run());
  return expect_one_receipt_change(connection);
}

// The limits are tested against the new rows before the old ones are replaced, so a refusal comes
// before any routine row is touched.
DbResult<void> write_receipt_book(Connection& writer, const core::Uuid& agent_id,
                                  const std::vector<PreparedRoutineRow>& rows) {
  VZ_TRY(enforce_global_routine_replacement_limits(writer, agent_id, rows));
  return replace_agent_routine_rows(writer, agent_id, rows);
}

// The chat of the run that an earlier claim with this request already
// recorded, when it is this very run; nothing when there is none. A request
// already used for another run (or one that failed before it had a chat)
// is refused.
DbResult<std::optional<core::Uuid>> replayed_claim(Connection& writer, const RoutineRunClaimRequest& request,
                                                   const core::Uuid& thread_id) {
  Statement existing = VZ_TRY(writer.prepare(kSelectClaimReceipt));
  VZ_TRY(existing.bind(1, request.request_id));
  if (!VZ_TRY(existing.step())) return std::nullopt;
  // Tested before the ids are read, since stored_receipt_id would report the NULL thread as
  // damaged data. A NULL thread in any other state does go that way and fails.
  if (existing.column_is_null(3) && VZ_TRY(existing.column_text(4)) == "failed") {
    return refuse_receipt("That routine run request was already used.");
  }
  const core::Uuid agent = VZ_TRY(stored_receipt_id(existing, 0));
  const core::Uuid routine = VZ_TRY(stored_receipt_id(existing, 1));
  const std::int64_t scheduled = VZ_TRY(existing.column_int64(2));
  const core::Uuid thread = VZ_TRY(stored_receipt_id(existing, 3));
  // The values are copied out above, because the columns can no longer be read after the reset.
  existing.reset();
  // All four values must agree. A request recorded for a run scheduled at 1000 is refused when it
  // returns with 2000. Past the failed run without a chat, the state is not looked at, so a run
  // that has since completed is also answered with its chat.
  if (agent == request.agent_id && routine == request.routine_id && scheduled == request.scheduled_for_unix_ms &&
      thread == thread_id) {
    return thread;
  }
  return refuse_receipt("That routine run request was already used.");
}

// What a new claim must find: the book as the caller observed it, an
// advance of the routine past this run onto its chat, room under the
// routine limits and in the chat archive, and the chat's id unused.
DbResult<void> check_new_claim(Connection& writer, Transaction& transaction, const RoutineRunClaimRequest& request,
                               const RoutineBook& observed, const RoutineBook& next,
                               const std::vector<PreparedRoutineRow>& rows, const PreparedChatThread& prepared) {
  // The id comes from the prepared chat, which is also the one that write_new_claim inserts and
  // reads back.
  const core::Uuid& thread_id = prepared.thread.id;
  if (!VZ_TRY(stored_routine_book_is(writer, request.agent_id, observed))) {
    // Nothing has been written at this point. The rollback just ends the transaction before the
    // refusal is returned.
    transaction.rollback();
    return refuse_receipt("The routine collection changed.");
  }
  const Routine* advanced = VZ_TRY(projected_receipt_routine(next, request.agent_id, request.routine_id));
  // The next run must be strictly later than the claimed one. For a run scheduled at 1000, a next
  // run at 1000 is refused because the same occurrence would stay due, while 1001 passes.
  if (advanced->last_run_thread_id != thread_id || !advanced->last_run_at_unix_ms ||
      advanced->next_run_at_unix_ms <= request.scheduled_for_unix_ms) {
    return refuse_receipt("The routine advance is invalid.");
  }
  VZ_TRY(enforce_global_routine_replacement_limits(writer, request.agent_id, rows));
  // The usage leaves out the bytes of this thread id, so adding the new payload counts the chat
  // once.
  const ChatArchiveUsage usage = VZ_TRY(checked_chat_archive_usage(writer, thread_id));
  std::int64_t after = 0;
  // The built-in returns true when the sum does not fit, so an overflow is refused and cannot pass
  // as a negative total. With 536,870,900 bytes stored, a payload of 12 still fits and one of 13
  // is refused.
  if (__builtin_add_overflow(usage.without_thread_bytes, static_cast<std::int64_t>(prepared.payload.size()), &after) ||
      after > kMaxChatArchiveBytes) {
    return refuse_receipt("The chat archive is too large.");
  }
  // A repeat of the same claim was answered before this check, so a chat found here belongs to
  // something else and must not be overwritten.
  if (VZ_TRY(load_chat_thread_from_connection(writer, thread_id))) {
    return refuse_receipt("The routine Chat identifier is already in use.");
  }
  return {};
}

// Writes the advanced book, the run's chat and its claimed receipt, and
// reads the chat and the book back as written.
DbResult<void> write_new_claim(Connection& writer, const RoutineRunClaimRequest& request, const RoutineBook& next,
                               const std::vector<PreparedRoutineRow>& rows, const PreparedChatThread& prepared) {
  const core::Uuid& thread_id = prepared.thread.id;
  // Comes before the insert so that there is room for the new receipt. The deletions become
  // permanent only with the commit of the claim itself.
  VZ_TRY(prune_routine_run_receipts(writer));
  VZ_TRY(replace_agent_routine_rows(writer, request.agent_id, rows));
  VZ_TRY(run_receipt_statement(writer, kInsertChat, thread_id, request.agent_id, prepared.thread.updated_at_unix_ms,
                               Blob{prepared.payload}));
  VZ_TRY(run_receipt_statement(writer, kInsertClaimedReceipt, request.request_id, request.agent_id, request.routine_id,
                               request.scheduled_for_unix_ms, thread_id, now_unix_ms(writer)));
  const std::optional<domain::ChatThread> written_chat = VZ_TRY(load_chat_thread_from_connection(writer, thread_id));
  // Compared with the prepared chat, whose payload was inserted, and not with the chat as the
  // request carried it. A difference returns an error before the commit.
  if (!written_chat || !(*written_chat == prepared.thread)) return std::unexpected(AppError::persisted_data_invalid());
  if (!VZ_TRY(stored_routine_book_is(writer, request.agent_id, next))) {
    return std::unexpected(AppError::persisted_data_invalid());
  }
  return {};
}

// The order matters. A replay is looked for before the book is compared, because the first claim
// has already advanced the stored book. A repeat still brings the older observed book and would
// otherwise be refused as a changed collection.
DbResult<RoutineRunClaim> claim_in_transaction(Connection& writer, Transaction& transaction,
                                               const RoutineRunClaimRequest& request, const RoutineBook& observed,
                                               const RoutineBook& next, const std::vector<PreparedRoutineRow>& rows,
                                               const PreparedChatThread& prepared) {
  VZ_TRY(require_valid_agent_profile(writer, request.agent_id));
  // Tested before any write, so an archive with a schema version above 1 is left as it is.
  if (VZ_TRY(chat_archive_schema_version(writer)) > 1) return std::unexpected(AppError::unsupported_schema());
  if (const std::optional<core::Uuid> replayed = VZ_TRY(replayed_claim(writer, request, prepared.thread.id))) {
    // A replay has written nothing, so this commit only closes the transaction.
    VZ_TRY(transaction.commit());
    return RoutineRunReplayed{*replayed};
  }
  VZ_TRY(check_new_claim(writer, transaction, request, observed, next, rows, prepared));
  VZ_TRY(write_new_claim(writer, request, next, rows, prepared));
  VZ_TRY(transaction.commit());
  return RoutineRunClaimed{prepared.thread.id};
}

// Returns true when the failure is recorded now or was recorded before, and false when there is no
// receipt or the book has changed. A receipt that belongs to another run, or a run past the
// claimed state, is an error.
DbResult<bool> fail_claimed_in_transaction(Connection& writer, Transaction& transaction, const core::Uuid& request_id,
                                           const core::Uuid& agent_id, const core::Uuid& routine_id,
                                           const core::Uuid& thread_id, const RoutineBook& observed,
                                           const std::vector<PreparedRoutineRow>& rows) {
  {
    // The surrounding block ends this query before the book, the chat and the receipt are written.
    Statement existing = VZ_TRY(writer.prepare(kSelectFailReceipt));
    VZ_TRY(existing.bind(1, request_id));
    if (!VZ_TRY(existing.step())) return false;
    const core::Uuid agent = VZ_TRY(stored_receipt_id(existing, 0));
    const core::Uuid routine = VZ_TRY(stored_receipt_id(existing, 1));
    if (agent != agent_id || routine != routine_id)
      return refuse_receipt("The routine failure receipt does not match.");
    const std::string state = VZ_TRY(existing.column_text(3));
    // Tested before the thread is compared, because failing a claimed run clears its thread. A
    // NULL thread therefore means that this call is a repeat. A failed receipt that still names a
    // chat was not settled by this path and is an error.
    if (state == "failed") {
      if (!existing.column_is_null(2)) return std::unexpected(AppError::persisted_data_invalid());
      existing.reset();
      VZ_TRY(transaction.commit());
      return true;
    }
    const core::Uuid thread = VZ_TRY(stored_receipt_id(existing, 2));
    if (thread != thread_id) return refuse_receipt("The routine failure receipt does not match.");
    // Refuses started and completed runs alike, whose chats must not be deleted by the steps
    // below.
    if (state != "claimed") return refuse_receipt("The routine run already started.");
  }
  // A changed book gives false and no error, which sets it apart from the mismatches above.
  // Nothing has been written by then.
  if (!VZ_TRY(stored_routine_book_is(writer, agent_id, observed))) {
    transaction.rollback();
    return false;
  }
  // The three writes belong together: the book loses its link to the chat, the chat goes, and the
  // receipt drops its thread. If one of them fails, the function returns before the commit and
  // none takes effect.
  VZ_TRY(write_receipt_book(writer, agent_id, rows));
  VZ_TRY(run_receipt_statement(writer, kDeleteChat, thread_id));
  VZ_TRY(run_receipt_statement(writer, kFailClaimed, request_id, now_unix_ms(writer)));
  VZ_TRY(transaction.commit());
  return true;
}

// For a run that failed before it had a chat. It writes the projected book and inserts a receipt
// that is failed from the start, so there is no claimed state to pass through.
DbResult<RoutineRunReceipt> record_failure_in_transaction(Connection& writer, Transaction& transaction,
                                                          const RoutineRunReceipt& receipt,
                                                          std::int64_t scheduled_for_unix_ms,
                                                          const RoutineBook& observed, const RoutineBook& next,
                                                          const std::vector<PreparedRoutineRow>& rows) {
  VZ_TRY(require_valid_agent_profile(writer, receipt.agent_id));
  {
    Statement existing = VZ_TRY(writer.prepare(kSelectClaimReceipt));
    VZ_TRY(existing.bind(1, receipt.request_id));
    if (VZ_TRY(existing.step())) {
      const core::Uuid agent = VZ_TRY(stored_receipt_id(existing, 0));
      const core::Uuid routine = VZ_TRY(stored_receipt_id(existing, 1));
      const std::int64_t scheduled = VZ_TRY(existing.column_int64(2));
      const bool without_chat = existing.column_is_null(3);
      const std::string state = VZ_TRY(existing.column_text(4));
      existing.reset();
      // A repeat is answered before the book is compared, since the first call has already
      // replaced the stored book. Every value has to agree, including the missing chat and the
      // failed state. Anything else means that the request was used for another run.
      if (agent == receipt.agent_id && routine == receipt.routine_id && scheduled == scheduled_for_unix_ms &&
          without_chat && state == "failed") {
        VZ_TRY(transaction.commit());
        return receipt;
      }
      return refuse_receipt("That routine run request was already used.");
    }
  }
  if (!VZ_TRY(stored_routine_book_is(writer, receipt.agent_id, observed))) {
    transaction.rollback();
    return refuse_receipt("The routine collection changed.");
  }
  VZ_TRY(enforce_global_routine_replacement_limits(writer, receipt.agent_id, rows));
  // Makes room before the insert below, in the same transaction.
  VZ_TRY(prune_routine_run_receipts(writer));
  VZ_TRY(replace_agent_routine_rows(writer, receipt.agent_id, rows));
  VZ_TRY(run_receipt_statement(writer, kInsertFailedReceipt, receipt.request_id, receipt.agent_id, receipt.routine_id,
                               scheduled_for_unix_ms, now_unix_ms(writer)));
  // Reads the book back through the ordinary loader, so rows that do not decode to the projected
  // book stop the commit.
  if (!VZ_TRY(stored_routine_book_is(writer, receipt.agent_id, next))) {
    return std::unexpected(AppError::persisted_data_invalid());
  }
  VZ_TRY(transaction.commit());
  return receipt;
}

// Builds the text for the log. The sentence comes before the detail, and only the first that is
// not empty is added.
std::string describe_receipt_error(const AppError& error) {
  if (!error.sentence().empty()) return fmt::format("{}: {}", error.to_string(), error.sentence());
  if (!error.detail().empty()) return fmt::format("{}: {}", error.to_string(), error.detail());
  return error.to_string();
}

// One receipt as read by the reconcile, all text as stored.
struct UnsettledRoutineRun {
  std::string request_id;
  std::string agent_id;
  std::string routine_id;
  std::optional<std::string> thread_id;
  std::string state;
  // Empty when no session was recorded or when the recorded one is incomplete or out of range.
  std::optional<pty::RecordedSession> engine_session;
};

// Both owners must match before a chat is deleted or settled on behalf of a receipt. Nil ids are
// excluded first, so a chat with nil owners cannot match a receipt with nil ids.
bool is_routine_chat_of(const domain::ChatThread& chat, const core::Uuid& agent_id, const core::Uuid& routine_id) {
  return !agent_id.is_nil() && !routine_id.is_nil() && chat.profile_id == agent_id && chat.routine_id == routine_id;
}

// Settles one receipt by the strict rules. Any error leaves the repair to the caller, which rolls
// back to its savepoint and salvages the receipt, so this function may return in the middle of its
// writes.
DbResult<void> reconcile_one_receipt(Connection& writer, const UnsettledRoutineRun& run) {
  const core::Uuid request_id = VZ_TRY(parse_uuid(run.request_id));
  const core::Uuid agent_id = VZ_TRY(parse_uuid(run.agent_id));
  const core::Uuid routine_id = VZ_TRY(parse_uuid(run.routine_id));
  if (!run.thread_id) return std::unexpected(AppError::persisted_data_invalid());
  const core::Uuid thread_id = VZ_TRY(parse_uuid(*run.thread_id));
  std::optional<domain::ChatThread> chat = VZ_TRY(load_chat_thread_from_connection(writer, thread_id));
  if (!chat || !is_routine_chat_of(*chat, agent_id, routine_id))
    return std::unexpected(AppError::persisted_data_invalid());
  const std::int64_t now = now_unix_ms(writer);

  // The run was never marked as started, so its chat is deleted. The book has to record the
  // failure in the same step, or it would go on pointing at a chat that is gone.
  if (run.state == "claimed") {
    RoutineBook book = VZ_TRY(load_agent_routine_book_from_connection(writer, agent_id));
    if (!book.settle_claimed_start_failure_for_agent(agent_id, routine_id, thread_id, kRestartFailure)) {
      return std::unexpected(AppError::persisted_data_invalid());
    }
    const std::vector<PreparedRoutineRow> rows = VZ_TRY(encode_agent_routine_rows(book));
    VZ_TRY(write_receipt_book(writer, agent_id, rows));
    VZ_TRY(run_receipt_statement(writer, kDeleteChat, thread_id));
    return run_receipt_statement(writer, kFailClaimed, request_id, now);
  }
  if (run.state == "started") {
    const RoutineBook book = VZ_TRY(load_agent_routine_book_from_connection(writer, agent_id));
    // The routine may have been removed since the run started, in which case there is nothing to
    // check. If it still exists, it must name this chat as its last run.
    if (const Routine* routine = find_book_routine(book, routine_id)) {
      if (routine->agent_id != agent_id || routine->last_run_thread_id != thread_id || !routine->last_run_at_unix_ms) {
        return std::unexpected(AppError::persisted_data_invalid());
      }
    }
    // The book is left alone on this path. Only the chat is settled as interrupted, and it stays
    // linked to the failed receipt.
    VZ_TRY(settle_interrupted_routine_chat(writer, agent_id, std::move(*chat)));
    return run_receipt_statement(writer, kFailStarted, request_id, now);
  }
  return std::unexpected(AppError::persisted_data_invalid());
}

// Whether the salvaged receipt keeps its chat; settles the chat as
// interrupted when it is this routine's.
DbResult<bool> salvage_receipt_chat(Connection& writer, const UnsettledRoutineRun& run) {
  // A missing or unreadable thread id leaves nothing to link to, so the receipt is settled without
  // a chat.
  if (!run.thread_id) return false;
  const std::optional<core::Uuid> thread_id = core::Uuid::parse(*run.thread_id);
  if (!thread_id) return false;
  // Asks only whether the row exists. A chat that is present but cannot be loaded therefore keeps
  // its link to the receipt.
  Statement exists = VZ_TRY(writer.prepare("SELECT EXISTS(SELECT 1 FROM chat_threads WHERE id = ?1 COLLATE NOCASE)"));
  VZ_TRY(exists.bind(1, *thread_id));
  if (!VZ_TRY(exists.single_bool())) return false;
  exists.reset();
  const std::optional<core::Uuid> agent_id = core::Uuid::parse(run.agent_id);
  const std::optional<core::Uuid> routine_id = core::Uuid::parse(run.routine_id);
  // The chat exists, but without both ids it cannot be shown to belong to this routine. The link
  // is kept and the chat is not changed.
  if (!agent_id || !routine_id) return true;
  // An inner savepoint confines a failed chat settlement to the chat, so that the receipt itself
  // can still be settled.
  VZ_TRY(writer.execute("SAVEPOINT routine_receipt_chat"));
  auto settled = [&]() -> DbResult<void> {
    std::optional<domain::ChatThread> chat = VZ_TRY(load_chat_thread_from_connection(writer, *thread_id));
    if (!chat || !is_routine_chat_of(*chat, *agent_id, *routine_id)) return {};
    return settle_interrupted_routine_chat(writer, *agent_id, std::move(*chat));
  }();
  // ROLLBACK TO undoes the changes but leaves the savepoint open, so the RELEASE below is needed
  // on both paths.
  if (!settled) VZ_TRY(writer.execute("ROLLBACK TO routine_receipt_chat"));
  VZ_TRY(writer.execute("RELEASE routine_receipt_chat"));
  return true;
}

// Last resort for a receipt that the strict rules could not settle. It first drops whatever the
// failed attempt wrote. The receipt then becomes failed without the book being touched, and an
// error here ends the whole reconcile.
DbResult<void> salvage_receipt(Connection& writer, const UnsettledRoutineRun& run, const AppError& error) {
  VZ_TRY(writer.execute("ROLLBACK TO routine_receipt"));
  VZ_TRY(writer.execute("RELEASE routine_receipt"));
  core::log_warn("routine.receipt_reconcile_salvaged", {{"event", "routine.receipt_reconcile_salvaged"},
                                                        {"state", run.state},
                                                        {"error", describe_receipt_error(error)}});
  const bool keep_thread = VZ_TRY(salvage_receipt_chat(writer, run));
  Statement update = VZ_TRY(writer.prepare(kSalvage));
  // The request id is bound as the stored text and not as a parsed id, so a receipt with a
  // malformed id can still be settled.
  VZ_TRY(update.bind_all(run.request_id, now_unix_ms(writer), keep_thread));
  VZ_TRY(update.run());
  // Also keeps the reconcile moving: a receipt that stayed open without an error would be read
  // again in each following batch.
  return expect_one_receipt_change(writer);
}

// Reads the batch completely before any receipt is settled, so the query is not stepped while its
// own rows are being changed.
DbResult<std::vector<UnsettledRoutineRun>> unsettled_receipt_batch(Connection& writer) {
  std::vector<UnsettledRoutineRun> batch;
  Statement query = VZ_TRY(writer.prepare(kSelectUnsettled));
  VZ_TRY(query.bind(1, kReconcileBatch));
  while (VZ_TRY(query.step())) {
    batch.push_back({VZ_TRY(query.column_text(0)), VZ_TRY(query.column_text(1)), VZ_TRY(query.column_text(2)),
                     VZ_TRY(query.column_optional_text(3)), VZ_TRY(query.column_text(4))});
    const std::optional<std::int64_t> leader = VZ_TRY(query.column_optional_int64(5));
    const std::optional<std::int64_t> started = VZ_TRY(query.column_optional_int64(6));
    std::optional<std::string> boot_id = VZ_TRY(query.column_optional_text(7));
    // The range is checked before the narrowing cast: 2,147,483,647 is the largest leader
    // accepted, and zero or a negative value is refused. Without a usable session the receipt is
    // still reconciled, but no process is ended for it.
    if (leader && started && boot_id && *leader > 0 && *leader <= std::numeric_limits<std::int32_t>::max()) {
      batch.back().engine_session = pty::RecordedSession{.leader = static_cast<std::int32_t>(*leader),
                                                         .started = static_cast<std::uint64_t>(*started),
                                                         .boot_id = std::move(*boot_id)};
    }
  }
  return batch;
}

}  // namespace

// Checks the request, puts both books into canonical form and encodes the rows and the chat before
// taking the lock, so the database is held only for the work that needs it.
DbResult<RoutineRunClaim> claim_routine_run(const Database& database, RoutineRunClaimRequest request) {
  if (request.request_id.is_nil() || request.agent_id.is_nil() || request.routine_id.is_nil() ||
      request.scheduled_for_unix_ms < 0 || request.chat.profile_id != request.agent_id ||
      request.chat.routine_id != request.routine_id) {
    return refuse_receipt("The routine run claim is invalid.");
  }
  const RoutineBook observed = VZ_TRY(canonical_agent_routine_book_input(request.agent_id, request.observed));
  const RoutineBook next = VZ_TRY(canonical_agent_routine_book_input(request.agent_id, request.next));
  const std::vector<PreparedRoutineRow> rows = VZ_TRY(encode_agent_routine_rows(next));
  const core::Uuid thread_id = request.chat.id;
  const std::optional<PreparedChatThread> prepared =
      VZ_TRY(prepare_chat_thread_input(thread_id, request.chat, EmptyThread::Absent));
  // An empty chat comes back as no value, which is refused because the claim has to insert a chat
  // row.
  if (!prepared) return refuse_receipt("A routine Chat cannot be empty.");

  auto writer = VZ_TRY(database.lock());
  // An immediate transaction takes the write lock at the start, so the book cannot change between
  // the comparison and the replacement.
  Transaction transaction = VZ_TRY(Transaction::begin(*writer, TransactionKind::Immediate));
  return claim_in_transaction(*writer, transaction, request, observed, next, rows, *prepared);
}

// Returns true when the run is started now or was started before, even if it has completed since.
// It returns false when there is no receipt or when it has failed, so the caller can tell that the
// run is no longer open.
DbResult<bool> mark_routine_run_started(const Database& database, const core::Uuid& request_id,
                                        const std::optional<pty::RecordedSession>& engine_session) {
  if (request_id.is_nil()) return refuse_receipt("The routine run request is invalid.");
  auto writer = VZ_TRY(database.lock());
  Transaction transaction = VZ_TRY(Transaction::begin(*writer, TransactionKind::Immediate));
  Statement mark = VZ_TRY(writer->prepare(kMarkStarted));
  VZ_TRY(mark.bind(1, request_id));
  VZ_TRY(mark.run());
  // The session is stored only by the call that moves the receipt to started. A repeated mark does
  // not replace what the first one recorded.
  if (writer->changes() == 1) {
    // A session that does not meet these bounds is left out and the run is still marked. The boot
    // id must have 1 to 64 bytes.
    if (engine_session && engine_session->leader > 0 && !engine_session->boot_id.empty() &&
        engine_session->boot_id.size() <= 64) {
      Statement keep = VZ_TRY(writer->prepare(kInsertEngineSession));
      VZ_TRY(keep.bind_all(request_id, std::int64_t{engine_session->leader},
                           static_cast<std::int64_t>(engine_session->started), engine_session->boot_id));
      VZ_TRY(keep.run());
    }
    VZ_TRY(transaction.commit());
    return true;
  }
  // No row changed, so the state tells a repeat from a receipt that is absent or failed. There is
  // nothing to commit on this path.
  Statement state = VZ_TRY(writer->prepare(kSelectState));
  VZ_TRY(state.bind(1, request_id));
  if (!VZ_TRY(state.step())) return false;
  const std::string text = VZ_TRY(state.column_text(0));
  return text == "started" || text == "completed";
}

// Checks the projected book before taking the lock. The stored receipt and the observed book are
// then checked inside the transaction.
DbResult<bool> fail_claimed_routine_run(const Database& database, const core::Uuid& request_id,
                                        const core::Uuid& agent_id, const core::Uuid& routine_id,
                                        const core::Uuid& thread_id, RoutineBook observed, RoutineBook next) {
  if (request_id.is_nil() || agent_id.is_nil() || routine_id.is_nil() || thread_id.is_nil()) {
    return refuse_receipt("The routine failure settlement is invalid.");
  }
  const RoutineBook canonical_observed = VZ_TRY(canonical_agent_routine_book_input(agent_id, std::move(observed)));
  const RoutineBook canonical_next = VZ_TRY(canonical_agent_routine_book_input(agent_id, std::move(next)));
  const std::vector<PreparedRoutineRow> rows = VZ_TRY(encode_agent_routine_rows(canonical_next));
  const Routine* projected = VZ_TRY(projected_receipt_routine(canonical_next, agent_id, routine_id));
  // The chat is about to be deleted, so the projected routine must no longer name a last chat, and
  // it must carry the error that explains the failure.
  if (projected->last_run_thread_id || !projected->last_error) {
    return refuse_receipt("The routine failure projection is invalid.");
  }
  auto writer = VZ_TRY(database.lock());
  Transaction transaction = VZ_TRY(Transaction::begin(*writer, TransactionKind::Immediate));
  return fail_claimed_in_transaction(*writer, transaction, request_id, agent_id, routine_id, thread_id,
                                     canonical_observed, rows);
}

DbResult<RoutineRunReceipt> record_routine_run_failure(const Database& database, const core::Uuid& request_id,
                                                       const core::Uuid& agent_id, const core::Uuid& routine_id,
                                                       std::int64_t scheduled_for_unix_ms, RoutineBook observed,
                                                       RoutineBook next) {
  if (request_id.is_nil() || agent_id.is_nil() || routine_id.is_nil() || scheduled_for_unix_ms < 0) {
    return refuse_receipt("The routine failure receipt is invalid.");
  }
  const RoutineBook canonical_observed = VZ_TRY(canonical_agent_routine_book_input(agent_id, std::move(observed)));
  const RoutineBook canonical_next = VZ_TRY(canonical_agent_routine_book_input(agent_id, std::move(next)));
  const std::vector<PreparedRoutineRow> rows = VZ_TRY(encode_agent_routine_rows(canonical_next));
  const Routine* projected = VZ_TRY(projected_receipt_routine(canonical_next, agent_id, routine_id));
  // The projection must show a run that took place, failed and has no chat. The next run must be
  // strictly later than the failed one, or the same occurrence would be due again.
  if (projected->last_run_thread_id || !projected->last_run_at_unix_ms || !projected->last_error ||
      projected->next_run_at_unix_ms <= scheduled_for_unix_ms) {
    return refuse_receipt("The routine failure projection is invalid.");
  }
  auto writer = VZ_TRY(database.lock());
  Transaction transaction = VZ_TRY(Transaction::begin(*writer, TransactionKind::Immediate));
  // This is also the value returned for a repeat, so both calls give the same answer.
  const RoutineRunReceipt receipt{request_id, agent_id, routine_id, std::nullopt};
  return record_failure_in_transaction(*writer, transaction, receipt, scheduled_for_unix_ms, canonical_observed,
                                       canonical_next, rows);
}

// One update does both the check and the change, so no explicit transaction is opened. A claimed
// receipt is accepted too and can settle without having been marked as started.
DbResult<bool> settle_routine_run_for_thread(const Database& database, const core::Uuid& thread_id, bool succeeded) {
  if (thread_id.is_nil()) return refuse_receipt("The routine Chat identifier is invalid.");
  auto writer = VZ_TRY(database.lock());
  Statement settle = VZ_TRY(writer->prepare(kSettleForThread));
  VZ_TRY(settle.bind_all(thread_id, succeeded ? "completed" : "failed", now_unix_ms(*writer)));
  VZ_TRY(settle.run());
  // False means that no single open receipt belongs to the chat, as with a second settlement or a
  // chat that no routine run created.
  return writer->changes() == 1;
}

// No value means that the request is unknown. A receipt without a thread is a valid result, for a
// run that failed without keeping its chat.
DbResult<std::optional<RoutineRunReceipt>> load_routine_run_receipt(const Database& database,
                                                                    const core::Uuid& request_id) {
  if (request_id.is_nil()) return refuse_receipt("The routine run request is invalid.");
  auto reader = VZ_TRY(database.read_lock());
  Statement query = VZ_TRY(reader->prepare(kSelectReceipt));
  VZ_TRY(query.bind(1, request_id));
  if (!VZ_TRY(query.step())) return std::nullopt;
  RoutineRunReceipt receipt{request_id, VZ_TRY(stored_receipt_id(query, 0)), VZ_TRY(stored_receipt_id(query, 1)),
                            std::nullopt};
  // NULL is tested first because stored_receipt_id would report it as damaged data.
  if (!query.column_is_null(2)) receipt.thread_id = VZ_TRY(stored_receipt_id(query, 2));
  return receipt;
}

// Reads, sorts and then filters. Too many due rows fail the whole call, while a single malformed
// row is only logged and skipped.
DbResult<std::vector<DueRoutineOccurrence>> list_due_routine_occurrences(const Database& database,
                                                                         std::int64_t now_unix_ms) {
  if (now_unix_ms < 0) return refuse_receipt("The routine clock is invalid.");
  auto reader = VZ_TRY(database.read_lock());
  Statement query = VZ_TRY(reader->prepare(kSelectDue));
  // Asks for one row more than the limit, so that an excess can be told from a result that exactly
  // fills it.
  VZ_TRY(query.bind_all(now_unix_ms, kMaxDueRoutineOccurrences + 1));
  // Ids are kept as stored text, which the sort compares and the log can show even when it does
  // not parse.
  struct DueRow {
    std::int64_t next_run = 0;
    std::int64_t created = 0;
    std::string agent_text;
    std::string routine_text;
  };
  std::vector<DueRow> rows;
  while (VZ_TRY(query.step())) {
    // Reached only when a further row arrives with the list already full. The call fails here and
    // does not return a shortened list.
    if (rows.size() == static_cast<std::size_t>(kMaxDueRoutineOccurrences)) {
      return std::unexpected(AppError::persisted_data_invalid());
    }
    DueRow row;
    row.agent_text = VZ_TRY(query.column_text(0));
    row.routine_text = VZ_TRY(query.column_text(1));
    row.next_run = VZ_TRY(query.column_int64(2));
    row.created = VZ_TRY(query.column_int64(3));
    rows.push_back(std::move(row));
  }
  // Text compares as SQLite's binary collation does: byte by byte, then by
  // length. The routine id is the key, so the order is total.
  std::sort(rows.begin(), rows.end(), [](const DueRow& a, const DueRow& b) {
    return std::tie(a.next_run, a.created, a.agent_text, a.routine_text) <
           std::tie(b.next_run, b.created, b.agent_text, b.routine_text);
  });
  std::vector<DueRoutineOccurrence> due;
  due.reserve(rows.size());
  for (const DueRow& row : rows) {
    // Ids must be stored in their canonical text, neither nil.
    const std::optional<core::Uuid> agent = canonical_chat_id(row.agent_text);
    const std::optional<core::Uuid> routine = canonical_chat_id(row.routine_text);
    // The next run may equal the creation time but not precede it: a row created at 500 with a
    // next run at 400 is skipped.
    if (!agent || !routine || row.created < 0 || row.next_run < row.created || row.next_run > now_unix_ms) {
      // One bad row must not stop every Agent's routines.
      core::log_warn("routine.due_row_skipped", {{"routine_id", row.routine_text}, {"agent_id", row.agent_text}});
      continue;
    }
    // The stored next run becomes the scheduled time of the occurrence, the value that a claim
    // later has to move past.
    due.push_back({*agent, *routine, row.next_run});
  }
  return due;
}

// Works inside the transaction of its caller, which is about to insert one receipt. It does
// nothing while the count is below the limit.
DbResult<void> prune_routine_run_receipts(Connection& connection) {
  Statement count = VZ_TRY(connection.prepare(kCountReceipts));
  const std::int64_t stored = VZ_TRY(count.single_int64());
  count.reset();
  if (stored < 0) return std::unexpected(AppError::persisted_data_invalid());
  if (stored < kMaxRoutineRunReceipts) return {};
  // Leaves one place free. With a limit of 100, 100 stored receipts give a surplus of 1 and 102
  // give 3, so 99 remain and the insert reaches the limit again.
  const std::int64_t surplus = stored - (kMaxRoutineRunReceipts - 1);
  Statement prune = VZ_TRY(connection.prepare(kPruneReceipts));
  VZ_TRY(prune.bind(1, surplus));
  VZ_TRY(prune.run());
  // Fewer deletions than asked for means that too few receipts are settled. The new run is
  // refused, because open receipts are not dropped to make room.
  if (connection.changes() < surplus) return refuse_receipt("The routine run receipt ledger is full.");
  return {};
}

// Marks the chat as interrupted and writes it back under the given Agent. It opens no transaction
// of its own, so the caller's savepoint decides whether the change stays.
DbResult<void> settle_interrupted_routine_chat(Connection& connection, const core::Uuid& agent_id,
                                               domain::ChatThread chat) {
  VZ_TRY(chat.settle_interrupted_routine_after_hydration(now_unix_ms(connection)));
  // Copied before the chat is moved from in the next statement.
  const core::Uuid thread_id = chat.id;
  const std::optional<PreparedChatThread> prepared =
      VZ_TRY(prepare_chat_thread_input(thread_id, std::move(chat), EmptyThread::Refuse));
  if (!prepared) return std::unexpected(AppError::persisted_data_invalid());
  return run_receipt_statement(connection, kUpdateChat, thread_id, agent_id, prepared->thread.updated_at_unix_ms,
                               Blob{prepared->payload});
}

// Works through all open receipts in one transaction, oldest first. Each receipt has its own
// savepoint, so a damaged one is salvaged without losing those settled before it.
DbResult<void> reconcile_claimed_routine_runs(Connection& writer) {
  Transaction transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Immediate));
  for (;;) {
    // The query starts from the beginning each time and needs no offset, because receipts settled
    // in earlier batches no longer match it.
    const std::vector<UnsettledRoutineRun> batch = VZ_TRY(unsettled_receipt_batch(writer));
    if (batch.empty()) break;
    for (const UnsettledRoutineRun& run : batch) {
      // The engine the earlier process left may still be at work: it ends
      // before its run reads as interrupted.
      if (run.engine_session) (void)pty::end_recorded_session(*run.engine_session);
      // Opened after the engine session has been dealt with, since a rollback restores rows but
      // cannot bring back a process.
      VZ_TRY(writer.execute("SAVEPOINT routine_receipt"));
      auto reconciled = reconcile_one_receipt(writer, run);
      if (reconciled) {
        VZ_TRY(writer.execute("RELEASE routine_receipt"));
        continue;
      }
      // An error from the salvage leaves the loop before the commit, so none of the receipts
      // settled in this call is kept.
      VZ_TRY(salvage_receipt(writer, run, reconciled.error()));
    }
  }
  return transaction.commit();
}

// Takes the writer lock for callers that hold a Database. The repair form below passes a
// connection directly to the function above.
DbResult<void> reconcile_unsettled_routine_runs(const Database& database) {
  auto writer = VZ_TRY(database.lock());
  return reconcile_claimed_routine_runs(*writer);
}

// --- PersistenceService forms -------------------------------------------------

boost::asio::awaitable<DbResult<RoutineRunClaim>> claim_routine_run(PersistenceService service,
                                                                    RoutineRunClaimRequest request) {
  // The request is moved into the job, and the lambda is mutable so that it can be moved on from
  // there. The Database argument selects the synchronous overload.
  auto pending = service.run([request = std::move(request)](const Database& database) mutable {
    return claim_routine_run(database, std::move(request));
  });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> mark_routine_run_started(PersistenceService service, core::Uuid request_id,
                                                                std::optional<pty::RecordedSession> engine_session) {
  // The job holds its own copies of the id and the session and refers to nothing in the
  // coroutine's frame.
  auto pending = service.run([request_id, engine_session = std::move(engine_session)](const Database& database) {
    return mark_routine_run_started(database, request_id, engine_session);
  });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> fail_claimed_routine_run(PersistenceService service, core::Uuid request_id,
                                                                core::Uuid agent_id, core::Uuid routine_id,
                                                                core::Uuid thread_id, RoutineBook observed,
                                                                RoutineBook next) {
  // The ids are copied by the default capture, while the books are moved in and then moved on,
  // which is why the lambda is mutable.
  auto pending =
      service.run([=, observed = std::move(observed), next = std::move(next)](const Database& database) mutable {
        return fail_claimed_routine_run(database, request_id, agent_id, routine_id, thread_id, std::move(observed),
                                        std::move(next));
      });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<RoutineRunReceipt>> record_routine_run_failure(
    PersistenceService service, core::Uuid request_id, core::Uuid agent_id, core::Uuid routine_id,
    std::int64_t scheduled_for_unix_ms, RoutineBook observed, RoutineBook next) {
  // Takes the same path as the failure of a claimed run, with the scheduled time in place of a
  // chat id.
  auto pending =
      service.run([=, observed = std::move(observed), next = std::move(next)](const Database& database) mutable {
        return record_routine_run_failure(database, request_id, agent_id, routine_id, scheduled_for_unix_ms,
                                          std::move(observed), std::move(next));
      });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> settle_routine_run_for_thread(PersistenceService service, core::Uuid thread_id,
                                                                     bool succeeded) {
  auto pending = service.run([thread_id, succeeded](const Database& database) {
    return settle_routine_run_for_thread(database, thread_id, succeeded);
  });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::optional<RoutineRunReceipt>>> load_routine_run_receipt(PersistenceService service,
                                                                                            core::Uuid request_id) {
  auto pending =
      service.run([request_id](const Database& database) { return load_routine_run_receipt(database, request_id); });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::vector<DueRoutineOccurrence>>> list_due_routine_occurrences(
    PersistenceService service, std::int64_t now_unix_ms) {
  // The caller supplies the clock value, so an occurrence is judged by the time of the request and
  // not by when the job gets to run.
  auto pending = service.run(
      [now_unix_ms](const Database& database) { return list_due_routine_occurrences(database, now_unix_ms); });
  co_return co_await std::move(pending);
}

// Offers the reconcile as a startup repair. It returns no number of repaired rows, hence the
// uncounted form.
StartupRepair claimed_routine_runs_repair() {
  return uncounted_repair("routine.receipt_reconcile_failed", reconcile_claimed_routine_runs);
}

}  // namespace vz::persistence
