#pragma once

// Reading a small private file of ours that another local user, or a link
// planted in our folder, must not be able to substitute: the file is taken
// only when it is a regular file owned by the effective user with exactly
// one hard link, opened without following links, and the open handle names
// the same file that was examined. The read then takes exactly the size the
// check found and makes sure the path still names that file.
//
// Blocks on the file system; no shared state, any thread may call it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include "libs/core/files/unique_fd.hpp"

namespace vz::core {

enum class PrivateFileError : std::uint8_t {
  // Not a regular file, a symbolic link, another owner, a second hard link,
  // larger than allowed, or replaced between the check and the open.
  Refused,
  // The file holds more or fewer bytes than the check found, or the path
  // no longer names it.
  Changed,
  Io,
};

// An examined and opened file.
struct PrivateFileSource {
  UniqueFd file;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
};

// Nothing when the path does not exist; otherwise the open source, or why
// it was refused.
std::expected<std::optional<PrivateFileSource>, PrivateFileError> preflight_private_file(
    const std::filesystem::path& path, std::size_t max_bytes);

// Exactly `source.size` bytes of the file.
std::expected<std::string, PrivateFileError> read_private_file(PrivateFileSource& source,
                                                               const std::filesystem::path& path);

}  // namespace vz::core
