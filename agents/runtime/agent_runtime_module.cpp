#include "agents/runtime/agent_runtime_module.hpp"

#include "agents/discovery/agent_availability.hpp"
#include "agents/discovery/agent_discovery.hpp"
#include "agents/discovery/codex_root.hpp"
#include "agents/hooks/terminal_notification_hooks.hpp"
#include "agents/mind/agent_mind.hpp"
#include "agents/process/program_attachments.hpp"
#include "agents/process/provider_spawn.hpp"
#include "agents/runtime/wsl_agent_source.hpp"
#include "agents/ssh/ssh_terminal.hpp"
#include "agents/tools/agent_tool_executor.hpp"
#include "agents/usage/meter/usage_meter_hub.hpp"

namespace vz::agents {
namespace {

// The program of an engine as the agent discovery last found it; a missing
// one is unavailable. Holds the module weakly: it owns the backend.
ProviderExecutableResolver engine_programs(const std::shared_ptr<AgentRuntimeModule>& module) {
  return [weak = std::weak_ptr<AgentRuntimeModule>(module)](domain::AgentEngine engine)
             -> boost::asio::awaitable<std::expected<ProviderExecutable, ProviderProcessError>> {
    constexpr auto kMissing = ProviderProcessError::ExecutableUnavailable;
    std::shared_ptr<AgentDiscovery> discovery;
    if (auto held = weak.lock()) discovery = held->agent_discovery;
    if (!discovery) co_return std::unexpected(kMissing);
    auto probing = discovery->probe_for_launch(engine);
    auto outcome = co_await std::move(probing);
    if (!outcome) co_return std::unexpected(kMissing);
    const ResolvedAgentExecutable* found = outcome->find(engine);
    if (found == nullptr) co_return std::unexpected(kMissing);
    co_return ProviderExecutable{.engine = engine,
                                 .canonical_path = found->canonical_path(),
                                 .launch_path = found->shim(),
                                 .search_path = found->launch_path()};
  };
}

}  // namespace

std::expected<std::shared_ptr<AgentRuntimeModule>, domain::AppError> AgentRuntimeModule::build(
    const platform::ModuleContext& context, Options options) {
  auto module = std::make_shared<AgentRuntimeModule>();
  if (!options.agent_minds) {
    auto opened = AgentMindService::open(options.app_data, context.blocking);
    if (!opened) return std::unexpected(domain::AppError::startup(domain::StartupStage::AgentPersistence));
    options.agent_minds = std::move(*opened);
  }
  module->agent_minds = std::move(options.agent_minds);
  module->codex_home = meter::user_program_home(options.codex_home, options.home, ".codex");
  module->claude_config_dir = meter::user_program_home(options.claude_config_dir, options.home, ".claude");
  module->agent_discovery = SharedAgentDiscovery::create(
      std::make_shared<NativeAgentDiscovery>(context.blocking, NativeAgentDiscovery::make_slots()), context.executor,
      context.blocking, *context.clock);
  module->agent_availability = AgentAvailabilityService::create(
      module->agent_discovery, context.executor, *context.clock,
      native_wsl_agent_source());
  module->program_attachments = options.program_attachments ? std::move(options.program_attachments)
                                                              : std::make_shared<NoProgramAttachments>();
  module->provider_backend = std::make_shared<NativeProviderProcessBackend>(
      engine_programs(module), ProviderProcessContext{context.reaper}, context.blocking, module->program_attachments);
  module->usage_meter = std::move(options.usage_meter);
  module->agent_hooks = TerminalNotificationHooks::create({.executor = context.executor,
                                                           .clock = *context.clock,
                                                           .blocking = context.blocking,
                                                           .hooks_folder = options.app_data / "agent-terminal-hooks",
                                                           .default_codex_home = module->codex_home,
                                                           .usage = module->usage_meter});
  // A Codex hook counts only for a conversation that Codex's command line
  // started in the pane's Codex home (not a sub-agent's, nor another
  // folder's).
  module->agent_hooks->set_codex_root_check([](const std::filesystem::path& home, core::Uuid conversation) {
    return is_codex_root(home, core::Json{{"session_id", conversation.to_string()}});
  });
  module->ssh_client = std::make_shared<SshTerminalOptions>();
  module->agent_tools = std::make_shared<AgentToolExecutor>(options.persistence, module->agent_minds);
  return module;
}

void AgentRuntimeModule::register_states(platform::ModuleStates& states) const {
  states.add(ssh_client);
  states.add(agent_minds);
  states.add(agent_discovery);
  states.add(agent_availability);
  states.add(provider_backend);
  states.add(agent_hooks);
}

}  // namespace vz::agents
