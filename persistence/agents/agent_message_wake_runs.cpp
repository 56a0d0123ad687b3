/*
 * Tracks, in two linked sets of rows, which messages still need to wake a recipient (intents) and
 * which wake attempt is under way (runs). A run is claimed under a lease, moves to launching and
 * then to started, and is deleted on completion. An expired claim is simply deleted, while an
 * expired launch becomes ambiguous because its outcome is unknown. Intents outlive a claim and are
 * dropped once the run starts or is quarantined, so an abandoned claim can be retried. Changes of
 * several steps run in one immediate transaction, and the async forms at the end pass the same
 * functions to the persistence service.
 */
#include "persistence/agents/agent_message_wake_runs.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "domain/agent/agent_profile.hpp"
#include "libs/core/try.hpp"
#include "persistence/agents/agent_messaging_preference.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/row_helpers.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {

namespace {

// Ambiguous is left out, so a quarantined run does not count as the recipient's current run. The
// recipients query spells out the same list in its join, and the two must change together.
constexpr std::string_view kActiveStates = "('claimed', 'launching', 'started')";

AppError wake_authority_invalid() { return AppError::invalid_request("The Agent message wake authority is invalid."); }
AppError wake_time_invalid() { return AppError::invalid_request("The Agent message wake time is invalid."); }

// Checks the shape of the authority only, without touching the database, so callers run it before
// taking the lock. The owner is tested here and not in the shared identity check, because
// completion accepts an authority without regard to its owner.
DbResult<void> check_authority(const AgentMessageWakeAuthority& authority) {
  VZ_TRY(validate_agent_message_wake_run_identity(authority.claim_id, authority.recipient_profile_id,
                                                  authority.thread_id, authority.message_ids));
  if (authority.owner_instance_id.is_nil()) return std::unexpected(wake_authority_invalid());
  return {};
}

// A nil id in a stored row is reported as damaged data, not as an invalid request, since no caller
// supplied it.
DbResult<core::Uuid> stored_wake_id(const Statement& row, int column) {
  const core::Uuid id = VZ_TRY(parse_uuid(VZ_TRY(row.column_text(column))));
  if (id.is_nil()) return std::unexpected(AppError::persisted_data_invalid());
  return id;
}

// Finds the state whose name() equals the stored text. A new state has to be added to this list,
// to name() and to the SQL literals; a row whose state is not listed here fails to load.
DbResult<AgentMessageWakeRunState> stored_state(const Statement& row, int column) {
  const std::string text = VZ_TRY(row.column_text(column));
  for (auto state : {AgentMessageWakeRunState::Claimed, AgentMessageWakeRunState::Launching,
                     AgentMessageWakeRunState::Started, AgentMessageWakeRunState::Ambiguous}) {
    if (text == name(state)) return state;
  }
  return std::unexpected(AppError::persisted_data_invalid());
}

// Saturates instead of overflowing. The test subtracts from the maximum because now plus the lease
// could itself overflow. With a lease of 10 and now 3 below the maximum, now is greater than the
// maximum minus 10, so the maximum is returned.
std::int64_t lease_end(std::int64_t now) {
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  return now > kLast - kAgentMessageWakeLeaseMs ? kLast : now + kAgentMessageWakeLeaseMs;
}

// Whether messaging is on and the recipient allows it; a missing recipient
// is the profile load's error.
DbResult<bool> wake_permitted(Connection& writer, const core::Uuid& recipient) {
  // The general switch comes first, so while messaging is off the answer is false even for a
  // recipient that does not exist, and no profile is loaded.
  if (!VZ_TRY(agent_messaging_preferences::enabled(writer))) return false;
  const domain::AgentProfile profile = VZ_TRY(load_required_agent_profile(writer, recipient));
  return profile.allow_agent_messaging;
}

// The claim id is not compared because callers have already loaded the run by it. Message ids are
// compared in order, so {A, B} does not match a run stored as {B, A}.
bool same_run(const AgentMessageWakeRun& run, const AgentMessageWakeAuthority& authority) {
  return run.owner_instance_id == authority.owner_instance_id &&
         run.recipient_profile_id == authority.recipient_profile_id && run.thread_id == authority.thread_id &&
         run.message_ids == authority.message_ids;
}

// Callers that need the number of affected rows must read changes() before running another write
// on the same connection, since the count belongs to the latest one.
DbResult<void> run_statement(Connection& writer, std::string_view sql, const auto&... values) {
  Statement statement = VZ_TRY(writer.prepare(sql));
  VZ_TRY(statement.bind_all(values...));
  return statement.run();
}

// Removes only this recipient's intents; the same message may still be waiting for another
// recipient. An intent that is already gone is not an error, which lets the started step be
// repeated.
DbResult<void> delete_intents_of(Connection& writer, const AgentMessageWakeRun& run) {
  for (const core::Uuid& message : run.message_ids) {
    VZ_TRY(run_statement(writer,
                         "DELETE FROM agent_message_wake_intents WHERE message_id = ?1 AND recipient_profile_id = ?2",
                         message, run.recipient_profile_id));
  }
  return {};
}

// True only when each listed message still has an intent, stopping at the first that has none. An
// empty list would give true, but check_authority rejects it earlier.
DbResult<bool> intents_present(Connection& writer, const AgentMessageWakeAuthority& authority) {
  for (const core::Uuid& message : authority.message_ids) {
    Statement query = VZ_TRY(writer.prepare(
        "SELECT EXISTS(SELECT 1 FROM agent_message_wake_intents WHERE message_id = ?1 AND recipient_profile_id = ?2)"));
    VZ_TRY(query.bind_all(message, authority.recipient_profile_id));
    if (!VZ_TRY(query.single_bool())) return false;
  }
  return true;
}

// The lease is set once here. Moving to launching does not extend it, so claim and launch share
// the same lease period. Must run inside the caller's transaction, or a failure midway could leave
// a run with only some of its items.
DbResult<void> insert_claimed_run(Connection& writer, const AgentMessageWakeAuthority& authority) {
  // One clock reading serves both columns, so the lease is measured exactly from the creation
  // time.
  const std::int64_t now = now_unix_ms(writer);
  VZ_TRY(run_statement(writer,
                       "INSERT INTO agent_message_wake_runs (claim_id, owner_instance_id, recipient_profile_id, "
                       "thread_id, state, created_at_unix_ms, lease_expires_at_unix_ms) "
                       "VALUES (?1, ?2, ?3, ?4, 'claimed', ?5, ?6)",
                       authority.claim_id, authority.owner_instance_id, authority.recipient_profile_id,
                       authority.thread_id, now, lease_end(now)));
  // The ordinal preserves the caller's order: {A, B, C} is stored as 0, 1, 2 and read back in that
  // order, which the ordered comparison in same_run depends on.
  for (std::size_t ordinal = 0; ordinal < authority.message_ids.size(); ++ordinal) {
    VZ_TRY(run_statement(writer,
                         "INSERT INTO agent_message_wake_run_items (claim_id, message_id, ordinal) VALUES (?1, ?2, ?3)",
                         authority.claim_id, authority.message_ids[ordinal], static_cast<std::int64_t>(ordinal)));
  }
  return {};
}

// Claim ids of a state-filtered, ordered, bounded selection, each loaded.
DbResult<std::vector<AgentMessageWakeRun>> load_runs(Connection& connection, std::string_view sql,
                                                     std::optional<std::int64_t> bound_time = std::nullopt) {
  // Ids are collected and the query is closed before any run is loaded, so no cursor stays open
  // while each load issues its own statements.
  std::vector<core::Uuid> claims;
  {
    Statement query = VZ_TRY(connection.prepare(sql));
    // The SQL must contain a ?1 placeholder exactly when a bound time is passed.
    if (bound_time) VZ_TRY(query.bind_all(*bound_time));
    while (VZ_TRY(query.step())) claims.push_back(VZ_TRY(stored_wake_id(query, 0)));
  }
  std::vector<AgentMessageWakeRun> runs;
  for (const core::Uuid& claim : claims) {
    std::optional<AgentMessageWakeRun> run = VZ_TRY(load_agent_message_wake_run_by_claim(connection, claim));
    // Both callers hold one transaction around the selection and the loads, so a claim that was
    // just selected cannot vanish in between; its absence means inconsistent data.
    if (!run) return std::unexpected(AppError::persisted_data_invalid());
    runs.push_back(std::move(*run));
  }
  return runs;
}

// Returns the recipient's active run if there is one, otherwise a newly inserted run, or null when
// waking is not permitted or an intent is gone. The returned run may belong to a different claim,
// so a caller has to compare its claim id before treating the claim as won.
DbResult<std::optional<AgentMessageWakeRun>> claim_in(Connection& writer, const AgentMessageWakeAuthority& authority) {
  // Immediate takes the write lock up front, so no other writer can add a run between the check
  // for an active one and the insert.
  Transaction transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Immediate));
  if (!VZ_TRY(wake_permitted(writer, authority.recipient_profile_id))) return std::nullopt;  // rolls back
  // An expired claim must go first, or the lookup below would return it as the active run. A lease
  // ending at 5000 is already expired when the clock reads 5000. The paths below commit even when
  // nothing is claimed, so this cleanup is kept.
  VZ_TRY(run_statement(writer,
                       "DELETE FROM agent_message_wake_runs WHERE recipient_profile_id = ?1 AND state = 'claimed' "
                       "AND lease_expires_at_unix_ms <= ?2",
                       authority.recipient_profile_id, now_unix_ms(writer)));
  // A launching run is returned here even after its lease has expired; it keeps blocking new
  // claims until quarantine turns it ambiguous.
  if (auto active = VZ_TRY(load_agent_message_wake_run_for_recipient(writer, authority.recipient_profile_id))) {
    VZ_TRY(transaction.commit());
    return active;
  }
  // The intents may have been retired or consumed since the caller listed them, so they are
  // checked again under the write lock.
  if (!VZ_TRY(intents_present(writer, authority))) {
    VZ_TRY(transaction.commit());
    return std::nullopt;
  }
  VZ_TRY(insert_claimed_run(writer, authority));
  // Reading the run back before the commit gives the caller the stored form and passes it through
  // the load checks; if they fail, the insert is rolled back.
  std::optional<AgentMessageWakeRun> run = VZ_TRY(load_agent_message_wake_run_by_claim(writer, authority.claim_id));
  if (!run) return std::unexpected(AppError::persisted_data_invalid());
  VZ_TRY(transaction.commit());
  return run;
}

