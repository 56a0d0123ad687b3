#pragma once

// The values every usage log parser shares: which kind of agent log a file
// is, the five token counters of one day, and what one parsed file gives
// the scan. Plain values; any thread may use them.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/core/json/json.hpp"

namespace vz::agents::agent_usage {

// The kind of agent log, written in JSON by its wire name.
enum class UsageSource : std::uint8_t { ClaudeCode, Codex, Grok, OpenCode, Gemini, Droid, Cursor };

// Every source with its wire name, in source order (the order of the scan's
// roots and of the snapshot's rows).
inline constexpr std::array<std::pair<UsageSource, std::string_view>, 7> kUsageSourceNames{{
    {UsageSource::ClaudeCode, "claude-code"},
    {UsageSource::Codex, "codex"},
    {UsageSource::Grok, "grok"},
    {UsageSource::OpenCode, "open-code"},
    {UsageSource::Gemini, "gemini"},
    {UsageSource::Droid, "droid"},
    {UsageSource::Cursor, "cursor"},
}};

std::string_view usage_source_name(UsageSource source);
std::optional<UsageSource> usage_source_from_name(std::string_view name);
core::Json to_json(UsageSource source);
std::expected<UsageSource, core::JsonError> read_usage_source(const core::Json& value, const std::string& path);

// a + b, held at the signed 64-bit limits instead of wrapping.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
// A token count as the logs give it: absent or negative counts nothing.
inline std::int64_t count_or_zero(std::optional<std::int64_t> count) { return count && *count > 0 ? *count : 0; }

// The tokens of one day. Every addition saturates.
struct UsageTally {
  std::int64_t input = 0;        // not served from a prompt cache
  std::int64_t output = 0;       // without reasoning where the source counts it inside output
  std::int64_t cache_read = 0;   // input read from a prompt cache
  std::int64_t cache_write = 0;  // input written to a prompt cache
  std::int64_t reasoning = 0;    // thinking tokens

  void add(const UsageTally& other);
  friend bool operator==(const UsageTally&, const UsageTally&) = default;
};

core::Json to_json(const UsageTally& tally);
std::expected<UsageTally, core::JsonError> read_usage_tally(const core::Json& value, const std::string& path);

// Local day text ("2025-06-14") to the tokens of that day.
using UsageDays = std::map<std::string, UsageTally>;

// Adds `tally` into the day's entry, creating the entry (even for a tally of
// zeros).
void add_to_day(UsageDays& days, const std::string& day, const UsageTally& tally);

// What one file gave the scan. `incomplete`: something in it was not
// counted. `partial`: it was cut because the scan's remaining budget was
// smaller than the file kind's own cap. `unreadable`: it could not be opened,
// measured or read to its end, and is not to be cached.
struct ParsedUsageFile {
  UsageDays days{};
  std::uint64_t bytes_read = 0;
  bool incomplete = false;
  bool partial = false;
  bool unreadable = false;
};

}  // namespace vz::agents::agent_usage
