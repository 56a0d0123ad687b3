/*
 * Makes, deletes and sweeps the profile folders. A SurfaceProfile deletes its folder when dropped
 * and, if that fails, puts the path in a process-wide queue behind a mutex; a retry takes the
 * whole queue and puts back what still exists. `ProfileRoot::open` first renames what earlier runs
 * left, on the calling thread, then hands the slow deletion to a thread of its own. Whatever is
 * lost on the way keeps a name with the common prefix, so a later sweep finds it again.
 */
#include "app/shell/browser_surface_profiles.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/log.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/uuid.hpp"

namespace vz::app::shell::browser_surface {
namespace {

constexpr std::string_view kProfilePrefix = "remote-ephemeral-";
constexpr std::string_view kStalePrefix = "remote-ephemeral-stale-";
constexpr std::string_view kNameCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

struct DeferredRemovals {
  std::mutex mutex;
  std::vector<std::filesystem::path> paths;  // guarded by mutex
};

// Built on first use and shared by the whole process; C++ makes that first use thread-safe.
DeferredRemovals& deferred() {
  static DeferredRemovals removals;
  return removals;
}

// Deletes `folder` with everything in it; true when it is gone.
bool remove_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  // Judged by what is left on disk, not by the error: a folder that was already missing counts as
  // gone, and one deleted only in part does not.
  return !std::filesystem::exists(std::filesystem::symlink_status(folder, error));
}

void defer(std::filesystem::path folder) {
  DeferredRemovals& removals = deferred();
  std::lock_guard lock(removals.mutex);
  // With 64 paths waiting, a further one is dropped without a word; its folder stays on disk until
  // a later start sweeps it.
  if (removals.paths.size() < kMaxDeferredProfileRemovals) removals.paths.push_back(std::move(folder));
}

// A version-4 UUID as 32 lower-case hexadecimal digits.
std::string simple_uuid() {
  std::string text = core::Uuid::v4().to_string();
  std::erase(text, '-');
  return text;
}

std::string random_name() {
  // On the heap: an engine in the thread's own storage would cost every
  // thread of the process (the web view's too) its 2.5 KB, drawing or not.
  thread_local const auto random = std::make_unique<std::mt19937_64>(std::random_device{}());
  // Both ends are included, hence size minus one: indexes 0 to 61 for the 62 characters.
  std::uniform_int_distribution<std::size_t> pick(0, kNameCharacters.size() - 1);
  std::string name(kProfilePrefix);
  for (int i = 0; i < 6; ++i) name.push_back(kNameCharacters[pick(*random)]);
  return name;
}

// An earlier run's profile: a real folder (not a link) named like one and
// last changed before `started`.
bool stale_profile(const std::filesystem::directory_entry& entry, std::filesystem::file_time_type started) {
  const std::string name = entry.path().filename().native();
  // The stale prefix starts with the profile prefix, so folders an interrupted sweep had already
  // renamed match here and are taken up again.
  if (name.size() <= 16 || !name.starts_with(kProfilePrefix) || !core::is_valid_utf8(name)) return false;
  std::error_code error;
  // The status of the entry itself: a link to a folder is no directory here and is left alone.
  const std::filesystem::file_status status = entry.symlink_status(error);
  if (error || !std::filesystem::is_directory(status)) return false;
  const std::filesystem::file_time_type changed = entry.last_write_time(error);
  return !error && changed < started;
}

// Renames every stale profile out of the way; answers the new paths.
std::vector<std::filesystem::path> rename_stale(const std::filesystem::path& root) {
  // Read once before the listing, so every entry is measured against the same moment and a folder
  // changed later is kept.
  const std::filesystem::file_time_type started = std::filesystem::file_time_type::clock::now();
  std::vector<std::filesystem::path> renamed;
  std::error_code error;
  std::filesystem::directory_iterator entries(root, error);
  if (error) return renamed;
  for (const std::filesystem::directory_entry& entry : entries) {
    if (!stale_profile(entry, started)) continue;
    std::filesystem::path target = root / (std::string(kStalePrefix) + simple_uuid());
    std::error_code rename_error;
    std::filesystem::rename(entry.path(), target, rename_error);
    // A folder that cannot be renamed is skipped and keeps its old name for the next start.
    if (!rename_error) renamed.push_back(std::move(target));
  }
  return renamed;
}

void remove_profiles_in_background(std::vector<std::filesystem::path> folders) {
  pthread_setname_np(pthread_self(), "browser-profile-sweep");
  std::size_t failed = 0;
  for (const std::filesystem::path& folder : folders) {
    // Failures are only counted, not queued for retry; the folder's stale name lets the next start
    // find it.
    if (!remove_folder(folder)) ++failed;
  }
  if (failed != 0) core::log_warn("browser.stale_profile_cleanup_incomplete", {{"failed", failed}});
}

}  // namespace