// Permission is checked again because it may have been withdrawn since the claim. In that case the
// row stays claimed until it is released or expires. False also means the run no longer exists,
// while a different authority or a state other than claimed is an error, so a second call for the
// same run fails.
DbResult<bool> launching_in(Connection& writer, const AgentMessageWakeAuthority& authority) {
  Transaction transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Immediate));
  if (!VZ_TRY(wake_permitted(writer, authority.recipient_profile_id))) return false;  // rolls back
  std::optional<AgentMessageWakeRun> run = VZ_TRY(load_agent_message_wake_run_by_claim(writer, authority.claim_id));
  if (!run) {
    VZ_TRY(transaction.commit());
    return false;
  }
  if (!same_run(*run, authority) || run->state != AgentMessageWakeRunState::Claimed) {
    return std::unexpected(wake_authority_invalid());
  }
  // The WHERE clause repeats the checks made above, so a row is changed only if it still matches
  // them.
  VZ_TRY(run_statement(writer,
                       "UPDATE agent_message_wake_runs SET state = 'launching', handoff_started_at_unix_ms = ?5 "
                       "WHERE claim_id = ?1 AND recipient_profile_id = ?2 AND thread_id = ?3 "
                       "AND owner_instance_id = ?4 AND state = 'claimed'",
                       authority.claim_id, authority.recipient_profile_id, authority.thread_id,
                       authority.owner_instance_id, now_unix_ms(writer)));
  const bool changed = writer.changes() == 1;
  VZ_TRY(transaction.commit());
  return changed;
}

