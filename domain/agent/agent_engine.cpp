/*
 * Turns engines into their ids, debug names and JSON and back, all from one table whose row
 * numbers are the enum values. A lookup by engine goes straight to its row, a lookup by id scans
 * the rows, and JSON reading asks the core enum reader for a row index. The codec wraps the same
 * functions, so described records and the front end's check agree with them on the ids.
 */
#include "domain/agent/agent_engine.hpp"

#include <nlohmann/json.hpp>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/try.hpp"

namespace vz::domain {
namespace {

struct EngineNames {
  AgentEngine engine;
  std::string_view id;
  std::string_view debug_name;
};

// Kept as an explicit table: the ids are not derivable from the names
// ("github-copilot").
constexpr EngineNames kEngines[] = {
    {AgentEngine::ClaudeCode, "claude-code", "ClaudeCode"},
    {AgentEngine::Codex, "codex", "Codex"},
    {AgentEngine::Gemini, "gemini", "Gemini"},
    {AgentEngine::OpenCode, "open-code", "OpenCode"},
    {AgentEngine::GitHubCopilot, "github-copilot", "GitHubCopilot"},
    {AgentEngine::Cursor, "cursor", "Cursor"},
    {AgentEngine::Droid, "droid", "Droid"},
    {AgentEngine::Grok, "grok", "Grok"},
    {AgentEngine::Kimi, "kimi", "Kimi"},
    {AgentEngine::Aider, "aider", "Aider"},
    {AgentEngine::Amp, "amp", "Amp"},
    {AgentEngine::Antigravity, "antigravity", "Antigravity"},
    {AgentEngine::DeepSeek, "deep-seek", "DeepSeek"},
    {AgentEngine::Muse, "muse", "Muse"},
    {AgentEngine::Terminal, "terminal", "Terminal"},
};
// Checks only the number of rows. Their order matters too: names_of uses the enum value as the
// index, so a new engine takes the same position here as in the enum.
static_assert(std::size(kEngines) == kAgentEngineCount);

// The value must be a declared engine. GitHubCopilot, for example, has the value 4 and gets the
// fifth row.
const EngineNames& names_of(AgentEngine engine) { return kEngines[static_cast<std::size_t>(engine)]; }

// The ids in the plain form, checked as one of them.
struct EngineCodec {
  using value_type = AgentEngine;
  std::expected<AgentEngine, core::JsonError> read(const core::Json& value, const std::string& path) const {
    return read_agent_engine(value, path);
  }
  core::Json write(AgentEngine engine) const { return to_json(engine); }
  // Emits a list such as c.oneOf(["claude-code", "codex", ...]), with the comma placed before
  // every id but the first.
  void typescript(core::codec::TypeScript& ts) const {
    ts.append("c.oneOf([");
    for (std::size_t i = 0; i < kAgentEngineCount; ++i) {
      ts.append((i > 0 ? ", " : "") + core::codec::TypeScript::quoted(kEngines[i].id));
    }
    ts.append("])");
  }
};
constexpr EngineCodec kEngineCodec{};

}  // namespace

const std::array<AgentEngine, kAgentEngineCount>& all_agent_engines() {
  static const auto engines = [] {
    std::array<AgentEngine, kAgentEngineCount> out{};
    for (std::size_t i = 0; i < kAgentEngineCount; ++i) out[i] = kEngines[i].engine;
    return out;
  }();
  return engines;
}

std::string_view agent_engine_id(AgentEngine engine) { return names_of(engine).id; }

std::string_view agent_engine_debug_name(AgentEngine engine) { return names_of(engine).debug_name; }

// An older spelling such as "opencode" matches no row and gives nullopt.
std::optional<AgentEngine> agent_engine_from_id(std::string_view id) {
  for (const auto& entry : kEngines) {
    if (entry.id == id) return entry.engine;
  }
  return std::nullopt;
}

core::Json to_json(AgentEngine engine) { return core::Json(std::string(agent_engine_id(engine))); }

std::expected<AgentEngine, core::JsonError> read_agent_engine(const core::Json& value, const std::string& path,
                                                              core::EnumForm form) {
  // Built once, in table order, so the index found in this list is also the row of the engine in
  // kEngines.
  static const auto ids = [] {
    std::array<std::string_view, kAgentEngineCount> out{};
    for (std::size_t i = 0; i < kAgentEngineCount; ++i) out[i] = kEngines[i].id;
    return out;
  }();
  auto index = VZ_TRY(core::read_enum_index(value, ids, path, form));
  return kEngines[index].engine;
}

VZ_DESCRIBE(kEngineCodec)

}  // namespace vz::domain
