#pragma once

// The values of the plan-usage meter: which provider account a reading
// belongs to, one reading as the window receives it, what one source yields
// before the meter merges it, and the cache entry of an account's last known
// limits. Plain values; the usage metering service collects, merges,
// publishes and stores them.
//
// JSON conventions: members in the order of the fields below, absent values
// written as null, times as signed epoch milliseconds, percentages as numbers
// from 0 to 100.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/agent/agent_engine.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::domain {

// One past 2100-01-01T00:00:00.999Z: provider times at or beyond it are
// taken as garbage.
inline constexpr std::int64_t kUsageTimeLimitMs = 4'102'444'801'000;

// Which provider account a reading belongs to: one the application manages,
// or one living in a configuration home of the user's own, identified by a
// fingerprint of that folder. Equal when variant, engine and id (or
// fingerprint) are equal; usable as a map key.
struct UsageAccountKey {
  // No member initializers: a nested type with them is not yet default
  // constructible where the variant below needs it. The variant
  // value-initializes its first alternative (ClaudeCode, nil id).
  struct Managed {
    AgentEngine agent;
    core::Uuid id;
    friend bool operator==(const Managed&, const Managed&) = default;
  };
  struct External {
    AgentEngine agent;
    std::string home_fingerprint;  // 16 lower-case hex digits
    friend bool operator==(const External&, const External&) = default;
  };

  std::variant<Managed, External> value;

  static UsageAccountKey managed(AgentEngine agent, core::Uuid id);
  // The key of the account living in `home_path` (raw path bytes, used as
  // given): the first 8 bytes of SHA-256("velmora-zenth/usage-meter/home/v1"
  // NUL debug-name NUL path) in lower-case hex. Never fails.
  static UsageAccountKey external(AgentEngine agent, std::string_view home_path);

  AgentEngine agent() const;
  // Whether a key read from outside may be used: Claude Code or Codex, a
  // non-nil managed id, a fingerprint of exactly 16 lower-case hex digits.
  bool is_well_formed() const;

  friend bool operator==(const UsageAccountKey&, const UsageAccountKey&) = default;
};
// {"kind": "managed", "agent", "id"} or {"kind": "external", "agent", "homeFingerprint"}
VZ_DESCRIBED(UsageAccountKey);

enum class UsageWindowKind : std::uint8_t { FiveHour, Weekly, Other };

struct UsageWindow {
  UsageWindowKind kind = UsageWindowKind::Other;
  std::optional<double> used_percent;
  std::optional<std::int64_t> resets_at;
  std::optional<std::uint32_t> window_minutes;
  bool exhausted = false;
  friend bool operator==(const UsageWindow&, const UsageWindow&) = default;
};

struct UsageCredits {
  bool has_credits = false;
  bool unlimited = false;
  std::optional<std::string> balance;  // as the provider reported it, at most 64 characters
  friend bool operator==(const UsageCredits&, const UsageCredits&) = default;
};

inline constexpr std::size_t kMaxUsageWindows = 8;

struct UsageLimits {
  std::optional<std::string> plan;
  std::vector<UsageWindow> windows;
  std::optional<UsageCredits> credits;
  friend bool operator==(const UsageLimits&, const UsageLimits&) = default;
};

// How full the conversation's context window is.
struct UsageContext {
  std::optional<double> used_percent;
  std::optional<std::uint64_t> used_tokens;
  std::optional<std::uint64_t> window_tokens;
  friend bool operator==(const UsageContext&, const UsageContext&) = default;
};

// The running session's own totals.
struct UsageSession {
  std::optional<std::uint64_t> tokens;
  std::optional<double> cost_usd;
  bool cost_is_estimate = false;
  std::optional<std::string> model;
  friend bool operator==(const UsageSession&, const UsageSession&) = default;
};

enum class UsageSource : std::uint8_t { StatusLine, Rollout, AppServer, Stream, Cache };
enum class UsageState : std::uint8_t { Live, Stale, ResetPassed, Loading, Unsupported, NoPlanLimits, Unavailable };
enum class PullReason : std::uint8_t { Popover, Focus, Interval };

