#pragma once

// The length rules every text of a tool call passes, and that a memory
// search applies to the entries it returns. Pure functions; any thread.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "agents/tools/agent_tool_call.hpp"

namespace vz::agents {

// A text is measured in bytes before its characters are counted.
inline constexpr std::size_t kToolTextMaxBytes = 12'288;
inline constexpr std::size_t kToolLongTextChars = 4'000;
inline constexpr std::size_t kToolShortTextChars = 256;

// Trimmed of White_Space: EmptyText when nothing is left; TextTooLong past
// 12,288 bytes, past `max_chars` scalars, or holding a NUL.
std::expected<std::string, AgentToolRejection> normalize_required(std::string_view text, std::size_t max_chars);

}  // namespace vz::agents
