#include "terminals/programs/agent_programs_module.hpp"

#include "agents/runtime/agent_runtime_module.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/programs/agent_install_service.hpp"

namespace vz::terminals {

void AgentProgramsModule::register_states(platform::ModuleStates& states) const { states.add(agent_installs); }

std::shared_ptr<AgentProgramsModule> AgentProgramsModule::build(const platform::ModuleContext& context,
                                                                std::filesystem::path home,
                                                                const TerminalsModule& terminals,
                                                                const agents::AgentRuntimeModule& agents) {
  auto module = std::make_shared<AgentProgramsModule>();
  module->agent_installs = std::make_shared<AgentInstallService>(
      AgentInstallService::Dependencies{.manager = *terminals.terminal_manager,
                                        .availability = agents.agent_availability,
                                        .home = std::move(home),
                                        .clock = context.clock,
                                        .catalog = domain::engine_catalog()});
  return module;
}

}  // namespace vz::terminals
