#pragma once

// Opening and reading the agent programs' files for the usage parsers. The
// files belong to other programs and may change while they are read; every
// read here is bounded by its caller. Blocking; any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "libs/core/files/unique_fd.hpp"

namespace vz::agents::agent_usage {

struct OpenUsageFile {
  core::UniqueFd fd;
  std::uint64_t size = 0;  // from the open file's metadata
};

// Opens `path` read-only and measures it; nothing when either fails. The
// open never waits (a FIFO reads as empty or fails), and a final symbolic
// link is followed as the walk that found the file saw it.
std::optional<OpenUsageFile> open_usage_file(const std::filesystem::path& path);

// One read(2) into `buffer`, resumed after EINTR: the bytes read (0 at the
// end of the file), or nothing when the read failed.
std::optional<std::size_t> read_some(const core::UniqueFd& file, std::span<char> buffer);

}  // namespace vz::agents::agent_usage
