#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "libs/core/files/unique_fd.hpp"

// The single-instance lock: an exclusive advisory lock on "instance.lock" in
// the application data folder, taken before any logger, service or window
// exists and held until the loop's final exit (or the process's end: the
// kernel drops it with the descriptor, so a crashed instance never blocks a
// later start). The descriptor is close-on-exec, so programs the application
// starts never keep it alive.
namespace vz::app {

inline constexpr const char* kInstanceLockFileName = "instance.lock";

enum class LockOutcome : std::uint8_t {
  Held,           // this process holds the lock
  HeldElsewhere,  // another process holds it: a second launch
  Unavailable,    // no usable lock file or no lock support; start without one
};

struct InstanceLock {
  LockOutcome outcome = LockOutcome::Unavailable;
  core::UniqueFd descriptor;  // valid only when Held
  // When Unavailable, why the program runs without single-instance
  // protection (a stable snake_case reason), for the log once it exists.
  std::string_view unavailable_reason{};
};

// Creates the folder owner-only (with parents; an existing one of this user
// is narrowed to 0700) and takes the lock without waiting. The lock file is
// created 0600, never through a symbolic link, and is opened read-only when
// it cannot be opened for writing; anything but a regular file there (a
// FIFO, a folder) is not used. Blocks only on the file system, never on a
// peer; call before other threads exist.
InstanceLock acquire_instance_lock(const std::optional<std::filesystem::path>& app_data_dir);

}  // namespace vz::app
