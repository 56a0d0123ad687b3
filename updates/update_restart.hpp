#pragma once

// `update_restart`: installs the release that `update_download` staged and
// starts the application again on it, in this order (the first failure
// answers; the catalog's caller check refuses other surfaces first):
//   1. the update target (none: update_unavailable);
//   2. the update operation lock, held until the hand-off has ended;
//   3. a copy of the staged release (none: update_not_ready); it stays
//      staged whatever happens next;
//   4. the quit confirmation in its update form; declined: "cancelled";
//   5. the staged file read back on the blocking pool (at most the size
//      bound, 2 GiB) and its SHA-256 compared with the staged digest in
//      constant time: a file changed on disk since it was staged is never
//      installed (update_failed, and nothing is torn down);
//   6. the hand-off to the quit coordinator: its stages run with the intent
//      `update` (terminals detached, agents left running in the host), then
//      the install step; a quit already under way is update_failed;
//   7. once the stages have run the program restarts, whatever the
//      installation's result (the old version after a failed one), unless
//      the installer asks to wait for the program's end.
// The answer, "restarting", goes out once the coordinator is claimed: the
// quit's stages stop the command calls still running, this one among them,
// so the hand-off runs on a task of its own.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/crypto.hpp"
#include "updates/handoff_outcome.hpp"
#include "updates/update_errors.hpp"

namespace vz::updates {

class AppUpdateState;

// What the restart needs of the running application.
class UpdateRestartHost {
 public:
  virtual ~UpdateRestartHost() = default;
  // The quit confirmation in its update form: true when the update may go
  // on.
  virtual boost::asio::awaitable<bool> confirm_update_restart() = 0;
  // Starts the hand-off with `install` on a task that outlives the call, and
  // gives `settled` its outcome when it has ended. Answers once the claim is
  // decided: false when a quit was already under way (Busy: nothing runs).
  virtual boost::asio::awaitable<bool> start_handoff(InstallStep install,
                                                     std::function<void(HandoffOutcome)> settled) = 0;
  // Asks the shell to end with the restart code; when that cannot be
  // delivered, cleans up and starts the program anew at once.
  virtual void request_restart() = 0;
};

// The staged file as read back, with its digest.
struct StagedBytes {
  std::string bytes;
  core::Sha256Digest sha256{};
};

// Reads the whole staged file (never more than `bound` plus one byte):
// update_failed when it cannot be opened or read, is longer than `bound`
// ("app_update.staged_too_large" when its length says so), or grew past it
// while read. Blocking.
std::expected<StagedBytes, UpdateError> read_staged_installer(const std::filesystem::path& path, std::uint64_t bound);

// All 32 bytes compared, whatever the first difference.
bool staged_digest_matches(const core::Sha256Digest& read, const core::Sha256Digest& staged);

// "restarting", "cancelled", or the failure.
boost::asio::awaitable<std::expected<std::string, UpdateError>> restart_into_update(
    std::shared_ptr<AppUpdateState> state, std::shared_ptr<UpdateRestartHost> host);

boost::asio::awaitable<std::expected<std::string, domain::CommandError>> update_restart_body(
    std::shared_ptr<AppUpdateState> state, std::shared_ptr<UpdateRestartHost> host);

}  // namespace vz::updates
