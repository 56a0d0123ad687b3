#pragma once

// Whether a successful turn in an Agent's chat deserves a reflection pass,
// and the conversation text the pass hands to the Agent's program. Both are
// pure apart from the random delimiter of the prompt; any thread may call
// them.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "domain/agent/agent_profile.hpp"
#include "domain/app_error.hpp"
#include "domain/chat/chat_item.hpp"

namespace vz::agents {

inline constexpr std::size_t kReflectionTextMaxGraphemes = 24'000;
inline constexpr std::size_t kReflectionTranscriptLines = 16;
inline constexpr std::uint64_t kReflectionCadence = 5;

enum class ReflectionDecision : std::uint8_t { Reflect, Skip };

// Never with mode "off"; always after tool or command activity; otherwise
// when the builder's last message reads like a correction or a request to
// remember, or on every fifth builder message. A trigger text over 24,000
// clusters is refused, whatever the mode.
std::expected<ReflectionDecision, domain::AppError> reflection_decision(domain::AgentReflectionMode mode,
                                                                        std::uint64_t builder_messages,
                                                                        bool tool_activity,
                                                                        std::string_view trigger_text);

// 32 lower-case hex digits; the default draws a random version-4 UUID.
using ReflectionTagSource = std::function<std::string()>;
std::string random_reflection_tag_id();

// The fixed instruction, then the last 16 builder and agent lines (and the
// memory and skill notes) between two tag lines, redacted and cut at the
// front so the whole stays within 24,000 clusters.
std::expected<std::string, domain::AppError> reflection_prompt(
    std::span<const domain::ChatItem> items, const ReflectionTagSource& tag_ids = random_reflection_tag_id);

}  // namespace vz::agents
