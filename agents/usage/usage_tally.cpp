#include "agents/usage/usage_tally.hpp"

#include <limits>
#include <utility>

#include "libs/core/json/json_codec.hpp"

namespace vz::agents::agent_usage {
namespace {

namespace codec = core::codec;

constexpr auto kTally = codec::record<UsageTally>(
    "struct UsageTally", codec::field("input", &UsageTally::input), codec::field("output", &UsageTally::output),
    codec::field("cacheRead", &UsageTally::cache_read), codec::field("cacheWrite", &UsageTally::cache_write),
    codec::field("reasoning", &UsageTally::reasoning));

}  // namespace

std::string_view usage_source_name(UsageSource source) {
  return core::enum_name<UsageSource>(source, kUsageSourceNames);
}

std::optional<UsageSource> usage_source_from_name(std::string_view name) {
  for (const auto& [source, wire] : kUsageSourceNames) {
    if (wire == name) return source;
  }
  return std::nullopt;
}

core::Json to_json(UsageSource source) { return core::Json(std::string(usage_source_name(source))); }

std::expected<UsageSource, core::JsonError> read_usage_source(const core::Json& value, const std::string& path) {
  return core::read_enum<UsageSource>(value, kUsageSourceNames, path);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

void UsageTally::add(const UsageTally& other) {
  input = saturating_add(input, other.input);
  output = saturating_add(output, other.output);
  cache_read = saturating_add(cache_read, other.cache_read);
  cache_write = saturating_add(cache_write, other.cache_write);
  reasoning = saturating_add(reasoning, other.reasoning);
}

core::Json to_json(const UsageTally& tally) { return kTally.write(tally); }

std::expected<UsageTally, core::JsonError> read_usage_tally(const core::Json& value, const std::string& path) {
  return kTally.read(value, path);
}

void add_to_day(UsageDays& days, const std::string& day, const UsageTally& tally) { days[day].add(tally); }

}  // namespace vz::agents::agent_usage
