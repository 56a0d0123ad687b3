#pragma once

// The updater's state for the life of the process, shared by every updater
// command:
//   - the lifecycle: the candidate found by the last check and the staged
//     release, behind an ordinary mutex held only to copy in or out;
//   - the operation lock: check, download and restart hold it from just
//     after the surface check until they answer, one at a time, waiters in
//     arrival order, without a time limit;
//   - the progress counters, written by the download and read without any
//     lock.
// Nothing of it is written to disk but the staged installer file, which is
// deleted when its record is dropped or replaced: the quit drops it, and a
// file that a kill or a restart into the update left is removed at the
// next start (installer_stream.hpp).
//
// Any thread may call it. The destructor cancels a feed check that a
// deadline abandoned (it ends with its exchange, bounded by the feed
// client's time-out).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "platform/desktop/update_target.hpp"
#include "platform/network/http_transport.hpp"
#include "updates/updater_shell.hpp"

namespace vz::core {
class BlockingPool;
class Clock;
}  // namespace vz::core

namespace vz::updates {

// 2 GiB; a file of exactly this size is allowed.
inline constexpr std::uint64_t kUpdateSizeBound = 2'147'483'648ULL;
inline constexpr std::chrono::seconds kCheckBound{30};
inline constexpr std::chrono::seconds kDownloadTimeout{1'800};

// Fixed when the program is built; tests give their own.
struct UpdateSettings {
  std::string release_host;
  std::string public_key;       // minisign public key, base64
  std::string build_timestamp;  // whole seconds since the epoch, decimal
  std::string app_version;
  // Test builds only: where the release host is reached ("host:443:127.0.0.1:port")
  // and the authority its certificate comes from, besides the system's.
  std::vector<std::string> connect_to = {};
  std::string extra_trust_pem = {};
  std::uint64_t size_bound = kUpdateSizeBound;
  // Empty: TMPDIR, else /tmp.
  std::filesystem::path temporary_folder = {};
};

// This build's settings: the release host and key of the shell settings,
// the build timestamp recorded at configure time, and `app_version`.
UpdateSettings built_update_settings(std::string app_version);

// The update target of the window tests' own release host (an AppImage
// build), in test builds that were given one; none otherwise.
std::optional<platform::UpdateTarget> test_release_target();

// The folder installers are staged in: the settings' own, else TMPDIR,
// else /tmp.
std::filesystem::path update_temporary_folder(const UpdateSettings& settings);

// The private file holding a downloaded installer; deleted with its owner.
// `in_use` holds the file's in-use lock until then, so that no other
// instance's start takes it for a leftover.
class InstallerFile {
 public:
  explicit InstallerFile(std::filesystem::path path, core::UniqueFd in_use = {})
      : path_(std::move(path)), in_use_(std::move(in_use)) {}
  ~InstallerFile();
  InstallerFile(const InstallerFile&) = delete;
  InstallerFile& operator=(const InstallerFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  core::UniqueFd in_use_;  // released after the file is gone
};

struct UpdateCandidate {
  UpdateRecord update;
  std::string version;  // as `bounded_version` accepted it
};

struct StagedUpdate {
  UpdateCandidate candidate;
  std::shared_ptr<const InstallerFile> file;
  core::Sha256Digest sha256{};
};

struct UpdateLifecycle {
  std::optional<UpdateCandidate> candidate;
  std::optional<StagedUpdate> staged;
};

struct UpdateProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
};

using DownloadClientFactory =
    std::function<std::expected<std::shared_ptr<platform::HttpTransport>, platform::NativeHttpError>(
        platform::NativeHttpSettings settings)>;

class AppUpdateState {
 public:
  struct Services {
    boost::asio::any_io_executor executor;
    std::shared_ptr<const core::Clock> clock;
    // The file work of a download (sync and close); outlives the state.
    core::BlockingPool* blocking = nullptr;
    std::shared_ptr<UpdaterShell> updater;
    // A client for one download, with the settings the candidate asks for.
    DownloadClientFactory download_client;
    // The running build's target; none for a build that was not packaged.
    std::function<std::optional<platform::UpdateTarget>()> target;
  };

  AppUpdateState(UpdateSettings settings, Services services);
  ~AppUpdateState();
  AppUpdateState(const AppUpdateState&) = delete;
  AppUpdateState& operator=(const AppUpdateState&) = delete;

  const UpdateSettings& settings() const { return settings_; }
  const core::Clock& clock() const { return *services_.clock; }
  core::BlockingPool& blocking() const { return *services_.blocking; }
  const std::shared_ptr<UpdaterShell>& updater() const { return services_.updater; }
  const DownloadClientFactory& download_client() const { return services_.download_client; }
  std::optional<platform::UpdateTarget> target() const { return services_.target(); }
  core::AsyncMutex& operation_lock() { return operation_lock_; }
  core::TaskSet& checks() { return checks_; }

  UpdateLifecycle lifecycle() const;
  // A new check forgets an earlier candidate.
  void forget_candidate();
  void set_candidate(UpdateCandidate candidate);
  // Replaces a staged release (whose file goes) and empties the candidate.
  void stage(StagedUpdate staged);
  // Drops the staged release, whose file goes once no install reads it:
  // the quit's teardown does.
  void drop_staged();
  // At the program's start: the installers that earlier runs left in the
  // temporary folder go, in the background on the blocking pool.
  void remove_earlier_downloads();

  UpdateProgress progress() const;
  void reset_progress(std::uint64_t total);
  void set_downloaded(std::uint64_t downloaded);
  void set_total(std::uint64_t total);

 private:
  UpdateSettings settings_;
  Services services_;
  mutable std::mutex lifecycle_mutex_;
  UpdateLifecycle lifecycle_;
  core::AsyncMutex operation_lock_;
  std::atomic<std::uint64_t> downloaded_{0};
  std::atomic<std::uint64_t> total_{0};
  core::TaskSet checks_;
};

using UpdateTargetSource = std::function<std::optional<platform::UpdateTarget>()>;

// The state of the running program: the HTTPS updater and download clients
// over `pool` with `settings`, installing through `installer`, and the
// native update target unless `target` is given. Null when no HTTPS client
// can be made.
std::shared_ptr<AppUpdateState> make_app_update_state(UpdateSettings settings, boost::asio::any_io_executor executor,
                                                      std::shared_ptr<const core::Clock> clock,
                                                      core::BlockingPool& pool, UpdateTargetSource target = {},
                                                      std::shared_ptr<UpdateInstaller> installer = nullptr);

}  // namespace vz::updates
