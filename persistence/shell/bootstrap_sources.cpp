// The loaders the first-screen load uses by default.

#include <utility>

#include "domain/agent/agent_profile.hpp"
#include "libs/core/try.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/shell/bootstrap.hpp"

namespace vz::persistence {

namespace {

// The rail's rows: the Agent store's readable profiles, as summaries.
DbResult<std::vector<AgentSummary>> list_agent_summaries(Connection& connection) {
  const ReadableAgentProfiles readable = VZ_TRY(list_readable_agent_profiles(connection));
  std::vector<AgentSummary> agents;
  agents.reserve(readable.profiles.size());
  for (const domain::AgentProfile& profile : readable.profiles) agents.push_back(domain::AgentProfile::summary(profile));
  return agents;
}

}  // namespace

BootstrapSources default_bootstrap_sources() {
  return BootstrapSources{
      .shell_preferences = load_shell_preferences_from_connection,
      .agents = list_agent_summaries,
      .workspace_rows = list_workspace_rows,
  };
}

}  // namespace vz::persistence
