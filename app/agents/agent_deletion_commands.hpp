#pragma once

// Deleting a standing Agent: `delete_agent_profile` asks the builder in a
// native dialog (one deletion confirmation at a time in the whole program,
// no effect of the session held while it is open), deletes the Agent in one
// transaction that compares it with the profile the dialog showed and queues
// its home folder, sweeps its chats' staged attachments and removes the home
// folder. A removal that fails or is cut short stays queued;
// `reconcile_pending_agent_home_deletions`, started once at start-up,
// finishes what an earlier run left.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agents/mind/agent_home_files.hpp"
#include "app/commands/command_entry.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::agents {
class AgentMindService;
}
namespace vz::persistence {
class PersistenceService;
}
namespace vz::app {
struct AppServices;
}

namespace vz::app::agent_commands {

struct DeleteAgentProfileRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid agent_id;
};

std::expected<DeleteAgentProfileRequest, core::JsonError> read_delete_agent_profile_request(const core::Json& value,
                                                                                            const std::string& path);

// Stable snake_case codes of the mind service's failure kinds.
std::string_view agent_mind_audit_code(vz::agents::AgentMindErrorKind kind);

// Removes the home folder, then its queue row. True when either is still
// left for a later start. Never fails outward.
boost::asio::awaitable<bool> complete_agent_home_cleanup(persistence::PersistenceService persistence,
                                                         std::shared_ptr<vz::agents::AgentMindService> minds,
                                                         core::Uuid agent_id);
// Works off up to 256 queued homes, oldest first.
boost::asio::awaitable<void> reconcile_pending_agent_home_deletions(persistence::PersistenceService persistence,
                                                                    std::shared_ptr<vz::agents::AgentMindService> minds);

boost::asio::awaitable<std::expected<core::Json, domain::CommandFailure>> delete_agent_profile_body(
    commands::CommandScope& scope, std::shared_ptr<AppServices> services, DeleteAgentProfileRequest request);

}  // namespace vz::app::agent_commands

namespace vz::app::commands {

template <>
struct ArgumentReader<agent_commands::DeleteAgentProfileRequest>
    : ReadWith<agent_commands::DeleteAgentProfileRequest, agent_commands::read_delete_agent_profile_request> {};

}  // namespace vz::app::commands
