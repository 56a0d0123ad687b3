#include "tasks/execution/document_swap.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/core/crypto.hpp"
#include "libs/core/files.hpp"
#include "libs/core/try.hpp"
#include "libs/core/unique_fd.hpp"
#include "libs/tickets/private_files.hpp"

namespace vz::tasks::execution {

namespace {

namespace fs = std::filesystem;
namespace disk = tickets::disk;
using tickets::Error;
using tickets::Result;

const std::unexpected<Error> kUnavailable{Error::PersistenceUnavailable};

template <typename Call>
int retry_interrupted(Call call) {
  int result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

// ".tmp" and six random letters or digits, as the folder's other
// replacements name theirs.
std::optional<std::string> temporary_name() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<std::uint8_t, 6> random{};
  if (!core::fill_random(random)) return std::nullopt;
  std::string name = ".tmp";
  for (std::uint8_t byte : random) name += kAlphabet[byte % kAlphabet.size()];
  return name;
}

// A fresh file of the folder holding `bytes`, flushed to the disk; nothing
// remains when it cannot be made.
std::optional<fs::path> flushed_temporary(const fs::path& folder, std::string_view bytes) {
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
    if (core::write_all(file.get(), bytes) && retry_interrupted([&] { return ::fsync(file.get()); }) == 0) return path;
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

Result<void> swap_in(const fs::path& given_folder, std::string_view bytes, std::string_view name,
                     std::string_view previous_name, std::string_view current) {
  if (bytes.size() > tickets::kFileLimit) return std::unexpected(Error::CapacityExceeded);
  std::error_code error;
  const fs::path folder = fs::absolute(given_folder, error);
  if (error) return kUnavailable;
  // Opening the files checks them (and repairs their modes) first.
  auto old = disk::open_file(folder, name, disk::OpenFor::Reading);
  if (!old && old.error() == ENOENT) return disk::write_file(folder, bytes, name);
  if (!old) return kUnavailable;
  if (auto copy = disk::open_file(folder, previous_name, disk::OpenFor::Reading); !copy && copy.error() != ENOENT) {
    return kUnavailable;
  }
  // The old document becomes the previous copy without being written again,
  // so its own bytes must be on the disk before it is set aside.
  if (retry_interrupted([&] { return ::fdatasync(old->get()); }) != 0) return kUnavailable;
  const std::optional<fs::path> temporary = flushed_temporary(folder, bytes);
  if (!temporary) return kUnavailable;
  const fs::path target = folder / name;
  if (!exchange(*temporary, target)) {
    const int reason = errno;
    ::unlink(temporary->c_str());
    if (!exchange_unsupported(reason)) return kUnavailable;
    VZ_TRY(disk::write_file(folder, current, previous_name));
    return disk::write_file(folder, bytes, name);
  }
  // The temporary name now holds what `name` held: the old document, unless
  // another hand replaced it since it was opened.
  if (!same_file(old->get(), *temporary) || ::rename(temporary->c_str(), (folder / previous_name).c_str()) != 0) {
    // Undone, the temporary file holds the new bytes again; otherwise the
    // old document stays under the temporary name rather than be lost.
    if (exchange(*temporary, target)) ::unlink(temporary->c_str());
    return kUnavailable;
  }
  return disk::sync_directory(folder);
}

}  // namespace vz::tasks::execution
