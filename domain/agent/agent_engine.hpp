#pragma once

// The command-line agent program that a chat, a terminal pane, an Agent, a
// launch seat or a usage account belongs to. `Terminal` is a plain shell.
// The kebab-case ids and the debug names are stored data: never rename them.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"

namespace vz::domain {

enum class AgentEngine : std::uint8_t {
  ClaudeCode,
  Codex,
  Gemini,
  OpenCode,
  GitHubCopilot,
  Cursor,
  Droid,
  Grok,
  Kimi,
  Aider,
  Amp,
  Antigravity,
  DeepSeek,
  Muse,
  Terminal,
};

inline constexpr std::size_t kAgentEngineCount = 15;

// Every engine in declaration order.
const std::array<AgentEngine, kAgentEngineCount>& all_agent_engines();

// "claude-code", "github-copilot", ...
std::string_view agent_engine_id(AgentEngine engine);
// "ClaudeCode", "GitHubCopilot", ... (log fields, usage fingerprints)
std::string_view agent_engine_debug_name(AgentEngine engine);
// Exact, case-sensitive match of an id; nothing is guessed.
std::optional<AgentEngine> agent_engine_from_id(std::string_view id);

// JSON: the id as a string. Reading takes "id" or {"id": null}; inside a
// gathered (tagged) record also {"id": {}}.
core::Json to_json(AgentEngine engine);
std::expected<AgentEngine, core::JsonError> read_agent_engine(const core::Json& value, const std::string& path = "$",
                                                              core::EnumForm form = core::EnumForm::Plain);
// The plain form, and the front end's check: one of the ids.
VZ_DESCRIBED(AgentEngine);

}  // namespace vz::domain

template <>
struct std::hash<vz::domain::AgentEngine> {
  std::size_t operator()(vz::domain::AgentEngine engine) const noexcept { return static_cast<std::size_t>(engine); }
};
