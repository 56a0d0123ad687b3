/*
 * Takes a non-blocking exclusive flock on a file in the data folder and hands back its open
 * descriptor, which holds the lock until closed.
 */
#include "app/instance_lock.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>

namespace vz::app {

InstanceLock acquire_instance_lock(const std::optional<std::filesystem::path>& app_data_dir) {
  if (!app_data_dir) return {};
  std::error_code error;
  std::filesystem::create_directories(*app_data_dir, error);
  if (error) return {};

  const std::filesystem::path path = *app_data_dir / kInstanceLockFileName;
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  // flock needs an open descriptor, not write access, so a lock file that refuses writing can
  // still be locked.
  if (!fd) fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return {};

  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    return InstanceLock{.outcome = LockOutcome::Held, .descriptor = std::move(fd)};
  }
  // Saved at once, before another call can change errno.
  const int lock_error = errno;
  return InstanceLock{.outcome = lock_error == EWOULDBLOCK ? LockOutcome::HeldElsewhere : LockOutcome::Unavailable,
                      .descriptor = {}};
}

}  // namespace vz::app