// Can be repeated: for a run already started it skips the update, deletes any remaining intents
// and returns true. Permission is not consulted, because the handoff has already taken place by
// now.
DbResult<bool> started_in(Connection& writer, const AgentMessageWakeAuthority& authority) {
  Transaction transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Immediate));
  std::optional<AgentMessageWakeRun> run = VZ_TRY(load_agent_message_wake_run_by_claim(writer, authority.claim_id));
  if (!run) {
    VZ_TRY(transaction.commit());
    return false;
  }
  if (!same_run(*run, authority)) return std::unexpected(wake_authority_invalid());
  // A claimed run has not passed through launching, and an ambiguous one has already been
  // quarantined, so neither may become started.
  if (run->state == AgentMessageWakeRunState::Claimed || run->state == AgentMessageWakeRunState::Ambiguous) {
    return std::unexpected(wake_authority_invalid());
  }
  if (run->state == AgentMessageWakeRunState::Launching) {
    VZ_TRY(run_statement(writer,
                         "UPDATE agent_message_wake_runs SET state = 'started', started_at_unix_ms = ?5 "
                         "WHERE claim_id = ?1 AND recipient_profile_id = ?2 AND thread_id = ?3 "
                         "AND owner_instance_id = ?4 AND state = 'launching'",
                         authority.claim_id, authority.recipient_profile_id, authority.thread_id,
                         authority.owner_instance_id, now_unix_ms(writer)));
    // The row was read as launching with the same fields inside this transaction, so an update
    // that misses it points to inconsistent data.
    if (writer.changes() != 1) return std::unexpected(AppError::persisted_data_invalid());
  }
  // Deleting the intents together with the state change means a started run never leaves them
  // behind. Otherwise the recipient would be listed for another wake by the same messages once the
  // run is completed.
  VZ_TRY(delete_intents_of(writer, *run));
  VZ_TRY(transaction.commit());
  return true;
}

