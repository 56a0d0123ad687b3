// Invalidation: the one way out of a signed-in session or a sign-in attempt.
//
// The first half (`begin_invalidation`) changes the state in one critical
// section: when it returns the snapshot is signed out and the session, its
// tokens, its leases and every superseded operation are gone. The second
// half, the finalizer task, releases the superseded waiters, disposes of
// the abandoned attempt, then runs the teardown of the account's work
// (bounded to 30 seconds) beside the write of the signed-out record, and
// finishes the invalidation's completion with the combined outcome.
//
// A teardown that overruns its bound keeps running; the finalizer's
// watcher clears the last-teardown-failed flag when it ends well after
// all, provided the record was written and no newer invalidation began,
// so one slow effect does not hold sign-in back until the next sign-out.

#include <limits>

#include "account/sign_in/auth_service.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/log.hpp"

namespace vz::account {

using domain::AuthProblem;
using domain::AuthServiceError;

namespace {

constexpr std::uint64_t kCounterEnd = std::numeric_limits<std::uint64_t>::max();

bool names_operation(const std::optional<SlotOperation>& registered, const SessionSlot& slot,
                     std::uint64_t generation) {
  return registered && registered->generation == generation && registered->slot == slot;
}

}  // namespace

bool AuthService::target_holds(const InvalidationTarget& target) const {
  if (const auto* attempt = std::get_if<AttemptTarget>(&target)) {
    const auto& registration = state_.sign_in;
    return registration && registration->epoch == state_.session_epoch && registration->epoch == attempt->epoch &&
           registration->attempt_id == attempt->attempt_id;
  }
  if (const auto* refresh = std::get_if<RefreshTarget>(&target)) {
    return state_.session_matches(refresh->slot) && names_operation(state_.refresh, refresh->slot, refresh->generation);
  }
  if (const auto* sync = std::get_if<AccountSyncTarget>(&target)) {
    return state_.session_matches(sync->slot) && names_operation(state_.account_sync, sync->slot, sync->generation);
  }
  return true;  // AnySession
}

void AuthService::take_superseded(const InvalidationTarget& target, Invalidation& invalidation) {
  if (state_.restore) invalidation.superseded.push_back(state_.restore->completion);
  state_.restore.reset();
  // The refresh or account sync that started this invalidation finishes
  // its own completion; only its record is cleared.
  const auto* refresh = std::get_if<RefreshTarget>(&target);
  if (state_.refresh && !(refresh && names_operation(state_.refresh, refresh->slot, refresh->generation))) {
    invalidation.superseded.push_back(state_.refresh->completion);
  }
  state_.refresh.reset();
  const auto* sync = std::get_if<AccountSyncTarget>(&target);
  if (state_.account_sync && !(sync && names_operation(state_.account_sync, sync->slot, sync->generation))) {
    invalidation.superseded.push_back(state_.account_sync->completion);
  }
  state_.account_sync.reset();
}

std::expected<Invalidation, AuthServiceError> AuthService::begin_invalidation_locked(
    const InvalidationTarget& target, std::optional<TeardownScope> scope, std::optional<AuthProblem> problem) {
  if (state_.invalidation) {
    return std::unexpected(std::holds_alternative<AnySession>(target) ? AuthServiceError::Conflict
                                                                      : AuthServiceError::Stale);
  }
  if (!target_holds(target)) return std::unexpected(AuthServiceError::Stale);
  if (state_.session_epoch == kCounterEnd || state_.operation_generation == kCounterEnd ||
      state_.snapshot.revision >= domain::AuthSnapshot::kMaxRevision) {
    return std::unexpected(AuthServiceError::RuntimeUnavailable);
  }
  if (!problem && ports_.store->session_only()) problem = AuthProblem::CredentialStoreUnavailable;
  ++state_.session_epoch;
  ++state_.operation_generation;
  // Cannot fail: the revision was checked and the phase is not signedIn.
  (void)state_.publish_non_session(domain::AuthPhase{domain::AuthPhase::SignedOut{}}, problem);

  Invalidation invalidation;
  invalidation.generation = state_.operation_generation;
  invalidation.epoch = state_.session_epoch;
  invalidation.scope = scope;
  std::optional<SignInRegistration> registration = std::exchange(state_.sign_in, std::nullopt);
  if (registration) invalidation.attempt = std::move(registration->attempt);
  spawn_attempt_cleanup(std::exchange(state_.prewarmed, nullptr));
  // A cancelled or failed attempt leaves its listener's refusals for the
  // diagnostics command; anything else clears them.
  state_.last_rejections.clear();
  if (std::holds_alternative<AttemptTarget>(target) && invalidation.attempt) {
    state_.last_rejections = invalidation.attempt->diagnostics();
  }
  state_.session.reset();
  state_.settle_session_copies(leases_, access_token_, /*clear_leases=*/true);
  take_superseded(target, invalidation);

  invalidation.completion = OperationCompletion::create();
  state_.invalidation = EpochOperation{invalidation.completion, invalidation.generation, invalidation.epoch};
  state_.last_teardown_failed = true;
  state_.last_invalidation_generation = invalidation.generation;
  state_.last_invalidation_epoch = invalidation.epoch;
  return invalidation;
}

boost::asio::awaitable<std::expected<Invalidation, AuthServiceError>> AuthService::begin_invalidation(
    InvalidationTarget target, std::optional<TeardownScope> scope, std::optional<AuthProblem> problem) {
  auto guard = co_await state_lock_.lock();
  co_return begin_invalidation_locked(target, scope, problem);
}

boost::asio::awaitable<void> AuthService::end_session_for(const SlotOperation& record, InvalidationTarget target) {
  auto beginning = begin_invalidation(std::move(target), TeardownScope::SignedOut, AuthProblem::SessionUnavailable);
  auto begun = co_await std::move(beginning);
  if (!begun) {
    record.completion->finish(std::unexpected(begun.error()));
    co_return;
  }
  auto invalidated = begun->completion;
  // The session is gone now: a bearer request waiting on this refresh
  // answers at once and lets go of the effect gate the teardown needs.
  if (record.session_ended) record.session_ended->finish(std::unexpected(AuthServiceError::SessionUnavailable));
  spawn_invalidation_finalizer(std::move(*begun));
  auto waiting = invalidated->wait();
  const OperationOutcome outcome = co_await std::move(waiting);
  record.completion->finish(outcome ? OperationOutcome(std::unexpected(AuthServiceError::SessionUnavailable))
                                    : outcome);
}

void AuthService::spawn_invalidation_finalizer(Invalidation invalidation) {
  start(finalize(shared_from_this(), std::move(invalidation)), "auth.invalidation");
}

boost::asio::awaitable<std::expected<domain::AuthSnapshot, AuthServiceError>> AuthService::sign_out() {
  std::shared_ptr<OperationCompletion> completion;
  {
    // Looking for an invalidation in flight and beginning one happen under
    // one hold, so of two sign-outs at once the second joins the first.
    auto guard = co_await state_lock_.lock();
    if (state_.invalidation) {
      completion = state_.invalidation->completion;
    } else {
      auto begun = begin_invalidation_locked(AnySession{}, TeardownScope::SignedOut, std::nullopt);
      if (!begun) co_return std::unexpected(begun.error());
      completion = begun->completion;
      spawn_invalidation_finalizer(std::move(*begun));
    }
  }
  auto waiting = completion->wait();
  const OperationOutcome outcome = co_await std::move(waiting);
  if (!outcome) co_return std::unexpected(outcome.error());
  auto copying = snapshot();
  co_return co_await std::move(copying);
}

boost::asio::awaitable<void> AuthService::finalize(std::shared_ptr<AuthService> self, Invalidation invalidation) {
  // Should the finalizer itself end abnormally, its waiters still wake.
  FinishOnExit release(invalidation.completion, AuthServiceError::RuntimeUnavailable);
  for (const auto& superseded : invalidation.superseded) superseded->finish(std::unexpected(AuthServiceError::Stale));
  spawn_attempt_cleanup(std::move(invalidation.attempt));

  auto record_done = OperationCompletion::create();
  start(write_signed_out_record(self, invalidation.epoch, record_done), "auth.signed_out_record");
  BoundedTeardown teardown{.outcome = {}, .still_running = nullptr};
  if (invalidation.scope) {
    auto tearing_down = run_bounded_teardown(*invalidation.scope);
    teardown = co_await std::move(tearing_down);
  }
  auto writing = record_done->wait();
  const OperationOutcome record = co_await std::move(writing);
  // A failed record write decides the outcome; else the teardown's does.
  const OperationOutcome outcome = record ? teardown.outcome : record;

  auto settling = settle_invalidation(invalidation.generation, invalidation.epoch, outcome);
  co_await std::move(settling);
  invalidation.completion->finish(outcome);
  if (teardown.still_running && record) {
    start(clear_flag_after_teardown(self, teardown.still_running, invalidation.generation, invalidation.epoch),
          "auth.teardown_watch");
  }
}

boost::asio::awaitable<void> AuthService::settle_invalidation(std::uint64_t generation, std::uint64_t epoch,
                                                              const OperationOutcome& outcome) {
  auto guard = co_await state_lock_.lock();
  if (state_.invalidation && state_.invalidation->generation == generation && state_.invalidation->epoch == epoch) {
    state_.invalidation.reset();
    state_.last_teardown_failed = !outcome.has_value();
  }
}

namespace {

boost::asio::awaitable<void> tear_down(std::shared_ptr<AuthTeardown> teardown, TeardownScope scope,
                                       std::shared_ptr<OperationCompletion> done) {
  FinishOnExit abnormal(done, AuthServiceError::ServiceUnavailable);
  auto tearing_down = teardown->teardown(scope);
  const TeardownResult result = co_await std::move(tearing_down);
  done->finish(result == TeardownResult::Complete ? OperationOutcome{}
                                                  : std::unexpected(AuthServiceError::ServiceUnavailable));
}

}  // namespace

boost::asio::awaitable<AuthService::BoundedTeardown> AuthService::run_bounded_teardown(TeardownScope scope) {
  auto done = OperationCompletion::create();
  start(tear_down(ports_.teardown, scope, done), "auth.teardown");
  const core::SteadyTime deadline = monotonic_.now_monotonic() + kTeardownBound;
  auto waiting = core::with_deadline(monotonic_, deadline, done->wait());
  std::optional<OperationOutcome> ended = co_await std::move(waiting);
  if (ended) co_return BoundedTeardown{.outcome = *ended, .still_running = nullptr};
  // The teardown is not cancelled: it runs on in its own task.
  core::log_warn("auth.teardown_deadline_exceeded", {{"bound_ms", std::chrono::milliseconds(kTeardownBound).count()}});
  co_return BoundedTeardown{.outcome = std::unexpected(AuthServiceError::ServiceUnavailable), .still_running = done};
}

boost::asio::awaitable<void> AuthService::write_signed_out_record(std::shared_ptr<AuthService> self,
                                                                  std::uint64_t epoch,
                                                                  std::shared_ptr<OperationCompletion> done) {
  FinishOnExit abnormal(done, AuthServiceError::PersistenceUnavailable);
  auto write_lock = co_await store_lock_.lock();
  auto storing = ports_.store->store_record(SignedOutRecord{.epoch = epoch});
  const auto stored = co_await std::move(storing);
  done->finish(stored ? OperationOutcome{} : std::unexpected(AuthServiceError::PersistenceUnavailable));
  (void)self;  // keeps the service, and so the locks, alive
}

boost::asio::awaitable<void> AuthService::clear_flag_after_teardown(std::shared_ptr<AuthService> self,
                                                                    std::shared_ptr<OperationCompletion> teardown,
                                                                    std::uint64_t generation, std::uint64_t epoch) {
  auto waiting = teardown->wait();
  const OperationOutcome ended = co_await std::move(waiting);
  if (!ended) co_return;
  auto guard = co_await state_lock_.lock();
  if (!state_.invalidation && state_.last_invalidation_generation == generation &&
      state_.last_invalidation_epoch == epoch) {
    state_.last_teardown_failed = false;
  }
  (void)self;
}

}  // namespace vz::account
