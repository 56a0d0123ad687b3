#pragma once

// Whether a chat thread is one of an Agent's own: the check every call an
// Agent makes back into the program (tools, mail read marks) runs first.

#include <boost/asio/awaitable.hpp>

#include "libs/core/uuid.hpp"
#include "persistence/database.hpp"

namespace vz::persistence {

class PersistenceService;

// True when both ids are non-nil and the live chat thread exists and
// belongs to the Agent. A chat archive of a newer build is
// UnsupportedSchema. Runs inside the caller's transaction.
DbResult<bool> validate_agent_tool_context(Connection& connection, const core::Uuid& agent_id,
                                           const core::Uuid& thread_id);
// The same in one read transaction of its own on a reader, on the blocking
// pool.
boost::asio::awaitable<DbResult<bool>> validate_agent_tool_context(PersistenceService service, core::Uuid agent_id,
                                                                   core::Uuid thread_id);

}  // namespace vz::persistence
