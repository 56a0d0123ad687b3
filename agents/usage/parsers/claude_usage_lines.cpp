/*
 * Adds up the token usage in Claude session lines by day. Each line becomes a set of ClaudeFields,
 * by a quick scan for the wanted members when that is enabled and conclusive, else by a full JSON
 * parse, and both ways end in count(). Messages with both ids are held in `messages_` so that
 * repeated lines count once; the rest go straight into `days_`. finish() merges the held messages
 * and must come last, as it empties the object.
 */
#include "agents/usage/parsers/claude_usage_lines.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "agents/usage/agent_record_policy.hpp"
#include "agents/usage/parsers/json_member_scan.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::agents::agent_usage {
namespace {

namespace codec = core::codec;

// Optional counts keep a missing member apart from a zero until claude_counts() turns both into
// numbers.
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

// The outer object spells its id "requestId", unlike the snake case used inside `usage`. The
// tables nest, so each one must be defined before the table that refers to it.
constexpr auto kClaudeLine = codec::record<ClaudeLine>(
    "struct ClaudeLine", kAgentRecordPolicy, codec::field("type", &ClaudeLine::type),
    codec::field("timestamp", &ClaudeLine::timestamp), codec::field("requestId", &ClaudeLine::request_id),
    codec::field("message", &ClaudeLine::message, codec::nested(kClaudeMessage)));

// Brings a fully parsed record into the shape the quick scan yields, so count() need not know
// which way a line took. The texts are views into `line`, so the result must not outlive it.
ClaudeFields fields_of(const ClaudeLine& line) {
  ClaudeFields fields;
  fields.type = line.type;
  fields.timestamp = line.timestamp;
  fields.request_id = line.request_id;
  if (!line.message) return fields;
  fields.message = true;
  fields.message_id = line.message->id;
  fields.model = line.message->model;
  if (!line.message->usage) return fields;
  const ClaudeUsage& usage = *line.message->usage;
  fields.usage = ClaudeFields::Usage{.input_tokens = usage.input_tokens,
                                     .output_tokens = usage.output_tokens,
                                     .cache_read_input_tokens = usage.cache_read_input_tokens,
                                     .cache_creation_input_tokens = usage.cache_creation_input_tokens};
  return fields;
}

// The members the quick scan looks for, in table order.
enum Member : int {
  // The enumerators are also indices into `kWanted` and `found`, and name the parent of a nested
  // member. Moving one means moving its table row too, and the count must stay last.
  kType,
  kTimestamp,
  kRequestId,
  kMessage,
  kMessageId,
  kModel,
  kUsage,
  kInputTokens,
  kOutputTokens,
  kCacheReadTokens,
  kCacheCreationTokens,
  kMemberCount
};
constexpr int kTop = WantedMember::kTopLevel;
// Each row is a parent and a name. {kUsage, "input_tokens"} hangs under row 6, which hangs under
// row 3, and so stands for message.usage.input_tokens.
constexpr std::array<WantedMember, kMemberCount> kWanted{{{kTop, "type"},
                                                          {kTop, "timestamp"},
                                                          {kTop, "requestId"},
                                                          {kTop, "message"},
                                                          {kMessage, "id"},
                                                          {kMessage, "model"},
                                                          {kMessage, "usage"},
                                                          {kUsage, "input_tokens"},
                                                          {kUsage, "output_tokens"},
                                                          {kUsage, "cache_read_input_tokens"},
                                                          {kUsage, "cache_creation_input_tokens"}}};

using Kind = ScannedValue::Kind;

// Both leave an optional field empty, so callers need not tell them apart.
bool absent_or_null(const ScannedValue& value) { return value.kind == Kind::Absent || value.kind == Kind::Null; }

// A member the record reads as an optional text. False when the record
// would refuse it or the scan cannot tell.
bool scanned_text(const ScannedValue& value, std::optional<std::string_view>& out) {
  if (value.kind == Kind::String) out = value.text;
  return value.kind == Kind::String || absent_or_null(value);
}

// A member the record reads as an optional integer. Only plain integers are
// taken: a fraction, and "-0", are left to the full parse.
bool scanned_count(const ScannedValue& value, std::optional<std::int64_t>& out) {
  if (absent_or_null(value)) return true;
  if (value.kind != Kind::Number || value.text == "-0") return false;
  std::int64_t count = 0;
  const char* end = value.text.data() + value.text.size();
  const auto [stop, error] = std::from_chars(value.text.data(), end, count);
  // from_chars stops at the first character it cannot use: "12.5" gives 12 with `stop` at the
  // point, so the end check refuses it. A number too large for 64 bits sets `error`.
  if (error != std::errc{} || stop != end) return false;
  out = count;
  return true;
}

// The fields of a line the quick scan took in; none when the full parse
// must decide.
std::optional<ClaudeFields> scanned_fields(std::string_view text) {
  std::array<ScannedValue, kMemberCount> found{};
  if (!scan_members(text, kWanted, found)) return std::nullopt;
  ClaudeFields fields;
  const bool texts = scanned_text(found[kType], fields.type) && scanned_text(found[kTimestamp], fields.timestamp) &&
                     scanned_text(found[kRequestId], fields.request_id) &&
                     scanned_text(found[kMessageId], fields.message_id) && scanned_text(found[kModel], fields.model);
  // One doubtful member gives up the whole quick result, since a partly filled set of fields could
  // count differently from the full parse.
  if (!texts) return std::nullopt;
  // A message of another kind, such as a string, is left for the record to judge.
  if (found[kMessage].kind != Kind::Object && !absent_or_null(found[kMessage])) return std::nullopt;
  fields.message = found[kMessage].kind == Kind::Object;
  if (found[kUsage].kind == Kind::Object) {
    // An empty `usage` object still creates a usage with no counts set, which differs from having
    // none: count() drops a line only in the latter case.
    ClaudeFields::Usage& usage = fields.usage.emplace();
    const bool counts = scanned_count(found[kInputTokens], usage.input_tokens) &&
                        scanned_count(found[kOutputTokens], usage.output_tokens) &&
                        scanned_count(found[kCacheReadTokens], usage.cache_read_input_tokens) &&
                        scanned_count(found[kCacheCreationTokens], usage.cache_creation_input_tokens);
    if (!counts) return std::nullopt;
  } else if (!absent_or_null(found[kUsage])) {
    return std::nullopt;
  }
  return fields;
}

UsageTally claude_counts(const ClaudeFields::Usage& usage) {
  return UsageTally{.input = count_or_zero(usage.input_tokens),
                    .output = count_or_zero(usage.output_tokens),
                    .cache_read = count_or_zero(usage.cache_read_input_tokens),
                    .cache_write = count_or_zero(usage.cache_creation_input_tokens)};
}

// Takes the maximum of each count separately, so the result may equal neither input: input 10 and
// output 5 against 8 and 20 gives 10 and 20.
UsageTally larger_counts(const UsageTally& a, const UsageTally& b) {
  return UsageTally{.input = std::max(a.input, b.input),
                    .output = std::max(a.output, b.output),
                    .cache_read = std::max(a.cache_read, b.cache_read),
                    .cache_write = std::max(a.cache_write, b.cache_write)};
}

}  // namespace

