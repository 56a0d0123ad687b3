#pragma once

// Deleting a standing Agent and the queue of home folders still to remove.
// One "BEGIN IMMEDIATE" transaction re-reads the Agent, compares it with the
// profile the builder confirmed, queues its home folder in
// `pending_agent_home_deletions`, deletes its archived chats and deletes its
// row (the schema removes its chats, routines, receipts and mail with it),
// together with the account-wait documents of its routines.
// The folder itself is removed afterwards; its queue row goes only once the
// folder is gone, and start-up works off what is left.
//
// The `Database` forms block (blocking pool); the async forms run one job.

#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/agent/agent_profile.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/database.hpp"

namespace vz::core {
class Clock;
}

namespace vz::persistence {

class PersistenceService;

enum class AgentDeletion : std::uint8_t {
  Deleted,
  Missing,  // no Agent has the id: nothing written
  Changed,  // the stored profile is not the confirmed one: nothing written
};

// The most queue rows one listing gives.
inline constexpr std::int64_t kPendingHomeDeletionsPage = 256;

DbResult<AgentDeletion> delete_agent_if_unchanged(const Database& database, const domain::AgentProfile& confirmed,
                                                  const core::Clock& clock);
// Oldest request first, ties by id text; an id that is no UUID fails the
// whole listing as damaged data.
DbResult<std::vector<core::Uuid>> pending_agent_home_deletions(const Database& database);
// Whether a queue row was removed.
DbResult<bool> complete_agent_home_deletion(const Database& database, const core::Uuid& agent_id);

boost::asio::awaitable<DbResult<AgentDeletion>> delete_confirmed_agent_profile(PersistenceService service,
                                                                               domain::AgentProfile confirmed,
                                                                               const core::Clock& clock);
boost::asio::awaitable<DbResult<std::vector<core::Uuid>>> pending_agent_home_deletions(PersistenceService service);
boost::asio::awaitable<DbResult<bool>> complete_agent_home_deletion(PersistenceService service, core::Uuid agent_id);

}  // namespace vz::persistence
