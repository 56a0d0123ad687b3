// Account sync: right after a session is installed (a browser sign-in or a
// restore), the account is read from the service once and the held user
// brought up to date with it; the stored record is written again with that
// user and the signed-in snapshot republished, with a problem when the
// service could not be used. A refused account, a user of another id, or
// a second 401 after one refresh ends the session. Nothing repeats it.
//
// One sync at a time sits in the account-sync slot; a token refresh that
// commits meanwhile moves the slot to the new credential generation, and
// the sync adopts it and asks again. Everything up to the answer is bounded
// to 30 seconds. Before every account request the runtime configuration is
// fetched in a task of its own and handed to the observer.

#include <limits>

#include "account/sign_in/auth_service.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/log.hpp"

namespace vz::account {

using domain::AuthProblem;
using domain::AuthServiceError;
using Kind = AccountReply::Kind;

namespace {

AccountReply sort_account_answer(std::expected<AccountAnswer, AuthApiFailure> answer) {
  if (answer) {
    if (!answer->user) return AccountReply{Kind::BadUser, std::nullopt};
    return AccountReply{Kind::User, std::move(*answer->user)};
  }
  switch (answer.error()) {
    case AuthApiFailure::Unauthorized:
      return AccountReply{Kind::Unauthorized, std::nullopt};
    case AuthApiFailure::Rejected:
      return AccountReply{Kind::Refused, std::nullopt};
    case AuthApiFailure::Unavailable:
      return AccountReply{Kind::Unavailable, std::nullopt};
    case AuthApiFailure::Untrusted:
      return AccountReply{Kind::Untrusted, std::nullopt};
    case AuthApiFailure::InvalidResponse:
      break;
  }
  return AccountReply{Kind::Invalid, std::nullopt};
}

// A newer credential generation of the same session: a refresh committed.
bool refreshed_meanwhile(const SessionSlot& registered, const SessionSlot& working) {
  return registered.user_id == working.user_id && registered.session_epoch == working.session_epoch &&
         registered.installation_fingerprint == working.installation_fingerprint.reveal() &&
         registered.credential_generation > working.credential_generation;
}

}  // namespace

boost::asio::awaitable<void> AuthService::start_account_sync_owned(SessionSlot slot) {
  auto beginning = begin_account_sync_owned(std::move(slot));
  (void)co_await std::move(beginning);
}

boost::asio::awaitable<std::expected<SlotOperation, AuthServiceError>> AuthService::begin_account_sync_owned(
    SessionSlot slot) {
  std::optional<SlotOperation> record;
  {
    auto guard = co_await state_lock_.lock();
    if (!state_.session_matches(slot)) co_return std::unexpected(AuthServiceError::Stale);
    if (state_.account_sync) {
      if (state_.account_sync->slot == slot) co_return *state_.account_sync;
      co_return std::unexpected(AuthServiceError::Conflict);
    }
    if (state_.operation_generation == std::numeric_limits<std::uint64_t>::max()) {
      co_return std::unexpected(AuthServiceError::RuntimeUnavailable);
    }
    ++state_.operation_generation;
    state_.account_sync = SlotOperation{std::move(slot), OperationCompletion::create(), state_.operation_generation, nullptr};
    record = *state_.account_sync;
  }
  start(supervise_account_sync(shared_from_this(), *record), "auth.account_sync");
  co_return std::move(*record);
}

boost::asio::awaitable<void> AuthService::supervise_account_sync(std::shared_ptr<AuthService> self,
                                                                 SlotOperation record) {
  FinishOnExit release(record.completion, AuthServiceError::InvalidResponse);
  auto guarded = ended_abnormally(run_account_sync(record));
  if (co_await std::move(guarded)) {
    auto settling = settle_account_error(record, AuthServiceError::InvalidResponse, AuthProblem::UnexpectedResponse);
    co_await std::move(settling);
  }
  (void)self;
}

boost::asio::awaitable<void> AuthService::run_account_sync(const SlotOperation& record) {
  SlotOperation working = record;
  const core::SteadyTime deadline = monotonic_.now_monotonic() + kAccountSyncBound;
  auto fetching = core::with_deadline(monotonic_, deadline, fetch_account_responses(working));
  std::optional<std::optional<AccountReply>> fetched = co_await std::move(fetching);
  if (!fetched) {
    // Out of time: the request (or the refresh wait) is dropped and the
    // service counts as unavailable.
    auto looking = current_account_flight(working.generation);
    if (auto registered = co_await std::move(looking)) working = std::move(*registered);
    fetched.emplace(AccountReply{Kind::Unavailable, std::nullopt});
  }
  if (!*fetched) co_return;  // settled on the way
  auto applying = apply_account_responses(working, std::move(**fetched));
  co_await std::move(applying);
}

boost::asio::awaitable<std::optional<AccountReply>> AuthService::fetch_account_responses(SlotOperation& working) {
  bool refreshed = false;
  for (;;) {
    auto asking = fetch_account_once(working);
    std::optional<AccountReply> reply = co_await std::move(asking);
    if (!reply) {
      auto looking = current_account_flight(working.generation);
      auto registered = co_await std::move(looking);
      if (registered && refreshed_meanwhile(registered->slot, working.slot)) {
        working = std::move(*registered);
        continue;
      }
      auto settling = settle_account_stale(working);
      co_await std::move(settling);
      co_return std::nullopt;
    }
    if (reply->kind != Kind::Unauthorized) co_return reply;
    if (refreshed) co_return AccountReply{Kind::Refused, std::nullopt};  // ends the session
    auto refreshing = refresh_access();
    const OperationOutcome outcome = co_await std::move(refreshing);
    if (!outcome) {
      if (outcome.error() == AuthServiceError::ServiceUnavailable) co_return AccountReply{Kind::Unavailable, {}};
      auto settling = settle_account_stale(working);
      co_await std::move(settling);
      co_return std::nullopt;
    }
    auto looking = current_account_flight(working.generation);
    auto registered = co_await std::move(looking);
    if (!registered) {
      working.completion->finish(std::unexpected(AuthServiceError::Stale));
      co_return std::nullopt;
    }
    working = std::move(*registered);
    refreshed = true;
  }
}

boost::asio::awaitable<std::optional<AccountReply>> AuthService::fetch_account_once(SlotOperation& working) {
  std::optional<core::SecretText> access_token;
  std::optional<InstallationFingerprint> fingerprint;
  {
    auto guard = co_await state_lock_.lock();
    if (!state_.slot_operation_current(state_.account_sync, working)) co_return std::nullopt;
    access_token.emplace(state_.session->tokens.access_token());
    fingerprint = state_.session->installation_fingerprint.clone();
  }
  fetch_runtime_config(*access_token);
  auto reading = ports_.api->account(*access_token, *fingerprint);
  auto answer = co_await std::move(reading);
  auto checking = account_sync_is_current(working);
  if (!co_await std::move(checking)) co_return std::nullopt;
  co_return sort_account_answer(std::move(answer));
}

boost::asio::awaitable<void> AuthService::apply_account_responses(const SlotOperation& working, AccountReply reply) {
  const bool foreign = reply.kind == Kind::User && (!reply.user->validate() || reply.user->id != working.slot.user_id);
  if (reply.kind == Kind::Refused || reply.kind == Kind::BadUser || foreign) {
    auto ending = terminal_account_sync(working);
    co_await std::move(ending);
    co_return;
  }
  // A user taken over republishes what the sign-in showed about the store.
  std::optional<AuthProblem> problem = memory_only_problem();
  OperationOutcome outcome;
  if (reply.kind == Kind::Invalid) {
    problem = AuthProblem::UnexpectedResponse;
    outcome = std::unexpected(AuthServiceError::InvalidResponse);
  } else if (reply.kind == Kind::Unavailable || reply.kind == Kind::Untrusted) {
    // Either way the session stands and the service was not reached.
    problem = reply.kind == Kind::Untrusted ? AuthProblem::CertificateUntrusted : AuthProblem::ServiceUnavailable;
    outcome = std::unexpected(AuthServiceError::ServiceUnavailable);
  }
  std::expected<void, AuthServiceError> published;
  {
    auto guard = co_await state_lock_.lock();
    if (!state_.slot_operation_current(state_.account_sync, working)) {
      published = std::unexpected(AuthServiceError::Stale);
    } else {
      if (reply.user) state_.session->user = std::move(*reply.user);
      published = state_.publish_signed_in(problem);
    }
  }
  if (!published) {
    auto settling = published.error() == AuthServiceError::Stale
                        ? settle_account_stale(working)
                        : settle_account_error(working, published.error(), problem);
    co_await std::move(settling);
    co_return;
  }
  if (reply.kind == Kind::User) {
    auto storing = store_synced_user(working, problem);
    if (!co_await std::move(storing)) co_return;
  }
  bool current = false;
  {
    auto guard = co_await state_lock_.lock();
    current = state_.slot_operation_current(state_.account_sync, working);
    if (current) state_.account_sync.reset();
  }
  if (!current) {
    auto settling = settle_account_stale(working);
    co_await std::move(settling);
    co_return;
  }
  working.completion->finish(outcome);
}

boost::asio::awaitable<bool> AuthService::store_synced_user(const SlotOperation& working,
                                                            std::optional<AuthProblem> problem) {
  auto write_lock = co_await store_lock_.lock();
  std::optional<std::expected<ActiveSession, AuthServiceError>> record;
  {
    auto guard = co_await state_lock_.lock();
    if (state_.slot_operation_current(state_.account_sync, working)) {
      record = state_.session->active_record(state_.session_epoch);
    }
  }
  if (!record) {
    write_lock.release();
    auto settling = settle_account_stale(working);
    co_await std::move(settling);
    co_return false;
  }
  if (!*record) {
    write_lock.release();
    auto settling = settle_account_error(working, record->error(), problem);
    co_await std::move(settling);
    co_return false;
  }
  auto storing = ports_.store->store_record(std::move(**record));
  const auto stored = co_await std::move(storing);
  auto checking = account_sync_is_current(working);
  const bool current = co_await std::move(checking);
  write_lock.release();
  if (current && stored) co_return true;
  auto settling =
      current ? settle_account_error(working, AuthServiceError::PersistenceUnavailable, AuthProblem::SessionUnavailable)
              : settle_account_stale(working);
  co_await std::move(settling);
  co_return false;
}

boost::asio::awaitable<std::optional<SlotOperation>> AuthService::current_account_flight(std::uint64_t generation) {
  auto guard = co_await state_lock_.lock();
  if (state_.account_sync && state_.account_sync->generation == generation) co_return *state_.account_sync;
  co_return std::nullopt;
}

boost::asio::awaitable<bool> AuthService::account_sync_is_current(const SlotOperation& record) {
  auto guard = co_await state_lock_.lock();
  co_return state_.slot_operation_current(state_.account_sync, record);
}

boost::asio::awaitable<void> AuthService::settle_account_error(const SlotOperation& record, AuthServiceError error,
                                                               std::optional<AuthProblem> problem) {
  OperationOutcome outcome = std::unexpected(AuthServiceError::Stale);
  {
    auto guard = co_await state_lock_.lock();
    if (state_.account_sync && state_.account_sync->generation == record.generation) state_.account_sync.reset();
    if (state_.session_matches(record.slot)) {
      const auto published = state_.publish_signed_in(problem);
      outcome =
          published ? OperationOutcome(std::unexpected(error)) : OperationOutcome(std::unexpected(published.error()));
    }
  }
  record.completion->finish(outcome);
}

boost::asio::awaitable<void> AuthService::settle_account_stale(const SlotOperation& record) {
  {
    auto guard = co_await state_lock_.lock();
    if (state_.account_sync && state_.account_sync->generation == record.generation) state_.account_sync.reset();
  }
  record.completion->finish(std::unexpected(AuthServiceError::Stale));
}

boost::asio::awaitable<void> AuthService::terminal_account_sync(const SlotOperation& record) {
  auto ending = end_session_for(record, AccountSyncTarget{record.slot, record.generation});
  co_await std::move(ending);
}

void AuthService::fetch_runtime_config(const core::SecretText& access_token) {
  RuntimeConfigObserver observer;
  {
    std::lock_guard lock(observer_mutex_);
    observer = observer_;
  }
  if (!observer) return;
  start(fetch_runtime_config_task(shared_from_this(), std::move(observer), access_token), "auth.runtime_config");
}

boost::asio::awaitable<void> AuthService::fetch_runtime_config_task(std::shared_ptr<AuthService> self,
                                                                    RuntimeConfigObserver observer,
                                                                    core::SecretText token) {
  auto fetching = core::with_timeout(monotonic_, kRuntimeConfigBound, ports_.api->runtime_config(token));
  const auto fetched = co_await std::move(fetching);
  if (fetched && *fetched) {
    observer(**fetched);
  } else {
    core::log_info("auth.runtime_config_unavailable");
  }
  (void)self;
}

}  // namespace vz::account