// One reading of one account as the window receives it; only ever written.
struct UsageReading {
  AgentEngine agent = AgentEngine::ClaudeCode;
  UsageAccountKey account;
  UsageLimits limits;  // written flat: "plan", "windows", "credits"
  std::optional<UsageContext> context;
  std::optional<UsageSession> session;
  UsageSource source = UsageSource::Cache;
  std::optional<std::int64_t> observed_at;
  UsageState state = UsageState::Loading;
  friend bool operator==(const UsageReading&, const UsageReading&) = default;
};
VZ_DESCRIBED(UsageReading);

// One agent pane's usage as the window reads it beside the pane's output:
// the account the pane runs on, the pane's own context and session figures,
// whether its source was found not to report, and the account's reading
// once the meter holds one. Only ever written.
struct PaneUsage {
  UsageAccountKey account;
  std::optional<UsageContext> context;
  std::optional<UsageSession> session;
  bool unavailable = false;
  std::optional<UsageReading> reading;
  friend bool operator==(const PaneUsage&, const PaneUsage&) = default;
};
VZ_DESCRIBED(PaneUsage);

// What a source says about an account's plan limits.
struct LimitEvidence {
  struct NoPlanLimits {
    friend bool operator==(const NoPlanLimits&, const NoPlanLimits&) = default;
  };
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  std::variant<UsageLimits, NoPlanLimits, Unknown> value;
  friend bool operator==(const LimitEvidence&, const LimitEvidence&) = default;
};

inline constexpr std::size_t kMaxProviderSessionIdUtf16 = 128;

// What one source yields for one account before merging. No JSON form.
struct ProviderReading {
  std::optional<std::int64_t> observed_at;
  std::optional<UsageContext> context;
  std::optional<UsageSession> session;
  std::optional<std::string> provider_session_id;
  LimitEvidence limits{LimitEvidence::Unknown{}};
  bool token_info_null = false;  // the source carried its token information as null
  friend bool operator==(const ProviderReading&, const ProviderReading&) = default;
};

// The last limits known for one account, as the meter's cache stores them.
struct AccountEntry {
  AgentEngine agent = AgentEngine::ClaudeCode;
  std::optional<UsageLimits> limits;
  std::int64_t observed_at = 0;
  UsageSource source = UsageSource::Cache;
  friend bool operator==(const AccountEntry&, const AccountEntry&) = default;
};

// A short, clean text out of a JSON value: absent unless a string; trimmed of
// Unicode white space, control characters dropped, cut before the first
// character that would pass `max_utf16` UTF-16 code units, trimmed again;
// absent when nothing is left.
std::optional<std::string> bounded_text(const core::Json* value, std::size_t max_utf16);

// A provider timestamp as epoch milliseconds: a number (above 1e11 taken as
// milliseconds, else seconds), a string holding such a number, or an RFC 3339
// date-time with offset. Absent when unusable, not positive, or at or past
// kUsageTimeLimitMs.
std::optional<std::int64_t> epoch_ms(const core::Json* value);

std::string_view name(UsageWindowKind kind);
std::string_view name(UsageSource source);
std::string_view name(UsageState state);
std::string_view name(PullReason reason);

core::Json to_json(const UsageAccountKey& key);
core::Json to_json(const UsageWindow& window);
core::Json to_json(const UsageCredits& credits);
core::Json to_json(const UsageLimits& limits);
core::Json to_json(const UsageContext& context);
core::Json to_json(const UsageSession& session);
core::Json to_json(const UsageReading& reading);
core::Json to_json(const PaneUsage& usage);
core::Json to_json(const AccountEntry& entry);

std::expected<UsageAccountKey, core::JsonError> read_usage_account_key(const core::Json& value,
                                                                       const std::string& path = "$");
std::expected<AccountEntry, core::JsonError> read_account_entry(const core::Json& value, const std::string& path = "$");
std::expected<UsageLimits, core::JsonError> read_usage_limits(const core::Json& value, const std::string& path = "$");
std::expected<UsageWindow, core::JsonError> read_usage_window(const core::Json& value, const std::string& path = "$");
std::expected<UsageCredits, core::JsonError> read_usage_credits(const core::Json& value, const std::string& path = "$");
std::expected<UsageSource, core::JsonError> read_usage_source(const core::Json& value, const std::string& path = "$");
std::expected<PullReason, core::JsonError> read_pull_reason(const core::Json& value, const std::string& path = "$");

}  // namespace vz::domain

template <>
struct std::hash<vz::domain::UsageAccountKey> {
  std::size_t operator()(const vz::domain::UsageAccountKey& key) const noexcept;
};
