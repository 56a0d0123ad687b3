/*
 * Reads JSON log lines and adds the usage of completed turns to tallies per day. Each line is
 * decoded by itself through nested record descriptions into optional fields, filtered, placed on a
 * day in the parser's zone and tallied by grok_tally. A line that fails a step is dropped without
 * a report. Only days_ builds up from line to line, until finish moves it out.
 */
#include "agents/usage/parsers/grok_usage_lines.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "agents/usage/agent_record_policy.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::agents::agent_usage {
namespace {

namespace codec = core::codec;

// Optional fields keep an absent count apart from 0, which matters for the total: its absence
// selects a branch in grok_tally.
struct GrokUsage {
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> total_tokens;
  std::optional<std::int64_t> cached_read_tokens;
  std::optional<std::int64_t> cache_creation_tokens;
  std::optional<std::int64_t> reasoning_tokens;
};

struct GrokUpdate {
  std::optional<std::string> session_update;
  std::optional<GrokUsage> usage;
};

struct GrokParams {
  std::optional<GrokUpdate> update;
};

struct GrokLine {
  // A double, since timestamps may carry a fraction, as in 1749895260.5.
  std::optional<double> timestamp;
  std::optional<GrokParams> params;
};

// The descriptions go from the innermost record outwards, because each is named by the one that
// nests it.
constexpr auto kGrokUsage = codec::record<GrokUsage>(
    "struct GrokUsage", kAgentRecordPolicy, codec::field("inputTokens", &GrokUsage::input_tokens),
    codec::field("outputTokens", &GrokUsage::output_tokens), codec::field("totalTokens", &GrokUsage::total_tokens),
    codec::field("cachedReadTokens", &GrokUsage::cached_read_tokens),
    codec::field("cacheCreationTokens", &GrokUsage::cache_creation_tokens),
    codec::field("reasoningTokens", &GrokUsage::reasoning_tokens));

constexpr auto kGrokUpdate = codec::record<GrokUpdate>(
    "struct GrokUpdate", kAgentRecordPolicy, codec::field("sessionUpdate", &GrokUpdate::session_update),
    codec::field("usage", &GrokUpdate::usage, codec::nested(kGrokUsage)));

constexpr auto kGrokParams = codec::record<GrokParams>(
    "struct GrokParams", kAgentRecordPolicy, codec::field("update", &GrokParams::update, codec::nested(kGrokUpdate)));

constexpr auto kGrokLine =
    codec::record<GrokLine>("struct GrokLine", kAgentRecordPolicy, codec::field("timestamp", &GrokLine::timestamp),
                            codec::field("params", &GrokLine::params, codec::nested(kGrokParams)));

UsageTally grok_tally(const GrokUsage& usage) {
  const std::int64_t in = count_or_zero(usage.input_tokens);
  const std::int64_t out = count_or_zero(usage.output_tokens);
  const std::int64_t cached = count_or_zero(usage.cached_read_tokens);
  const std::int64_t reasoning = count_or_zero(usage.reasoning_tokens);
  UsageTally tally{
      .cache_read = cached, .cache_write = count_or_zero(usage.cache_creation_tokens), .reasoning = reasoning};
  // With input 100, cached 40, output 100 and total 300, the total differs from 200, so input
  // stays 100. With a total of 200, or none, the cached tokens come out and input is 60.
  if (usage.total_tokens && *usage.total_tokens != saturating_add(in, out)) {
    tally.input = in;
    tally.output = out;
  } else {
    // Held at 0 when more is cached than was input: 10 and 40 give input 0, with cache read still
    // 40.
    tally.input = std::max<std::int64_t>(in - cached, 0);
    tally.output = std::max<std::int64_t>(out - reasoning, 0);
  }
  return tally;
}

}  // namespace

void GrokUsageLines::line(std::string_view text) {
  auto json = core::parse_json(text);
  if (!json) return;
  auto record = kGrokLine.read(*json);
  if (!record || !record->params || !record->params->update) return;
  const GrokUpdate& update = *record->params->update;
  // The decoded kind is compared because its words could stand elsewhere in the line; an absent
  // kind also compares unequal.
  if (update.session_update != "turn_completed" || !update.usage || !record->timestamp) return;
  const auto seconds = stamp_seconds(*record->timestamp);
  if (!seconds) return;
  // A tally of zeros is added too, so an empty usage object still makes its day.
  add_to_day(days_, day_of_timestamp(*seconds, 0, zone_), grok_tally(*update.usage));
}

}  // namespace vz::agents::agent_usage
