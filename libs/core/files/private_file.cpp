/*
 * Takes a file in two steps that share a PrivateFileSource. The first examines the path, opens it
 * and examines the open handle, then records device, inode and size. The second reads through that
 * handle and compares the path with the record once more, so it needs the same path the first was
 * given.
 */
#include "libs/core/files/private_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vz::core {
namespace {

bool private_regular_file(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_nlink == 1;
}

}  // namespace

std::expected<std::optional<PrivateFileSource>, PrivateFileError> preflight_private_file(
    const std::filesystem::path& path, std::size_t max_bytes) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) {
    // ENOTDIR means a parent component is not a folder, so nothing can exist at the path either.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(PrivateFileError::Io);
  }
  if (!private_regular_file(seen) || static_cast<std::uint64_t>(seen.st_size) > max_bytes) {
    return std::unexpected(PrivateFileError::Refused);
  }
  int fd;
  do {
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since lstat; the
    // fstat check then refuses it.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Gone or turned into a link since it was examined.
    if (errno == ENOENT || errno == ELOOP) return std::unexpected(PrivateFileError::Refused);
    return std::unexpected(PrivateFileError::Io);
  }
  PrivateFileSource source{UniqueFd(fd), seen.st_dev, seen.st_ino, 0};
  struct stat opened {};
  if (::fstat(source.file.get(), &opened) != 0) return std::unexpected(PrivateFileError::Io);
  if (!private_regular_file(opened) || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino ||
      static_cast<std::uint64_t>(opened.st_size) > max_bytes) {
    return std::unexpected(PrivateFileError::Refused);
  }
  // The size comes from the handle, since the file may have grown, within the bound, after lstat.
  source.size = static_cast<std::uint64_t>(opened.st_size);
  return source;
}

std::expected<std::string, PrivateFileError> read_private_file(PrivateFileSource& source,
                                                               const std::filesystem::path& path) {
  // The spare byte exposes growth. With a recorded size of 7 the buffer holds 8, so a file that
  // now has 13 bytes fills all 8, which is not 7, and the result is Changed. A shrunken file ends
  // early and fails the same comparison.
  std::string bytes(static_cast<std::size_t>(source.size) + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(source.file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PrivateFileError::Io);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled != source.size) return std::unexpected(PrivateFileError::Changed);
  bytes.resize(filled);
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != source.device ||
      now.st_ino != source.inode || static_cast<std::uint64_t>(now.st_size) != source.size) {
    return std::unexpected(PrivateFileError::Changed);
  }
  return bytes;
}

}  // namespace vz::core
