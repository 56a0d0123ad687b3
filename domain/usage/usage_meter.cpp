// unity-build: excluded (defines kSourceNames, optional_json and read_name, as other domain sources do)
#include "domain/usage/usage_meter.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "domain/value_json.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/encoding.hpp"
#include "libs/core/unicode.hpp"

namespace vz::domain {
namespace {

constexpr std::string_view kFingerprintDomain = "velmora-zenth/usage-meter/home/v1";
constexpr std::size_t kFingerprintBytes = 8;

constexpr std::array<std::string_view, 3> kWindowKindNames = {"fiveHour", "weekly", "other"};
constexpr std::array<std::string_view, 5> kSourceNames = {"statusLine", "rollout", "appServer", "stream", "cache"};
constexpr std::array<std::string_view, 7> kStateNames = {"live",        "stale",        "resetPassed", "loading",
                                                         "unsupported", "noPlanLimits", "unavailable"};
constexpr std::array<std::string_view, 3> kPullReasonNames = {"popover", "focus", "interval"};
constexpr std::array<std::string_view, 2> kKeyTags = {"managed", "external"};

template <typename E, std::size_t N>
std::expected<E, core::JsonError> read_name(const std::array<std::string_view, N>& names, const core::Json& value,
                                            const std::string& path) {
  auto index = core::read_enum_index(value, names, path);
  if (!index) return std::unexpected(index.error());
  return static_cast<E>(*index);
}

template <typename T>
core::Json optional_json(const std::optional<T>& value) {
  if (!value) return core::Json(nullptr);
  return core::Json(*value);
}

template <typename T>
core::Json optional_record_json(const std::optional<T>& value) {
  if (!value) return core::Json(nullptr);
  return to_json(*value);
}

// ---------------------------------------------------------------------------
// Provider timestamps

std::optional<std::int64_t> millis_from_number(double number) {
  if (!std::isfinite(number) || !(number > 0.0)) return std::nullopt;
  // Numbers up to 1e11 are seconds (that is past the year 5000 in seconds,
  // but only early 1973 in milliseconds).
  const double millis = std::round(number > 1e11 ? number : number * 1000.0);
  if (!(millis < static_cast<double>(kUsageTimeLimitMs))) return std::nullopt;
  return static_cast<std::int64_t>(millis);
}

// A decimal floating-point number filling the whole text, with an optional
// sign; "inf" and "nan" spellings parse too and are refused by the caller.
std::optional<double> parse_decimal(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] != '+' && text[1] != '-') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Overflowing text still names a (useless) number rather than a date.
    return end == text.data() + text.size() ? std::optional<double>(HUGE_VAL) : std::nullopt;
  }
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool done() const { return pos_ == text_.size(); }
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool take_either(char a, char b) { return take(a) || take(b); }
  // Exactly `count` decimal digits.
  std::optional<int> digits(std::size_t count) {
    if (text_.size() - pos_ < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }
  // One or more digits; the value of the first three as milliseconds, the
  // rest cut.
  std::optional<int> fraction_millis() {
    std::size_t count = 0;
    int millis = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (count < 3) millis = millis * 10 + (text_[pos_] - '0');
      ++count;
      ++pos_;
    }
    if (count == 0) return std::nullopt;
    for (std::size_t i = count; i < 3; ++i) millis *= 10;
    return millis;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// An RFC 3339 date-time with a UTC offset, as epoch milliseconds.
std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  Cursor in(text);
  auto year = in.digits(4);
  if (!year || !in.take('-')) return std::nullopt;
  auto month = in.digits(2);
  if (!month || !in.take('-')) return std::nullopt;
  auto day = in.digits(2);
  if (!day || !in.take_either('T', 't')) return std::nullopt;
  auto hour = in.digits(2);
  if (!hour || !in.take(':')) return std::nullopt;
  auto minute = in.digits(2);
  if (!minute || !in.take(':')) return std::nullopt;
  auto second = in.digits(2);
  if (!second) return std::nullopt;
  int millis = 0;
  if (in.take('.')) {
    auto fraction = in.fraction_millis();
    if (!fraction) return std::nullopt;
    millis = *fraction;
  }
  int offset_minutes = 0;
  if (!in.take_either('Z', 'z')) {
    int sign = 0;
    if (in.take('+'))
      sign = 1;
    else if (in.take('-'))
      sign = -1;
    else
      return std::nullopt;
    auto offset_hour = in.digits(2);
    if (!offset_hour || !in.take(':')) return std::nullopt;
    auto offset_minute = in.digits(2);
    if (!offset_minute || *offset_hour > 23 || *offset_minute > 59) return std::nullopt;
    offset_minutes = sign * (*offset_hour * 60 + *offset_minute);
  }
  if (!in.done()) return std::nullopt;
  // A leap second (60) counts as the second after 59, as RFC 3339 allows it.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  const std::int64_t seconds = days * 86'400 + *hour * 3'600 + *minute * 60 + *second - offset_minutes * 60;
  const std::int64_t result = seconds * 1'000 + millis;
  if (result < 1 || result >= kUsageTimeLimitMs) return std::nullopt;
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Keys

UsageAccountKey UsageAccountKey::managed(AgentEngine agent, core::Uuid id) { return {Managed{agent, id}}; }

UsageAccountKey UsageAccountKey::external(AgentEngine agent, std::string_view home_path) {
  core::Sha256 hasher;
  hasher.update(kFingerprintDomain);
  hasher.update(std::string_view("\0", 1));
  hasher.update(agent_engine_debug_name(agent));
  hasher.update(std::string_view("\0", 1));
  hasher.update(home_path);
  const core::Sha256Digest digest = hasher.finish();
  std::string fingerprint = core::hex_encode(core::ByteView(digest.data(), kFingerprintBytes));
  return {External{agent, std::move(fingerprint)}};
}

AgentEngine UsageAccountKey::agent() const {
  return std::visit([](const auto& key) { return key.agent; }, value);
}

bool UsageAccountKey::is_well_formed() const {
  if (agent() != AgentEngine::ClaudeCode && agent() != AgentEngine::Codex) return false;
  if (const auto* managed = std::get_if<Managed>(&value)) return !managed->id.is_nil();
  return core::is_lower_hex(std::get<External>(value).home_fingerprint, 2 * kFingerprintBytes);
}

// ---------------------------------------------------------------------------
// Shared parsing helpers

std::optional<std::string> bounded_text(const core::Json* value, std::size_t max_utf16) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view text = core::trim_white_space(value->get_ref<const std::string&>());
  std::string kept;
  std::size_t units = 0;
  for (std::size_t offset = 0; offset < text.size();) {
    const core::Utf8Step step = core::decode_utf8(text, offset);
    const std::string_view piece = text.substr(offset, step.length);
    offset += step.length;
    if (core::is_control(step.scalar)) continue;
    const std::size_t width = step.scalar >= 0x10000 ? 2 : 1;
    if (units + width > max_utf16) break;
    units += width;
    kept.append(piece);
  }
  const std::string_view trimmed = core::trim_white_space(kept);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::int64_t> epoch_ms(const core::Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return millis_from_number(value->get<double>());
  if (!value->is_string()) return std::nullopt;
  const std::string_view text = core::trim_white_space(value->get_ref<const std::string&>());
  if (auto number = parse_decimal(text)) return millis_from_number(*number);
  return parse_rfc3339(text);
}

// ---------------------------------------------------------------------------
// Names

std::string_view name(UsageWindowKind kind) { return kWindowKindNames[static_cast<std::size_t>(kind)]; }
std::string_view name(UsageSource source) { return kSourceNames[static_cast<std::size_t>(source)]; }
std::string_view name(UsageState state) { return kStateNames[static_cast<std::size_t>(state)]; }
std::string_view name(PullReason reason) { return kPullReasonNames[static_cast<std::size_t>(reason)]; }

// ---------------------------------------------------------------------------
// Writing

core::Json to_json(const UsageAccountKey& key) {
  core::Json out = core::Json::object();
  if (const auto* managed = std::get_if<UsageAccountKey::Managed>(&key.value)) {
    out["kind"] = kKeyTags[0];
    out["agent"] = to_json(managed->agent);
    out["id"] = uuid_json(managed->id);
    return out;
  }
  const auto& external = std::get<UsageAccountKey::External>(key.value);
  out["kind"] = kKeyTags[1];
  out["agent"] = to_json(external.agent);
  out["homeFingerprint"] = external.home_fingerprint;
  return out;
}

core::Json to_json(const UsageWindow& window) {
  core::Json out = core::Json::object();
  out["kind"] = name(window.kind);
  out["usedPercent"] = optional_json(window.used_percent);
  out["resetsAt"] = optional_json(window.resets_at);
  out["windowMinutes"] = optional_json(window.window_minutes);
  out["exhausted"] = window.exhausted;
  return out;
}

core::Json to_json(const UsageCredits& credits) {
  core::Json out = core::Json::object();
  out["hasCredits"] = credits.has_credits;
  out["unlimited"] = credits.unlimited;
  out["balance"] = optional_json(credits.balance);
  return out;
}

namespace {

// "plan", "windows", "credits": standing alone, or flat inside a reading.
void write_limits_into(core::Json& out, const UsageLimits& limits) {
  out["plan"] = optional_json(limits.plan);
  core::Json windows = core::Json::array();
  for (const UsageWindow& window : limits.windows) windows.push_back(to_json(window));
  out["windows"] = std::move(windows);
  out["credits"] = optional_record_json(limits.credits);
}

}  // namespace

core::Json to_json(const UsageLimits& limits) {
  core::Json out = core::Json::object();
  write_limits_into(out, limits);
  return out;
}

core::Json to_json(const UsageContext& context) {
  core::Json out = core::Json::object();
  out["usedPercent"] = optional_json(context.used_percent);
  out["usedTokens"] = optional_json(context.used_tokens);
  out["windowTokens"] = optional_json(context.window_tokens);
  return out;
}

core::Json to_json(const UsageSession& session) {
  core::Json out = core::Json::object();
  out["tokens"] = optional_json(session.tokens);
  out["costUsd"] = optional_json(session.cost_usd);
  out["costIsEstimate"] = session.cost_is_estimate;
  out["model"] = optional_json(session.model);
  return out;
}

core::Json to_json(const UsageReading& reading) {
  core::Json out = core::Json::object();
  out["agent"] = to_json(reading.agent);
  out["account"] = to_json(reading.account);
  write_limits_into(out, reading.limits);
  out["context"] = optional_record_json(reading.context);
  out["session"] = optional_record_json(reading.session);
  out["source"] = name(reading.source);
  out["observedAt"] = optional_json(reading.observed_at);
  out["state"] = name(reading.state);
  return out;
}

core::Json to_json(const AccountEntry& entry) {
  core::Json out = core::Json::object();
  out["agent"] = to_json(entry.agent);
  out["limits"] = optional_record_json(entry.limits);
  out["observedAt"] = entry.observed_at;
  out["source"] = name(entry.source);
  return out;
}

// ---------------------------------------------------------------------------
// Reading

std::expected<UsageAccountKey, core::JsonError> read_usage_account_key(const core::Json& value,
                                                                       const std::string& path) {
  static constexpr std::string_view kManaged[] = {"kind", "agent", "id"};
  static constexpr std::string_view kExternal[] = {"kind", "agent", "homeFingerprint"};
  auto tag = read_tag(value, "kind", kKeyTags, path, "UsageAccountKey");
  if (!tag) return std::unexpected(tag.error());
  const std::span<const std::string_view> names =
      *tag == 0 ? std::span<const std::string_view>(kManaged) : std::span<const std::string_view>(kExternal);
  core::JsonObjectReader reader(value, path, "UsageAccountKey", names);
  reader.member("kind");
  // The key is gathered whole before its members are read.
  auto agent = reader.nested<AgentEngine>("agent", [](const core::Json& member, const std::string& member_path) {
    return read_agent_engine(member, member_path, core::EnumForm::Gathered);
  });
  UsageAccountKey key;
  if (*tag == 0) {
    const core::Uuid id = uuid_member(reader, "id");
    key = UsageAccountKey::managed(agent.value_or(AgentEngine::ClaudeCode), id);
  } else {
    std::string fingerprint = reader.string("homeFingerprint");
    key = UsageAccountKey{UsageAccountKey::External{agent.value_or(AgentEngine::ClaudeCode), std::move(fingerprint)}};
  }
  if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
  return key;
}

std::expected<UsageWindow, core::JsonError> read_usage_window(const core::Json& value, const std::string& path) {
  static constexpr std::string_view kNames[] = {"kind", "usedPercent", "resetsAt", "windowMinutes", "exhausted"};
  core::JsonObjectReader reader(value, path, "UsageWindow", kNames);
  UsageWindow window;
  auto kind = reader.nested<UsageWindowKind>("kind", [](const core::Json& member, const std::string& member_path) {
    return read_name<UsageWindowKind>(kWindowKindNames, member, member_path);
  });
  if (kind) window.kind = *kind;
  window.used_percent = reader.optional_number("usedPercent");
  window.resets_at = reader.optional_integer_as<std::int64_t>("resetsAt");
  window.window_minutes = reader.optional_integer_as<std::uint32_t>("windowMinutes");
  window.exhausted = reader.boolean("exhausted");
  if (auto done = reader.finish(core::UnknownMembers::Ignore); !done) return std::unexpected(done.error());
  return window;
}

std::expected<UsageCredits, core::JsonError> read_usage_credits(const core::Json& value, const std::string& path) {
  static constexpr std::string_view kNames[] = {"hasCredits", "unlimited", "balance"};
  core::JsonObjectReader reader(value, path, "UsageCredits", kNames);
  UsageCredits credits;
  credits.has_credits = reader.boolean("hasCredits");
  credits.unlimited = reader.boolean("unlimited");
  credits.balance = reader.optional_string("balance");
  if (auto done = reader.finish(core::UnknownMembers::Ignore); !done) return std::unexpected(done.error());
  return credits;
}

std::expected<UsageLimits, core::JsonError> read_usage_limits(const core::Json& value, const std::string& path) {
  static constexpr std::string_view kNames[] = {"plan", "windows", "credits"};
  core::JsonObjectReader reader(value, path, "UsageLimits", kNames);
  UsageLimits limits;
  limits.plan = reader.optional_string("plan");
  auto windows =
      reader.nested<std::vector<UsageWindow>>("windows", [](const core::Json& list, const std::string& list_path) {
        return core::read_array<UsageWindow>(list, list_path, read_usage_window);
      });
  if (windows) limits.windows = std::move(*windows);
  if (const core::Json* credits = reader.member("credits"); credits != nullptr && !credits->is_null()) {
    auto read = read_usage_credits(*credits, reader.member_path("credits"));
    if (read)
      limits.credits = std::move(*read);
    else
      reader.fail_with(read.error());
  }
  if (auto done = reader.finish(core::UnknownMembers::Ignore); !done) return std::unexpected(done.error());
  return limits;
}

std::expected<AccountEntry, core::JsonError> read_account_entry(const core::Json& value, const std::string& path) {
  static constexpr std::string_view kNames[] = {"agent", "limits", "observedAt", "source"};
  core::JsonObjectReader reader(value, path, "AccountEntry", kNames);
  AccountEntry entry;
  if (auto agent = reader.nested<AgentEngine>(
          "agent", [](const core::Json& member, const std::string& p) { return read_agent_engine(member, p); })) {
    entry.agent = *agent;
  }
  if (const core::Json* limits = reader.member("limits"); limits != nullptr && !limits->is_null()) {
    auto read = read_usage_limits(*limits, reader.member_path("limits"));
    if (read)
      entry.limits = std::move(*read);
    else
      reader.fail_with(read.error());
  }
  entry.observed_at = reader.integer_as<std::int64_t>("observedAt");
  if (auto source = reader.nested<UsageSource>("source", read_usage_source)) entry.source = *source;
  if (auto done = reader.finish(core::UnknownMembers::Ignore); !done) return std::unexpected(done.error());
  return entry;
}

std::expected<UsageSource, core::JsonError> read_usage_source(const core::Json& value, const std::string& path) {
  return read_name<UsageSource>(kSourceNames, value, path);
}

std::expected<PullReason, core::JsonError> read_pull_reason(const core::Json& value, const std::string& path) {
  return read_name<PullReason>(kPullReasonNames, value, path);
}

}  // namespace vz::domain

std::size_t std::hash<vz::domain::UsageAccountKey>::operator()(const vz::domain::UsageAccountKey& key) const noexcept {
  using vz::domain::UsageAccountKey;
  std::size_t seed = key.value.index() * 31 + static_cast<std::size_t>(key.agent());
  std::size_t part = 0;
  if (const auto* managed = std::get_if<UsageAccountKey::Managed>(&key.value)) {
    part = std::hash<vz::core::Uuid>{}(managed->id);
  } else {
    part = std::hash<std::string>{}(std::get<UsageAccountKey::External>(key.value).home_fingerprint);
  }
  return seed ^ (part + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
