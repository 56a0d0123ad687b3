#include "domain/usage/codex_usage.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

#include <nlohmann/json.hpp>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::domain {
namespace {

constexpr std::uint64_t kMaxWholeCount = std::uint64_t{1} << 53;  // exclusive
constexpr std::uint64_t kMaxWindowMinutes = 1'000'000;
constexpr std::size_t kMaxPlanUtf16 = 64;
constexpr std::size_t kMaxBalanceChars = 64;
constexpr std::size_t kMaxModelUtf16 = 128;
constexpr std::uint64_t kContextBaselineTokens = 12'000;

// The first of `names` that the object has, whatever its value; later
// spellings are only looked at when the earlier ones are missing.
const core::Json* first_present(const core::Json& object, std::initializer_list<std::string_view> names) {
  if (!object.is_object()) return nullptr;
  for (std::string_view name : names) {
    auto found = object.find(std::string(name));
    if (found != object.end()) return &found.value();
  }
  return nullptr;
}

const core::Json* usage_member(const core::Json& object, std::string_view name) {
  return first_present(object, {name});
}

// A non-negative whole number below 2^53; floating-point values are cut
// toward zero.
std::optional<std::uint64_t> whole_count(const core::Json* value) {
  if (value == nullptr) return std::nullopt;
  std::uint64_t count = 0;
  if (value->is_number_unsigned()) {
    count = value->get<std::uint64_t>();
  } else if (value->is_number_integer()) {
    const std::int64_t signed_count = value->get<std::int64_t>();
    if (signed_count < 0) return std::nullopt;
    count = static_cast<std::uint64_t>(signed_count);
  } else if (value->is_number_float()) {
    const double number = value->get<double>();
    if (!std::isfinite(number) || number < 0.0 || number >= static_cast<double>(kMaxWholeCount)) return std::nullopt;
    count = static_cast<std::uint64_t>(std::trunc(number));
  } else {
    return std::nullopt;
  }
  if (count >= kMaxWholeCount) return std::nullopt;
  return count;
}

UsageWindowKind kind_of_minutes(std::uint64_t minutes) {
  if (minutes >= 299 && minutes <= 301) return UsageWindowKind::FiveHour;
  if (minutes >= 10'079 && minutes <= 10'081) return UsageWindowKind::Weekly;
  return UsageWindowKind::Other;
}

std::optional<std::int64_t> reset_time(const core::Json& window, std::optional<std::int64_t> now_ms) {
  if (auto at = epoch_ms(first_present(window, {"resets_at", "resetsAt"}))) return at;
  auto seconds = whole_count(first_present(window, {"resets_in_seconds", "resetsInSeconds"}));
  if (!seconds || !now_ms) return std::nullopt;
  // count * 1000 stays below 2^63 since count < 2^53; the sum saturates.
  const std::int64_t delta = static_cast<std::int64_t>(*seconds) * 1'000;
  const std::int64_t at = *now_ms > std::numeric_limits<std::int64_t>::max() - delta
                              ? std::numeric_limits<std::int64_t>::max()
                              : *now_ms + delta;
  if (at >= kUsageTimeLimitMs) return std::nullopt;
  return at;
}

// A window of the rate-limit object, or nothing when it says neither how much
// is used nor when it resets.
std::optional<UsageWindow> read_window(const core::Json& window, bool primary, std::optional<std::int64_t> now_ms) {
  UsageWindow out;
  if (const core::Json* used = first_present(window, {"used_percent", "usedPercent"}); used && used->is_number()) {
    const double percent = used->get<double>();
    if (std::isfinite(percent)) out.used_percent = std::clamp(percent, 0.0, 100.0);
  }
  out.resets_at = reset_time(window, now_ms);
  if (!out.used_percent && !out.resets_at) return std::nullopt;
  auto minutes = whole_count(first_present(window, {"window_minutes", "windowDurationMins", "windowMinutes"}));
  if (minutes && *minutes >= 1 && *minutes <= kMaxWindowMinutes) {
    out.kind = kind_of_minutes(*minutes);
    out.window_minutes = static_cast<std::uint32_t>(*minutes);
  } else {
    out.kind = primary ? UsageWindowKind::FiveHour : UsageWindowKind::Weekly;
    out.window_minutes = primary ? 300 : 10'080;
  }
  out.exhausted = out.used_percent && *out.used_percent >= 100.0;
  return out;
}

// The reached marker names no window: the fullest one takes it, the later
// one on a tie.
void mark_reached(std::vector<UsageWindow>& windows) {
  if (windows.empty()) return;
  if (std::any_of(windows.begin(), windows.end(), [](const UsageWindow& w) { return w.exhausted; })) return;
  std::size_t fullest = 0;
  for (std::size_t i = 1; i < windows.size(); ++i) {
    if (windows[i].used_percent.value_or(0.0) >= windows[fullest].used_percent.value_or(0.0)) fullest = i;
  }
  windows[fullest].exhausted = true;
}

std::optional<std::string> balance_text(const core::Json* balance) {
  if (balance == nullptr) return std::nullopt;
  std::optional<std::string> text;
  if (balance->is_number()) {
    text = core::write_json(*balance);  // shortest round-trip form; 100.0 stays "100.0"
  } else {
    text = bounded_text(balance, kMaxBalanceChars);
  }
  if (text) *text = std::string(core::clip_scalars(*text, kMaxBalanceChars));
  return text;
}

std::optional<UsageCredits> read_credits(const core::Json& object) {
  const core::Json* credits = usage_member(object, "credits");
  if (credits == nullptr || !credits->is_object() || credits->empty()) return std::nullopt;
  const core::Json* has = first_present(*credits, {"has_credits", "hasCredits"});
  if (has == nullptr || !has->is_boolean()) return std::nullopt;
  UsageCredits out;
  out.has_credits = has->get<bool>();
  const core::Json* unlimited = usage_member(*credits, "unlimited");
  out.unlimited = unlimited != nullptr && unlimited->is_boolean() && unlimited->get<bool>();
  out.balance = balance_text(usage_member(*credits, "balance"));
  return out;
}

// ---------------------------------------------------------------------------
// Session-log tail

constexpr std::string_view kTokenCountNeedle = "\"token_count\"";
constexpr std::string_view kTurnContextNeedle = "\"turn_context\"";

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

struct TokenCountEvent {
  std::optional<std::int64_t> at;
  core::Json payload;
};

struct TailSlots {
  std::optional<TokenCountEvent> token_count;
  std::optional<std::string> model;
  bool full() const { return token_count && model; }
};

void visit_line(std::string_view line, TailSlots& slots) {
  const bool wants_count = !slots.token_count && line.find(kTokenCountNeedle) != std::string_view::npos;
  const bool wants_model = !slots.model && line.find(kTurnContextNeedle) != std::string_view::npos;
  if (!wants_count && !wants_model) return;  // most lines are never parsed
  auto parsed = core::parse_json(line);
  if (!parsed || !parsed->is_object()) return;
  const core::Json* type = usage_member(*parsed, "type");
  std::string_view kind;
  if (type != nullptr && type->is_string()) kind = type->get_ref<const std::string&>();
  const core::Json* payload = usage_member(*parsed, "payload");
  if (payload == nullptr || !payload->is_object()) return;
  const core::Json* payload_type = usage_member(*payload, "type");
  if (kind == "event_msg" && payload_type != nullptr && *payload_type == "token_count" && !slots.token_count) {
    slots.token_count = TokenCountEvent{epoch_ms(usage_member(*parsed, "timestamp")), *payload};
  } else if (kind == "turn_context" && !slots.model) {
    slots.model = bounded_text(usage_member(*payload, "model"), kMaxModelUtf16);
  }
}

std::optional<std::uint64_t> total_tokens_of(const core::Json& info, std::string_view usage_name) {
  const core::Json* usage = usage_member(info, usage_name);
  if (usage == nullptr || !usage->is_object()) return std::nullopt;
  return whole_count(usage_member(*usage, "total_tokens"));
}

// The share of the context window in use, measured above a fixed baseline of
// tokens that every conversation carries.
double context_used_percent(std::uint64_t last, std::uint64_t window) {
  if (window <= kContextBaselineTokens) return 100.0;
  const double effective = static_cast<double>(window - kContextBaselineTokens);
  const double used = static_cast<double>(last > kContextBaselineTokens ? last - kContextBaselineTokens : 0);
  const double remaining = std::round(std::clamp(std::max(effective - used, 0.0) / effective * 100.0, 0.0, 100.0));
  return 100.0 - remaining;
}

ProviderReading reading_from(const TokenCountEvent& event, const std::optional<std::string>& model) {
  ProviderReading reading;
  reading.observed_at = event.at;
  const core::Json* info = usage_member(event.payload, "info");
  const bool info_object = info != nullptr && info->is_object();
  std::optional<std::uint64_t> total;
  if (info_object) {
    total = total_tokens_of(*info, "total_token_usage");
    const auto last = total_tokens_of(*info, "last_token_usage");
    const auto window = whole_count(usage_member(*info, "model_context_window"));
    if (last) {
      UsageContext context;
      context.used_tokens = last;
      if (window && *window > 0) {
        context.window_tokens = window;
        context.used_percent = context_used_percent(*last, *window);
      }
      reading.context = context;
    }
  }
  if (total || model) reading.session = UsageSession{total, std::nullopt, false, model};
  const core::Json* rate_limits = usage_member(event.payload, "rate_limits");
  if (rate_limits != nullptr && rate_limits->is_object()) {
    // Relative reset times count from the event's own time, not from now.
    auto limits = codex_limits(*rate_limits, event.at);
    reading.limits = limits ? LimitEvidence{std::move(*limits)} : LimitEvidence{LimitEvidence::NoPlanLimits{}};
  } else {
    reading.limits =
        info_object ? LimitEvidence{LimitEvidence::NoPlanLimits{}} : LimitEvidence{LimitEvidence::Unknown{}};
  }
  reading.token_info_null = info != nullptr && info->is_null();
  return reading;
}

}  // namespace

