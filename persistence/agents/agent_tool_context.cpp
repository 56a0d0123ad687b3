/*
 * Checks an Agent id against a thread's stored profile id, with a version gate ahead of the
 * lookup. The awaitable overload runs the connection overload on a reader and commits before it
 * hands the answer back.
 */
#include "persistence/agents/agent_tool_context.hpp"

#include "libs/core/try.hpp"
#include "persistence/chat/chat_tables.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {

DbResult<bool> validate_agent_tool_context(Connection& connection, const core::Uuid& agent_id,
                                           const core::Uuid& thread_id) {
  if (agent_id.is_nil() || thread_id.is_nil()) return false;
  // Has to come before the query, which relies on a layout of version 1 or lower. Nil ids have
  // already answered false by here, whatever the version.
  if (VZ_TRY(chat_archive_schema_version(connection)) > 1) return std::unexpected(AppError::unsupported_schema());
  Statement query =
      VZ_TRY(connection.prepare("SELECT EXISTS(SELECT 1 FROM chat_threads WHERE id = ?1 AND profile_id = ?2)"));
  VZ_TRY(query.bind_all(thread_id, agent_id));
  return query.single_bool();
}

boost::asio::awaitable<DbResult<bool>> validate_agent_tool_context(PersistenceService service, core::Uuid agent_id,
                                                                   core::Uuid thread_id) {
  auto pending = service.read([agent_id, thread_id](Connection& reader) -> DbResult<bool> {
    // One snapshot covers both the version check and the lookup; being deferred, it takes no write
    // lock.
    Transaction transaction = VZ_TRY(Transaction::begin(reader, TransactionKind::Deferred));
    const bool valid = VZ_TRY(validate_agent_tool_context(reader, agent_id, thread_id));
    VZ_TRY(transaction.commit());
    return valid;
  });
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
