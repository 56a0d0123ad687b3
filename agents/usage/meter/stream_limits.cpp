/*
 * Turns one line of an engine program's output into plan limits, with the cheap tests first: size,
 * engine, a search for that engine's marker, and then the JSON parse. The marker merely nominates
 * a line. The reader for the engine checks the parsed fields again, since the same text can also
 * stand inside an ordinary message. Whatever does not fit ends as nullopt, so a caller cannot tell
 * a broken line from an unrelated one.
 */
#include "agents/usage/meter/stream_limits.hpp"

#include "domain/usage/codex_usage.hpp"
#include "libs/core/json/json.hpp"

namespace vz::agents::meter::conversations {
namespace {

constexpr std::string_view kClaudeMarker = "rate_limit_event";
constexpr std::string_view kCodexMarker = "account/rateLimits/updated";

// An event speaks of a single window and carries no percentage that is read here, so
// `used_percent` is left unset and `exhausted` is the one sign of use.
std::optional<domain::UsageLimits> claude_limits(const core::Json& line) {
  const core::Json* type = core::find_member(line, "type");
  const core::Json* info = core::find_member(line, "rate_limit_info");
  if (type == nullptr || *type != kClaudeMarker || info == nullptr || !info->is_object()) return std::nullopt;
  const core::Json* status = core::find_member(*info, "status");
  const core::Json* kind = core::find_member(*info, "rateLimitType");
  if (status == nullptr || !status->is_string() || kind == nullptr || !kind->is_string()) return std::nullopt;
  domain::UsageWindow window;
  if (*status == "rejected") {
    // Both allowed statuses leave `exhausted` as it was made; an unknown status drops the line
    // instead of passing for "allowed".
    window.exhausted = true;
  } else if (*status != "allowed" && *status != "allowed_warning") {
    return std::nullopt;
  }
  if (*kind == "five_hour") {
    window.kind = domain::UsageWindowKind::FiveHour;
    window.window_minutes = 300;
  } else if (*kind == "seven_day") {
    window.kind = domain::UsageWindowKind::Weekly;
    // Seven days of 24 hours of 60 minutes: 7 * 24 * 60 = 10,080.
    window.window_minutes = 10'080;
  } else {
    return std::nullopt;
  }
  window.resets_at = domain::epoch_ms(core::find_member(*info, "resetsAt"));
  domain::UsageLimits limits;
  limits.windows.push_back(window);
  return limits;
}

std::optional<domain::UsageLimits> codex_limits(const core::Json& line, std::int64_t now_ms) {
  const core::Json* method = core::find_member(line, "method");
  const core::Json* params = core::find_member(line, "params");
  if (method == nullptr || *method != kCodexMarker || params == nullptr) return std::nullopt;
  auto evidence = domain::parse_codex_app_server_limits(*params, now_ms);
  if (!evidence) return std::nullopt;
  // The evidence is a variant that can hold something other than limits; that case gives nothing
  // here.
  if (auto* limits = std::get_if<domain::UsageLimits>(&evidence->value)) return std::move(*limits);
  return std::nullopt;
}

}  // namespace

std::optional<domain::UsageLimits> stream_limits(domain::AgentEngine agent, std::string_view line, std::int64_t now_ms) {
  if (line.size() > kMaxStreamLimitLineBytes) return std::nullopt;
  // Only the agent's own marker can make a line of its own kind, so a line
  // is searched once, before any parsing.
  const bool claude = agent == domain::AgentEngine::ClaudeCode;
  if (!claude && agent != domain::AgentEngine::Codex) return std::nullopt;
  if (line.find(claude ? kClaudeMarker : kCodexMarker) == std::string_view::npos) return std::nullopt;
  auto parsed = core::parse_json(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return claude ? claude_limits(*parsed) : codex_limits(*parsed, now_ms);
}

}  // namespace vz::agents::meter::conversations
