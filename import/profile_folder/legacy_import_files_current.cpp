/*
 * Reads files through a descriptor that is compared with the path before and after use, and writes
 * copies that take their final name only once complete. preflight_legacy_import_source looks at
 * the path, opens it and compares the two looks. Its result carries descriptor, size, device and
 * inode to NativeLegacyImportSource::read, which consumes it and looks at the path once more.
 * persist_legacy_recovery_copy uses the same pair to compare an existing file with the wanted
 * bytes, or else writes a new one.
 */
#include "import/profile_folder/legacy_import_files_current.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/core/files/files.hpp"
#include "libs/core/uuid.hpp"

namespace vz::import {
namespace {

// Holds the default reason, Unreadable. The recovery copy returns no other reason, so differing
// bytes and a failed write look alike to its caller.
const std::unexpected<SourceRefused> kRefused{SourceRefused{}};

std::unexpected<SourceRefused> refused(SourceRefusal reason) { return std::unexpected(SourceRefused{reason}); }

// Why `info` is no regular file of the effective user with one link; none
// when it is one.
std::optional<SourceRefusal> unlike_private_single_file(const struct stat& info) {
  // The order picks the reason: a link is no regular file either, so testing the type first would
  // report NotAFile for it.
  if (S_ISLNK(info.st_mode)) return SourceRefusal::Link;
  if (!S_ISREG(info.st_mode)) return SourceRefusal::NotAFile;
  if (info.st_uid != ::geteuid()) return SourceRefusal::OtherOwner;
  if (info.st_nlink != 1) return SourceRefusal::MoreLinks;
  return std::nullopt;
}

// Reads into `buffer` until it is full; false on an error or an early end.
bool read_exactly(int fd, std::string& buffer) {
  std::size_t filled = 0;
  // read may deliver less than asked, so each round continues behind what came. An empty buffer
  // succeeds without a read.
  while (filled < buffer.size()) {
    const ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

bool at_end_of_file(int fd) {
  char extra = 0;
  for (;;) {
    const ssize_t got = ::read(fd, &extra, 1);
    if (got < 0 && errno == EINTR) continue;
    // Both a further byte (1) and a read error (-1) give false.
    return got == 0;
  }
}

bool sync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

std::expected<void, SourceRefused> existing_copy_matches(const std::filesystem::path& destination,
                                                         std::string_view bytes) {
  // With bytes.size() as the bound, a longer file is refused before any of it is read; a shorter
  // one is read and fails the comparison.
  auto checked = preflight_legacy_import_source(destination, bytes.size());
  if (!checked || !*checked) return kRefused;
  auto content = NativeLegacyImportSource::read(std::move(**checked), destination);
  if (!content || *content != bytes) return kRefused;
  return {};
}

// Writes `bytes` to a new temporary file, flushes it and links it to
// `destination`, which must not exist. The temporary name goes on every path.
std::expected<void, SourceRefused> write_new_copy(const std::filesystem::path& directory,
                                                  const std::filesystem::path& destination, std::string_view bytes) {
  const std::filesystem::path temporary = directory / (".legacy-import-" + core::Uuid::v4().to_string() + ".tmp");
  // O_EXCL fails on a name already in use, so a leftover file is not written into. The folder is
  // the destination's own because a hard link cannot cross file systems.
  auto fd = core::open_no_follow(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return kRefused;
  // The chain fixes the order: the bytes are flushed before the destination names them. link fails
  // when the destination exists, where rename would replace it. fchmod restores mode bits the
  // umask may have cleared.
  const bool written = core::write_all(fd->get(), bytes) && sync_retrying(fd->get()) && ::fchmod(fd->get(), 0600) == 0 &&
                       ::link(temporary.c_str(), destination.c_str()) == 0;
  // Reached on success and failure alike. Removing the temporary name brings the copy's link count
  // back to 1, which a later preflight demands.
  fd->reset();
  ::unlink(temporary.c_str());
  if (!written) return kRefused;
  // The new name is an entry of the folder, so the folder needs its own flush. A failure here is
  // refused with the finished copy left in place.
  auto folder = core::open_no_follow(directory, O_RDONLY | O_DIRECTORY);
  if (!folder || !sync_retrying(folder->get())) return kRefused;
  return {};
}

}  // namespace

std::expected<std::optional<NativeLegacyImportSource>, SourceRefused> preflight_legacy_import_source(
    const std::filesystem::path& path, std::uint64_t max_bytes) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) {
    // Only ENOENT means absent; a parent folder that may not be searched, for example, is a
    // refusal.
    if (errno == ENOENT) return std::nullopt;
    return kRefused;
  }
  if (auto unlike = unlike_private_single_file(seen)) return refused(*unlike);
  // O_NONBLOCK: should a pipe take the file's place after the look, opening
  // it must not wait for a writer; the check below then refuses it.
  auto fd = core::open_no_follow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return kRefused;
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0) return kRefused;
  // Device and inode identify a file, so a difference shows that the name was given to another one
  // between lstat and open.
  if (unlike_private_single_file(opened) || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
    return refused(SourceRefusal::Changed);
  }
  // The bound is inclusive: 10 bytes pass a bound of 10 and fail one of 9.
  if (static_cast<std::uint64_t>(opened.st_size) > max_bytes) return refused(SourceRefusal::TooLarge);
  return NativeLegacyImportSource(std::move(*fd), static_cast<std::uint64_t>(opened.st_size),
                                  static_cast<std::uint64_t>(seen.st_dev), static_cast<std::uint64_t>(seen.st_ino));
}

std::expected<std::string, SourceRefused> NativeLegacyImportSource::read(NativeLegacyImportSource source,
                                                                         const std::filesystem::path& path) {
  // Taking the descriptor into a local closes it on every return below.
  const core::UniqueFd fd = std::move(source.fd_);
  std::string buffer(source.size_, '\0');
  if (!read_exactly(fd.get(), buffer) || !at_end_of_file(fd.get())) return refused(SourceRefusal::Changed);
  struct stat again {};
  // The descriptor still reads a renamed or deleted file to its end, so only this look at the path
  // notices a replacement.
  if (::lstat(path.c_str(), &again) != 0 || !S_ISREG(again.st_mode) ||
      static_cast<std::uint64_t>(again.st_dev) != source.device_ ||
      static_cast<std::uint64_t>(again.st_ino) != source.inode_ ||
      static_cast<std::uint64_t>(again.st_size) != source.size_) {
    return refused(SourceRefusal::Changed);
  }
  return buffer;
}

std::expected<void, SourceRefused> persist_legacy_recovery_copy(const std::filesystem::path& directory,
                                                                std::string_view name, std::string_view bytes) {
  // The exact match also keeps separators and parent steps out of the joined path:
  // "../agents.json" is not in the list.
  if (std::ranges::find(kLegacySourceFileNames, name) == kLegacySourceFileNames.end()) return kRefused;
  const std::filesystem::path destination = directory / name;
  struct stat existing {};
  // stat follows links, so a link to a file goes on to the comparison, whose lstat refuses it. A
  // dangling link fails here and is refused by link instead.
  if (::stat(destination.c_str(), &existing) == 0) return existing_copy_matches(destination, bytes);
  return write_new_copy(directory, destination, bytes);
}

}  // namespace vz::import
