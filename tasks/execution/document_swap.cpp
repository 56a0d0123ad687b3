#include "tasks/execution/document_swap.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "libs/core/files/files.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "libs/core/try.hpp"
#include "libs/tickets/private_files.hpp"

namespace vz::tasks::execution {

namespace {

namespace fs = std::filesystem;
namespace disk = tickets::disk;
using tickets::Error;
using tickets::Result;

const std::unexpected<Error> kUnavailable{Error::PersistenceUnavailable};

using disk::retry_interrupted;
using disk::temporary_name;

// How much is written before the disk is asked to start on it.
constexpr std::size_t kWritebackStep = 4 * 1024 * 1024;

// Starts the disk on the bytes written since `started` once they come to a
// step, so that the final flush finds most of the file under way already.
// Only a head start: the flush is what makes the file durable.
void start_writeback(int fd, std::size_t written, std::size_t& started) {
  if (written - started < kWritebackStep) return;
  ::sync_file_range(fd, static_cast<off64_t>(started), static_cast<off64_t>(written - started), SYNC_FILE_RANGE_WRITE);
  started = written;
}

// Writes the pieces in order, as many at a time as one call takes.
bool write_pieces(int fd, std::span<const std::string_view> pieces) {
  std::vector<iovec> batch;
  std::size_t at = 0;      // the first piece not fully written
  std::size_t offset = 0;  // how much of it is
  std::size_t total = 0;   // bytes written so far
  std::size_t started = 0;
  while (at < pieces.size()) {
    batch.clear();
    for (std::size_t i = at; i < pieces.size() && batch.size() < IOV_MAX; ++i) {
      const std::string_view piece = i == at ? pieces[i].substr(offset) : pieces[i];
      batch.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    const ssize_t written = ::writev(fd, batch.data(), static_cast<int>(batch.size()));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    auto left = static_cast<std::size_t>(written);
    total += left;
    start_writeback(fd, total, started);
    // Empty pieces are passed over here too.
    while (at < pieces.size() && pieces[at].size() - offset <= left) {
      left -= pieces[at].size() - offset;
      ++at;
      offset = 0;
    }
    if (written == 0 && at < pieces.size()) return false;
    offset += left;
  }
  return true;
}

std::size_t total_size(std::span<const std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  return size;
}

// A fresh file of the folder holding the pieces, flushed to the disk;
// nothing remains when it cannot be made.
std::optional<fs::path> flushed_temporary(const fs::path& folder, std::span<const std::string_view> pieces) {
  constexpr int kAttempts = 64;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::optional<std::string> name = temporary_name();
    if (!name) return std::nullopt;
    fs::path path = folder / *name;
    core::UniqueFd file(retry_interrupted(
        [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); }));
    if (!file) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    if (write_pieces(file.get(), pieces) && retry_interrupted([&] { return ::fsync(file.get()); }) == 0) return path;
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return std::nullopt;
}

bool exchange(const fs::path& one, const fs::path& other) {
  return ::renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0;
}

// Whether the entry at `path` (not followed) is the open file `fd`.
bool same_file(int fd, const fs::path& path) {
  struct stat held {};
  struct stat at {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &at) == 0 && held.st_dev == at.st_dev &&
         held.st_ino == at.st_ino;
}

bool exchange_unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

}  // namespace

std::string joined(std::span<const std::string_view> pieces);

namespace {

// The older way, for a file system without the exchange: the old bytes
// written as the previous copy, then the new document.
Result<void> write_both(const fs::path& folder, std::span<const std::string_view> pieces, std::string_view name,
                        std::string_view previous_name) {
  const std::optional<std::string> current = VZ_TRY(disk::read_file(folder, name));
  if (current) VZ_TRY(disk::write_file(folder, *current, previous_name));
  return disk::write_file(folder, joined(pieces), name);
}

// How far a comparison has come through the pieces.
struct PieceCursor {
  std::span<const std::string_view> pieces;
  std::size_t at = 0;
  std::size_t offset = 0;