void ClaudeUsageLines::line(std::string_view text) {
  if (reading_ == ClaudeLineReading::Quick) {
    // Only an inconclusive scan falls through to the full parse; a line whose fields were read is
    // counted once and done.
    if (const auto fields = scanned_fields(text)) return count(*fields);
  }
  auto json = core::parse_json(text);
  // A line that is not JSON, or that the record refuses, is skipped and leaves the totals as they
  // were.
  if (!json) return;
  auto record = kClaudeLine.read(*json);
  if (record) count(fields_of(*record));
}

void ClaudeUsageLines::count(const ClaudeFields& line) {
  // An empty optional differs from any value, so a line without a type is dropped here too.
  if (line.type != "assistant" || !line.message || !line.usage) return;
  // Synthetic messages ("<synthetic>") were never billed.
  if (line.model && line.model->starts_with('<')) return;
  if (!line.timestamp) return;
  // The day depends on `zone_`, so one timestamp can fall on different days in different zones. A
  // stamp that gives no day drops the line.
  auto day = text_stamp_day(*line.timestamp, zone_);
  if (!day) return;
  const UsageTally counts = claude_counts(*line.usage);
  // Without both ids a repeat cannot be recognised, so the counts are added at once, and a
  // repeated line of this sort adds again.
  if (!line.message_id || !line.request_id) {
    add_to_day(days_, *day, counts);
    return;
  }
  std::string key;
  key.reserve(line.message_id->size() + 1 + line.request_id->size());
  key.append(*line.message_id).append(":").append(*line.request_id);
  // The first sighting fixes the day; later ones only raise the counts. Output 10 and then 25 for
  // one message ends as 25, not 35.
  auto [entry, fresh] = messages_.try_emplace(std::move(key), Sighting{std::move(*day), counts});
  if (!fresh) entry->second.counts = larger_counts(entry->second.counts, counts);
}

// Callable only on an rvalue, because it moves `days_` out. The held messages are added here and
// not earlier, since a later line could still have raised their counts.
UsageDays ClaudeUsageLines::finish() && {
  for (const auto& [key, sighting] : messages_) add_to_day(days_, sighting.day, sighting.counts);
  messages_.clear();
  return std::move(days_);
}

}  // namespace vz::agents::agent_usage
