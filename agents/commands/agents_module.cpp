#include "agents/commands/agents_module.hpp"

#include <utility>

#include "agents/mind/agent_mind.hpp"
#include "libs/core/async_mutex.hpp"

namespace vz::agent_commands {

std::shared_ptr<AgentsModule> AgentsModule::build(const platform::ModuleContext& context,
                                                  persistence::PersistenceService persistence,
                                                  std::shared_ptr<agents::AgentMindService> minds,
                                                  std::function<platform::Dialogs*()> dialogs) {
  auto module = std::make_shared<AgentsModule>(context.executor);
  module->tasks.start("agents.home_reconcile",
                      reconcile_pending_agent_home_deletions(std::move(persistence), std::move(minds)));
  module->deletion_confirmation = std::make_shared<AgentDeletionConfirmation>(
      AgentDeletionConfirmation{std::move(dialogs), std::make_shared<core::AsyncMutex>()});
  module->launch_preset_lock =
      std::make_shared<LaunchPresetLock>(LaunchPresetLock{std::make_shared<core::AsyncMutex>()});
  return module;
}

}  // namespace vz::agent_commands
