#include "account/sign_in/auth_service.hpp"

#include "libs/core/log.hpp"

namespace vz::account {

using domain::AuthServiceError;

AuthService::AuthService(Ports ports, const core::Clock& monotonic, boost::asio::any_io_executor executor)
    : ports_(std::move(ports)), monotonic_(monotonic), tasks_(std::move(executor)) {}

std::shared_ptr<AuthService> AuthService::create(Ports ports, const core::Clock& monotonic,
                                                 boost::asio::any_io_executor executor) {
  return std::shared_ptr<AuthService>(new AuthService(std::move(ports), monotonic, std::move(executor)));
}

AuthService::~AuthService() = default;

void AuthService::start(boost::asio::awaitable<void> task, std::string_view name) {
  tasks_.start(std::move(task), name);
}

boost::asio::awaitable<domain::AuthSnapshot> AuthService::snapshot() {
  auto guard = co_await state_lock_.lock();
  co_return state_.snapshot;
}

std::expected<SessionLease, AuthServiceError> AuthService::issue_lease() const {
  return leases_.issue(std::weak_ptr<const SessionLeases>(weak_from_this()));
}

bool AuthService::revalidate_lease(const SessionLease& lease) const {
  // A lease of a service that is gone, or of another one, is lost.
  const auto issuer = lease.issuer.lock();
  if (issuer.get() != static_cast<const SessionLeases*>(this)) return false;
  return leases_.revalidate(lease);
}

void AuthService::revoke_lease(std::uint64_t lease_number) const { leases_.revoke(lease_number); }

boost::asio::awaitable<std::optional<core::SecretText>> AuthService::token() {
  // The cell changes with the session in the state lock's critical
  // sections, so this copy is the token of the session held now.
  co_return access_token_.copy();
}

boost::asio::awaitable<std::optional<core::SecretText>> AuthService::token_after_unauthorized() {
  // A refresh that ends the session answers once the session is gone, not
  // after its teardown: the request that met the 401 may hold the effect
  // gate that the teardown waits to take.
  auto refreshing = refresh_access(RefreshWait::UntilSessionEnds);
  const OperationOutcome refreshed = co_await std::move(refreshing);
  // A failed refresh gives no token even while a session is still held:
  // the client then reports the request as unauthorized instead of
  // retrying it with the token the service just refused.
  if (!refreshed) co_return std::nullopt;
  auto current = token();
  co_return co_await std::move(current);
}

boost::asio::awaitable<std::expected<void, AuthServiceError>> AuthService::install_session(ActiveSession session) {
  auto guard = co_await state_lock_.lock();
  if (state_.invalidation || session.epoch() < state_.session_epoch) co_return std::unexpected(AuthServiceError::Stale);
  if (state_.snapshot.revision >= domain::AuthSnapshot::kMaxRevision) {
    co_return std::unexpected(AuthServiceError::RuntimeUnavailable);
  }
  // Whatever ran for an older session is superseded.
  for (auto* operation : {&state_.refresh, &state_.account_sync}) {
    if (*operation) (*operation)->completion->finish(std::unexpected(AuthServiceError::Stale));
    operation->reset();
  }
  state_.session_epoch = session.epoch();
  state_.session = RuntimeSession{.user = session.user(),
                                  .tokens = session.tokens().clone(),
                                  .installation_fingerprint = session.installation_fingerprint().clone(),
                                  .credential_generation = 1};
  // Cannot fail: the session is held and the revision was checked.
  (void)state_.publish_signed_in(std::nullopt);
  state_.settle_session_copies(leases_, access_token_, /*clear_leases=*/true);
  co_return std::expected<void, AuthServiceError>{};
}

std::optional<domain::AuthProblem> AuthService::memory_only_problem() const {
  if (!ports_.store->session_only()) return std::nullopt;
  return domain::AuthProblem::CredentialStoreUnavailable;
}

void AuthService::observe_runtime_config(RuntimeConfigObserver observer) {
  std::lock_guard lock(observer_mutex_);
  if (observer_) {
    core::log_warn("auth.runtime_config_observer_already_installed");
    return;
  }
  observer_ = std::move(observer);
}

namespace {

boost::asio::awaitable<void> cancel_attempt(std::shared_ptr<SignInAttempt> attempt) {
  // A fault inside the listener's cancel is contained here: nobody waits
  // for the clean-up.
  try {
    auto cancelling = attempt->cancel();
    co_await std::move(cancelling);
  } catch (...) {
  }
}

}  // namespace

void AuthService::spawn_attempt_cleanup(std::shared_ptr<SignInAttempt> attempt) {
  if (attempt) start(cancel_attempt(std::move(attempt)), "auth.attempt_cleanup");
}

boost::asio::awaitable<bool> AuthService::last_teardown_failed() {
  auto guard = co_await state_lock_.lock();
  co_return state_.last_teardown_failed;
}

boost::asio::awaitable<void> AuthService::stop() { co_await tasks_.stop(); }

boost::asio::awaitable<int> AuthService::refresh_waiters_for_test() {
  auto guard = co_await state_lock_.lock();
  co_return state_.refresh ? state_.refresh->completion->waiting() : 0;
}

boost::asio::awaitable<int> AuthService::invalidation_waiters_for_test() {
  auto guard = co_await state_lock_.lock();
  co_return state_.invalidation ? state_.invalidation->completion->waiting() : 0;
}

boost::asio::awaitable<void> AuthService::set_revision_for_test(std::uint64_t revision) {
  auto guard = co_await state_lock_.lock();
  state_.snapshot.revision = revision;
}

}  // namespace vz::account