// A missing run counts as completed, so a repeated call returns true. The owner is deliberately
// not compared, which lets a different instance finish a run that was started or quarantined
// earlier.
DbResult<bool> complete_in(Connection& writer, const AgentMessageWakeAuthority& authority) {
  Transaction transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Immediate));
  std::optional<AgentMessageWakeRun> run = VZ_TRY(load_agent_message_wake_run_by_claim(writer, authority.claim_id));
  if (!run) {
    VZ_TRY(transaction.commit());
    return true;
  }
  const bool settled =
      run->state == AgentMessageWakeRunState::Started || run->state == AgentMessageWakeRunState::Ambiguous;
  // Claimed and launching runs are refused: the first is ended by release or expiry, and the
  // second must become started or ambiguous before it can be completed.
  if (run->recipient_profile_id != authority.recipient_profile_id || run->thread_id != authority.thread_id ||
      run->message_ids != authority.message_ids || !settled) {
    return std::unexpected(wake_authority_invalid());
  }
  VZ_TRY(run_statement(writer,
                       "DELETE FROM agent_message_wake_runs WHERE claim_id = ?1 AND recipient_profile_id = ?2 "
                       "AND thread_id = ?3 AND state IN ('started', 'ambiguous')",
                       authority.claim_id, authority.recipient_profile_id, authority.thread_id));
  const bool deleted = writer.changes() == 1;
  VZ_TRY(transaction.commit());
  return deleted;
}