  // Compares `data` with the bytes that come next; false at the first
  // difference or past the end.
  bool matches(std::string_view data) {
    while (!data.empty()) {
      if (at == pieces.size()) return false;
      const std::string_view rest = pieces[at].substr(offset);
      const std::size_t length = std::min(rest.size(), data.size());
      if (data.substr(0, length) != rest.substr(0, length)) return false;
      data.remove_prefix(length);
      offset += length;
      if (offset == pieces[at].size()) {
        ++at;
        offset = 0;
      }
    }
    return true;
  }

  bool at_end() {
    while (at < pieces.size() && offset == pieces[at].size()) {
      ++at;
      offset = 0;
    }
    return at == pieces.size();
  }
};

}  // namespace

bool holds_exactly(const fs::path& folder, std::string_view name, std::span<const std::string_view> pieces) {
  auto file = disk::open_file(folder, name, disk::OpenFor::Reading);
  struct stat info {};
  if (!file || ::fstat(file->get(), &info) != 0 || static_cast<std::size_t>(info.st_size) != total_size(pieces)) {
    return false;
  }
  std::vector<char> chunk(64 * 1024);
  PieceCursor cursor{.pieces = pieces};
  while (true) {
    const ssize_t got = ::read(file->get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return cursor.at_end();
    if (!cursor.matches(std::string_view(chunk.data(), static_cast<std::size_t>(got)))) return false;
  }
}

std::string joined(std::span<const std::string_view> pieces) {
  std::string text;
  text.reserve(total_size(pieces));
  for (std::string_view piece : pieces) text += piece;
  return text;
}

Result<void> swap_in(const fs::path& given_folder, std::span<const std::string_view> pieces, std::string_view name,
                     std::string_view previous_name, core::UniqueFd* replaced_copy) {
  if (total_size(pieces) > tickets::kFileLimit) return std::unexpected(Error::CapacityExceeded);
  std::error_code error;
  const fs::path folder = fs::absolute(given_folder, error);
  if (error) return kUnavailable;
  // Opening the files checks them (and repairs their modes) first.
  auto old = disk::open_file(folder, name, disk::OpenFor::Reading);
  if (!old && old.error() == ENOENT) return disk::write_file(folder, joined(pieces), name);
  if (!old) return kUnavailable;
  auto copy = disk::open_file(folder, previous_name, disk::OpenFor::Reading);
  if (!copy && copy.error() != ENOENT) return kUnavailable;
  // The old document becomes the previous copy without being written again,
  // so its own bytes must be on the disk before it is set aside.
  if (retry_interrupted([&] { return ::fdatasync(old->get()); }) != 0) return kUnavailable;
  const std::optional<fs::path> temporary = flushed_temporary(folder, pieces);
  if (!temporary) return kUnavailable;
  const fs::path target = folder / name;
  if (!exchange(*temporary, target)) {
    const int reason = errno;
    ::unlink(temporary->c_str());
    if (!exchange_unsupported(reason)) return kUnavailable;
    return write_both(folder, pieces, name, previous_name);
  }
  // The temporary name now holds what `name` held: the old document, unless
  // another hand replaced it since it was opened.
  if (!same_file(old->get(), *temporary) || ::rename(temporary->c_str(), (folder / previous_name).c_str()) != 0) {
    // Undone, the temporary file holds the new bytes again; otherwise the
    // old document stays under the temporary name rather than be lost.
    if (exchange(*temporary, target)) ::unlink(temporary->c_str());
    return kUnavailable;
  }
  // Held open, the copy just replaced is freed when the caller lets it go
  // rather than during the rename.
  if (copy && replaced_copy != nullptr) *replaced_copy = std::move(*copy);
  return disk::sync_directory(folder);
}

}  // namespace vz::tasks::execution
