// Token refresh: trades the held session's refresh token for a new pair,
// stores the session with it and swaps it into the held session. Only on
// demand (a 401 of the hosted service, the account sync, the companion
// link) and one at a time: the refresh in flight sits in the refresh slot,
// and callers for the same session join it.
//
// After every await (the request, the write lock, the store) the refresh
// checks that its record is still the registered one and its session still
// held; a refresh that lost (a sign-out, a newer session) drops what it got
// and ends with Stale. The credential-store write lock is held from before
// the record is built until the new pair is in place, so the stored record
// and the held pair change in the same order as every other writer's.

#include <limits>
#include <variant>

#include "account/sign_in/auth_service.hpp"
#include "libs/core/async/race.hpp"
#include "libs/core/try.hpp"

namespace vz::account {

using domain::AuthProblem;
using domain::AuthServiceError;

boost::asio::awaitable<std::expected<domain::AuthSnapshot, AuthServiceError>> AuthService::refresh_session() {
  auto refreshing = refresh_access();
  const OperationOutcome outcome = co_await std::move(refreshing);
  if (!outcome) co_return std::unexpected(outcome.error());
  auto copying = snapshot();
  co_return co_await std::move(copying);
}

boost::asio::awaitable<OperationOutcome> AuthService::refresh_access(RefreshWait wait) {
  std::optional<SessionSlot> slot;
  {
    auto guard = co_await state_lock_.lock();
    if (!state_.session) co_return std::unexpected(AuthServiceError::AuthenticationRequired);
    slot = state_.session->slot(state_.session_epoch);
  }
  auto beginning = begin_refresh_owned(std::move(*slot));
  auto record = co_await std::move(beginning);
  if (!record) co_return std::unexpected(record.error());
  if (wait == RefreshWait::UntilSettled) {
    auto waiting = record->completion->wait();
    co_return co_await std::move(waiting);
  }
  auto first = co_await core::either(record->completion->wait(), record->session_ended->wait());
  co_return std::visit([](const OperationOutcome& outcome) { return outcome; }, first);
}

boost::asio::awaitable<std::expected<SlotOperation, AuthServiceError>> AuthService::begin_refresh_owned(
    SessionSlot slot) {
  std::optional<SlotOperation> record;
  {
    auto guard = co_await state_lock_.lock();
    if (!state_.session_matches(slot)) co_return std::unexpected(AuthServiceError::Stale);
    if (state_.refresh) {
      if (state_.refresh->slot == slot) co_return *state_.refresh;
      co_return std::unexpected(AuthServiceError::Conflict);
    }
    if (state_.operation_generation == std::numeric_limits<std::uint64_t>::max()) {
      co_return std::unexpected(AuthServiceError::RuntimeUnavailable);
    }
    ++state_.operation_generation;
    state_.refresh = SlotOperation{.slot = std::move(slot),
                                   .completion = OperationCompletion::create(),
                                   .generation = state_.operation_generation,
                                   .session_ended = OperationCompletion::create()};
    record = *state_.refresh;
  }
  start(supervise_refresh(shared_from_this(), *record), "auth.refresh");
  co_return std::move(*record);
}

boost::asio::awaitable<void> AuthService::supervise_refresh(std::shared_ptr<AuthService> self, SlotOperation record) {
  // Cancelled with the service: the waiters still wake.
  FinishOnExit release(record.completion, AuthServiceError::InvalidResponse);
  auto guarded = ended_abnormally(run_refresh(record));
  if (co_await std::move(guarded)) {
    auto settling = settle_refresh_failure(record, AuthServiceError::InvalidResponse, AuthProblem::UnexpectedResponse);
    co_await std::move(settling);
  }
  (void)self;
}

boost::asio::awaitable<bool> AuthService::refresh_is_current(const SlotOperation& record) {
  auto guard = co_await state_lock_.lock();
  co_return state_.slot_operation_current(state_.refresh, record);
}

boost::asio::awaitable<void> AuthService::run_refresh(const SlotOperation& record) {
  std::string user_id;
  core::SecretText refresh_token;
  std::optional<InstallationFingerprint> fingerprint;
  {
    auto guard = co_await state_lock_.lock();
    if (!state_.slot_operation_current(state_.refresh, record)) {
      record.completion->finish(std::unexpected(AuthServiceError::Stale));
      co_return;
    }
    user_id = state_.session->user.id;
    refresh_token = core::SecretText(state_.session->tokens.refresh_token());
    fingerprint = state_.session->installation_fingerprint.clone();
  }
  // No deadline of our own: the adapter's request limits apply.
  auto requesting = ports_.api->refresh_session(user_id, refresh_token, *fingerprint);
  auto answer = co_await std::move(requesting);
  auto checking = refresh_is_current(record);
  const bool current = co_await std::move(checking);
  if (!current) {
    record.completion->finish(std::unexpected(AuthServiceError::Stale));
    co_return;  // a new pair is wiped with `answer`
  }
  if (!answer && answer.error() != RefreshFailure::Terminal) {
    const AuthProblem problem = answer.error() == RefreshFailure::Untrusted ? AuthProblem::CertificateUntrusted
                                                                            : AuthProblem::ServiceUnavailable;
    auto settling = settle_refresh_failure(record, AuthServiceError::ServiceUnavailable, problem);
    co_await std::move(settling);
  } else if (!answer || !answer->validate() || answer->user_id() != user_id) {
    // Revoked, untrusted, or a pair for another account: the session ends.
    auto ending = terminal_refresh(record);
    co_await std::move(ending);
  } else {
    auto committing = commit_refreshed_tokens(record, std::move(*answer));
    co_await std::move(committing);
  }
}

boost::asio::awaitable<void> AuthService::commit_refreshed_tokens(const SlotOperation& record, SessionTokens tokens) {
  std::optional<ActiveSession> active;
  bool end_session = record.slot.credential_generation == std::numeric_limits<std::uint64_t>::max();
  core::AsyncMutex::Guard write_lock;
  if (!end_session) {
    write_lock = co_await store_lock_.lock();
    auto guard = co_await state_lock_.lock();
    if (!state_.slot_operation_current(state_.refresh, record)) {
      record.completion->finish(std::unexpected(AuthServiceError::Stale));
      co_return;
    }
    auto built = ActiveSession::create(state_.session_epoch, state_.session->user, tokens.clone(),
                                       state_.session->installation_fingerprint.clone());
    end_session = !built.has_value();
    if (built) active.emplace(std::move(*built));
  }
  if (end_session) {
    // The write lock goes first: the invalidation writes the record too.
    write_lock.release();
    auto ending = terminal_refresh(record);
    co_await std::move(ending);
    co_return;
  }
  auto storing = ports_.store->store_record(std::move(*active));
  const auto stored = co_await std::move(storing);
  OperationOutcome outcome;
  {
    auto guard = co_await state_lock_.lock();
    outcome = adopt_tokens(record, std::move(tokens), stored.has_value());
  }
  write_lock.release();
  record.completion->finish(outcome);
}

OperationOutcome AuthService::adopt_tokens(const SlotOperation& record, SessionTokens tokens, bool stored) {
  if (!state_.slot_operation_current(state_.refresh, record)) return std::unexpected(AuthServiceError::Stale);
  // The service has already retired the old pair, so the new one is used
  // even when it could not be stored; the window learns that the sign-in
  // will not outlive this run.
  RuntimeSession& session = *state_.session;
  session.tokens = std::move(tokens);
  session.credential_generation = record.slot.credential_generation + 1;
  // An account sync in flight for this session stays current.
  if (state_.account_sync && state_.account_sync->slot == record.slot) {
    state_.account_sync->slot.credential_generation = session.credential_generation;
  }
  state_.refresh.reset();
  const std::optional<AuthProblem> problem =
      stored ? memory_only_problem() : std::optional<AuthProblem>(AuthProblem::CredentialStoreUnavailable);
  const auto published = state_.publish_signed_in(problem);
  state_.settle_session_copies(leases_, access_token_, /*clear_leases=*/true);
  VZ_TRY(published);
  if (!stored) return std::unexpected(AuthServiceError::PersistenceUnavailable);
  return {};
}

boost::asio::awaitable<void> AuthService::settle_refresh_failure(const SlotOperation& record, AuthServiceError error,
                                                                 AuthProblem problem) {
  OperationOutcome outcome = std::unexpected(AuthServiceError::Stale);
  {
    auto guard = co_await state_lock_.lock();
    if (state_.slot_operation_current(state_.refresh, record)) {
      state_.refresh.reset();
      const auto published = state_.publish_signed_in(problem);
      outcome =
          published ? OperationOutcome(std::unexpected(error)) : OperationOutcome(std::unexpected(published.error()));
    }
  }
  record.completion->finish(outcome);
}

boost::asio::awaitable<void> AuthService::terminal_refresh(const SlotOperation& record) {
  auto ending = end_session_for(record, RefreshTarget{record.slot, record.generation});
  co_await std::move(ending);
}

}  // namespace vz::account
