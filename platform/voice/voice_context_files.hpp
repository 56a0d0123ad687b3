#pragma once

// Reads one file below a trusted folder without ever following a symbolic
// link: the base folder and every component of the relative path are opened
// one by one with O_NOFOLLOW, each intermediate one must be a directory and
// the last one a regular file no larger than the bound. The open file is
// examined again after the read, so a file that grew, shrank or was
// rewritten meanwhile is refused rather than handed out half old, half new.
//
// Blocks on the file system; call it from the blocking pool. No state; any
// thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vz::platform::voice_context_files {

enum class ReadError : std::uint8_t {
  InvalidPath,     // base not absolute, or a relative component that is not an ordinary name
  NotFound,        // a component is missing
  Redirected,      // a component is a symbolic link
  NotRegularFile,  // an intermediate component is not a folder, or the last one not a file
  TooLarge,        // the file is larger than the bound
  Changed,         // its size or modification time changed while it was read
  Io,
};

std::string_view code(ReadError error);

// The whole content of `base`/`relative`, at most `max_bytes` bytes.
std::expected<std::string, ReadError> read(const std::filesystem::path& base, const std::filesystem::path& relative,
                                           std::size_t max_bytes);

}  // namespace vz::platform::voice_context_files
