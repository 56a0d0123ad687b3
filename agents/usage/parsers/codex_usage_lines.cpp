/*
 * Turns the running totals in a Codex log into tokens per day. Each line is parsed into a record
 * of optional fields, filtered down to token count events with a total and a readable time, and
 * changed into plain counts that are never negative. event() then compares the total with the one
 * kept from earlier events and adds the increment to the event's day. Because that kept total is
 * the only link between lines, they must arrive in file order, and a line dropped on the way
 * leaves it untouched.
 */
#include "agents/usage/parsers/codex_usage_lines.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "agents/usage/agent_record_policy.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::agents::agent_usage {
namespace {

namespace codec = core::codec;

// The fields stay optional here, so an absent count is only turned into 0 in codex_counts.
struct CodexUsage {
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> cached_input_tokens;
  std::optional<std::int64_t> cache_write_input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> reasoning_output_tokens;
};

struct CodexInfo {
  std::optional<CodexUsage> total_token_usage;
  std::optional<CodexUsage> last_token_usage;
};

struct CodexPayload {
  std::optional<std::string> type;
  std::optional<CodexInfo> info;
};

struct CodexLine {
  std::optional<std::string> type;
  std::optional<std::string> timestamp;
  std::optional<CodexPayload> payload;
};

// The record tables are built from the inside out, since each one takes the table of its nested
// object as a value.
constexpr auto kCodexUsage = codec::record<CodexUsage>(
    "struct CodexUsage", kAgentRecordPolicy, codec::field("input_tokens", &CodexUsage::input_tokens),
    codec::field("cached_input_tokens", &CodexUsage::cached_input_tokens),
    codec::field("cache_write_input_tokens", &CodexUsage::cache_write_input_tokens),
    codec::field("output_tokens", &CodexUsage::output_tokens),
    codec::field("reasoning_output_tokens", &CodexUsage::reasoning_output_tokens));

constexpr auto kCodexInfo = codec::record<CodexInfo>(
    "struct CodexInfo", kAgentRecordPolicy,
    codec::field("total_token_usage", &CodexInfo::total_token_usage, codec::nested(kCodexUsage)),
    codec::field("last_token_usage", &CodexInfo::last_token_usage, codec::nested(kCodexUsage)));

constexpr auto kCodexPayload =
    codec::record<CodexPayload>("struct CodexPayload", kAgentRecordPolicy, codec::field("type", &CodexPayload::type),
                                codec::field("info", &CodexPayload::info, codec::nested(kCodexInfo)));

constexpr auto kCodexLine =
    codec::record<CodexLine>("struct CodexLine", kAgentRecordPolicy, codec::field("type", &CodexLine::type),
                             codec::field("timestamp", &CodexLine::timestamp),
                             codec::field("payload", &CodexLine::payload, codec::nested(kCodexPayload)));

// Negative counts become 0 before anything is compared, so later subtractions of a smaller count
// from a larger one can't overflow.
CodexCounts codex_counts(const CodexUsage& usage) {
  return CodexCounts{.input = count_or_zero(usage.input_tokens),
                     .cached_input = count_or_zero(usage.cached_input_tokens),
                     .cache_write_input = count_or_zero(usage.cache_write_input_tokens),
                     .output = count_or_zero(usage.output_tokens),
                     .reasoning_output = count_or_zero(usage.reasoning_output_tokens)};
}

// Equal fields pass as well: a repeated total takes this path and gives a difference of zero. One
// smaller field is enough to fail, however much the others grew.
bool grew_in_every_field(const CodexCounts& total, const CodexCounts& previous) {
  return total.input >= previous.input && total.cached_input >= previous.cached_input &&
         total.cache_write_input >= previous.cache_write_input && total.output >= previous.output &&
         total.reasoning_output >= previous.reasoning_output;
}

// Only called when every field grew, so no difference is negative.
CodexCounts difference(const CodexCounts& total, const CodexCounts& previous) {
  return CodexCounts{.input = total.input - previous.input,
                     .cached_input = total.cached_input - previous.cached_input,
                     .cache_write_input = total.cache_write_input - previous.cache_write_input,
                     .output = total.output - previous.output,
                     .reasoning_output = total.reasoning_output - previous.reasoning_output};
}

// Cached and reasoning tokens are left out, as they are already inside input and output.
std::int64_t input_plus_output(const CodexCounts& counts) { return saturating_add(counts.input, counts.output); }

// A total far below the previous one: Codex started counting afresh. Twice
// the sum must not overflow, so a sum of 2^62 or more never is one.
bool is_restart(const CodexCounts& total, const CodexCounts& previous) {
  // After a total of 150, a total of 40 is a restart, as 80 is below 150; a total of 100 isn't, as
  // 200 is above it. Exactly half is no restart either.
  const std::int64_t sum = input_plus_output(total);
  if (sum >= std::int64_t{1} << 62) return false;
  return 2 * sum < input_plus_output(previous);
}

// The part is capped at its whole, so neither subtraction goes below zero. Input 100 with 60
// cached becomes 40 and 60; output 10 with reasoning 25 becomes 0 and 10.
UsageTally codex_tally(const CodexCounts& d) {
  const std::int64_t cached = std::min(d.input, d.cached_input);
  const std::int64_t reasoning = std::min(d.output, d.reasoning_output);
  return UsageTally{.input = d.input - cached,
                    .output = d.output - reasoning,
                    .cache_read = cached,
                    .cache_write = d.cache_write_input,
                    .reasoning = reasoning};
}

}  // namespace

void CodexUsageLines::line(std::string_view text) {
  auto json = core::parse_json(text);
  if (!json) return;
  auto record = kCodexLine.read(*json);
  // An empty optional is unequal to any text, so a missing type is turned away here too. The
  // payload has to be tested before its type is read.
  if (!record || record->type != "event_msg" || !record->payload || record->payload->type != "token_count") return;
  const auto& info = record->payload->info;
  if (!info || !info->total_token_usage || !record->timestamp) return;
  auto day = text_stamp_day(*record->timestamp, zone_);
  // The event's total is dropped along with its day, but the growth isn't lost: the next usable
  // event is compared with the older total and takes it in.
  if (!day) return;
  // Left empty when absent, which event() treats differently from a usage of zeros only in that
  // there is no increment at all.
  std::optional<CodexCounts> last;
  if (info->last_token_usage) last = codex_counts(*info->last_token_usage);
  event(*day, codex_counts(*info->total_token_usage), last);
}

// Growth is tested before restart, so a total that repeats or rises never reaches the restart
// rule. The last usage matters only while there is no previous total.
void CodexUsageLines::event(const std::string& day, const CodexCounts& total, const std::optional<CodexCounts>& last) {
  std::optional<CodexCounts> increment;
  if (!previous_) {
    increment = last;
  } else if (grew_in_every_field(total, *previous_)) {
    increment = difference(total, *previous_);
  } else if (is_restart(total, *previous_)) {
    increment = total;
  } else {
    // For outputs 150, 100, 160 the last step adds 10; storing the 100 would make it 60 and count
    // 50 tokens twice.
    return;  // a small drop: keep comparing with the larger total
  }
  // An increment with neither input nor output makes no day, even if it has cached or reasoning
  // counts. The total below still moves on.
  if (increment && input_plus_output(*increment) > 0) add_to_day(days_, day, codex_tally(*increment));
  previous_ = total;
}

}  // namespace vz::agents::agent_usage
