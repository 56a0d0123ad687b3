/*
 * Turns the text of a Gemini session or a Droid settings file into tokens per day. Both paths
 * parse the JSON under one size limit, read it through codec records into structs of optionals,
 * and then build UsageTally values. Gemini adds up its messages day by day, while Droid yields at
 * most one tally on one day. An error at any stage returns an empty result, so no half-read
 * document is ever counted.
 */
#include "agents/usage/parsers/session_document_usage.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "agents/usage/agent_record_policy.hpp"
#include "agents/usage/parsers/bounded_document.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::agents::agent_usage {
namespace {

namespace codec = core::codec;

constexpr core::JsonLimits kDocumentLimits{.max_bytes = kDocumentCapBytes};

// An absent count stays nullopt here and becomes 0 in gemini_tally, so `"tokens":{}` is a valid
// message of zeros and differs from a message with no tokens at all.
struct GeminiTokens {
  std::optional<std::int64_t> input;
  std::optional<std::int64_t> output;
  std::optional<std::int64_t> cached;
  std::optional<std::int64_t> thoughts;
};

// Without `tokens` the message is skipped; without a usable `timestamp` it falls back to the
// session's day.
struct GeminiMessage {
  std::optional<FlexibleStamp> timestamp;
  std::optional<GeminiTokens> tokens;
};

struct GeminiSession {
  std::optional<FlexibleStamp> last_updated;
  std::optional<std::vector<GeminiMessage>> messages;
};

// The names each Gemini count is written under, depending on the version
// that wrote the session.
constexpr std::array<std::string_view, 4> kGeminiInputNames{"input", "input_tokens", "prompt_tokens",
                                                            "promptTokenCount"};
constexpr std::array<std::string_view, 4> kGeminiOutputNames{"output", "output_tokens", "completion_tokens",
                                                             "candidatesTokenCount"};
constexpr std::array<std::string_view, 3> kGeminiCachedNames{"cached", "cached_tokens", "cachedContentTokenCount"};
constexpr std::array<std::string_view, 3> kGeminiThoughtsNames{"thoughts", "reasoning", "thoughtsTokenCount"};

// The count under whichever of its names is present; two of them present
// is one member given twice.
std::optional<std::int64_t> aliased_count(core::JsonObjectReader& r, std::span<const std::string_view> names) {
  std::optional<std::string_view> found;
  for (std::string_view name : names) {
    if (!r.has(name)) continue;
    if (found) {
      // The failure is kept in the reader and comes out when read_gemini_tokens calls finish, so
      // the nullopt returned here is not taken for an absent count. For example
      // `{"input":1,"prompt_tokens":1}` is refused even though both values agree.
      r.fail(name, "the same count is also given as `" + std::string(*found) + "`");
      return std::nullopt;
    }
    found = name;
  }
  if (!found) return std::nullopt;
  return r.optional_integer(*found);
}

// Written by hand because each count can appear under several names, while a record field is tied
// to one. finish has to come after the four lookups, since it reports whatever they recorded;
// members under other names are ignored.
std::expected<GeminiTokens, core::JsonError> read_gemini_tokens(const core::Json& value, const std::string& path) {
  core::JsonObjectReader r(value, path, "struct GeminiTokens");
  GeminiTokens tokens{.input = aliased_count(r, kGeminiInputNames),
                      .output = aliased_count(r, kGeminiOutputNames),
                      .cached = aliased_count(r, kGeminiCachedNames),
                      .thoughts = aliased_count(r, kGeminiThoughtsNames)};
  VZ_TRY(r.finish(core::UnknownMembers::Ignore));
  return tokens;
}

// A stamp may be a number or text. Text that is no time, such as "soon", still reads and later
// gives no day, but a value of another type, such as `true`, is an error that drops the whole
// document.
constexpr auto kFlexibleStamp = codec::custom<FlexibleStamp>(read_flexible_stamp, [](const FlexibleStamp&) {
  return core::Json();  // never written
});
constexpr auto kGeminiTokensCodec = codec::custom<GeminiTokens>(read_gemini_tokens, [](const GeminiTokens&) {
  return core::Json();  // never written
});

constexpr auto kGeminiMessage = codec::record<GeminiMessage>(
    "struct GeminiMessage", kAgentRecordPolicy, codec::field("timestamp", &GeminiMessage::timestamp, kFlexibleStamp),
    codec::field("tokens", &GeminiMessage::tokens, kGeminiTokensCodec));

// The message codec is nested in the session's, so an error in one message fails the read of the
// session and the sound messages beside it are lost as well.
constexpr auto kGeminiSession = codec::record<GeminiSession>(
    "struct GeminiSession", kAgentRecordPolicy,
    codec::field("lastUpdated", &GeminiSession::last_updated, kFlexibleStamp),
    codec::field("messages", &GeminiSession::messages, codec::array_of(codec::nested(kGeminiMessage))));

// Unlike Gemini's counts, these are tallied as they stand, with nothing taken out of the input.
// Cache creation becomes cache_write and thinking becomes reasoning.
struct DroidTokenUsage {
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> cache_creation_tokens;
  std::optional<std::int64_t> cache_read_tokens;
  std::optional<std::int64_t> thinking_tokens;
};

struct DroidSettings {
  std::optional<DroidTokenUsage> token_usage;
};

constexpr auto kDroidTokenUsage = codec::record<DroidTokenUsage>(
    "struct DroidTokenUsage", kAgentRecordPolicy, codec::field("inputTokens", &DroidTokenUsage::input_tokens),
    codec::field("outputTokens", &DroidTokenUsage::output_tokens),
    codec::field("cacheCreationTokens", &DroidTokenUsage::cache_creation_tokens),
    codec::field("cacheReadTokens", &DroidTokenUsage::cache_read_tokens),
    codec::field("thinkingTokens", &DroidTokenUsage::thinking_tokens));

constexpr auto kDroidSettings = codec::record<DroidSettings>(
    "struct DroidSettings", kAgentRecordPolicy,
    codec::field("tokenUsage", &DroidSettings::token_usage, codec::nested(kDroidTokenUsage)));

// Keeps cached tokens from being counted twice: input 100 with 30 cached gives input 70 and
// cache_read 30. If more is cached than was put in, as with 10 and 30, input stops at 0 and
// cache_read keeps the full 30. cache_write is left at its default, as Gemini's counts have no
// such member.
UsageTally gemini_tally(const GeminiTokens& tokens) {
  const std::int64_t in = count_or_zero(tokens.input);
  const std::int64_t cached = count_or_zero(tokens.cached);
  return UsageTally{.input = std::max<std::int64_t>(in - cached, 0),
                    .output = count_or_zero(tokens.output),
                    .cache_read = cached,
                    .reasoning = count_or_zero(tokens.thoughts)};
}

}  // namespace

