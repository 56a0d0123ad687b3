#pragma once

// Small pieces that several agent terminal start paths share: the keys that
// type a task into an agent program (a bracketed paste, then Enter), the
// autopilot prompt and launch of a restarted agent terminal, and the check
// that turns a workspace root into a canonical, existing folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/agent/agent_engine.hpp"
#include "libs/core/text/bytes.hpp"

namespace vz::terminals {

// ESC "[200~", the text, ESC "[201~", carriage return.
core::Bytes autopilot_injection(std::string_view text);

struct AgentAutopilotLaunch {
  std::vector<std::string> arguments;  // always empty here
  core::Bytes startup_input;

  bool operator==(const AgentAutopilotLaunch&) const = default;
};

// The typed-in prompt for engines that take it as input; none for Claude
// Code, Codex and a plain terminal, which get the prompt another way.
std::optional<AgentAutopilotLaunch> agent_autopilot_launch(domain::AgentEngine engine, std::string text);

// The context (at most 65,536 bytes) and the objective (at most 2,000
// bytes, not blank) joined under "Current Auto objective:"; none when
// either breaks its limits or holds a control character other than tab
// and line feed.
std::optional<std::string> agent_autopilot_prompt(std::string_view context, std::string_view objective);

// The canonical form of `path` when it is an existing folder.
std::optional<std::filesystem::path> canonical_workspace_root(const std::filesystem::path& path);

}  // namespace vz::terminals
