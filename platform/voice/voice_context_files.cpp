/*
 * Reads a bounded file below a base folder by walking the path one descriptor at a time. read()
 * first checks the names without touching the disk, then opens the base, each folder in turn
 * relative to the one before, and at last the file. read_open_file() takes its facts from the open
 * descriptor, before and after reading, so they belong to the file that is actually read. Failed
 * opens are turned into ReadError by the two error helpers.
 */
#include "platform/voice/voice_context_files.hpp"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/core/files/unique_fd.hpp"

namespace vz::platform::voice_context_files {
namespace {

// Used directly for the last component, where O_NOFOLLOW reports a link as ELOOP. Codes not
// listed, such as EACCES for a missing permission, become Io.
ReadError open_error(int error_number) {
  switch (error_number) {
    case ENOENT:
      return ReadError::NotFound;
    case ELOOP:
      return ReadError::Redirected;
    case ENOTDIR:
      return ReadError::NotRegularFile;
    default:
      return ReadError::Io;
  }
}

// Opening a link with O_DIRECTORY | O_NOFOLLOW fails with ENOTDIR, not
// ELOOP; look at the entry itself to tell a link from a file.
ReadError folder_open_error(int parent, const char* name, int error_number) {
  struct stat info {};
  // The error number comes in as an argument because fstatat may overwrite errno. If the entry is
  // no link, or has gone by now, the original error decides.
  if (error_number == ENOTDIR && ::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
    return ReadError::Redirected;
  }
  return open_error(error_number);
}

// A rewrite of the same length leaves the size equal and shows in the modification time, which is
// why that is compared down to the nanosecond.
bool same_version(const struct stat& before, const struct stat& after) {
  return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
         before.st_mtim.tv_nsec == after.st_mtim.tv_nsec && before.st_ino == after.st_ino;
}

// The components of `relative`, each an ordinary name; empty when one is not.
std::vector<std::string> ordinary_components(const std::filesystem::path& relative) {
  std::vector<std::string> names;
  // An empty result means a refusal to the caller, so the empty path needs no error of its own. A
  // trailing slash, as in "a/b/", gives an empty last component and is refused in the loop.
  if (relative.empty() || relative.has_root_path()) return {};
  for (const auto& part : relative) {
    const std::string& name = part.native();
    if (name.empty() || name == "." || name == "..") return {};
    names.push_back(name);
  }
  return names;
}

std::expected<std::string, ReadError> read_open_file(int fd, std::size_t max_bytes) {
  struct stat before {};
  if (::fstat(fd, &before) != 0) return std::unexpected(ReadError::Io);
  if (!S_ISREG(before.st_mode)) return std::unexpected(ReadError::NotRegularFile);
  const auto size = static_cast<std::size_t>(before.st_size);
  // Checked before the buffer is allocated, so the bound also limits the memory; a file of exactly
  // max_bytes passes.
  if (size > max_bytes) return std::unexpected(ReadError::TooLarge);
  // One byte more than announced, so a file that grew is noticed.
  std::string bytes(size + 1, '\0');
  std::size_t filled = 0;
  // read may return less than asked for, so it goes on until the buffer is full or the file ends.
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadError::Io);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  struct stat after {};
  if (::fstat(fd, &after) != 0) return std::unexpected(ReadError::Io);
  // With 5 bytes announced the buffer holds 6: a file that grew fills all 6, one cut to 3 stops at
  // 3, and both differ from 5.
  if (filled != size || !same_version(before, after)) return std::unexpected(ReadError::Changed);
  bytes.resize(size);
  return bytes;
}

}  // namespace

// Without a default label the compiler can warn when a new enumerator has no text; the last return
// serves values outside the enumeration.
std::string_view code(ReadError error) {
  switch (error) {
    case ReadError::InvalidPath:
      return "invalid_path";
    case ReadError::NotFound:
      return "not_found";
    case ReadError::Redirected:
      return "redirected";
    case ReadError::NotRegularFile:
      return "not_regular_file";
    case ReadError::TooLarge:
      return "too_large";
    case ReadError::Changed:
      return "changed";
    case ReadError::Io:
      return "io";
  }
  return "io";
}

std::expected<std::string, ReadError> read(const std::filesystem::path& base, const std::filesystem::path& relative,
                                           std::size_t max_bytes) {
  const std::vector<std::string> names = ordinary_components(relative);
  if (!base.is_absolute() || names.empty()) return std::unexpected(ReadError::InvalidPath);
  core::UniqueFd folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return std::unexpected(folder_open_error(AT_FDCWD, base.c_str(), errno));
  // Stops before the last name: "a/b/file.txt" opens a and b here, and a single name skips the
  // loop.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    core::UniqueFd next(::openat(folder.get(), names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(folder_open_error(folder.get(), names[i].c_str(), errno));
    // Replaced only now, since openat and the error check above still need the parent's
    // descriptor.
    folder = std::move(next);
  }
  // O_NONBLOCK: a FIFO in the file's place must not hang the read; fstat
  // refuses it afterwards.
  core::UniqueFd file(
      ::openat(folder.get(), names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return std::unexpected(open_error(errno));
  return read_open_file(file.get(), max_bytes);
}

}  // namespace vz::platform::voice_context_files
