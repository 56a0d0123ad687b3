#include "agents/usage/parsers/open_code_usage.hpp"

#include <cstring>
#include <optional>
#include <string>

#include "agents/usage/agent_record_policy.hpp"
#include "agents/usage/parsers/bounded_document.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::agents::agent_usage {
namespace {

namespace codec = core::codec;

struct OpenCodeCache {
  std::optional<std::int64_t> read;
  std::optional<std::int64_t> write;
};

struct OpenCodeTokens {
  std::optional<std::int64_t> input;
  std::optional<std::int64_t> output;
  std::optional<std::int64_t> reasoning;
  std::optional<OpenCodeCache> cache;
};

struct OpenCodeTime {
  std::optional<double> created;
};

struct OpenCodeMessage {
  std::optional<std::string> role;
  std::optional<OpenCodeTokens> tokens;
  std::optional<OpenCodeTime> time;
};

constexpr auto kOpenCodeCache =
    codec::record<OpenCodeCache>("struct OpenCodeCache", kAgentRecordPolicy, codec::field("read", &OpenCodeCache::read),
                                 codec::field("write", &OpenCodeCache::write));

constexpr auto kOpenCodeTokens = codec::record<OpenCodeTokens>(
    "struct OpenCodeTokens", kAgentRecordPolicy, codec::field("input", &OpenCodeTokens::input),
    codec::field("output", &OpenCodeTokens::output), codec::field("reasoning", &OpenCodeTokens::reasoning),
    codec::field("cache", &OpenCodeTokens::cache, codec::nested(kOpenCodeCache)));

constexpr auto kOpenCodeTime = codec::record<OpenCodeTime>("struct OpenCodeTime", kAgentRecordPolicy,
                                                           codec::field("created", &OpenCodeTime::created));

constexpr auto kOpenCodeMessage = codec::record<OpenCodeMessage>(
    "struct OpenCodeMessage", kAgentRecordPolicy, codec::field("role", &OpenCodeMessage::role),
    codec::field("tokens", &OpenCodeMessage::tokens, codec::nested(kOpenCodeTokens)),
    codec::field("time", &OpenCodeMessage::time, codec::nested(kOpenCodeTime)));

// Present counts add (a negative one as 0); absent ones leave their counter.
void add_present(std::int64_t& counter, std::optional<std::int64_t> count) {
  if (count) counter = saturating_add(counter, count_or_zero(count));
}

bool holds_text(std::string_view text, std::string_view part) {
  return ::memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

// Half of a store's messages are the user's, and parsing them is most of the
// cost of a read. Text without a backslash holds every string as written, so
// an assistant message with tokens must hold these two strings literally;
// text with escapes is parsed whatever it holds.
bool plainly_not_counted(std::string_view payload) {
  if (std::memchr(payload.data(), '\\', payload.size()) != nullptr) return false;
  return !holds_text(payload, "\"assistant\"") || !holds_text(payload, "\"tokens\"");
}

}  // namespace

void merge_open_code_payload(UsageDays& days, std::string_view payload, const UsageZone& zone) {
  if (plainly_not_counted(payload)) return;
  // A message file may be as large as any document.
  auto json = core::parse_json(payload, {.max_bytes = kDocumentCapBytes});
  if (!json) return;
  auto message = kOpenCodeMessage.read(*json);
  if (!message || message->role != "assistant" || !message->tokens) return;
  if (!message->time || !message->time->created) return;
  const auto seconds = stamp_seconds(*message->time->created);
  if (!seconds) return;
  UsageTally& tally = days[day_of_timestamp(*seconds, 0, zone)];
  const OpenCodeTokens& tokens = *message->tokens;
  add_present(tally.input, tokens.input);
  add_present(tally.output, tokens.output);
  add_present(tally.reasoning, tokens.reasoning);
  if (tokens.cache) {
    add_present(tally.cache_read, tokens.cache->read);
    add_present(tally.cache_write, tokens.cache->write);
  }
}

bool is_open_code_database(const std::filesystem::path& path) {
  // std::filesystem gives a name that starts with its only dot no extension.
  return path.filename().extension() == ".db";
}

}  // namespace vz::agents::agent_usage
