#pragma once

// One agent log file to its tokens per local day. The scan calls this once
// per file, from a blocking worker, one file after another; each call reads
// only its own file and keeps nothing. It never fails: what went wrong is in
// the result's flags.
//
// Claude Code, Codex and Grok logs are read line by line (marked_line_reader.hpp,
// at most 64 MiB); Gemini, Droid and Cursor files and OpenCode message files
// are whole documents (bounded_document.hpp, at most 32 MiB), whose bytes and
// flags the result keeps whatever the parser makes of the text; an OpenCode
// database is read row by row (open_code_usage.hpp).

#include <cstdint>
#include <filesystem>

#include "agents/usage/usage_day.hpp"
#include "agents/usage/usage_tally.hpp"
#include "libs/core/files/unique_fd.hpp"

namespace vz::agents::agent_usage {

// `modified_ms`: the file's modification time in milliseconds since the
// Unix epoch (zero or negative when unknown), used by the documents that
// carry no time of their own. `zone`: where instants become days.
// `budget`: the bytes the scan may still read.
ParsedUsageFile parse_file(const std::filesystem::path& path, UsageSource source, std::int64_t modified_ms,
                           const UsageZone& zone, std::uint64_t budget);

// A line-based log (Claude Code, Codex or Grok) already open for reading,
// whose size is `size`. A read failure discards everything the file gave.
ParsedUsageFile parse_line_log(const core::UniqueFd& file, std::uint64_t size, UsageSource source,
                               const UsageZone& zone, std::uint64_t budget);

}  // namespace vz::agents::agent_usage
