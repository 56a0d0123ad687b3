#pragma once

// Codex CLI rate limits, context use and credits, read from the app server's
// rate-limit update and from the tail of a session log ("rollout-*.jsonl").
// Pure functions over JSON values and bytes; nothing here fails: what cannot
// be read is absent.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "domain/usage/usage_meter.hpp"
#include "libs/core/json/json.hpp"

namespace vz::domain {

// The caller reads at most this much of a session log's end, and says so with
// the mid-line flag when the file is longer.
inline constexpr std::size_t kCodexRolloutTailBytes = 262'144;

// One Codex rate-limit object ("primary"/"secondary" windows, the reached
// marker, "plan_type", "credits"; snake_case or camelCase members) as limits.
// `now_ms` counts relative reset times ("resets_in_seconds"). Absent when no
// window could be read.
std::optional<UsageLimits> codex_limits(const core::Json& rate_limits, std::optional<std::int64_t> now_ms);

// The parameters of "account/rateLimits/updated". Absent when they carry no
// "rateLimits" object; NoPlanLimits when it holds no usable window.
std::optional<LimitEvidence> parse_codex_app_server_limits(const core::Json& params, std::int64_t now_ms);

// The newest token-count event and the current model from the end of a
// session log. With `starts_mid_line` the first (partial) line is dropped.
// Absent when no token-count event is found.
std::optional<ProviderReading> parse_codex_rollout_tail(std::string_view tail, bool starts_mid_line);

// Token counts of one Codex usage object, as the local token-usage scan
// reads them (cached tokens are part of the input, reasoning tokens part of
// the output).
struct CodexUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> cached_input_tokens;
  std::optional<std::uint64_t> cache_write_input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> reasoning_output_tokens;
  friend bool operator==(const CodexUsage&, const CodexUsage&) = default;
};

// The "info" of a token-count event. The event's info as a whole may be null,
// which `read_codex_info` gives as an absent value.
struct CodexInfo {
  std::optional<CodexUsage> total_token_usage;
  std::optional<CodexUsage> last_token_usage;
  friend bool operator==(const CodexInfo&, const CodexInfo&) = default;
};

// Unknown members are skipped, a repeated one is refused; also the positional
// array forms (five counts; the two usages).
std::expected<CodexUsage, core::JsonError> read_codex_usage(const core::Json& value, const std::string& path = "$");
std::expected<std::optional<CodexInfo>, core::JsonError> read_codex_info(const core::Json& value,
                                                                         const std::string& path = "$");

}  // namespace vz::domain
