#pragma once

// The scan cache file "agent-usage-scan-cache.json": the per-file records
// that survive between scans. Its text is written with its keys in a fixed
// order and read leniently (unknown keys ignored, counters defaulting to
// zero); a file this build cannot use starts the scan from nothing. Blocking
// file access; any thread, one scan at a time (the snapshot command's lock).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "agents/usage/usage_scan.hpp"

namespace vz::agents::agent_usage {

inline constexpr std::string_view kUsageCacheFileName = "agent-usage-scan-cache.json";
inline constexpr std::uint32_t kUsageCacheSchema = 1;
inline constexpr std::size_t kMaxUsageCacheBytes = 33'554'432;

struct UsageCacheDocument {
  std::uint32_t schema_version = 0;  // 0: no usable file
  UsageFiles files;
};

// The document of `text`; schema 0 and no records when it does not read. A
// document of schema 2 or more keeps its version and no records.
UsageCacheDocument read_usage_cache(std::string_view text);

// The loaded cache as the scan may use it: nothing when a newer build wrote
// it, and no records when any is out of bounds (more than 50,000 records, a
// key over 32,768 bytes, a negative time or counter, a day text not of 1 to
// 32 bytes).
bool usage_cache_in_bounds(const UsageFiles& files);

// The file at `path`: read whole when it is a regular file of at most
// 32 MiB, else schema 0 and no records.
UsageCacheDocument load_usage_cache(const std::filesystem::path& path);

// The text of a schema-1 document; "usage cache exceeds its size limit"
// before it would pass `max_bytes`.
std::expected<std::string, std::string> usage_cache_text(const UsageFiles& files,
                                                         std::size_t max_bytes = kMaxUsageCacheBytes);

// Replaces the file at `path` in one step (an owner-only temporary file
// beside it, flushed, then renamed); on any failure the old file stays.
bool store_usage_cache(const std::filesystem::path& path, const UsageFiles& files);

}  // namespace vz::agents::agent_usage
