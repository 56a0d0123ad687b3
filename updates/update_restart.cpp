#include "updates/update_restart.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/log.hpp"
#include "updates/app_update_state.hpp"

namespace vz::updates {
namespace {

std::unexpected<UpdateError> restart_failed() { return std::unexpected(UpdateError::Failed); }

// The install step: the shell updater's install on the blocking pool; none
// when it failed (a failure of the blocking task itself is not logged).
boost::asio::awaitable<std::optional<InstallAction>> install_staged(std::shared_ptr<AppUpdateState> state,
                                                                    UpdateRecord update,
                                                                    std::shared_ptr<const std::string> bytes) {
  auto installing = core::run_blocking(state->blocking(), [updater = state->updater(), update, bytes] {
    return updater->install(update, *bytes);
  });
  auto installed = co_await std::move(installing);
  if (!installed) co_return std::nullopt;
  if (!*installed) {
    core::log_warn("app_update.install_failed", {{"error", installed->error()}});
    co_return std::nullopt;
  }
  co_return **installed;
}

// What follows the hand-off: a restart, unless nothing ran (Busy) or the
// installer waits for the program's end. The operation lock goes with it.
void act_on_outcome(UpdateRestartHost& host, HandoffOutcome outcome) {
  if (outcome.kind == HandoffOutcome::Kind::Busy) return;
  if (outcome.kind == HandoffOutcome::Kind::Installed && outcome.action == InstallAction::AwaitTermination) return;
  host.request_restart();
}

// Step 5: the bytes read back and checked against the staged digest.
boost::asio::awaitable<std::expected<std::shared_ptr<const std::string>, UpdateError>> read_back(
    std::shared_ptr<AppUpdateState> state, StagedUpdate staged) {
  auto reading = core::run_blocking(state->blocking(), [path = staged.file->path(), bound = state->settings().size_bound] {
    return read_staged_installer(path, bound);
  });
  auto read = co_await std::move(reading);
  if (!read || !*read) co_return restart_failed();
  if (!staged_digest_matches((*read)->sha256, staged.sha256)) {
    core::log_warn("app_update.staged_digest_mismatch", {{"version", staged.candidate.version}});
    co_return restart_failed();
  }
  co_return std::make_shared<const std::string>(std::move((*read)->bytes));
}

}  // namespace

std::expected<StagedBytes, UpdateError> read_staged_installer(const std::filesystem::path& path, std::uint64_t bound) {
  auto opened = core::open_no_follow(path, O_RDONLY);
  if (!opened) return restart_failed();
  struct stat facts {};
  if (::fstat(opened->get(), &facts) != 0 || !S_ISREG(facts.st_mode)) return restart_failed();
  const auto length = static_cast<std::uint64_t>(facts.st_size);
  if (length > bound) {
    core::log_warn("app_update.staged_too_large", {{"length", length}, {"maximum", bound}});
    return restart_failed();
  }
  StagedBytes staged;
  staged.bytes.resize(static_cast<std::size_t>(length) + 1);
  std::uint64_t count = 0;
  for (;;) {
    // One byte more than the file said it held tells a file that grew.
    if (count == staged.bytes.size()) staged.bytes.resize(std::min<std::uint64_t>(bound + 1, count + (1 << 20)));
    const std::size_t room = staged.bytes.size() - static_cast<std::size_t>(count);
    if (room == 0) break;
    const ssize_t got = ::read(opened->get(), staged.bytes.data() + count, room);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return restart_failed();
    if (got == 0) break;
    count += static_cast<std::uint64_t>(got);
  }
  if (count > bound) return restart_failed();
  staged.bytes.resize(static_cast<std::size_t>(count));
  staged.sha256 = core::sha256(std::string_view(staged.bytes));
  return staged;
}

bool staged_digest_matches(const core::Sha256Digest& read, const core::Sha256Digest& staged) {
  return core::constant_time_equal(core::ByteView(read), core::ByteView(staged));
}

boost::asio::awaitable<std::expected<std::string, UpdateError>> restart_into_update(
    std::shared_ptr<AppUpdateState> state, std::shared_ptr<UpdateRestartHost> host) {
  if (!state->target()) co_return std::unexpected(UpdateError::Unavailable);
  auto locking = state->operation_lock().lock();
  auto held = std::make_shared<core::AsyncMutex::Guard>(co_await std::move(locking));

  const UpdateLifecycle now = state->lifecycle();
  if (!now.staged) co_return std::unexpected(UpdateError::NotReady);
  const StagedUpdate staged = *now.staged;
  auto confirming = host->confirm_update_restart();
  if (!co_await std::move(confirming)) co_return std::string("cancelled");

  auto reading = read_back(state, staged);
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return std::unexpected(bytes.error());
  core::log_info("app_update.installing", {{"version", staged.candidate.version}});

  InstallStep install = [state, update = staged.candidate.update, bytes = *bytes] {
    return install_staged(state, update, bytes);
  };
  auto settled = [host, held](HandoffOutcome outcome) { act_on_outcome(*host, outcome); };
  auto starting = host->start_handoff(std::move(install), std::move(settled));
  if (!co_await std::move(starting)) co_return restart_failed();
  co_return std::string("restarting");
}

boost::asio::awaitable<std::expected<std::string, domain::CommandError>> update_restart_body(
    std::shared_ptr<AppUpdateState> state, std::shared_ptr<UpdateRestartHost> host) {
  auto restarting = restart_into_update(std::move(state), std::move(host));
  auto answer = co_await std::move(restarting);
  if (!answer) co_return std::unexpected(command_error(answer.error()));
  co_return std::move(*answer);
}

}  // namespace vz::updates
