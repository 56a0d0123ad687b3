#include "libs/tickets/private_files.hpp"

#include <array>
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/core/clock.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/files/disk_full.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/try.hpp"

namespace vz::tickets::disk {
namespace {

const std::unexpected<Error> kUnavailable{Error::PersistenceUnavailable};

// A write that failed with `error` (its errno): a full disk is said as such.
std::unexpected<Error> write_failure(int error) {
  return std::unexpected(core::disk_full_errno(error) ? Error::DiskFull : Error::PersistenceUnavailable);
}

// The file is ours alone: a regular file with one link, owned by us.
bool is_private_file(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == ::geteuid();
}

std::filesystem::path absolute_folder(const std::filesystem::path& folder) {
  if (folder.is_absolute()) return folder;
  std::error_code error;
  std::filesystem::path working = std::filesystem::current_path(error);
  if (error) return {};
  return working / folder;
}

// Creates, fills and flushes the temporary file, then renames it over the
// target; the temporary file is removed when any step before the rename fails.
Result<void> replace_with(const std::filesystem::path& folder, std::string_view bytes, std::string_view name) {
  constexpr int kAttempts = 64;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::optional<std::string> temporary = temporary_name();
    if (!temporary) return kUnavailable;
    std::filesystem::path temporary_path = folder / *temporary;
    core::UniqueFd file(retry_interrupted(
        [&] { return ::open(temporary_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); }));
    if (!file) {
      if (errno == EEXIST) continue;
      return write_failure(errno);
    }
    bool placed = core::write_all(file.get(), bytes) && retry_interrupted([&] { return ::fsync(file.get()); }) == 0 &&
                  ::rename(temporary_path.c_str(), (folder / name).c_str()) == 0;
    if (!placed) {
      const int failure = errno;
      ::unlink(temporary_path.c_str());
      return write_failure(failure);
    }
    return {};
  }
  return kUnavailable;
}

}  // namespace

std::optional<std::string> temporary_name() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<std::uint8_t, 6> random{};
  if (!core::fill_random(random)) return std::nullopt;
  std::string name = ".tmp";
  for (std::uint8_t byte : random) name += kAlphabet[byte % kAlphabet.size()];
  return name;
}

const core::Clock& clock_or_system(const core::Clock* clock) {
  static const core::SystemClock kSystemClock;
  return clock != nullptr ? *clock : kSystemClock;
}

std::expected<core::UniqueFd, int> open_file(const std::filesystem::path& folder, std::string_view name, OpenFor how) {
  std::filesystem::path path = folder / name;
  int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (how == OpenFor::Reading ? O_RDONLY : (O_RDWR | O_CREAT));
  core::UniqueFd file(retry_interrupted([&] { return ::open(path.c_str(), flags, 0600); }));
  if (!file) return std::unexpected(errno);
  if (!is_private_file(file.get())) return std::unexpected(EACCES);
  if (retry_interrupted([&] { return ::fchmod(file.get(), 0600); }) != 0) return std::unexpected(errno);
  return file;
}

Result<void> private_directory(const std::filesystem::path& folder) {
  if (folder.empty() || !core::create_private_directories(folder)) return kUnavailable;
  core::UniqueFd directory(
      retry_interrupted([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!directory) return kUnavailable;
  struct stat info {};
  if (::fstat(directory.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return kUnavailable;
  }
  if (retry_interrupted([&] { return ::fchmod(directory.get(), 0700); }) != 0) return kUnavailable;
  return {};
}

Result<void> sync_directory(const std::filesystem::path& folder) {
  core::UniqueFd directory(retry_interrupted([&] { return ::open(folder.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!directory || retry_interrupted([&] { return ::fsync(directory.get()); }) != 0) return kUnavailable;
  return {};
}

Result<std::optional<std::string>> read_file(const std::filesystem::path& folder, std::string_view name) {
  auto file = open_file(folder, name, OpenFor::Reading);
  if (!file) {
    if (file.error() == ENOENT) return std::optional<std::string>();
    return kUnavailable;
  }
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) return kUnavailable;
  if (static_cast<std::uintmax_t>(info.st_size) > kFileLimit) return std::unexpected(Error::CapacityExceeded);

  auto bytes = core::read_to_end(file->get(), static_cast<std::size_t>(info.st_size), kFileLimit);
  if (!bytes && bytes.error() == EFBIG) return std::unexpected(Error::CapacityExceeded);
  if (!bytes) return kUnavailable;
  return std::optional<std::string>(std::move(*bytes));
}

Result<void> write_file(const std::filesystem::path& folder, std::string_view bytes, std::string_view name,
                        std::size_t limit) {
  if (bytes.size() > limit) return std::unexpected(Error::CapacityExceeded);
  // Opening the target checks it (and repairs its mode) before it is replaced.
  if (auto target = open_file(folder, name, OpenFor::Reading); !target && target.error() != ENOENT) {
    return kUnavailable;
  }
  std::filesystem::path absolute = absolute_folder(folder);
  if (absolute.empty()) return kUnavailable;
  VZ_TRY(replace_with(absolute, bytes, name));
  return sync_directory(absolute);
}

Result<HeldLock> try_lock(const std::filesystem::path& folder, std::string_view name) {
  auto file = open_file(folder, name, OpenFor::Locking);
  if (!file) return kUnavailable;
  if (retry_interrupted([&] { return ::flock(file->get(), LOCK_EX | LOCK_NB); }) != 0) {
    return std::unexpected(Error::StoreBusy);
  }
  return HeldLock(std::move(*file));
}

Result<HeldLock> take_lock(const std::filesystem::path& folder, std::string_view name, const LockWait& wait,
                           const core::Clock& clock) {
  VZ_TRY(private_directory(folder));
  auto file = open_file(folder, name, OpenFor::Locking);
  if (!file) return kUnavailable;
  const core::SteadyTime deadline = clock.now_monotonic() + wait.timeout;
  while (true) {
    if (retry_interrupted([&] { return ::flock(file->get(), LOCK_EX | LOCK_NB); }) == 0) {
      return HeldLock(std::move(*file));
    }
    if (errno != EWOULDBLOCK || clock.now_monotonic() >= deadline) return std::unexpected(Error::StoreBusy);
    std::this_thread::sleep_for(wait.retry);
  }
}

}  // namespace vz::tickets::disk