std::optional<UsageLimits> codex_limits(const core::Json& rate_limits, std::optional<std::int64_t> now_ms) {
  UsageLimits limits;
  for (const bool primary : {true, false}) {
    const core::Json* window = usage_member(rate_limits, primary ? "primary" : "secondary");
    if (window == nullptr || !window->is_object() || window->empty()) continue;
    if (auto read = read_window(*window, primary, now_ms)) limits.windows.push_back(*read);
  }
  const core::Json* reached = first_present(rate_limits, {"rate_limit_reached_type", "rateLimitReachedType"});
  if (reached != nullptr && !reached->is_null()) mark_reached(limits.windows);
  if (limits.windows.size() > kMaxUsageWindows) limits.windows.resize(kMaxUsageWindows);
  if (limits.windows.empty()) return std::nullopt;
  limits.plan = bounded_text(first_present(rate_limits, {"plan_type", "planType"}), kMaxPlanUtf16);
  limits.credits = read_credits(rate_limits);
  return limits;
}

std::optional<LimitEvidence> parse_codex_app_server_limits(const core::Json& params, std::int64_t now_ms) {
  if (!params.is_object() || params.empty()) return std::nullopt;
  const core::Json* rate_limits = usage_member(params, "rateLimits");
  if (rate_limits == nullptr || !rate_limits->is_object()) return std::nullopt;
  if (auto limits = codex_limits(*rate_limits, now_ms)) return LimitEvidence{std::move(*limits)};
  return LimitEvidence{LimitEvidence::NoPlanLimits{}};
}

