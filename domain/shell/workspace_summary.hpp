#pragma once

// The rows of the main window's rail: a workspace summary and an Agent
// summary, small read-only projections of a workspace record and an Agent
// profile, written for the window and never read back; and the usage meter's
// two display switches, a member ("usageMeter") of the shell preferences.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "domain/agent/agent_avatar.hpp"
#include "domain/agent/agent_engine.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::domain {

// What the rail shows of a workspace reached over SSH. The user name, port,
// identity file and connection options stay out of it.
struct SshWorkspaceView {
  std::string host;
  std::string folder;
  std::vector<std::string> agents;  // "claude" and/or "codex"
  friend bool operator==(const SshWorkspaceView&, const SshWorkspaceView&) = default;
};

struct WorkspaceSummary {
  std::optional<SshWorkspaceView> ssh;  // none for a local workspace
  core::Uuid id;
  std::string display_name;
  std::int64_t created_at_unix_ms = 0;
  std::int64_t last_opened_at_unix_ms = 0;
  bool pinned = false;
  bool available = false;  // filled in by the registry when it lists
  friend bool operator==(const WorkspaceSummary&, const WorkspaceSummary&) = default;
};

// Equal when all six members are equal; texts compare byte for byte. The
// Agent store treats a difference between a stored summary and the profile's
// own projection as damaged data.
struct AgentSummary {
  core::Uuid id;
  std::string name;
  AgentEngine engine = AgentEngine::ClaudeCode;
  std::string purpose;  // the Agent's brief
  std::optional<AgentAvatarChoice> avatar;
  std::int64_t created_at_unix_ms = 0;
  friend bool operator==(const AgentSummary&, const AgentSummary&) = default;
};

struct UsageMeterPreferences {
  bool show_plan_usage = true;
  bool show_pane_context = true;
  friend bool operator==(const UsageMeterPreferences&, const UsageMeterPreferences&) = default;
};

// The workspace's row as the window reads it.
VZ_DESCRIBED(WorkspaceSummary);
// An Agent of the rail as the first screen reads it.
VZ_DESCRIBED(AgentSummary);

// "ssh" (only over SSH) first, then "id", "displayName", "createdAtUnixMs",
// "lastOpenedAtUnixMs", "pinned", "available".
core::Json to_json(const SshWorkspaceView& view);
core::Json to_json(const WorkspaceSummary& summary);
// "id", "name", "engine", "purpose", "avatar" (only when present),
// "createdAtUnixMs".
core::Json to_json(const AgentSummary& summary);
core::Json to_json(const UsageMeterPreferences& preferences);

// An object whose members may each be missing (true) but must be booleans,
// nothing else; or the array [showPlanUsage, showPaneContext] with missing
// elements true.
std::expected<UsageMeterPreferences, core::JsonError> read_usage_meter_preferences(const core::Json& value,
                                                                                   const std::string& path = "$");

}  // namespace vz::domain
