/*
 * Deletes a standing Agent and keeps the queue of home folders that outlives it.
 * delete_agent_if_unchanged takes the writer lock, opens one transaction and leaves the work to
 * delete_in_transaction, whose answer decides whether that transaction commits. A deletion leaves
 * a queue row behind: pending_agent_home_deletions lists such rows on a reader, and
 * complete_agent_home_deletion takes one away. The async forms at the end carry their arguments
 * into a PersistenceService job and add no logic of their own.
 */
#include "persistence/agents/agent_deletion.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "libs/core/clock.hpp"
#include "libs/core/try.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/connection.hpp"
#include "persistence/legacy_import/legacy_routine_waits.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {
namespace {

// stored_agent_row reads these columns by position, so their order must stay that of
// StoredAgentRow.
constexpr std::string_view kSelectDeletedAgent =
    "SELECT id, name, engine_json, purpose, created_at_unix_ms, profile_schema_version, profile_json FROM agents "
    "WHERE id = ?1";
// A repeated request keeps the first row and its time, so the folder holds its place in the
// oldest-first queue.
constexpr std::string_view kQueueHomeDeletion =
    "INSERT INTO pending_agent_home_deletions(agent_id, requested_at_unix_ms) VALUES (?1, ?2) "
    "ON CONFLICT(agent_id) DO NOTHING";
constexpr std::string_view kDeleteArchivedChats = "DELETE FROM archived_chat_threads WHERE profile_id = ?1";
constexpr std::string_view kDeleteAgentRow = "DELETE FROM agents WHERE id = ?1";
constexpr std::string_view kListPendingHomes =
    "SELECT agent_id FROM pending_agent_home_deletions ORDER BY requested_at_unix_ms, agent_id LIMIT ?1";
constexpr std::string_view kCompletePendingHome = "DELETE FROM pending_agent_home_deletions WHERE agent_id = ?1";

// Runs in the caller's transaction and never commits; an error or any answer but Deleted leaves
// the rollback to the caller. A row that does not decode is an error here, neither Missing nor
// Changed.
DbResult<AgentDeletion> delete_in_transaction(Connection& writer, const domain::AgentProfile& confirmed,
                                              std::int64_t now) {
  Statement query = VZ_TRY(writer.prepare(kSelectDeletedAgent));
  VZ_TRY(query.bind(1, confirmed.id));
  if (!VZ_TRY(query.step())) return AgentDeletion::Missing;
  const StoredAgentRow row = VZ_TRY(stored_agent_row(query));
  const domain::AgentProfile stored = VZ_TRY(decode_agent_profile(row));
  // The whole profile is compared, so an edit to any field that takes part in its equality stops
  // the deletion, not just a new name.
  if (!(stored == confirmed)) return AgentDeletion::Changed;
  Statement queue = VZ_TRY(writer.prepare(kQueueHomeDeletion));
  VZ_TRY(queue.bind_all(confirmed.id, now));
  VZ_TRY(queue.run());
  // Archived chats have a table of their own and are deleted by the owner's id here, in the same
  // transaction as the row.
  Statement archived = VZ_TRY(writer.prepare(kDeleteArchivedChats));
  VZ_TRY(archived.bind(1, confirmed.id));
  VZ_TRY(archived.run());
  // The routines go with the row; their account-wait documents would not.
  VZ_TRY(legacy_routine_waits::delete_for_agent(writer, confirmed.id));
  Statement agent = VZ_TRY(writer.prepare(kDeleteAgentRow));
  VZ_TRY(agent.bind(1, confirmed.id));
  VZ_TRY(agent.run());
  // SQLite counts only the rows the last statement deleted itself, not those removed by foreign
  // key actions, so an Agent with many chats still gives 1. Another statement run before this line
  // would change the count.
  return writer.changes() == 1 ? AgentDeletion::Deleted : AgentDeletion::Missing;
}

}  // namespace

DbResult<AgentDeletion> delete_agent_if_unchanged(const Database& database, const domain::AgentProfile& confirmed,
                                                  const core::Clock& clock) {
  VZ_TRY(domain::AgentProfile::validate(confirmed));
  auto guard = VZ_TRY(database.lock());
  // Immediate takes SQLite's write lock before the first read, so no other connection can change
  // the Agent between the comparison and the delete.
  auto transaction = VZ_TRY(Transaction::begin(*guard, TransactionKind::Immediate));
  // A clock before 1970 is stored as 0: a reading of -5 gives 0.
  const std::int64_t now = std::max<std::int64_t>(clock.now_unix_ms(), 0);
  const AgentDeletion outcome = VZ_TRY(delete_in_transaction(*guard, confirmed, now));
  // Nothing is written unless the Agent goes: the transaction rolls back.
  if (outcome != AgentDeletion::Deleted) return outcome;
  VZ_TRY(transaction.commit());
  return outcome;
}

// Gives one page and removes nothing, so a second call returns the same rows until they are
// completed; a longer queue is worked off by completing and listing again.
DbResult<std::vector<core::Uuid>> pending_agent_home_deletions(const Database& database) {
  auto reader = VZ_TRY(database.read_lock());
  Statement query = VZ_TRY(reader->prepare(kListPendingHomes));
  VZ_TRY(query.bind(1, kPendingHomeDeletionsPage));
  std::vector<core::Uuid> ids;
  while (VZ_TRY(query.step())) {
    const std::string text = VZ_TRY(query.column_text(0));
    const std::optional<core::Uuid> id = core::Uuid::parse(text);
    if (!id) return std::unexpected(domain::AppError::persisted_data_invalid());
    ids.push_back(*id);
  }
  return ids;
}

DbResult<bool> complete_agent_home_deletion(const Database& database, const core::Uuid& agent_id) {
  auto writer = VZ_TRY(database.lock());
  Statement remove = VZ_TRY(writer->prepare(kCompletePendingHome));
  VZ_TRY(remove.bind(1, agent_id));
  VZ_TRY(remove.run());
  return writer->changes() == 1;
}

boost::asio::awaitable<DbResult<AgentDeletion>> delete_confirmed_agent_profile(PersistenceService service,
                                                                               domain::AgentProfile confirmed,
                                                                               const core::Clock& clock) {
  // The profile is moved into the job, but the clock is held by reference and must live until the
  // awaited job has finished.
  auto pending = service.run([confirmed = std::move(confirmed), &clock](const Database& database) {
    return delete_agent_if_unchanged(database, confirmed, clock);
  });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::vector<core::Uuid>>> pending_agent_home_deletions(PersistenceService service) {
  auto pending = service.run([](const Database& database) { return pending_agent_home_deletions(database); });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> complete_agent_home_deletion(PersistenceService service, core::Uuid agent_id) {
  auto pending = service.run(
      [agent_id](const Database& database) { return complete_agent_home_deletion(database, agent_id); });
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
