/*
 * Turns the assistant lines of one session log into token counts per day. line() drops what it
 * cannot parse or date; a line with both ids is parked in messages_, and one without them goes
 * straight into days_. finish() then folds the parked messages into days_, so it has to come after
 * the last line.
 */
#include "agents/usage/claude_usage_lines.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "agents/usage/agent_record_policy.hpp"
#include "libs/core/json_codec.hpp"

namespace vz::agents::agent_usage {
namespace {

namespace codec = core::codec;

// Empty means that the log gave no such count; claude_counts turns that into a number.
struct ClaudeUsage {
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> cache_read_input_tokens;
  std::optional<std::int64_t> cache_creation_input_tokens;
};

struct ClaudeMessage {
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<ClaudeUsage> usage;
};

struct ClaudeLine {
  std::optional<std::string> type;
  std::optional<std::string> timestamp;
  std::optional<std::string> request_id;
  std::optional<ClaudeMessage> message;
};

constexpr auto kClaudeUsage = codec::record<ClaudeUsage>(
    "struct ClaudeUsage", kAgentRecordPolicy, codec::field("input_tokens", &ClaudeUsage::input_tokens),
    codec::field("output_tokens", &ClaudeUsage::output_tokens),
    codec::field("cache_read_input_tokens", &ClaudeUsage::cache_read_input_tokens),
    codec::field("cache_creation_input_tokens", &ClaudeUsage::cache_creation_input_tokens));

constexpr auto kClaudeMessage =
    codec::record<ClaudeMessage>("struct ClaudeMessage", kAgentRecordPolicy, codec::field("id", &ClaudeMessage::id),
                                 codec::field("model", &ClaudeMessage::model),
                                 codec::field("usage", &ClaudeMessage::usage, codec::nested(kClaudeUsage)));

constexpr auto kClaudeLine = codec::record<ClaudeLine>(
    "struct ClaudeLine", kAgentRecordPolicy, codec::field("type", &ClaudeLine::type),
    codec::field("timestamp", &ClaudeLine::timestamp), codec::field("requestId", &ClaudeLine::request_id),
    codec::field("message", &ClaudeLine::message, codec::nested(kClaudeMessage)));

UsageTally claude_counts(const ClaudeUsage& usage) {
  return UsageTally{.input = count_or_zero(usage.input_tokens),
                    .output = count_or_zero(usage.output_tokens),
                    .cache_read = count_or_zero(usage.cache_read_input_tokens),
                    .cache_write = count_or_zero(usage.cache_creation_input_tokens)};
}

// Works field by field: 10 in and 5 out against 10 in and 9 out gives 10 and 9, where a sum would
// count the same message twice.
UsageTally larger_counts(const UsageTally& a, const UsageTally& b) {
  return UsageTally{.input = std::max(a.input, b.input),
                    .output = std::max(a.output, b.output),
                    .cache_read = std::max(a.cache_read, b.cache_read),
                    .cache_write = std::max(a.cache_write, b.cache_write)};
}

}  // namespace

void ClaudeUsageLines::line(std::string_view text) {
  auto json = core::parse_json(text);
  if (!json) return;
  auto record = kClaudeLine.read(*json);
  // An absent type compares unequal to "assistant", so such a record is dropped here as well.
  if (!record || record->type != "assistant" || !record->message || !record->message->usage) return;
  const ClaudeMessage& message = *record->message;
  // Synthetic messages ("<synthetic>") were never billed.
  if (message.model && message.model->starts_with('<')) return;
  if (!record->timestamp) return;
  auto day = text_stamp_day(*record->timestamp, zone_);
  if (!day) return;
  const UsageTally counts = claude_counts(*message.usage);
  // Without both ids a repeat cannot be recognised, so such a line counts each time it appears.
  if (!message.id || !record->request_id) {
    add_to_day(days_, *day, counts);
    return;
  }
  const std::string key = *message.id + ":" + *record->request_id;
  // A repeat leaves the stored day alone: a message logged on both sides of midnight stays on the
  // day first seen.
  auto [entry, fresh] = messages_.try_emplace(key, Sighting{std::move(*day), counts});
  if (!fresh) entry->second.counts = larger_counts(entry->second.counts, counts);
}

// Moves days_ out, so the parser is spent afterwards; the && makes the caller say so with
// std::move.
UsageDays ClaudeUsageLines::finish() && {
  for (const auto& [key, sighting] : messages_) add_to_day(days_, sighting.day, sighting.counts);
  messages_.clear();
  return std::move(days_);
}

}  // namespace vz::agents::agent_usage
