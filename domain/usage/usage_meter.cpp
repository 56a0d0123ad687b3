/*
 * Turns the plan-usage values into JSON and back, builds the keys that tell accounts apart, and
 * cleans raw provider text and times. Constant tables hold the JSON names and member layouts; the
 * to_json and read functions near the end only hand over to them, so a change of format belongs in
 * a table. Larger layouts embed smaller ones, which therefore have to be defined first. Provider
 * times enter through epoch_ms, which tries a plain number before a dated string and holds both to
 * kUsageTimeLimitMs. No mutable state is shared, so calls may come in any order.
 */
#include "domain/usage/usage_meter.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "domain/record_codecs.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::domain {
namespace {

// Hashed ahead of the engine and path in UsageAccountKey::external. Changing this text changes the
// fingerprint of each folder, so keys kept from before would no longer equal new ones.
constexpr std::string_view kFingerprintDomain = "velmora-zenth/usage-meter/home/v1";
// Bytes of the digest that are kept. Each byte becomes two hex digits, so 8 gives the 16 digits
// is_well_formed demands; both places use this constant.
constexpr std::size_t kFingerprintBytes = 8;

// In these tables the position is the enumerator's value: UsageWindowKind::Weekly is 1 and finds
// "weekly". A new enumerator needs its name at the same position and a larger array size, or
// name() would index past the end. Window kinds and sources are also part of the stored
// AccountEntry, so renaming one affects reading entries written earlier.
constexpr std::array<std::string_view, 3> kWindowKindNames = {"fiveHour", "weekly", "other"};
constexpr std::array<std::string_view, 5> kReadingSourceNames = {"statusLine", "rollout", "appServer", "stream",
                                                                 "cache"};
constexpr std::array<std::string_view, 7> kStateNames = {"live",        "stale",        "resetPassed", "loading",
                                                         "unsupported", "noPlanLimits", "unavailable"};
constexpr std::array<std::string_view, 3> kPullReasonNames = {"popover", "focus", "interval"};
// Same order as the alternatives of UsageAccountKey::value, Managed then External, and as the two
// records inside kAccountKey. The three have to be changed together.
constexpr std::array<std::string_view, 2> kKeyTags = {"managed", "external"};

namespace codec = core::codec;

constexpr auto kWindowKind = codec::enumeration<UsageWindowKind>(kWindowKindNames);
constexpr auto kReadingSource = codec::enumeration<UsageSource>(kReadingSourceNames);
constexpr auto kReadingState = codec::enumeration<UsageState>(kStateNames);
constexpr auto kPullReason = codec::enumeration<PullReason>(kPullReasonNames);

// A key is gathered whole before its members are read, so its engine also
// takes {"name": {}}.
constexpr auto kGatheredEngine = codec::custom<AgentEngine>(
    [](const core::Json& value, const std::string& path) {
      return read_agent_engine(value, path, core::EnumForm::Gathered);
    },
    [](AgentEngine engine) { return to_json(engine); });

// The tag under "kind" selects which record applies. Both records take the engine through
// kGatheredEngine rather than codecs::kAgentEngine, because the tag has to be found before the
// other members can be interpreted.
constexpr auto kAccountKey = codec::internal(
    "UsageAccountKey", &UsageAccountKey::value, "kind", kKeyTags,
    codec::record<UsageAccountKey::Managed>("UsageAccountKey", {.positional = codec::Positional::Allowed},
                                            codec::field("agent", &UsageAccountKey::Managed::agent, kGatheredEngine),
                                            codec::field("id", &UsageAccountKey::Managed::id)),
    codec::record<UsageAccountKey::External>(
        "UsageAccountKey", {.positional = codec::Positional::Allowed},
        codec::field("agent", &UsageAccountKey::External::agent, kGatheredEngine),
        codec::field("homeFingerprint", &UsageAccountKey::External::home_fingerprint)));

// Stored readings: members a later version adds are ignored.
constexpr codec::Policy kMeterStored{.unknown = core::UnknownMembers::Ignore, .positional = codec::Positional::Allowed};

constexpr auto kWindow = codec::record<UsageWindow>(
    "UsageWindow", kMeterStored, codec::field("kind", &UsageWindow::kind, kWindowKind),
    codec::field("usedPercent", &UsageWindow::used_percent), codec::field("resetsAt", &UsageWindow::resets_at),
    codec::field("windowMinutes", &UsageWindow::window_minutes), codec::field("exhausted", &UsageWindow::exhausted));

constexpr auto kCredits = codec::record<UsageCredits>(
    "UsageCredits", kMeterStored, codec::field("hasCredits", &UsageCredits::has_credits),
    codec::field("unlimited", &UsageCredits::unlimited), codec::field("balance", &UsageCredits::balance));

// Used in two shapes: nested under "limits" in kAccountEntry, and flattened into kReading. A
// member added here therefore also appears at the top level of a reading, where its name must not
// clash with ones such as "context" or "state".
constexpr auto kLimits =
    codec::record<UsageLimits>("UsageLimits", kMeterStored, codec::field("plan", &UsageLimits::plan),
                               codec::field("windows", &UsageLimits::windows, codec::array_of(codec::nested(kWindow))),
                               codec::field("credits", &UsageLimits::credits, codec::nested(kCredits)));

// Contexts and sessions carry no kMeterStored policy: they are not part of the stored
// AccountEntry, and the header declares no read function for them.
constexpr auto kContext = codec::record<UsageContext>(
    "UsageContext", codec::field("usedPercent", &UsageContext::used_percent),
    codec::field("usedTokens", &UsageContext::used_tokens), codec::field("windowTokens", &UsageContext::window_tokens));

constexpr auto kSession = codec::record<UsageSession>(
    "UsageSession", codec::field("tokens", &UsageSession::tokens), codec::field("costUsd", &UsageSession::cost_usd),
    codec::field("costIsEstimate", &UsageSession::cost_is_estimate), codec::field("model", &UsageSession::model));

// "plan", "windows" and "credits" stand flat inside a reading.
constexpr auto kReading = codec::record<UsageReading>(
    "UsageReading", codec::field("agent", &UsageReading::agent, codecs::kAgentEngine),
    codec::field("account", &UsageReading::account, codec::nested(kAccountKey)),
    codec::flattened(&UsageReading::limits, kLimits),
    codec::field("context", &UsageReading::context, codec::nested(kContext)),
    codec::field("session", &UsageReading::session, codec::nested(kSession)),
    codec::field("source", &UsageReading::source, kReadingSource),
    codec::field("observedAt", &UsageReading::observed_at), codec::field("state", &UsageReading::state, kReadingState));

constexpr auto kPaneUsage = codec::record<PaneUsage>(
    "PaneUsage", codec::field("account", &PaneUsage::account, codec::nested(kAccountKey)),
    codec::field("context", &PaneUsage::context, codec::nested(kContext)),
    codec::field("session", &PaneUsage::session, codec::nested(kSession)),
    codec::field("unavailable", &PaneUsage::unavailable),
    codec::field("reading", &PaneUsage::reading, codec::nested(kReading)));

// The entry records the engine but not the account key, so whoever stores it has to keep the key
// beside it to know which account the limits belong to.
constexpr auto kAccountEntry = codec::record<AccountEntry>(
    "AccountEntry", kMeterStored, codec::field("agent", &AccountEntry::agent, codecs::kAgentEngine),
    codec::field("limits", &AccountEntry::limits, codec::nested(kLimits)),
    codec::field("observedAt", &AccountEntry::observed_at),
    codec::field("source", &AccountEntry::source, kReadingSource));

// ---------------------------------------------------------------------------
// Provider timestamps

std::optional<std::int64_t> millis_from_number(double number) {
  // Writing the test as a negated comparison refuses zero and negatives, while isfinite removes
  // NaN and the infinity parse_decimal returns for overflowing text.
  if (!std::isfinite(number) || !(number > 0.0)) return std::nullopt;
  // Numbers up to 1e11 are seconds (that is past the year 5000 in seconds,
  // but only early 1973 in milliseconds).
  const double millis = std::round(number > 1e11 ? number : number * 1000.0);
  // Must come before the cast, since converting a double that does not fit the integer type is
  // undefined. Example: 1700000000 is not above 1e11, so it becomes 1700000000000 and passes;
  // 5000000000 becomes 5000000000000 and is refused.
  if (!(millis < static_cast<double>(kUsageTimeLimitMs))) return std::nullopt;
  return static_cast<std::int64_t>(millis);
}

// A decimal floating-point number filling the whole text, with an optional
// sign; "inf" and "nan" spellings parse too and are refused by the caller.
std::optional<double> parse_decimal(std::string_view text) {
  // std::from_chars does not accept a leading plus, so one is removed here. "+5" parses as 5,
  // while "+-5" and "++5" keep their plus and fail, as does a lone "+".
  if (text.size() > 1 && text.front() == '+' && text[1] != '+' && text[1] != '-') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Overflowing text still names a (useless) number rather than a date.
    return end == text.data() + text.size() ? std::optional<double>(HUGE_VAL) : std::nullopt;
  }
  // Requiring the whole text to be used is what separates numbers from dates: for
  // "2024-05-01T00:00:00Z" parsing stops after 2024, nothing is returned, and epoch_ms goes on to
  // parse_rfc3339.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A forward-only reader over a text it does not own, so the text must outlive it. The position
// never passes the end, which keeps the subtraction in digits from wrapping, and a step that fails
// leaves the position where it was.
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
    // Checked up front so the loop can index without further bounds tests. Signs and spaces are
    // refused too, because each character has to be a digit.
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
      // Digits past the third are consumed but not added, which truncates instead of rounding and
      // keeps a long fraction from overflowing the int: "1239" gives 123.
      if (count < 3) millis = millis * 10 + (text_[pos_] - '0');
      ++count;
      ++pos_;
    }
    if (count == 0) return std::nullopt;
    // Scales short fractions up to thousandths: "5" is read as 5, then multiplied by ten twice to
    // give 500.
    for (std::size_t i = count; i < 3; ++i) millis *= 10;
    return millis;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// An RFC 3339 date-time with a UTC offset, as epoch milliseconds.
