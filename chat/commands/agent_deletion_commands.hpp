#pragma once

// Deleting a standing Agent: `delete_agent_profile` asks the builder in a
// native dialog (one deletion confirmation at a time in the whole program,
// no effect of the session held while it is open), deletes the Agent in one
// transaction that compares it with the profile the dialog showed and queues
// its home folder, sweeps its chats' staged attachments and removes the home
// folder (agents/commands/agent_home_deletion.hpp). It stands beside the
// chat commands because it takes the Agent's chats with it.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "account/session/signed_in_session.hpp"
#include "agents/commands/agent_home_deletion.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::agents {
class AgentMindService;
}
namespace vz::chat {
class ChatAttachmentStore;
}
namespace vz::core {
class AsyncMutex;
class BlockingPool;
class Clock;
}  // namespace vz::core
namespace vz::persistence {
class PersistenceService;
}
namespace vz::platform {
class Dialogs;
}
namespace vz::agent_commands {

struct DeleteAgentProfileRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid agent_id;
};

VZ_DESCRIBED(DeleteAgentProfileRequest);

std::expected<DeleteAgentProfileRequest, core::JsonError> read_delete_agent_profile_request(const core::Json& value,
                                                                                            const std::string& path);

// The reply: whether the Agent was deleted (not when the builder declined),
// and whether its home folder is still queued for a later start.
struct AgentDeletionView {
  std::uint16_t schema_version = 1;
  core::Uuid agent_id;
  bool deleted = false;
  bool cleanup_pending = false;
};

VZ_DESCRIBED(AgentDeletionView);

boost::asio::awaitable<std::expected<AgentDeletionView, domain::CommandFailure>> delete_agent_profile_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<AgentDeletionConfirmation> confirmation, std::shared_ptr<chat::ChatAttachmentStore> attachments,
    std::shared_ptr<vz::agents::AgentMindService> minds, std::shared_ptr<core::BlockingPool> pool,
    std::shared_ptr<const core::Clock> clock, DeleteAgentProfileRequest request);

}  // namespace vz::agent_commands
