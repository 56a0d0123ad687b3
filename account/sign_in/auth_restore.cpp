// Session restore: at start-up the stored session record and the
// installation fingerprint are read (never the network), and the phase
// leaves `restoring` exactly once, to signed in with the stored session or
// to signed out. One restore runs at a time; later and concurrent callers
// share its outcome.
//
// The load runs under the credential-store write lock, so it never overlaps
// a write of the record. The whole restore is bounded to 35 seconds, but
// the time the vault waits at an unlock prompt for the user is not counted:
// a locked keyring at start-up gets the user's whole prompt time. When the
// bound passes, the restore settles signed out; the body goes on detached,
// and its later currency checks fail, so a late read changes nothing.

#include <limits>

#include "account/sign_in/auth_service.hpp"
#include "libs/core/async/deadline.hpp"

namespace vz::account {

using domain::AuthProblem;
using domain::AuthServiceError;

namespace {

// While the vault waits at a prompt, the bound is looked at again this often.
constexpr std::chrono::seconds kPromptRecheck{1};

bool usable(const std::optional<SessionRecord>& record) {
  if (!record) return true;
  if (const auto* signed_out = std::get_if<SignedOutRecord>(&*record)) return signed_out->valid();
  return std::get<ActiveSession>(*record).validate().has_value();
}

}  // namespace

boost::asio::awaitable<std::expected<domain::AuthSnapshot, AuthServiceError>> AuthService::restore() {
  std::shared_ptr<OperationCompletion> completion;
  {
    auto guard = co_await state_lock_.lock();
    if (!std::holds_alternative<domain::AuthPhase::Restoring>(state_.snapshot.phase.value)) {
      co_return state_.snapshot;
    }
    if (state_.restore) {
      completion = state_.restore->completion;
    } else {
      if (state_.operation_generation == std::numeric_limits<std::uint64_t>::max()) {
        co_return std::unexpected(AuthServiceError::RuntimeUnavailable);
      }
      ++state_.operation_generation;
      RestoreTicket ticket{state_.operation_generation, state_.session_epoch, OperationCompletion::create()};
      state_.restore = EpochOperation{ticket.completion, ticket.generation, ticket.epoch};
      completion = ticket.completion;
      start(supervise_restore(shared_from_this(), std::move(ticket)), "auth.restore");
    }
  }
  auto waiting = completion->wait();
  const OperationOutcome outcome = co_await std::move(waiting);
  if (!outcome) co_return std::unexpected(outcome.error());
  auto copying = snapshot();
  co_return co_await std::move(copying);
}

namespace {

boost::asio::awaitable<void> restore_in_background(std::shared_ptr<AuthService> service) {
  auto restoring = service->restore();
  (void)co_await std::move(restoring);
}

}  // namespace

void AuthService::start_restore() { start(restore_in_background(shared_from_this()), "auth.restore_at_start"); }

boost::asio::awaitable<void> AuthService::supervise_restore(std::shared_ptr<AuthService> self, RestoreTicket ticket) {
  // Cancelled with the service: the callers still wake.
  FinishOnExit release(ticket.completion, AuthServiceError::SessionUnavailable);
  start(guarded_restore_body(self, ticket), "auth.restore_body");
  const core::SteadyTime started = monotonic_.now_monotonic();
  for (;;) {
    // Time at the vault's unlock prompts moves the bound out.
    const core::SteadyTime now = monotonic_.now_monotonic();
    core::SteadyTime deadline = started + kRestoreBound + ports_.store->time_at_prompts();
    if (ports_.store->at_prompt()) deadline = std::max(deadline, now + kPromptRecheck);
    if (deadline <= now) break;
    auto waiting = core::with_deadline(monotonic_, deadline, ticket.completion->wait());
    if (const std::optional<OperationOutcome> ended = co_await std::move(waiting)) co_return;
  }
  auto settling = settle_restore_failure(ticket);
  co_await std::move(settling);
}

boost::asio::awaitable<void> AuthService::guarded_restore_body(std::shared_ptr<AuthService> self,
                                                               RestoreTicket ticket) {
  auto guarded = ended_abnormally(restore_body(ticket));
  if (co_await std::move(guarded)) {
    auto settling = settle_restore_failure(ticket);
    co_await std::move(settling);
  }
  (void)self;
}

boost::asio::awaitable<void> AuthService::restore_body(const RestoreTicket& ticket) {
  auto loading = run_restore(ticket);
  auto loaded = co_await std::move(loading);
  auto checking = restore_is_current(ticket);
  if (!co_await std::move(checking)) {
    ticket.completion->finish(std::unexpected(AuthServiceError::Stale));
    co_return;
  }
  if (!loaded || !*loaded || !usable(**loaded)) {
    auto settling = settle_restore_failure(ticket);
    co_await std::move(settling);
    co_return;
  }
  auto fingerprinting = ports_.store->load_installation_fingerprint();
  auto fingerprint = co_await std::move(fingerprinting);
  auto rechecking = restore_is_current(ticket);
  if (!co_await std::move(rechecking)) {
    ticket.completion->finish(std::unexpected(AuthServiceError::Stale));
    co_return;
  }
  if (!fingerprint) {
    auto settling = settle_restore_failure(ticket);
    co_await std::move(settling);
    co_return;
  }
  std::optional<SessionSlot> installed;
  OperationOutcome outcome;
  {
    auto guard = co_await state_lock_.lock();
    outcome = apply_restored_locked(ticket, std::move(**loaded), std::move(*fingerprint), installed);
  }
  ticket.completion->finish(outcome);
  if (installed) {
    auto syncing = start_account_sync_owned(std::move(*installed));
    co_await std::move(syncing);
  }
}

boost::asio::awaitable<std::optional<StoreResult<std::optional<SessionRecord>>>> AuthService::run_restore(
    const RestoreTicket& ticket) {
  auto write_lock = co_await store_lock_.lock();
  auto checking = restore_is_current(ticket);
  if (!co_await std::move(checking)) co_return std::nullopt;
  auto loading = ports_.store->load_record();
  co_return co_await std::move(loading);
}

bool AuthService::restore_current_locked(const RestoreTicket& ticket) const {
  return state_.session_epoch == ticket.epoch && state_.restore && state_.restore->generation == ticket.generation &&
         state_.restore->epoch == state_.session_epoch;
}

boost::asio::awaitable<bool> AuthService::restore_is_current(const RestoreTicket& ticket) {
  auto guard = co_await state_lock_.lock();
  co_return restore_current_locked(ticket);
}

void AuthService::drop_session_locked() {
  state_.session.reset();
  state_.sign_in.reset();
  state_.restore.reset();
  state_.settle_session_copies(leases_, access_token_, /*clear_leases=*/true);
}

OperationOutcome AuthService::apply_restored_locked(const RestoreTicket& ticket, std::optional<SessionRecord> record,
                                                    std::optional<InstallationFingerprint> fingerprint,
                                                    std::optional<SessionSlot>& installed) {
  if (!restore_current_locked(ticket)) return std::unexpected(AuthServiceError::Stale);
  auto* active = record ? std::get_if<ActiveSession>(&*record) : nullptr;
  if (active == nullptr) {
    if (record) state_.session_epoch = std::get<SignedOutRecord>(*record).epoch;
    state_.cached_fingerprint = std::move(fingerprint);
    drop_session_locked();
    return state_.publish_non_session(domain::AuthPhase{domain::AuthPhase::SignedOut{}}, memory_only_problem());
  }
  if (!fingerprint || !fingerprint->same_as(active->installation_fingerprint().reveal())) {
    // Made on another installation: not used, and left as it is stored.
    drop_session_locked();
    const auto published =
        state_.publish_non_session(domain::AuthPhase{domain::AuthPhase::SignedOut{}}, AuthProblem::SessionUnavailable);
    return published ? OperationOutcome(std::unexpected(AuthServiceError::SessionUnavailable)) : published;
  }
  state_.session_epoch = active->epoch();
  state_.cached_fingerprint = std::move(fingerprint);
  state_.session = RuntimeSession{.user = active->user(),
                                  .tokens = active->tokens().clone(),
                                  .installation_fingerprint = active->installation_fingerprint().clone(),
                                  .credential_generation = 1};
  state_.restore.reset();
  const auto published = state_.publish_signed_in(std::nullopt);
  if (!published) state_.session.reset();
  state_.settle_session_copies(leases_, access_token_, /*clear_leases=*/true);
  if (published) installed = state_.session->slot(state_.session_epoch);
  return published;
}

boost::asio::awaitable<void> AuthService::settle_restore_failure(const RestoreTicket& ticket) {
  OperationOutcome outcome = std::unexpected(AuthServiceError::Stale);
  {
    auto guard = co_await state_lock_.lock();
    if (restore_current_locked(ticket)) {
      drop_session_locked();
      const auto published = state_.publish_non_session(domain::AuthPhase{domain::AuthPhase::SignedOut{}},
                                                        AuthProblem::SessionUnavailable);
      outcome = published ? OperationOutcome(std::unexpected(AuthServiceError::SessionUnavailable)) : published;
    }
  }
  ticket.completion->finish(outcome);
}

}  // namespace vz::account