std::optional<ProviderReading> parse_codex_rollout_tail(std::string_view tail, bool starts_mid_line) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = tail.find('\n', start);
    lines.push_back(tail.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // A tail cut from a longer file starts inside a line; that piece is not
  // trusted even when it happens to parse.
  std::size_t first = starts_mid_line ? 1 : 0;
  if (first >= lines.size()) return std::nullopt;
  TailSlots slots;
  for (std::size_t i = lines.size(); i-- > first && !slots.full();) {
    const std::string_view line = trim_ascii(lines[i]);
    if (!line.empty()) visit_line(line, slots);
  }
  if (!slots.token_count) return std::nullopt;
  return reading_from(*slots.token_count, slots.model);
}

// ---------------------------------------------------------------------------
// Typed token information

namespace {

namespace codec = core::codec;

// The provider's own snake_case members; members it adds later are skipped.
constexpr codec::Policy kProvider{.unknown = core::UnknownMembers::Ignore, .positional = codec::Positional::Allowed};

constexpr auto kCodexTokenUsage =
    codec::record<CodexUsage>("CodexUsage", kProvider, codec::field("input_tokens", &CodexUsage::input_tokens),
                              codec::field("cached_input_tokens", &CodexUsage::cached_input_tokens),
                              codec::field("cache_write_input_tokens", &CodexUsage::cache_write_input_tokens),
                              codec::field("output_tokens", &CodexUsage::output_tokens),
                              codec::field("reasoning_output_tokens", &CodexUsage::reasoning_output_tokens));

constexpr auto kInfo = codec::record<CodexInfo>(
    "CodexInfo", kProvider,
    codec::field("total_token_usage", &CodexInfo::total_token_usage, codec::nested(kCodexTokenUsage)),
    codec::field("last_token_usage", &CodexInfo::last_token_usage, codec::nested(kCodexTokenUsage)));

}  // namespace

std::expected<CodexUsage, core::JsonError> read_codex_usage(const core::Json& value, const std::string& path) {
  return kCodexTokenUsage.read(value, path);
}

std::expected<std::optional<CodexInfo>, core::JsonError> read_codex_info(const core::Json& value,
                                                                         const std::string& path) {
  if (value.is_null()) return std::optional<CodexInfo>{};
  return std::optional<CodexInfo>{VZ_TRY(kInfo.read(value, path))};
}

}  // namespace vz::domain