UsageDays gemini_days(std::string_view text, std::int64_t modified_ms, const UsageZone& zone) {
  auto json = core::parse_json(text, kDocumentLimits);
  if (!json) return {};
  auto session = kGeminiSession.read(*json);
  if (!session || !session->messages) return {};
  // The fallback day is worked out once, before the loop, and is the same for all messages that
  // lack a usable time.
  std::optional<std::string> session_day = stamp_day(session->last_updated, zone);
  if (!session_day) session_day = modified_day(modified_ms, zone);
  UsageDays days;
  for (const GeminiMessage& message : *session->messages) {
    if (!message.tokens) continue;
    std::optional<std::string> day = stamp_day(message.timestamp, zone);
    if (!day) day = session_day;
    // With no message time, no session time and an unknown modification time there is no day to
    // count on, so the message is dropped and the loop goes on.
    if (!day) continue;
    // Messages on the same day add up: outputs of 1 and 2 give a single entry of 3. A message of
    // zeros still creates its day.
    add_to_day(days, *day, gemini_tally(*message.tokens));
  }
  return days;
}

UsageDays droid_days(std::string_view text, std::int64_t modified_ms, const UsageZone& zone) {
  auto json = core::parse_json(text, kDocumentLimits);
  if (!json) return {};
  auto settings = kDroidSettings.read(*json);
  if (!settings || !settings->token_usage) return {};
  // The modification time is the sole source of the day here, so an unknown one discards the
  // session even when it has counts.
  const auto day = modified_day(modified_ms, zone);
  if (!day) return {};
  const DroidTokenUsage& usage = *settings->token_usage;
  const UsageTally tally{.input = count_or_zero(usage.input_tokens),
                         .output = count_or_zero(usage.output_tokens),
                         .cache_read = count_or_zero(usage.cache_read_tokens),
                         .cache_write = count_or_zero(usage.cache_creation_tokens),
                         .reasoning = count_or_zero(usage.thinking_tokens)};
  // The sum serves just to find out whether there is anything to count. count_or_zero has already
  // turned negatives into 0, so the sum is 0 exactly when each count is: 0, 0 and -3 make no day.
  // saturating_add keeps very large counts from overflowing, which could otherwise hide a real
  // total.
  std::int64_t sum = 0;
  for (std::int64_t count : {tally.input, tally.output, tally.cache_read, tally.cache_write, tally.reasoning}) {
    sum = saturating_add(sum, count);
  }
  if (sum == 0) return {};
  return UsageDays{{*day, tally}};
}

}  // namespace vz::agents::agent_usage