// Moves expired launches to ambiguous and then returns ambiguous runs, including those left by
// earlier calls. The result is therefore a list of runs still to be completed, not a list of what
// this call changed.
DbResult<std::vector<AgentMessageWakeRun>> quarantine_in(Connection& writer, std::int64_t now) {
  Transaction transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Immediate));
  // Oldest first, at most 256 per call. With 300 expired launches, 256 are moved now and the other
  // 44 stay launching until the next call.
  const std::vector<AgentMessageWakeRun> expired = VZ_TRY(load_runs(
      writer,
      "SELECT claim_id FROM agent_message_wake_runs WHERE state = 'launching' AND lease_expires_at_unix_ms <= ?1 "
      "ORDER BY created_at_unix_ms, claim_id LIMIT 256",
      now));
  for (const AgentMessageWakeRun& run : expired) {
    if (run.state != AgentMessageWakeRunState::Launching) return std::unexpected(AppError::persisted_data_invalid());
    // Uses the same cutoff as the selection, so each selected row must still match; the count
    // check below turns a miss into an error and rolls back the whole batch.
    VZ_TRY(run_statement(writer,
                         "UPDATE agent_message_wake_runs SET state = 'ambiguous' WHERE claim_id = ?1 "
                         "AND state = 'launching' AND lease_expires_at_unix_ms <= ?2",
                         run.claim_id, now));
    if (writer.changes() != 1) return std::unexpected(AppError::persisted_data_invalid());
    // The launch may have reached the recipient, so its messages are not left to trigger a second
    // wake.
    VZ_TRY(delete_intents_of(writer, run));
  }
  // This limit also covers older ambiguous runs, so newer ones may not appear until earlier ones
  // have been completed.
  std::vector<AgentMessageWakeRun> ambiguous =
      VZ_TRY(load_runs(writer,
                       "SELECT claim_id FROM agent_message_wake_runs WHERE state = 'ambiguous' "
                       "ORDER BY created_at_unix_ms, claim_id LIMIT 256"));
  VZ_TRY(transaction.commit());
  return ambiguous;
}

// Expects a query that is already bound and has the id in its first column. No rows gives an empty
// list, and one bad id fails the whole read.
DbResult<std::vector<core::Uuid>> uuid_rows(Statement& query) {
  std::vector<core::Uuid> ids;
  while (VZ_TRY(query.step())) ids.push_back(VZ_TRY(stored_wake_id(query, 0)));
  return ids;
}

}  // namespace

// These strings are the values stored in the state column and are repeated as literals in the SQL,
// so changing one here would make existing rows unreadable.
std::string_view name(AgentMessageWakeRunState state) {
  switch (state) {
    case AgentMessageWakeRunState::Claimed:
      return "claimed";
    case AgentMessageWakeRunState::Launching:
      return "launching";
    case AgentMessageWakeRunState::Started:
      return "started";
    case AgentMessageWakeRunState::Ambiguous:
      return "ambiguous";
  }
  // Reached only by a value that none of the cases names.
  return "claimed";
}

// Applied both to what callers pass in and to what is loaded from the database, so a run that
// breaks these rules is neither stored nor returned.
DbResult<void> validate_agent_message_wake_run_identity(const core::Uuid& claim_id, const core::Uuid& recipient,
                                                        const core::Uuid& thread_id,
                                                        const std::vector<core::Uuid>& message_ids) {
  if (claim_id.is_nil() || recipient.is_nil() || thread_id.is_nil()) return std::unexpected(wake_authority_invalid());
  if (message_ids.empty() || message_ids.size() > kMaxAgentMessageWakeMessages) {
    return std::unexpected(wake_authority_invalid());
  }
  for (auto it = message_ids.begin(); it != message_ids.end(); ++it) {
    // The search covers only the ids before the current one and returns the current position when
    // there is no earlier match. For {A, B, A} the third id is found at index 0 instead of 2, so
    // the list is rejected as containing a duplicate.
    if (it->is_nil() || std::find(message_ids.begin(), it, *it) != it) return std::unexpected(wake_authority_invalid());
  }
  return {};
}

// Null means there is no such run, whereas a run that exists but holds bad ids, an unknown state
// or an invalid message list is an error. Two statements are used, so callers that need a
// consistent view must hold a transaction.
DbResult<std::optional<AgentMessageWakeRun>> load_agent_message_wake_run_by_claim(Connection& connection,
                                                                                  const core::Uuid& claim_id) {
  AgentMessageWakeRun run;
  run.claim_id = claim_id;
  {
    Statement query = VZ_TRY(connection.prepare(
        "SELECT owner_instance_id, recipient_profile_id, thread_id, state FROM agent_message_wake_runs "
        "WHERE claim_id = ?1"));
    VZ_TRY(query.bind_all(claim_id));
    if (!VZ_TRY(query.step())) return std::nullopt;
    run.owner_instance_id = VZ_TRY(stored_wake_id(query, 0));
    run.recipient_profile_id = VZ_TRY(stored_wake_id(query, 1));
    run.thread_id = VZ_TRY(stored_wake_id(query, 2));
    run.state = VZ_TRY(stored_state(query, 3));
  }
  Statement items = VZ_TRY(
      connection.prepare("SELECT message_id FROM agent_message_wake_run_items WHERE claim_id = ?1 ORDER BY ordinal"));
  VZ_TRY(items.bind_all(claim_id));
  run.message_ids = VZ_TRY(uuid_rows(items));
  // A run without item rows fails here, because an empty message list is not a valid identity.
  VZ_TRY(
      validate_agent_message_wake_run_identity(run.claim_id, run.recipient_profile_id, run.thread_id, run.message_ids));
  return run;
}