std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  // Fields are read strictly left to right and the first mismatch ends the parse. The separator
  // must be T or t, so a date and time joined by a space is refused.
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
  // The fraction is optional, but a dot with no digit after it makes the whole text invalid.
  if (in.take('.')) {
    auto fraction = in.fraction_millis();
    if (!fraction) return std::nullopt;
    millis = *fraction;
  }
  int offset_minutes = 0;
  // The offset is mandatory: without Z or a signed hh:mm the text names no definite instant, so it
  // is refused.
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
  // Refuses anything left over after the offset, so a valid date followed by other text does not
  // count.
  if (!in.done()) return std::nullopt;
  // A leap second (60) counts as the second after 59, as RFC 3339 allows it.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  // Refuses days that do not exist before sys_days sees them; otherwise 2023-02-29 would silently
  // become 1 March.
  if (!date.ok()) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // Local time is ahead of UTC for a positive offset, so the offset is subtracted. For
  // 2024-01-01T01:00:00+01:00, 19723 days give 1704067200 seconds, the hour adds 3600 and the
  // offset takes 3600 away, leaving 1704067200.
  const std::int64_t seconds = days * 86'400 + *hour * 3'600 + *minute * 60 + *second - offset_minutes * 60;
  const std::int64_t result = seconds * 1'000 + millis;
  // The epoch itself, with result 0, is refused along with earlier times.
  if (result < 1 || result >= kUsageTimeLimitMs) return std::nullopt;
  return result;
}

}  // namespace

