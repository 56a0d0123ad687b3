/*
 * Takes the single-instance lock in steps: private folder, lock file, check of the file type, then
 * a non-blocking flock. A failed step ends the attempt with its own reason, and the descriptor is
 * handed to the caller only when the lock was obtained.
 */
#include "app/startup/instance_lock.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "libs/core/files/files.hpp"

namespace vz::app {
namespace {

// The reason is stored as a view, so pass only text that outlives the result, such as a literal.
InstanceLock unavailable(std::string_view reason) {
  return InstanceLock{.outcome = LockOutcome::Unavailable, .descriptor = {}, .unavailable_reason = reason};
}

// O_NONBLOCK keeps the open of a FIFO from waiting for ever for a peer.
core::UniqueFd open_lock_file(const std::filesystem::path& path) {
  constexpr int kFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | kFlags, 0600));
  if (!fd) fd.reset(::open(path.c_str(), O_RDONLY | kFlags));
  return fd;
}

}  // namespace

InstanceLock acquire_instance_lock(const std::optional<std::filesystem::path>& app_data_dir) {
  if (!app_data_dir) return unavailable("no_data_folder");
  if (!core::create_private_directories(*app_data_dir)) return unavailable("data_folder_unusable");

  core::UniqueFd fd = open_lock_file(*app_data_dir / kInstanceLockFileName);
  if (!fd) return unavailable("lock_file_unusable");
  struct stat info {};
  // Asks about the open descriptor, not the path, so the file checked is the one locked below.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return unavailable("lock_file_not_regular");

  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    return InstanceLock{.outcome = LockOutcome::Held, .descriptor = std::move(fd)};
  }
  if (errno == EWOULDBLOCK) return InstanceLock{.outcome = LockOutcome::HeldElsewhere, .descriptor = {}};
  return unavailable("lock_refused");  // ENOLCK and the like: the file system keeps no locks
}

}  // namespace vz::app
