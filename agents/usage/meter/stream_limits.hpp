#pragma once

// Plan-limit updates in the output of a chat run's engine program: Claude
// Code's `rate_limit_event` lines and Codex's "account/rateLimits/updated"
// notifications. Pure; ordinary output lines cost one substring search.

#include <cstdint>
#include <optional>
#include <string_view>

#include "domain/agent/agent_engine.hpp"
#include "domain/usage/usage_meter.hpp"

namespace vz::agents::meter::conversations {

inline constexpr std::size_t kMaxStreamLimitLineBytes = 65'536;

// The limits one output line carries; none for any other line.
std::optional<domain::UsageLimits> stream_limits(domain::AgentEngine agent, std::string_view line, std::int64_t now_ms);

}  // namespace vz::agents::meter::conversations
