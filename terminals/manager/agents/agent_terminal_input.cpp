/*
 * Builds the keystrokes and prompt text for an agent terminal and resolves its workspace folder.
 * The functions keep no state, and an empty optional stands for "not for this engine" or "input
 * refused", so callers get no reason. The prompt builder enforces sizes and characters; the
 * keystroke builder only wraps the text it is given.
 */
#include "terminals/manager/agents/agent_terminal_input.hpp"

#include <system_error>

#include "libs/core/text/unicode.hpp"

namespace vz::terminals {
namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr std::size_t kMaxAutopilotContextBytes = 65'536;
constexpr std::size_t kMaxAutopilotObjectiveBytes = 2'000;

// From U+0020 on except U+007F to U+009F, plus tab and line feed.
bool prompt_characters_allowed(std::string_view text) {
  // Validity comes first because the scan below decodes scalars. A return inside the callback
  // skips one scalar only; the scan still runs to the end.
  if (!core::is_valid_utf8(text)) return false;
  bool allowed = true;
  core::for_each_scalar(text, [&](char32_t scalar) {
    if (scalar == U'\t' || scalar == U'\n') return;
    if (core::is_control(scalar)) allowed = false;
  });
  return allowed;
}

}  // namespace

core::Bytes autopilot_injection(std::string_view text) {
  core::Bytes keys;
  // The extra 1 is the carriage return: "hi" needs 6 + 2 + 6 + 1 = 15 bytes.
  keys.reserve(text.size() + kPasteStart.size() + kPasteEnd.size() + 1);
  for (std::string_view part : {kPasteStart, text, kPasteEnd, std::string_view("\r")}) {
    keys.insert(keys.end(), part.begin(), part.end());
  }
  return keys;
}

std::optional<AgentAutopilotLaunch> agent_autopilot_launch(domain::AgentEngine engine, std::string text) {
  switch (engine) {
    case domain::AgentEngine::ClaudeCode:
    case domain::AgentEngine::Codex:
    case domain::AgentEngine::Terminal:
      return std::nullopt;
    default:
      return AgentAutopilotLaunch{.arguments = {}, .startup_input = autopilot_injection(text)};
  }
}

std::optional<std::string> agent_autopilot_prompt(std::string_view context, std::string_view objective) {
  // Limits count bytes, not characters, and are tested before the scan, so an oversized text is
  // never decoded. A blank context passes, unlike a blank objective.
  if (context.size() > kMaxAutopilotContextBytes || !prompt_characters_allowed(context)) return std::nullopt;
  if (objective.size() > kMaxAutopilotObjectiveBytes || core::trim_white_space(objective).empty() ||
      !prompt_characters_allowed(objective)) {
    return std::nullopt;
  }
  if (core::trim_white_space(context).empty()) return std::string(objective);
  std::string prompt(context);
  prompt += "\n\nCurrent Auto objective:\n";
  prompt += objective;
  return prompt;
}

std::optional<std::filesystem::path> canonical_workspace_root(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (error || !std::filesystem::is_directory(canonical, error) || error) return std::nullopt;
  return canonical;
}

}  // namespace vz::terminals
