/*
 * Builds the updater's shared state and guards access to it. A candidate is set by a check, then
 * replaced by a staged release whose file lives as long as some copy of its record does. Lifecycle
 * changes go through one mutex, with file deletion kept outside it, while progress uses
 * independent atomics. The factory wires feed client, download clients and target into the state,
 * or gives null when the feed client cannot be made.
 */
#include "updates/app_update_state.hpp"

#include <system_error>
#include <utility>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/log.hpp"
#include "platform/desktop/update_target.hpp"
#include "updates/installer_stream.hpp"

namespace vz::updates {
namespace {

// The feed client: the check's own 30 s bound ends the wait; this ends the
// exchange it abandons.
constexpr std::chrono::milliseconds kFeedConnectTimeout{10'000};
constexpr std::chrono::milliseconds kFeedTotalTimeout{30'000};

// Owns what it uses: the state may go first (its tasks are cancelled, not
// awaited), the pool outlives it.
boost::asio::awaitable<void> remove_left_installers_on(core::BlockingPool& pool, std::filesystem::path folder) {
  // The job owns the folder path, so nothing here points into the state's settings if the state
  // goes first.
  auto removing = core::run_blocking(pool, [folder = std::move(folder)] { return remove_left_installers(folder); });
  const auto removed = co_await std::move(removing);
  if (removed && *removed > 0) core::log_info("app_update.earlier_downloads_removed", {{"count", *removed}});
}

}  // namespace

std::filesystem::path update_temporary_folder(const UpdateSettings& settings) {
  if (!settings.temporary_folder.empty()) return settings.temporary_folder;
  // An empty TMPDIR counts as unset: TMPDIR="" gives /tmp.
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] != '\0') return tmpdir;
  return "/tmp";
}

InstallerFile::~InstallerFile() {
  // The error_code overload keeps a failed removal from throwing out of the destructor. This body
  // runs before `in_use_` is destroyed, so the lock still covers the removal.
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

// `checks_` reads the executor from the member, since the parameter is already moved from;
// `services_` must therefore stay declared before it.
AppUpdateState::AppUpdateState(UpdateSettings settings, Services services)
    : settings_(std::move(settings)), services_(std::move(services)), checks_(services_.executor) {}

AppUpdateState::~AppUpdateState() = default;

// The copy shares ownership of the staged file, so a caller holding it keeps the file on disk even
// after `drop_staged`.
UpdateLifecycle AppUpdateState::lifecycle() const {
  std::lock_guard lock(lifecycle_mutex_);
  return lifecycle_;
}

// The staged release is left alone, so a new check does not discard a finished download.
void AppUpdateState::forget_candidate() {
  std::lock_guard lock(lifecycle_mutex_);
  lifecycle_.candidate.reset();
}

void AppUpdateState::set_candidate(UpdateCandidate candidate) {
  std::lock_guard lock(lifecycle_mutex_);
  lifecycle_.candidate = std::move(candidate);
}

void AppUpdateState::stage(StagedUpdate staged) {
  std::optional<StagedUpdate> dropped;
  {
    std::lock_guard lock(lifecycle_mutex_);
    // Both fields change under one lock, so no reader sees the new staged release beside the old
    // candidate.
    dropped = std::exchange(lifecycle_.staged, std::move(staged));
    lifecycle_.candidate.reset();
  }
  // The replaced file is deleted here, outside the lock.
}

void AppUpdateState::drop_staged() {
  // Declared outside the locked block so that its destruction, which may delete a file, happens
  // after the unlock.
  std::optional<StagedUpdate> dropped;
  {
    std::lock_guard lock(lifecycle_mutex_);
    dropped.swap(lifecycle_.staged);
  }
}

void AppUpdateState::remove_earlier_downloads() {
  checks_.start(remove_left_installers_on(*services_.blocking, update_temporary_folder(settings_)),
                "app_update.earlier_downloads");
}

UpdateProgress AppUpdateState::progress() const {
  // Two separate loads, not a snapshot: while 80 of 100 is being reset to a total of 500, a reader
  // may see 0 of 100.
  return UpdateProgress{downloaded_.load(std::memory_order_relaxed), total_.load(std::memory_order_relaxed)};
}

void AppUpdateState::reset_progress(std::uint64_t total) {
  downloaded_.store(0, std::memory_order_relaxed);
  total_.store(total, std::memory_order_relaxed);
}

void AppUpdateState::set_downloaded(std::uint64_t downloaded) {
  downloaded_.store(downloaded, std::memory_order_relaxed);
}

void AppUpdateState::set_total(std::uint64_t total) { total_.store(total, std::memory_order_relaxed); }

std::shared_ptr<AppUpdateState> make_app_update_state(UpdateSettings settings, boost::asio::any_io_executor executor,
                                                      std::shared_ptr<const core::Clock> clock,
                                                      core::BlockingPool& pool, UpdateTargetSource target,
                                                      std::shared_ptr<UpdateInstaller> installer) {
  if (!target) target = [] { return platform::native_update_target(platform::kApplicationIdentifier); };
  platform::NativeHttpSettings feed{.user_agent = "",
                                    .proxies = platform::HttpProxies::FromEnvironment,
                                    .connections = platform::HttpConnections::OnePerExchange,
                                    .connect_timeout = kFeedConnectTimeout,
                                    .total_timeout = kFeedTotalTimeout,
                                    .extra_trust_pem = settings.extra_trust_pem};
  // Version 1.4.0 gives an agent ending in "/1.4.0"; this reads `settings` before the final move
  // empties it.
  feed.user_agent = "VelmoraZenth/" + settings.app_version;
  auto feed_client = platform::make_native_http_transport(std::move(feed), pool);
  if (!feed_client) {
    core::log_warn("app_update.client_unavailable");
    return nullptr;
  }
  AppUpdateState::Services services{.executor = std::move(executor),
                                    .clock = std::move(clock),
                                    .blocking = &pool,
                                    .updater = make_http_updater_shell(std::move(*feed_client), std::move(installer)),
                                    .download_client =
                                        [&pool](platform::NativeHttpSettings client) {
                                          // Each call makes a new client over the captured pool,
                                          // which must outlive the state; a failure goes back to
                                          // the caller.
                                          return platform::make_native_http_transport(std::move(client), pool);
                                        },
                                    .target = std::move(target)};
  return std::make_shared<AppUpdateState>(std::move(settings), std::move(services));
}

}  // namespace vz::updates