VZ_DESCRIBE(kAccountKey)
VZ_DESCRIBE(kReading)
VZ_DESCRIBE(kPaneUsage)

// ---------------------------------------------------------------------------
// Keys

UsageAccountKey UsageAccountKey::managed(AgentEngine agent, core::Uuid id) { return {Managed{agent, id}}; }

// The path is hashed byte for byte with no normalising, so "/home/a" and "/home/a/" give different
// keys. Callers have to spell a folder the same way each time to reach the same account.
UsageAccountKey UsageAccountKey::external(AgentEngine agent, std::string_view home_path) {
  core::Sha256 hasher;
  hasher.update(kFingerprintDomain);
  // The explicit length is needed: built from the literal alone, the view would be empty and the
  // separator would vanish. The NUL marks where one part ends, so characters cannot shift between
  // engine name and path and still hash alike.
  hasher.update(std::string_view("\0", 1));
  hasher.update(agent_engine_debug_name(agent));
  hasher.update(std::string_view("\0", 1));
  hasher.update(home_path);
  const core::Sha256Digest digest = hasher.finish();
  std::string fingerprint = core::hex_encode(core::ByteView(digest.data(), kFingerprintBytes));
  return {External{agent, std::move(fingerprint)}};
}

// Works without a branch because both alternatives have a member called agent; a further
// alternative would need one too.
AgentEngine UsageAccountKey::agent() const {
  return std::visit([](const auto& key) { return key.agent; }, value);
}

