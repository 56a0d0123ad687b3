/*
 * Trims a tool call's text and holds it to its byte, NUL and character limits, returning an owned
 * copy or the rejection.
 */
#include "agents/tools/agent_tool_text.hpp"

#include "libs/core/text/unicode.hpp"

namespace vz::agents {

std::expected<std::string, AgentToolRejection> normalize_required(std::string_view text, std::size_t max_chars) {
  const std::string_view trimmed = core::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(AgentToolRejection::EmptyText);
  // The byte bound comes first, so scalar_count never walks more than 12,288 bytes.
  if (trimmed.size() > kToolTextMaxBytes || trimmed.find('\0') != std::string_view::npos ||
      core::scalar_count(trimmed) > max_chars) {
    return std::unexpected(AgentToolRejection::TextTooLong);
  }
  return std::string(trimmed);
}

}  // namespace vz::agents