// Reads one row without ordering, relying on claim_in to insert a run only when the recipient has
// no active one.
DbResult<std::optional<AgentMessageWakeRun>> load_agent_message_wake_run_for_recipient(Connection& connection,
                                                                                       const core::Uuid& recipient) {
  Statement query = VZ_TRY(
      connection.prepare("SELECT claim_id FROM agent_message_wake_runs WHERE recipient_profile_id = ?1 AND state IN " +
                         std::string(kActiveStates)));
  VZ_TRY(query.bind_all(recipient));
  if (!VZ_TRY(query.step())) return std::nullopt;
  const core::Uuid claim = VZ_TRY(stored_wake_id(query, 0));
  return load_agent_message_wake_run_by_claim(connection, claim);
}

// Any run row counts as pending work, ambiguous ones included, since those still wait for
// completion even when no intent is left.
DbResult<bool> agent_message_wake_work_pending(const Database& database) {
  auto reader = VZ_TRY(database.read_lock());
  Statement query = VZ_TRY(reader->prepare(
      "SELECT EXISTS(SELECT 1 FROM agent_message_wake_intents) OR EXISTS(SELECT 1 FROM agent_message_wake_runs)"));
  return query.single_bool();
}

DbResult<std::vector<core::Uuid>> agent_message_wake_recipients(const Database& database) {
  auto reader = VZ_TRY(database.read_lock());
  // The state filter sits in the join condition, not in WHERE, so a recipient whose only run is
  // ambiguous still gets a null match and is listed. Recipients are ordered by their oldest
  // intent: with A waiting since 10 and 50 and B since 20, A comes first.
  Statement query = VZ_TRY(reader->prepare(
      "SELECT wake.recipient_profile_id FROM agent_message_wake_intents AS wake "
      "LEFT JOIN agent_message_wake_runs AS run ON run.recipient_profile_id = wake.recipient_profile_id "
      "AND run.state IN ('claimed', 'launching', 'started') "
      "WHERE run.claim_id IS NULL GROUP BY wake.recipient_profile_id "
      "ORDER BY MIN(wake.created_at_unix_ms), wake.recipient_profile_id LIMIT 256"));
  return uuid_rows(query);
}

DbResult<std::vector<core::Uuid>> agent_message_wake_intent_ids(const Database& database, const core::Uuid& recipient) {
  if (recipient.is_nil()) return std::unexpected(AppError::invalid_request("The Agent message recipient is invalid."));
  auto writer = VZ_TRY(database.lock());
  // Returns at most five messages, oldest first, with the id breaking ties so that the order is
  // stable. Later intents remain for a following wake.
  Statement query =
      VZ_TRY(writer->prepare("SELECT message_id FROM agent_message_wake_intents WHERE recipient_profile_id = ?1 "
                             "ORDER BY created_at_unix_ms, message_id LIMIT 5"));
  VZ_TRY(query.bind_all(recipient));
  return uuid_rows(query);
}

// An invalid authority is rejected before the database lock is taken.
DbResult<std::optional<AgentMessageWakeRun>> claim_agent_message_wake_run(const Database& database,
                                                                          const AgentMessageWakeAuthority& authority) {
  VZ_TRY(check_authority(authority));
  auto writer = VZ_TRY(database.lock());
  return claim_in(*writer, authority);
}