SurfaceProfile::~SurfaceProfile() {
  // An empty path means there is nothing to delete. Otherwise the deletion runs right here, on the
  // thread that drops the profile.
  if (folder_.empty() || remove_folder(folder_)) return;
  core::log_warn("browser.profile_cleanup_deferred");
  defer(folder_);
}

std::unique_ptr<SurfaceProfile> fresh_surface_profile(const std::filesystem::path& root) {
  for (std::size_t attempt = 0; attempt < kMaxProfileNameTries; ++attempt) {
    std::filesystem::path folder = root / random_name();
    // `mkdir` checks and creates in one step, so two callers can never both get the same folder. A
    // taken name leads to another try; other errors, such as a missing root, end the search at
    // once.
    if (::mkdir(folder.c_str(), 0700) == 0) return std::make_unique<SurfaceProfile>(std::move(folder));
    if (errno != EEXIST && errno != EADDRINUSE) return nullptr;
  }
  // Too many temporary files exist.
  return nullptr;
}

std::vector<std::filesystem::path> deferred_profile_removals() {
  DeferredRemovals& removals = deferred();
  std::lock_guard lock(removals.mutex);
  return removals.paths;
}

void retry_deferred_profile_removals() {
  std::vector<std::filesystem::path> taken;
  {
    DeferredRemovals& removals = deferred();
    std::lock_guard lock(removals.mutex);
    // The lock covers only the swap. The deletions run without it, so a surface closing meanwhile
    // does not wait on them to queue its own path.
    taken.swap(removals.paths);
  }
  for (std::filesystem::path& folder : taken) {
    if (!remove_folder(folder)) defer(std::move(folder));
  }
}

void start_deferred_profile_retry(core::BlockingPool& pool) {
  // The task captures nothing, as the queue is static. Two retries running at once take separate
  // lists and never share a path.
  boost::asio::post(pool.executor(), [] { retry_deferred_profile_removals(); });
}

std::optional<ProfileRoot> ProfileRoot::open(const std::filesystem::path& root) {
  const std::string& text = root.native();
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) return std::nullopt;
  std::error_code error;
  if (!std::filesystem::is_directory(root, error)) return std::nullopt;
  ProfileRoot opened(root);
  std::vector<std::filesystem::path> stale = rename_stale(root);
  if (!stale.empty()) {
    try {
      // The thread owns its list and holds no pointer to `opened`, which can therefore be moved to
      // the caller while the sweep runs.
      opened.sweep_ = std::make_unique<std::thread>(&remove_profiles_in_background, std::move(stale));
    } catch (const std::system_error&) {
      // Swept at the next start.
    }
  }
  return opened;
}

void ProfileRoot::finish_sweep() {
  // May be called again: after a join the thread is no longer joinable. A moved-from ProfileRoot
  // has no `sweep_`, so its destructor does not wait.
  if (sweep_ && sweep_->joinable()) sweep_->join();
}

ProfileRoot::~ProfileRoot() { finish_sweep(); }

}  // namespace vz::app::shell::browser_surface
