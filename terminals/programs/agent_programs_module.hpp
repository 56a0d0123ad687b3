#pragma once

// The agent programs module: the installs of agent programs in install
// terminals of the terminal manager, planned from the built-in engine
// catalog, with availability re-probed when one completes. It starts no work
// of its own and has no quit step; sign-out ends the install terminals
// through the account's registry of terminals.

#include <filesystem>
#include <memory>

#include "platform/app_module.hpp"
#include "platform/module_context.hpp"

namespace vz::agents {
struct AgentRuntimeModule;
}

namespace vz::terminals {

class AgentInstallService;
struct TerminalsModule;

struct AgentProgramsModule final : platform::AppModule {
  std::shared_ptr<AgentInstallService> agent_installs;

  void register_states(platform::ModuleStates& states) const override;

  // Install terminals start in `home`. Main thread; does no work of its own.
  static std::shared_ptr<AgentProgramsModule> build(const platform::ModuleContext& context, std::filesystem::path home,
                                                    const TerminalsModule& terminals,
                                                    const agents::AgentRuntimeModule& agents);
};

}  // namespace vz::terminals
