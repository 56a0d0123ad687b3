#pragma once

// The throw-away profile folders of the isolated browser surfaces. Each
// surface gets "remote-ephemeral-" plus six letters and digits under the
// profile root, made when it opens and deleted with it. A deletion that
// fails is queued (at most 64) and retried on the blocking pool at the next
// open; at start-up every profile an earlier run left behind is renamed to
// "remote-ephemeral-stale-<uuid>" and deleted on a thread of its own.
//
// Profiles are made and dropped on the main thread; the queue is the only
// state shared between threads.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace vz::core {
class BlockingPool;
}

namespace vz::app::shell::browser_surface {

inline constexpr std::size_t kMaxDeferredProfileRemovals = 64;
inline constexpr std::size_t kMaxProfileNameTries = 65'536;

// Owns one surface's profile folder and deletes it when dropped.
class SurfaceProfile {
 public:
  explicit SurfaceProfile(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~SurfaceProfile();
  SurfaceProfile(const SurfaceProfile&) = delete;
  SurfaceProfile& operator=(const SurfaceProfile&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// A new, empty folder of mode 0700 under `root`; none when it cannot be made.
std::unique_ptr<SurfaceProfile> fresh_surface_profile(const std::filesystem::path& root);

// The paths whose deletion failed, oldest first.
std::vector<std::filesystem::path> deferred_profile_removals();
// Takes the queue, deletes what it can and queues again what still exists.
void retry_deferred_profile_removals();
// Starts that retry on `pool` without waiting for it.
void start_deferred_profile_retry(core::BlockingPool& pool);

// The profile root, checked, with the sweep of what an earlier run left:
// stale folders are renamed at once and deleted by the "browser-profile-sweep"
// thread, which the sweep owns and joins when it is dropped.
class ProfileRoot {
 public:
  // None when `root` is empty, relative, holds a NUL or is not a folder.
  static std::optional<ProfileRoot> open(const std::filesystem::path& root);
  ProfileRoot(ProfileRoot&&) = default;
  ProfileRoot& operator=(ProfileRoot&&) = default;
  ~ProfileRoot();

  const std::filesystem::path& path() const { return root_; }
  // Waits for the sweep thread, if one runs.
  void finish_sweep();

 private:
  explicit ProfileRoot(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
  std::unique_ptr<std::thread> sweep_;
};

}  // namespace vz::app::shell::browser_surface
