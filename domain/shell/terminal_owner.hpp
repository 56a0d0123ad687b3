#pragma once

// Who owns a terminal: a workspace pane, one pane of a workspace launch, a
// standing Agent's pane or an agent install run. The owner travels in every
// terminal request from the window and is compared field by field with the
// owner recorded when the terminal was admitted.
//
// JSON: an object tagged by `kind` ("workspace", "workspaceLaunch", "agent",
// "agentInstall") with the variant's fields beside it, in any order. Every
// field is required and no other is accepted. A workspace terminal's profile
// has the JSON form of the terminal preference.

#include <expected>
#include <string>
#include <variant>

#include "domain/agent/agent_engine.hpp"
#include "domain/shell/shell_choices.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::domain {

struct TerminalOwner {
  struct Workspace {
    core::Uuid workspace_id;
    TerminalPreference profile;
    friend bool operator==(const Workspace&, const Workspace&) = default;
  };
  struct WorkspaceLaunch {
    core::Uuid workspace_id;
    core::Uuid pane_id;
    AgentEngine engine = AgentEngine::ClaudeCode;
    friend bool operator==(const WorkspaceLaunch&, const WorkspaceLaunch&) = default;
  };
  struct Agent {
    core::Uuid agent_id;
    core::Uuid pane_id;
    friend bool operator==(const Agent&, const Agent&) = default;
  };
  struct AgentInstall {
    core::Uuid install_id;
    AgentEngine engine = AgentEngine::ClaudeCode;
    friend bool operator==(const AgentInstall&, const AgentInstall&) = default;
  };

  std::variant<Workspace, WorkspaceLaunch, Agent, AgentInstall> value;

  friend bool operator==(const TerminalOwner&, const TerminalOwner&) = default;
};

// Whether the owner may be used: its ids are not nil, a workspace owner's
// profile is a valid terminal preference, and an install run's engine is an
// agent (not the plain terminal).
bool terminal_owner_is_valid(const TerminalOwner& owner);

core::Json to_json(const TerminalOwner& owner);
std::expected<TerminalOwner, core::JsonError> read_terminal_owner(const core::Json& value,
                                                                  const std::string& path = "$");

}  // namespace vz::domain
