#pragma once

// The window's records of agent installs and of the availability commands
// built beside them: every request is read strictly (exactly its members),
// every reply written in its members' order.

#include <cstdint>
#include <optional>
#include <string>

#include "agents/discovery/agent_availability.hpp"
#include "domain/agent/agent_engine.hpp"
#include "domain/agent/install_plan.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"

namespace vz::terminals {

// {supportedSchemaVersion}
struct ReprobeAgentAvailabilityRequest {
  std::uint16_t supported_schema_version = 0;
};
VZ_DESCRIBED(ReprobeAgentAvailabilityRequest);

// {supportedSchemaVersion, engine, action}
struct PlanAgentInstallRequest {
  std::uint16_t supported_schema_version = 0;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  domain::AgentInstallAction action = domain::AgentInstallAction::Install;
};
VZ_DESCRIBED(PlanAgentInstallRequest);

// What the window shows before the user confirms: the exact line the
// install terminal will run, the kind of the catalog's method for that
// shell ("shell", "powershell", "winget", "npm", "page", "unavailable") and
// the vendor's documentation page.
struct AgentInstallPlanView {
  std::uint16_t schema_version = 1;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  domain::AgentInstallAction action = domain::AgentInstallAction::Install;
  std::string display_line;
  std::string method_kind;
  std::string docs_url;
  friend bool operator==(const AgentInstallPlanView&, const AgentInstallPlanView&) = default;
};
VZ_DESCRIBED(AgentInstallPlanView);

// {supportedSchemaVersion, engine, action, sessionId, columns, rows,
// confirmedByBuilder}
struct StartAgentInstallRequest {
  std::uint16_t supported_schema_version = 0;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  domain::AgentInstallAction action = domain::AgentInstallAction::Install;
  core::Uuid session_id;
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  bool confirmed_by_builder = false;
};
VZ_DESCRIBED(StartAgentInstallRequest);

struct AgentInstallStartView {
  std::uint16_t schema_version = 1;
  core::Uuid install_id;
  core::Uuid session_id;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  domain::AgentInstallAction action = domain::AgentInstallAction::Install;
  std::string display_line;
  friend bool operator==(const AgentInstallStartView&, const AgentInstallStartView&) = default;
};
VZ_DESCRIBED(AgentInstallStartView);

// {supportedSchemaVersion, engine, installId, exitCode?}
struct CompleteAgentInstallRequest {
  std::uint16_t supported_schema_version = 0;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  core::Uuid install_id;
  std::optional<std::int32_t> exit_code;  // absent or null when not known
};
VZ_DESCRIBED(CompleteAgentInstallRequest);

struct AgentInstallCompleteView {
  std::uint16_t schema_version = 1;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  domain::AgentInstallAction action = domain::AgentInstallAction::Install;
  bool detected = false;
  agents::AgentAvailabilityView availability;
};
VZ_DESCRIBED(AgentInstallCompleteView);

}  // namespace vz::terminals
