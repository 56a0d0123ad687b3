#pragma once

// The home folder of a deleted Agent: removed after the deletion's
// transaction queued it. A removal that fails or is cut short stays queued;
// `reconcile_pending_agent_home_deletions`, started once at start-up,
// finishes what an earlier run left. And how a deletion is confirmed.

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agents/mind/agent_home_files.hpp"
#include "libs/core/uuid.hpp"

namespace vz::agents {
class AgentMindService;
}
namespace vz::core {
class AsyncMutex;
}
namespace vz::persistence {
class PersistenceService;
}
namespace vz::platform {
class Dialogs;
}
namespace vz::agent_commands {

// Stable snake_case codes of the mind service's failure kinds.
std::string_view agent_mind_audit_code(vz::agents::AgentMindErrorKind kind);

// Removes the home folder, then its queue row. True when either is still
// left for a later start. Never fails outward.
boost::asio::awaitable<bool> complete_agent_home_cleanup(persistence::PersistenceService persistence,
                                                         std::shared_ptr<vz::agents::AgentMindService> minds,
                                                         core::Uuid agent_id);
// Works off up to 256 queued homes, oldest first.
boost::asio::awaitable<void> reconcile_pending_agent_home_deletions(
    persistence::PersistenceService persistence, std::shared_ptr<vz::agents::AgentMindService> minds);

// How the builder is asked: the shell's dialogs as they stand when the
// confirmation opens (none without a shell: the confirmation then fails), and
// the gate that keeps one deletion confirmation open at a time in the whole
// program (only ever tried).
struct AgentDeletionConfirmation {
  std::function<platform::Dialogs*()> dialogs;
  std::shared_ptr<core::AsyncMutex> gate;
};

}  // namespace vz::agent_commands
