#pragma once

// OpenCode keeps each message as one JSON document, either as a file of its
// own or as a row of its SQLite database. Assistant messages carry their
// tokens and their creation time.
//
// The database belongs to a running OpenCode and to whoever could write the
// user's files: it is opened read-only (never created), with a 250 ms wait
// for a lock, an untrusted schema, SQLite's defensive mode and no extension
// loading, and read with one fixed query that measures each message before
// it loads it, so a message over 4 MiB is never loaded. At most 250,000 rows
// are examined. Blocking; any thread; each call opens and closes its own
// connection.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "agents/usage/usage_day.hpp"
#include "agents/usage/usage_tally.hpp"

namespace vz::agents::agent_usage {

inline constexpr std::int64_t kOpenCodeMaxRows = 250'000;
inline constexpr std::int64_t kOpenCodeMaxMessageBytes = 4'194'304;
inline constexpr int kOpenCodeBusyTimeoutMs = 250;
// The scan's whole budget: a database cut by a smaller one is partial.
inline constexpr std::uint64_t kScanBudgetBytes = 268'435'456;

// Adds one message's tokens into `days`. A message that does not parse, is
// not an assistant message, has no tokens or no positive creation time, or
// whose time lies outside the day range changes nothing.
void merge_open_code_payload(UsageDays& days, std::string_view payload, const UsageZone& zone);

// True for a file whose name's extension is "db": the text after the last
// dot, that dot not being the name's first character.
bool is_open_code_database(const std::filesystem::path& path);

// Reads the messages of an OpenCode database within `budget` bytes.
ParsedUsageFile open_code_database_days(const std::filesystem::path& path, const UsageZone& zone, std::uint64_t budget);

}  // namespace vz::agents::agent_usage
