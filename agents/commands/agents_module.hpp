#pragma once

// The Agents module: what the commands on Agents share beyond their stores
// (the main database and the agent runtime's homes): how a deletion is
// confirmed, with the gate that keeps one confirmation open at a time, and
// the one lock that saves and deletes of launch presets run under, and the
// "Create with AI" drafting service (agent_drafting_service.hpp).
//
// Its task set holds "agents.home_reconcile", which finishes the home
// deletions an earlier run left queued. Its last quit step stops the
// drafting service's tasks, waiting at most 2 seconds for them.

#include <filesystem>
#include <functional>
#include <memory>

#include "agents/commands/agent_drafting_service.hpp"
#include "agents/commands/agent_home_deletion.hpp"
#include "agents/commands/launch_preset_commands.hpp"
#include "libs/core/async/named_task_set.hpp"
#include "persistence/persistence_service.hpp"
#include "platform/app_module.hpp"
#include "platform/module_context.hpp"

namespace vz::account {
class AuthService;
class HostedDraftBackend;
}  // namespace vz::account
namespace vz::agents {
class AgentMindService;
}
namespace vz::platform {
class Dialogs;
}

namespace vz::agent_commands {

struct AgentsModule final : platform::AppModule {
  explicit AgentsModule(boost::asio::any_io_executor executor) : tasks(std::move(executor)) {}

  std::shared_ptr<AgentDeletionConfirmation> deletion_confirmation;
  std::shared_ptr<LaunchPresetLock> launch_preset_lock;
  std::shared_ptr<AgentDraftingService> drafting;
  core::NamedTaskSet tasks;

  void register_states(platform::ModuleStates& states) const override {
    states.add(deletion_confirmation);
    states.add(launch_preset_lock);
    states.add(drafting);
  }
  boost::asio::awaitable<void> quit_stage(platform::QuitStage stage, core::BlockingPool& blocking) const override;

  struct Drafting {
    // The sign-in service of the hosted service; none: drafting answers
    // not signed in.
    std::shared_ptr<account::AuthService> auth;
    // The hosted draft client; none without a hosted service.
    std::shared_ptr<const account::HostedDraftBackend> hosted;
    // The private "agent-drafts" folder.
    std::filesystem::path working_directory;
  };

  // `dialogs` answers the shell's dialogs as they stand when a
  // confirmation opens (tests give theirs after the build). Reads the
  // drafting rows kept by an earlier run (blocks on the database).
  static std::shared_ptr<AgentsModule> build(const platform::ModuleContext& context,
                                             persistence::PersistenceService persistence,
                                             std::shared_ptr<agents::AgentMindService> minds,
                                             std::function<platform::Dialogs*()> dialogs, Drafting drafting = {});
};

}  // namespace vz::agent_commands