// read_usage_account_key applies only the codec, so this is a separate step for keys that come
// from outside. A default-constructed key has a nil id and fails it.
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
    // The loop advances by step.length, so it relies on each decoding step covering at least one
    // byte.
    const core::Utf8Step step = core::decode_utf8(text, offset);
    const std::string_view piece = text.substr(offset, step.length);
    offset += step.length;
    if (core::is_control(step.scalar)) continue;
    // Scalars from 0x10000 up take a surrogate pair in UTF-16. With a limit of 3, two such
    // characters yield only the first, since the second would bring the count to 4.
    const std::size_t width = step.scalar >= 0x10000 ? 2 : 1;
    // Stops instead of skipping ahead, so a shorter character later in the text cannot slip in
    // after one that did not fit.
    if (units + width > max_utf16) break;
    units += width;
    kept.append(piece);
  }
  // Cutting or dropping characters can leave white space at an end. With a limit of 2, "a b" is
  // cut to "a " and trimmed here to "a".
  const std::string_view trimmed = core::trim_white_space(kept);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::int64_t> epoch_ms(const core::Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return millis_from_number(value->get<double>());
  if (!value->is_string()) return std::nullopt;
  const std::string_view text = core::trim_white_space(value->get_ref<const std::string&>());
  // The number wins over the date, and once a text parses as a number its result is final, even
  // when absent. A bare "2024" therefore means 2024 seconds, giving 2024000, not a year.
  if (auto number = parse_decimal(text)) return millis_from_number(*number);
  return parse_rfc3339(text);
}

// ---------------------------------------------------------------------------
// Names

std::string_view name(UsageWindowKind kind) { return kWindowKindNames[static_cast<std::size_t>(kind)]; }
std::string_view name(UsageSource source) { return kReadingSourceNames[static_cast<std::size_t>(source)]; }
std::string_view name(UsageState state) { return kStateNames[static_cast<std::size_t>(state)]; }
std::string_view name(PullReason reason) { return kPullReasonNames[static_cast<std::size_t>(reason)]; }

// ---------------------------------------------------------------------------
// JSON

core::Json to_json(const UsageAccountKey& key) { return kAccountKey.write(key); }
core::Json to_json(const UsageWindow& window) { return kWindow.write(window); }
core::Json to_json(const UsageCredits& credits) { return kCredits.write(credits); }
core::Json to_json(const UsageLimits& limits) { return kLimits.write(limits); }
core::Json to_json(const UsageContext& context) { return kContext.write(context); }
core::Json to_json(const UsageSession& session) { return kSession.write(session); }
core::Json to_json(const UsageReading& reading) { return kReading.write(reading); }
core::Json to_json(const PaneUsage& usage) { return kPaneUsage.write(usage); }
core::Json to_json(const AccountEntry& entry) { return kAccountEntry.write(entry); }

std::expected<UsageAccountKey, core::JsonError> read_usage_account_key(const core::Json& value,
                                                                       const std::string& path) {
  return kAccountKey.read(value, path);
}

std::expected<UsageWindow, core::JsonError> read_usage_window(const core::Json& value, const std::string& path) {
  return kWindow.read(value, path);
}

std::expected<UsageCredits, core::JsonError> read_usage_credits(const core::Json& value, const std::string& path) {
  return kCredits.read(value, path);
}

std::expected<UsageLimits, core::JsonError> read_usage_limits(const core::Json& value, const std::string& path) {
  return kLimits.read(value, path);
}

std::expected<AccountEntry, core::JsonError> read_account_entry(const core::Json& value, const std::string& path) {
  return kAccountEntry.read(value, path);
}

std::expected<UsageSource, core::JsonError> read_usage_source(const core::Json& value, const std::string& path) {
  return kReadingSource.read(value, path);
}

// There is no matching to_json for PullReason; name() gives the string this accepts.
std::expected<PullReason, core::JsonError> read_pull_reason(const core::Json& value, const std::string& path) {
  return kPullReason.read(value, path);
}

}  // namespace vz::domain

// Reads the same parts that operator== compares: the alternative, the engine and the id or
// fingerprint. Equal keys therefore hash alike, and a field added to the comparison may be left
// out here but not the reverse.
std::size_t std::hash<vz::domain::UsageAccountKey>::operator()(const vz::domain::UsageAccountKey& key) const noexcept {
  using vz::domain::UsageAccountKey;
  // The index keeps the two alternatives apart even for the same engine: with engine value n,
  // Managed starts from n and External from 31 + n.
  std::size_t seed = key.value.index() * 31 + static_cast<std::size_t>(key.agent());
  std::size_t part = 0;
  if (const auto* managed = std::get_if<UsageAccountKey::Managed>(&key.value)) {
    part = std::hash<vz::core::Uuid>{}(managed->id);
  } else {
    part = std::hash<std::string>{}(std::get<UsageAccountKey::External>(key.value).home_fingerprint);
  }
  // Shifted copies of the seed are added before the xor, so the engine and alternative affect more
  // than the lowest bits of the result. Unsigned arithmetic wraps, so overflow is harmless here.
  return seed ^ (part + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
