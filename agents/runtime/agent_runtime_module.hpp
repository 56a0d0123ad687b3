#pragma once

// The agent runtime module: what every feature that runs agent programs
// stands on. It holds, built in this order:
//   - the agents' homes (opened beside the main database by the setup step,
//     else here on the data folder; failing with the stage
//     "agent_persistence");
//   - the usage meter's folders: CODEX_HOME or ~/.codex, and
//     CLAUDE_CONFIG_DIR or ~/.claude;
//   - the one agent discovery of the process (a shared discovery, single
//     flight with a 30-second cache, over the native probe) and the
//     availability of the teammate engines the window asks for;
//   - the attachments of every engine program (the provider account and
//     its lease; the builder's, else nothing);
//   - the backend that starts the engine programs of chat turns through the
//     one child reaper, each finding its program through the discovery;
//   - the agent hook service (hook sessions of agent terminals, their
//     loopback listener started by the first launch that needs it, the
//     terminal host's relayed hooks) with the panes' usage readings;
//   - how ssh is run for SSH workspaces, their probe and their terminals;
//   - the one executor of the Agents' memory, skill and search tools over
//     the main database and the homes.
// It starts no work of its own and has no quit step: its services stop
// with the runtime.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "domain/app_error.hpp"
#include "persistence/persistence_service.hpp"
#include "platform/app_module.hpp"
#include "platform/module_context.hpp"

namespace vz::agents {

class AgentAvailabilityService;
class AgentDiscovery;
class AgentMindService;
class AgentToolExecutor;
class ProgramAttachments;
class ProviderProcessBackend;
class TerminalNotificationHooks;
struct SshTerminalOptions;
namespace meter {
class UsageMeterHub;
}

struct AgentRuntimeModule final : platform::AppModule {
  std::shared_ptr<AgentMindService> agent_minds;
  std::filesystem::path codex_home;
  std::filesystem::path claude_config_dir;
  std::shared_ptr<AgentDiscovery> agent_discovery;
  std::shared_ptr<AgentAvailabilityService> agent_availability;
  // Where every engine program started for chats, protocol sessions,
  // titles, reflection and agent terminals attaches its account lease and
  // usage reading, and chat launches and agent terminals find their
  // provider account.
  std::shared_ptr<ProgramAttachments> program_attachments;
  // Finds each engine's program through `agent_discovery` as it is at the
  // launch (tests replace the discovery before the module is published).
  std::shared_ptr<ProviderProcessBackend> provider_backend;
  // The plan-usage meter the hook service feeds; optional.
  std::shared_ptr<meter::UsageMeterHub> usage_meter;
  std::shared_ptr<TerminalNotificationHooks> agent_hooks;
  // Shared with the workspace terminal starts; tests point it at their own
  // server's client before the first command.
  std::shared_ptr<SshTerminalOptions> ssh_client;
  std::shared_ptr<AgentToolExecutor> agent_tools;

  struct Options {
    persistence::PersistenceService persistence;
    std::filesystem::path home;
    std::filesystem::path app_data;
    // CODEX_HOME and CLAUDE_CONFIG_DIR (nullopt: unset).
    std::optional<std::string> codex_home;
    std::optional<std::string> claude_config_dir;
    // The homes the setup step opened; none opens them here.
    std::shared_ptr<AgentMindService> agent_minds;
    // What every engine program attaches (the provider accounts); none:
    // nothing.
    std::shared_ptr<ProgramAttachments> program_attachments;
    // The plan-usage meter agent panes feed; none: no pane usage.
    std::shared_ptr<meter::UsageMeterHub> usage_meter;
  };

  void register_states(platform::ModuleStates& states) const override;

  // Main thread, with the runtime running; file-system work in place.
  static std::expected<std::shared_ptr<AgentRuntimeModule>, domain::AppError> build(
      const platform::ModuleContext& context, Options options);
};

}  // namespace vz::agents
