/*
 * Gives a run's driver one interface over two stream parsers, held in a variant whose alternative
 * create fixes for the parser's lifetime. Lines and the end of the stream are forwarded to
 * whichever parser is held.
 */
#include "chat/runs/provider_event_parser.hpp"

#include <limits>

namespace vz::chat {

std::optional<ProviderEventParser> ProviderEventParser::create(domain::AgentEngine engine, const core::Uuid& run_id) {
  switch (engine) {
    case domain::AgentEngine::ClaudeCode:
      return ProviderEventParser(Parser(std::in_place_type<domain::ClaudeStreamParser>, run_id.to_string()));
    case domain::AgentEngine::Codex:
      return ProviderEventParser(Parser(std::in_place_type<domain::CodexStreamParser>, core::Uuid::v4()));
    default:
      return std::nullopt;
  }
}

void ProviderEventParser::expect_permission_mode(std::string_view mode) {
  // Does nothing when the Codex parser is held, so callers need not check the engine first.
  if (auto* claude = std::get_if<domain::ClaudeStreamParser>(&parser_)) {
    claude->set_expected_permission_mode(std::string(mode));
  }
}

domain::ChatEngineEvents ProviderEventParser::parse_line(std::string_view line, std::int64_t now_unix_ms) {
  return std::visit([&](auto& parser) { return parser.parse_line(line, now_unix_ms); }, parser_);
}

domain::ChatEngineEvents ProviderEventParser::finish(std::optional<std::int64_t> exit_code,
                                                     std::string_view stderr_tail) {
  std::int32_t code = -1;
  // Tested before the cast, because narrowing would turn a large code into an unrelated one:
  // 4,294,967,296 would become 0 and look like success, but is passed on as -1.
  if (exit_code && *exit_code >= std::numeric_limits<std::int32_t>::min() &&
      *exit_code <= std::numeric_limits<std::int32_t>::max()) {
    code = static_cast<std::int32_t>(*exit_code);
  }
  return std::visit([&](auto& parser) { return parser.finish(code, stderr_tail); }, parser_);
}

}  // namespace vz::chat
