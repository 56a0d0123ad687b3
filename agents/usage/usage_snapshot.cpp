#include "agents/usage/usage_snapshot.hpp"

#include <array>
#include <utility>

#include "agents/usage/usage_cache.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::agents::agent_usage {
namespace {

namespace codec = core::codec;

constexpr auto kWindow = codec::record<UsageWindow>(
    "AgentUsageWindow", codec::field("input", &UsageWindow::input), codec::field("output", &UsageWindow::output),
    codec::field("cacheRead", &UsageWindow::cache_read), codec::field("cacheWrite", &UsageWindow::cache_write),
    codec::field("reasoning", &UsageWindow::reasoning), codec::field("total", &UsageWindow::total));
constexpr auto kDay = codec::record<AgentUsageDay>("AgentUsageDay", codec::field("day", &AgentUsageDay::day),
                                                   codec::field("total", &AgentUsageDay::total));
constexpr auto kSummary = codec::record<AgentUsageSummary>(
    "AgentUsageSummary", codec::field("engine", &AgentUsageSummary::engine, codec::enumeration(kUsageSourceNames)),
    codec::field("today", &AgentUsageSummary::today, kWindow),
    codec::field("last7Days", &AgentUsageSummary::last_7_days, kWindow),
    codec::field("last30Days", &AgentUsageSummary::last_30_days, kWindow),
    codec::field("allTime", &AgentUsageSummary::all_time, kWindow),
    codec::field("firstDay", &AgentUsageSummary::first_day),
    codec::field("activeDays", &AgentUsageSummary::active_days),
    codec::field("days", &AgentUsageSummary::days, codec::array_of(kDay)));
constexpr auto kSnapshot = codec::record<AgentUsageSnapshot>(
    "AgentUsageSnapshot", codec::field("generatedAtMs", &AgentUsageSnapshot::generated_at_ms),
    codec::field("refreshIncomplete", &AgentUsageSnapshot::refresh_incomplete),
    codec::field("scannedFiles", &AgentUsageSnapshot::scanned_files),
    codec::field("agents", &AgentUsageSnapshot::agents, codec::array_of(kSummary)));

constexpr std::int64_t kSevenDayLead = 518'400;     // 6 days before today
constexpr std::int64_t kThirtyDayLead = 2'505'600;  // 29 days before today

std::int64_t tally_total(const UsageTally& t) {
  std::int64_t total = saturating_add(t.input, t.output);
  total = saturating_add(total, t.cache_read);
  total = saturating_add(total, t.cache_write);
  return saturating_add(total, t.reasoning);
}

UsageWindow window_of(const UsageTally& t) {
  return UsageWindow{.input = t.input,
                     .output = t.output,
                     .cache_read = t.cache_read,
                     .cache_write = t.cache_write,
                     .reasoning = t.reasoning,
                     .total = tally_total(t)};
}

struct WindowStarts {
  std::string today;
  std::string seven;
  std::string thirty;
};

// One source's row over its days (already in ascending day order).
AgentUsageSummary summary_of(UsageSource source, const UsageDays& days, const WindowStarts& starts) {
  AgentUsageSummary row;
  row.engine = source;
  UsageTally today, last_7_days, last_30_days, all_time;
  for (const auto& [day, tally] : days) {
    const std::int64_t total = tally_total(tally);
    if (total == 0) continue;
    all_time.add(tally);
    if (day == starts.today) today.add(tally);
    if (day >= starts.seven) last_7_days.add(tally);
    if (day >= starts.thirty) last_30_days.add(tally);
    if (row.active_days < UINT32_MAX) ++row.active_days;
    if (!row.first_day) row.first_day = day;
    row.days.push_back({day, total});
  }
  row.today = window_of(today);
  row.last_7_days = window_of(last_7_days);
  row.last_30_days = window_of(last_30_days);
  row.all_time = window_of(all_time);
  return row;
}

bool cache_usable(const UsageCacheDocument& document) {
  return document.schema_version < 2 && usage_cache_in_bounds(document.files);
}

}  // namespace

VZ_DESCRIBE(kWindow)
VZ_DESCRIBE(kDay)
VZ_DESCRIBE(kSummary)
VZ_DESCRIBE(kSnapshot)

AgentUsageSnapshot aggregate_usage(const UsageScanOutcome& outcome, UsageInstant now, const UsageZone& zone) {
  std::array<UsageDays, kUsageSourceNames.size()> by_source;
  for (const auto& [key, record] : outcome.files) {
    UsageDays& days = by_source[static_cast<std::size_t>(record.source)];
    for (const auto& [day, tally] : record.days) add_to_day(days, day, tally);
  }
  const WindowStarts starts{.today = day_of_timestamp(now.seconds, now.nanos, zone),
                            .seven = day_of_timestamp(now.seconds - kSevenDayLead, now.nanos, zone),
                            .thirty = day_of_timestamp(now.seconds - kThirtyDayLead, now.nanos, zone)};
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(now.seconds, 1000, &ms)) ms = now.seconds < 0 ? INT64_MIN : INT64_MAX;
  AgentUsageSnapshot snapshot{.generated_at_ms = saturating_add(ms, now.nanos / 1'000'000),
                              .refresh_incomplete = outcome.incomplete,
                              .scanned_files = outcome.files_found,
                              .agents = {}};
  for (const auto& [source, name] : kUsageSourceNames) {
    snapshot.agents.push_back(summary_of(source, by_source[static_cast<std::size_t>(source)], starts));
  }
  return snapshot;
}

AgentUsageSnapshot snapshot_from_disk(const std::filesystem::path& home, const std::filesystem::path& app_data,
                                      const std::filesystem::path& cache_path, UsageInstant now, const UsageZone& zone,
                                      const AccountHomesSource& accounts) {
  UsageCacheDocument cache = load_usage_cache(cache_path);
  // A newer build's cache is neither used nor overwritten.
  const bool writable = cache.schema_version < 2;
  if (!cache_usable(cache)) cache.files.clear();
  const AccountHomes homes = accounts ? accounts(app_data) : account_homes_in(app_data);
  UsageScanOutcome outcome = scan_within(home, homes, cache.files, zone);
  if (writable && (outcome.stored_files != 0 || outcome.pruned)) {
    (void)store_usage_cache(cache_path, outcome.files);  // a failed write keeps the old file
  }
  return aggregate_usage(outcome, now, zone);
}

}  // namespace vz::agents::agent_usage
