// `update_check`, in the order its steps run; the first failure answers:
//   1. the caller is the main window (the catalog's check, before this);
//   2. the update operation lock, held until the answer;
//   3. a staged release answers at once; otherwise the last candidate is
//      forgotten;
//   4. this build's update target (none: unavailable);
//   5. the feed address (unparsable: unavailable);
//   6-7. the updater's check for this target, bounded by 30 s;
//   8. its outcome: a time-out or failure fails, no release or no update
//      answers nothing available, a missing signature is unsigned;
//   9-11. the version, the target again and the download address checked;
//   12. the candidate kept.

#include <utility>

#include <boost/url/parse.hpp>

#include "libs/core/async/deadline.hpp"
#include "libs/core/async/set_once.hpp"
#include "libs/core/log.hpp"
#include "updates/app_update_state.hpp"
#include "updates/update_commands.hpp"
#include "updates/update_rules.hpp"

namespace vz::updates {
namespace {

using Outcome = std::shared_ptr<core::SetOnce<UpdaterOutcome>>;

UpdateStatusView nothing_available() { return UpdateStatusView{}; }

boost::asio::awaitable<void> run_check(std::shared_ptr<UpdaterShell> updater, UpdaterCheck request, Outcome outcome) {
  auto checking = updater->check(std::move(request));
  UpdaterOutcome result = co_await std::move(checking);
  outcome->set(std::move(result));
}

// The check runs as a task of the state's own, so that the deadline can
// abandon it: a check past its bound is left to end with its exchange.
boost::asio::awaitable<std::optional<UpdaterOutcome>> bounded_check(AppUpdateState& state, UpdaterCheck request) {
  auto outcome = std::make_shared<core::SetOnce<UpdaterOutcome>>();
  state.checks().start(run_check(state.updater(), std::move(request), outcome), "app_update.check");
  auto waiting = outcome->wait();
  co_return co_await core::with_timeout(state.clock(), kCheckBound, std::move(waiting));
}

}  // namespace

boost::asio::awaitable<UpdateAnswer> check_for_update(std::shared_ptr<AppUpdateState> state) {
  auto locking = state->operation_lock().lock();
  core::AsyncMutex::Guard held = co_await std::move(locking);

  const UpdateLifecycle now = state->lifecycle();
  if (now.staged) co_return UpdateStatusView{true, now.staged->candidate.version, true, false};
  state->forget_candidate();

  const std::optional<platform::UpdateTarget> target = state->target();
  if (!target) co_return std::unexpected(UpdateError::Unavailable);
  const UpdateSettings& settings = state->settings();
  std::string feed = feed_address(settings.release_host, *target);
  if (!boost::urls::parse_absolute_uri(feed)) co_return std::unexpected(UpdateError::Unavailable);
  if (!state->updater()) co_return std::unexpected(UpdateError::Unavailable);

  UpdaterCheck request{.target = update_target_string(*target),
                       .feed_url = std::move(feed),
                       .user_agent = update_user_agent(settings.app_version),
                       .current_version = settings.app_version,
                       .connect_to = settings.connect_to};
  auto checking = bounded_check(*state, std::move(request));
  std::optional<UpdaterOutcome> outcome = co_await std::move(checking);
  if (!outcome) {
    core::log_warn("app_update.check_timed_out");
    co_return std::unexpected(UpdateError::Failed);
  }
  if (!*outcome) {
    const UpdaterFailure& failure = outcome->error();
    switch (failure.kind) {
      case UpdaterFailureKind::NoRelease:
        core::log_warn("app_update.feed_missing", {{"os", target->os}});
        state->forget_candidate();
        co_return nothing_available();
      case UpdaterFailureKind::SignatureMissing:
        core::log_warn("app_update.unsigned_manifest",
                       {{"message", "Update manifest lacks signature field; unsigned updates are not supported"}});
        co_return std::unexpected(UpdateError::Unsigned);
      case UpdaterFailureKind::Failed:
        core::log_warn("app_update.check_failed", {{"error", failure.text}});
        co_return std::unexpected(UpdateError::Failed);
    }
  }
  if (!outcome->value()) {
    state->forget_candidate();
    co_return nothing_available();
  }

  UpdateRecord update = std::move(*outcome->value());
  std::optional<std::string> version = bounded_version(update.version);
  if (!version) co_return std::unexpected(UpdateError::Failed);
  const std::optional<platform::UpdateTarget> still = state->target();
  if (!still) co_return std::unexpected(UpdateError::Unavailable);
  auto address = validate_download_url(update.download_url, *version, *still, settings.release_host);
  if (!address) co_return std::unexpected(address.error());

  state->set_candidate(UpdateCandidate{std::move(update), *version});
  co_return UpdateStatusView{true, std::move(*version), false, false};
}

}  // namespace vz::updates