// Call this before the actual handoff. Once it has succeeded, expiry quarantines the run instead
// of deleting it.
DbResult<bool> mark_agent_message_wake_run_launching(const Database& database,
                                                     const AgentMessageWakeAuthority& authority) {
  VZ_TRY(check_authority(authority));
  auto writer = VZ_TRY(database.lock());
  return launching_in(*writer, authority);
}

// Call this once the handoff has succeeded and before quarantine marks the run ambiguous, because
// after that it returns an error.
DbResult<bool> mark_agent_message_wake_run_started(const Database& database,
                                                   const AgentMessageWakeAuthority& authority) {
  VZ_TRY(check_authority(authority));
  auto writer = VZ_TRY(database.lock());
  return started_in(*writer, authority);
}

// Gives up a claim that has not been launched and leaves its intents in place, so the recipient
// can be claimed again. The message ids are neither checked nor compared. False means that no
// claimed run matched, for example because it had already been launched or had expired and been
// removed.
DbResult<bool> release_agent_message_wake_run(const Database& database, const AgentMessageWakeAuthority& authority) {
  if (authority.claim_id.is_nil() || authority.recipient_profile_id.is_nil() || authority.thread_id.is_nil() ||
      authority.owner_instance_id.is_nil()) {
    return std::unexpected(wake_authority_invalid());
  }
  auto writer = VZ_TRY(database.lock());
  VZ_TRY(run_statement(*writer,
                       "DELETE FROM agent_message_wake_runs WHERE claim_id = ?1 AND recipient_profile_id = ?2 "
                       "AND thread_id = ?3 AND owner_instance_id = ?4 AND state = 'claimed'",
                       authority.claim_id, authority.recipient_profile_id, authority.thread_id,
                       authority.owner_instance_id));
  return writer->changes() == 1;
}

// Uses the identity check without the owner, matching complete_in, which ignores the owner.
DbResult<bool> complete_agent_message_wake_run(const Database& database, const AgentMessageWakeAuthority& authority) {
  VZ_TRY(validate_agent_message_wake_run_identity(authority.claim_id, authority.recipient_profile_id,
                                                  authority.thread_id, authority.message_ids));
  auto writer = VZ_TRY(database.lock());
  return complete_in(*writer, authority);
}

// Touches only the intent, not a run that already includes the message. A later claim naming this
// message finds the intent missing and returns null.
DbResult<bool> retire_agent_message_wake_intent(const Database& database, const core::Uuid& recipient,
                                                const core::Uuid& message_id) {
  if (recipient.is_nil() || message_id.is_nil()) {
    return std::unexpected(AppError::invalid_request("The Agent message wake intent is invalid."));
  }
  auto writer = VZ_TRY(database.lock());
  VZ_TRY(run_statement(*writer,
                       "DELETE FROM agent_message_wake_intents WHERE recipient_profile_id = ?1 AND message_id = ?2",
                       recipient, message_id));
  return writer->changes() == 1;
}

// Covers all recipients, whereas claiming clears only its own. Launching runs are left alone,
// because deleting them would allow another wake while the first may already have happened.
DbResult<std::uint64_t> release_expired_agent_message_wake_runs(const Database& database, std::int64_t now_unix_ms) {
  if (now_unix_ms < 0) return std::unexpected(wake_time_invalid());
  auto writer = VZ_TRY(database.lock());
  VZ_TRY(run_statement(*writer,
                       "DELETE FROM agent_message_wake_runs WHERE state = 'claimed' AND lease_expires_at_unix_ms <= ?1",
                       now_unix_ms));
  return static_cast<std::uint64_t>(writer->changes());
}

// The caller supplies the cutoff time, and a negative one is rejected before the lock is taken.
DbResult<std::vector<AgentMessageWakeRun>> quarantine_expired_agent_message_wake_handoffs(const Database& database,
                                                                                          std::int64_t now_unix_ms) {
  if (now_unix_ms < 0) return std::unexpected(wake_time_invalid());
  auto writer = VZ_TRY(database.lock());
  return quarantine_in(*writer, now_unix_ms);
}

