#include "domain/agent/agent_resume.hpp"

#include "libs/core/text/unicode.hpp"
#include "libs/core/uuid.hpp"

namespace vz::domain {
namespace {

enum class SessionShape { Uuid, OpenCodeSession, AmpThread, Any, Never };

SessionShape shape_of(AgentEngine engine) {
  switch (engine) {
    case AgentEngine::ClaudeCode:
    case AgentEngine::Codex:
    case AgentEngine::Gemini:
    case AgentEngine::Cursor:
    case AgentEngine::Grok:
    case AgentEngine::Muse:
      return SessionShape::Uuid;
    case AgentEngine::OpenCode:
      return SessionShape::OpenCodeSession;
    case AgentEngine::Amp:
      return SessionShape::AmpThread;
    case AgentEngine::GitHubCopilot:
    case AgentEngine::Droid:
    case AgentEngine::Kimi:
    case AgentEngine::Antigravity:
      return SessionShape::Any;
    case AgentEngine::Aider:
    case AgentEngine::DeepSeek:
    case AgentEngine::Terminal:
      return SessionShape::Never;
  }
  return SessionShape::Never;
}

bool is_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// The 36-character hyphenated form, hex digits in either case.
bool is_hyphenated_uuid(std::string_view text) { return text.size() == 36 && core::Uuid::parse(text).has_value(); }

}  // namespace

bool valid_provider_session(AgentEngine engine, std::string_view id) {
  if (id.empty() || id.size() > kProviderSessionMaxBytes || id.front() == '-') return false;
  for (char c : id) {
    if (!is_id_byte(c)) return false;
  }
  switch (shape_of(engine)) {
    case SessionShape::Uuid:
      return is_hyphenated_uuid(id);
    case SessionShape::OpenCodeSession:
      return id.starts_with("ses_");
    case SessionShape::AmpThread:
      return id.starts_with("T-");
    case SessionShape::Any:
      return true;
    case SessionShape::Never:
      return false;
  }
  return false;
}

std::optional<std::string> normalized_provider_session(AgentEngine engine, std::string_view raw) {
  std::string id(core::trim_white_space(raw));
  if (is_hyphenated_uuid(id)) {
    for (char& c : id) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (!valid_provider_session(engine, id)) return std::nullopt;
  return id;
}

std::optional<std::vector<std::string>> resume_arguments(AgentEngine engine, std::string_view id) {
  if (!valid_provider_session(engine, id)) return std::nullopt;
  const std::string session(id);
  switch (engine) {
    case AgentEngine::ClaudeCode:
    case AgentEngine::Gemini:
    case AgentEngine::Cursor:
    case AgentEngine::Droid:
    case AgentEngine::Grok:
      return std::vector<std::string>{"--resume", session};
    case AgentEngine::Codex:
    case AgentEngine::Muse:
      return std::vector<std::string>{"resume", session};
    case AgentEngine::OpenCode:
    case AgentEngine::Kimi:
      return std::vector<std::string>{"--session", session};
    case AgentEngine::GitHubCopilot:
      // One argument: the program reads the id only in the "=" form.
      return std::vector<std::string>{"--resume=" + session};
    case AgentEngine::Amp:
      return std::vector<std::string>{"threads", "continue", session};
    case AgentEngine::Antigravity:
      return std::vector<std::string>{"--conversation", session};
    case AgentEngine::Aider:
    case AgentEngine::DeepSeek:
    case AgentEngine::Terminal:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace vz::domain
