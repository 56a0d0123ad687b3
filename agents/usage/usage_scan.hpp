#pragma once

// The walk over the agent programs' log folders and the refresh of the
// per-file records that the scan cache keeps. Plain blocking code: one call
// runs on one blocking worker from start to end and keeps nothing. The walk
// judges every entry by its directory entry type and never follows a
// symbolic link below a root, so it stays inside the folders it was given.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/usage/usage_day.hpp"
#include "agents/usage/usage_tally.hpp"

namespace vz::agents::agent_usage {

// The write-ahead log beside an OpenCode database, as its size and time.
struct UsageWalStamp {
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_unix_ns;
  friend bool operator==(const UsageWalStamp&, const UsageWalStamp&) = default;
};

// What the cache keeps of one parsed log file.
struct UsageFileRecord {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::optional<UsageWalStamp> wal_stamp;
  UsageSource source = UsageSource::ClaudeCode;
  UsageDays days;
  bool partial = false;  // cut short by the byte budget: never reused as is
  friend bool operator==(const UsageFileRecord&, const UsageFileRecord&) = default;
};

// Key (usage_file_key) to record.
using UsageFiles = std::map<std::string, UsageFileRecord>;

struct UsageScanOutcome {
  UsageFiles files;
  std::uint32_t stored_files = 0;  // records written by this scan
  std::uint32_t files_found = 0;   // files the walk accepted, after pruning
  bool incomplete = false;         // something was left out
  bool pruned = false;             // OpenCode message-file records were dropped
};

// The bounds of one scan.
struct UsageScanLimits {
  std::uint32_t max_folders = 20'000;
  std::uint32_t max_depth = 32;
  std::uint32_t max_files = 50'000;
  std::uint64_t byte_budget = 268'435'456;
  std::size_t max_records = 50'000;
};
inline constexpr std::size_t kMaxUsageKeyBytes = 32'768;
inline constexpr std::size_t kMaxAccountHomes = 128;

// The program homes of the provider accounts, each list in name order.
struct AccountHomes {
  std::vector<std::filesystem::path> claude_code;
  std::vector<std::filesystem::path> codex;
};
// Where the scan learns the account homes; given the application data folder.
using AccountHomesSource = std::function<AccountHomes(const std::filesystem::path& app_data)>;

// The sub-folders of "ClaudeAccounts/homes" and "CodexAccounts/homes" in the
// application data folder (by entry type: a link is no account home), in
// name order, at most the first 128 of each; a missing folder gives none.
AccountHomes account_homes_in(const std::filesystem::path& app_data);

// A path as a cache key: valid UTF-8 stays as it is, except that "%" is
// written "%25"; every byte of an invalid sequence is written "%XX". Two
// paths never share a key.
std::string usage_file_key(const std::filesystem::path& path);

// `bytes` with each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The walk and the refresh against `cached` (read, not changed).
UsageScanOutcome scan_within(const std::filesystem::path& home, const AccountHomes& accounts, const UsageFiles& cached,
                             const UsageZone& zone, const UsageScanLimits& limits = {});
UsageScanOutcome scan_within(const std::filesystem::path& home, const std::filesystem::path& app_data,
                             const UsageFiles& cached, const UsageZone& zone);

}  // namespace vz::agents::agent_usage
