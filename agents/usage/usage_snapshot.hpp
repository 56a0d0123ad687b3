#pragma once

// The local token usage the window shows: the cache loaded, the scan run
// against it, the cache rewritten when the scan changed it, and every
// record folded into seven rows, one per kind of agent log. Blocking; one
// call at a time per cache file (the snapshot command holds its lock).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/usage/usage_day.hpp"
#include "agents/usage/usage_scan.hpp"
#include "agents/usage/usage_tally.hpp"
#include "libs/core/json/described.hpp"

namespace vz::agents::agent_usage {

// Tokens of one window; `total` is the sum of the other five.
struct UsageWindow {
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t cache_read = 0;
  std::int64_t cache_write = 0;
  std::int64_t reasoning = 0;
  std::int64_t total = 0;
  friend bool operator==(const UsageWindow&, const UsageWindow&) = default;
};

struct AgentUsageDay {
  std::string day;
  std::int64_t total = 0;
  friend bool operator==(const AgentUsageDay&, const AgentUsageDay&) = default;
};

struct AgentUsageSummary {
  UsageSource engine = UsageSource::ClaudeCode;
  UsageWindow today;
  UsageWindow last_7_days;
  UsageWindow last_30_days;
  UsageWindow all_time;
  std::optional<std::string> first_day;
  std::uint32_t active_days = 0;
  std::vector<AgentUsageDay> days;
  friend bool operator==(const AgentUsageSummary&, const AgentUsageSummary&) = default;
};

struct AgentUsageSnapshot {
  std::int64_t generated_at_ms = 0;
  bool refresh_incomplete = false;
  std::uint32_t scanned_files = 0;
  std::vector<AgentUsageSummary> agents;  // seven, in source order
  friend bool operator==(const AgentUsageSnapshot&, const AgentUsageSnapshot&) = default;
};

VZ_DESCRIBED(UsageWindow);
VZ_DESCRIBED(AgentUsageDay);
VZ_DESCRIBED(AgentUsageSummary);
VZ_DESCRIBED(AgentUsageSnapshot);

// An instant as seconds and nanoseconds since the Unix epoch.
struct UsageInstant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
};

// Folds every record of `outcome` into the snapshot at `now` in `zone`.
AgentUsageSnapshot aggregate_usage(const UsageScanOutcome& outcome, UsageInstant now, const UsageZone& zone);

// The whole refresh. It cannot fail: problems show as `refresh_incomplete`
// or as an older cache. `accounts` lists the provider accounts' program
// homes (account_homes_in when none is given).
AgentUsageSnapshot snapshot_from_disk(const std::filesystem::path& home, const std::filesystem::path& app_data,
                                      const std::filesystem::path& cache_path, UsageInstant now, const UsageZone& zone,
                                      const AccountHomesSource& accounts = {});

}  // namespace vz::agents::agent_usage