DbResult<std::vector<AgentMessageWakeRun>> list_started_agent_message_wake_runs(const Database& database) {
  auto reader = VZ_TRY(database.read_lock());
  // A single read transaction gives the id list and the loads the same snapshot. Without it, a run
  // completed in between would be missing at load time and make the whole listing fail.
  Transaction transaction = VZ_TRY(Transaction::begin(*reader, TransactionKind::Deferred));
  std::vector<AgentMessageWakeRun> runs = VZ_TRY(load_runs(
      *reader,
      "SELECT claim_id FROM agent_message_wake_runs WHERE state = 'started' ORDER BY created_at_unix_ms, claim_id"));
  VZ_TRY(transaction.commit());
  return runs;
}

// --- async forms ---------------------------------------------------------------

boost::asio::awaitable<DbResult<bool>> agent_message_wake_work_pending(PersistenceService service) {
  // Each async form passes the synchronous overload of the same name to the service and awaits its
  // result; the Database argument selects that overload. Errors come back inside the DbResult just
  // as they do there.
  auto pending = service.run([](const Database& database) { return agent_message_wake_work_pending(database); });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::vector<core::Uuid>>> agent_message_wake_recipients(PersistenceService service) {
  auto pending = service.run([](const Database& database) { return agent_message_wake_recipients(database); });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::vector<core::Uuid>>> agent_message_wake_intent_ids(PersistenceService service,
                                                                                        core::Uuid recipient) {
  auto pending =
      service.run([recipient](const Database& database) { return agent_message_wake_intent_ids(database, recipient); });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::optional<AgentMessageWakeRun>>> claim_agent_message_wake_run(
    PersistenceService service, AgentMessageWakeAuthority authority) {
  // The authority is taken by value and moved into the job, so the job does not depend on the
  // caller's copy while the coroutine is suspended.
  auto pending = service.run([authority = std::move(authority)](const Database& database) {
    return claim_agent_message_wake_run(database, authority);
  });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> mark_agent_message_wake_run_launching(PersistenceService service,
                                                                             AgentMessageWakeAuthority authority) {
  // Permission and state are judged when the job runs, not when this coroutine is called.
  auto pending = service.run([authority = std::move(authority)](const Database& database) {
    return mark_agent_message_wake_run_launching(database, authority);
  });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> mark_agent_message_wake_run_started(PersistenceService service,
                                                                           AgentMessageWakeAuthority authority) {
  auto pending = service.run([authority = std::move(authority)](const Database& database) {
    return mark_agent_message_wake_run_started(database, authority);
  });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> release_agent_message_wake_run(PersistenceService service,
                                                                      AgentMessageWakeAuthority authority) {
  auto pending = service.run([authority = std::move(authority)](const Database& database) {
    return release_agent_message_wake_run(database, authority);
  });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> complete_agent_message_wake_run(PersistenceService service,
                                                                       AgentMessageWakeAuthority authority) {
  auto pending = service.run([authority = std::move(authority)](const Database& database) {
    return complete_agent_message_wake_run(database, authority);
  });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> retire_agent_message_wake_intent(PersistenceService service,
                                                                        core::Uuid recipient, core::Uuid message_id) {
  auto pending = service.run([recipient, message_id](const Database& database) {
    return retire_agent_message_wake_intent(database, recipient, message_id);
  });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::uint64_t>> release_expired_agent_message_wake_runs(PersistenceService service,
                                                                                        std::int64_t now_unix_ms) {
  // The cutoff is the time passed in by the caller, so a lease that ends while the job is waiting
  // is left for a later call.
  auto pending = service.run([now_unix_ms](const Database& database) {
    return release_expired_agent_message_wake_runs(database, now_unix_ms);
  });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::vector<AgentMessageWakeRun>>> quarantine_expired_agent_message_wake_handoffs(
    PersistenceService service, std::int64_t now_unix_ms) {
  auto pending = service.run([now_unix_ms](const Database& database) {
    return quarantine_expired_agent_message_wake_handoffs(database, now_unix_ms);
  });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::vector<AgentMessageWakeRun>>> list_started_agent_message_wake_runs(
    PersistenceService service) {
  // The snapshot is opened inside the job, so the list shows the runs as they stand when it
  // executes.
  auto pending = service.run([](const Database& database) { return list_started_agent_message_wake_runs(database); });
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
