// Browser sign-in: the user presses sign in, an attempt is registered, and
// its task obtains a loopback listener, asks the service for the sign-in
// page bound to it, opens the browser there, waits for the callback's code,
// exchanges it (with the attempt's proof key) for a token pair, reads the
// profile, stores the session and publishes it signed in.
//
// One five-minute deadline on the wall clock bounds the whole attempt, and
// every step checks after its await that the attempt is still the current
// one (session epoch and attempt id, and the fingerprint once known); a
// stale attempt publishes nothing. Every failure ends signed out with a
// problem for the window. The two credential-store writes are never
// dropped half-way: when the deadline wins, the attempt ends at once and
// the write is still awaited to its end.

#include <limits>
#include <mutex>

#include "account/sign_in/auth_service.hpp"
#include "account/sign_in/sign_in_deadline.hpp"
#include "libs/core/async/deadline.hpp"

namespace vz::account {

using domain::AuthPhase;
using domain::AuthProblem;
using domain::AuthServiceError;

namespace {

// Epochs and ids must not wrap: a reused value could make a stale attempt look current. The code
// that raises a counter checks it against this end first.
constexpr std::uint64_t kSignInCounterEnd = std::numeric_limits<std::uint64_t>::max();

// Ends an attempt that has been overtaken or already ended. With no problem set, `run_sign_in`
// skips `fail_sign_in_attempt`, so whatever replaced the attempt stays untouched.
AttemptEnd quietly() { return AttemptEnd{std::nullopt}; }
AttemptEnd fail(AuthProblem problem) { return AttemptEnd{problem}; }
// Only a deadline that was really reached is shown as a time-out; any other miss says that signing
// in is unavailable.
AttemptEnd missed(DeadlineMiss miss) {
  return fail(miss == DeadlineMiss::DeadlineReached ? AuthProblem::SignInTimedOut : AuthProblem::SignInUnavailable);
}
// `InvalidResponse` leaves the switch by `break` and shares the last return, which also gives a
// value outside the listed cases.
AuthProblem call_failure(SignInApiFailure failure) {
  switch (failure) {
    case SignInApiFailure::Unavailable:
      return AuthProblem::ServiceUnavailable;
    case SignInApiFailure::Untrusted:
      return AuthProblem::CertificateUntrusted;
    case SignInApiFailure::InvalidResponse:
      break;
  }
  return AuthProblem::UnexpectedResponse;
}

// The problem of a profile read that neither refreshed nor fell back.
AuthProblem read_failure(AuthApiFailure failure) {
  // `profile_for_sign_in` handles `InvalidResponse` and a first `Unauthorized` itself, so an
  // `Unauthorized` that arrives here came after the refresh and counts as a refusal.
  if (failure == AuthApiFailure::Unavailable) return AuthProblem::ServiceUnavailable;
  if (failure == AuthApiFailure::Untrusted) return AuthProblem::CertificateUntrusted;
  return AuthProblem::SignInRefused;
}

AuthPhase signing_in(domain::SignInStep step) { return AuthPhase{AuthPhase::SigningIn{step}}; }

// The phase is a variant, so a signed-in or signed-out snapshot yields a null pointer and the
// answer false.
bool waiting_for_browser(const domain::AuthSnapshot& snapshot) {
  const auto* phase = std::get_if<AuthPhase::SigningIn>(&snapshot.phase.value);
  return phase != nullptr && phase->step == domain::SignInStep::WaitingForBrowser;
}

// `with_deadline` wants a result that can be made empty.
template <typename T>
boost::asio::awaitable<std::optional<T>> held(boost::asio::awaitable<T> operation) {
  co_return co_await std::move(operation);
}

// Races one operation against the attempt's deadline. The result has two layers, which callers
// check in turn: in `open_sign_in_page`, `!asked` is a missed deadline and `!*asked` a failure the
// service call itself returned. The two stars in the last line remove the deadline's layer and the
// optional that `held` added.
template <typename T>
boost::asio::awaitable<DeadlineOutcome<T>> raced(const Clock& clock, std::int64_t deadline,
                                                 boost::asio::awaitable<T> operation) {
  auto racing = with_deadline(clock, deadline, held(std::move(operation)));
  auto outcome = co_await std::move(racing);
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return std::move(**outcome);
}

// Runs as a task of its own and shares ownership of the cell, so the result has a place to go even
// after a waiter has given up on it.
template <typename T>
boost::asio::awaitable<void> fill(boost::asio::awaitable<T> operation, std::shared_ptr<core::SetOnce<T>> cell) {
  T result = co_await std::move(operation);
  cell->set(std::move(result));
}

// The fingerprint write carries the text: the cell hands out copies.
boost::asio::awaitable<StoreResult<core::SecretText>> created_text(AuthSessionStore& store) {
  // `create_fingerprint` builds a fingerprint from this text again, so the value passes through
  // `InstallationFingerprint::create` and can still be refused there.
  auto creating = store.create_or_store_installation_fingerprint();
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(created.error());
  co_return core::SecretText(created->reveal());
}

}  // namespace

// --- Currency -----------------------------------------------------------------

bool AuthService::attempt_current_locked(const AttemptTarget& key) const {
  // The caller holds `state_lock_`. Both the state's epoch and the registration must match the
  // key: an attempt with epoch 4 is stale once the state is at 5, even if its registration is
  // still in place.
  return state_.session_epoch == key.epoch && state_.sign_in && state_.sign_in->epoch == key.epoch &&
         state_.sign_in->attempt_id == key.attempt_id;
}

bool AuthService::attempt_and_fingerprint_match(const AttemptTarget& key,
                                                const InstallationFingerprint& fingerprint) const {
  // The caller holds `state_lock_`. An empty cache counts as a mismatch, so this test is of use
  // only after `fingerprint_for_attempt` has filled it.
  return attempt_current_locked(key) && state_.cached_fingerprint &&
         state_.cached_fingerprint->same_as(fingerprint.reveal());
}

boost::asio::awaitable<bool> AuthService::attempt_is_current(const AttemptTarget& key,
                                                             const InstallationFingerprint* fingerprint) {
  // The lock is released on return, so the answer may be outdated at once. It saves needless work
  // after an await; code that changes the state must repeat the check under the same lock as the
  // change. A null fingerprint limits the test to the attempt.
  auto guard = co_await state_lock_.lock();
  co_return fingerprint ? attempt_and_fingerprint_match(key, *fingerprint) : attempt_current_locked(key);
}

// --- Start and the attempt's task -------------------------------------------

boost::asio::awaitable<std::expected<void, AuthServiceError>> AuthService::start_sign_in() {
  // Checks and registration share one hold of the state lock, so of two quick presses the second
  // finds `sign_in` set and gets a conflict. The reply does not wait for the task: later failures
  // reach the window through the snapshot.
  AttemptTarget key;
  {
    auto guard = co_await state_lock_.lock();
    if (state_.invalidation) co_return std::unexpected(AuthServiceError::Conflict);
    if (state_.last_teardown_failed) co_return std::unexpected(AuthServiceError::PersistenceUnavailable);
    if (!std::holds_alternative<AuthPhase::SignedOut>(state_.snapshot.phase.value) || state_.sign_in) {
      co_return std::unexpected(AuthServiceError::Conflict);
    }
    // With M as the largest value, an epoch of M - 2 is the last one accepted. It becomes M - 1
    // below and leaves room for one more increment. The attempt counter needs room for just its
    // own step.
    if (state_.session_epoch > kSignInCounterEnd - 2 || state_.attempt_counter == kSignInCounterEnd) {
      co_return std::unexpected(AuthServiceError::RuntimeUnavailable);
    }
    // Publishing can fail, so it comes before the counters, the session and the registration are
    // touched; a refusal leaves those as they were.
    const auto published = state_.publish_non_session(signing_in(domain::SignInStep::Starting), std::nullopt);
    if (!published) co_return std::unexpected(published.error());
    // The key takes the values after the increment. Raising the epoch makes everything noted under
    // the former one stale, apart from a running prewarm, which allows for exactly this step.
    key = AttemptTarget{++state_.session_epoch, ++state_.attempt_counter};
    state_.session.reset();
    state_.last_rejections.clear();
    // Registered without a listener or destination: `sign_in_steps` adds the first and
    // `open_sign_in_page` the second, each after checking that the attempt is current.
    state_.sign_in = SignInRegistration{std::nullopt, key.epoch, key.attempt_id, nullptr};
    state_.settle_session_copies(leases_, access_token_, /*clear_leases=*/true);
  }
  start(supervise_sign_in(shared_from_this(), key), "auth.sign_in");
  co_return std::expected<void, AuthServiceError>{};
}

boost::asio::awaitable<void> AuthService::supervise_sign_in(std::shared_ptr<AuthService> self, AttemptTarget key) {
  // `self` keeps the service alive for as long as the task runs. If the steps end abnormally, the
  // attempt is failed here; otherwise its registration would remain and every later start would
  // meet a conflict.
  auto guarded = ended_abnormally(run_sign_in(key));
  if (co_await std::move(guarded)) {
    auto failing = fail_sign_in_attempt(key, AuthProblem::UnexpectedResponse);
    co_await std::move(failing);
  }
  (void)self;
}

boost::asio::awaitable<void> AuthService::run_sign_in(const AttemptTarget& key) {
  // Owned here and filled by reference, so the listener is handed to cleanup whichever step ended
  // the attempt, and only after a failure has been dealt with. It stays null if no listener was
  // obtained.
  std::shared_ptr<SignInAttempt> attempt;
  auto running = sign_in_steps(key, attempt);
  const AttemptStep<void> ended = co_await std::move(running);
  // An end without a problem needs nothing more: the attempt was overtaken, or `kept_write` has
  // already begun its invalidation.
  if (!ended && ended.error().problem) {
    auto failing = fail_sign_in_attempt(key, *ended.error().problem);
    co_await std::move(failing);
  }
  spawn_attempt_cleanup(std::move(attempt));
}

boost::asio::awaitable<AttemptStep<void>> AuthService::sign_in_steps(const AttemptTarget& key,
                                                                     std::shared_ptr<SignInAttempt>& attempt) {
  // Turns away a missing or negative time and one so late that adding the duration would overflow;
  // the addition below relies on it.
  const auto now = ports_.clock->now_unix_ms();
  if (!now || *now < 0 || *now > std::numeric_limits<std::int64_t>::max() - kSignInDeadlineMs) {
    co_return std::unexpected(fail(AuthProblem::SignInUnavailable));
  }
  // Every step gets this same point in time, not a duration of its own. If asking for the page
  // takes one of the five minutes, four are left for the browser, the exchange, the profile and
  // the store together.
  const std::int64_t deadline = *now + kSignInDeadlineMs;
  auto obtaining = obtain_attempt(*now, deadline);
  auto obtained = co_await std::move(obtaining);
  if (!obtained) co_return std::unexpected(obtained.error());
  // Assigned before the check below, so that a listener obtained for a stale attempt still reaches
  // the cleanup in `run_sign_in`.
  attempt = std::move(*obtained);
  {
    // The check and the write need one hold of the lock: a cancel between them could leave
    // `sign_in` empty or belonging to another attempt. Once registered, the listener can be asked
    // for its diagnostics.
    auto guard = co_await state_lock_.lock();
    if (!attempt_current_locked(key)) co_return std::unexpected(quietly());
    state_.sign_in->attempt = attempt;
  }
  auto fingerprinting = fingerprint_for_attempt(key, deadline);
  auto fingerprint = co_await std::move(fingerprinting);
  if (!fingerprint) co_return std::unexpected(fingerprint.error());
  // From here on, being current also means that the cached fingerprint is still the one this
  // attempt works with.
  auto checking = attempt_is_current(key, &*fingerprint);
  if (!co_await std::move(checking)) co_return std::unexpected(quietly());
  auto opening = open_sign_in_page(key, deadline, *attempt, *fingerprint);
  if (auto opened = co_await std::move(opening); !opened) co_return opened;
  auto exchanging = exchange_callback(key, deadline, attempt, *fingerprint);
  auto exchanged = co_await std::move(exchanging);
  if (!exchanged) co_return std::unexpected(exchanged.error());
  auto profiling = profile_for_sign_in(key, deadline, std::move(*exchanged), *fingerprint);
  auto session = co_await std::move(profiling);
  if (!session) co_return std::unexpected(session.error());
  auto storing = store_signed_in(key, deadline, std::move(*session));
  co_return co_await std::move(storing);
}

boost::asio::awaitable<AttemptStep<std::shared_ptr<SignInAttempt>>> AuthService::obtain_attempt(std::int64_t now,
                                                                                                std::int64_t deadline) {
  // Held across the bind, so a prewarm in progress hands its listener over.
  auto acquisition = co_await attempt_lock_.lock();
  std::shared_ptr<SignInAttempt> prewarmed;
  {
    auto guard = co_await state_lock_.lock();
    // Taken out of the state under the lock, so one listener serves at most one attempt, and the
    // expiry task later finds nothing to close.
    prewarmed = std::exchange(state_.prewarmed, nullptr);
    // Ages from 0 up to, but not including, the lifetime are accepted. A negative age means the
    // wall clock was set back, which leaves the true age unknown, so that listener is dropped as
    // well.
    const std::int64_t age = now - state_.prewarmed_at_unix_ms;
    if (prewarmed && !(age >= 0 && age < kPrewarmLifetimeMs)) spawn_attempt_cleanup(std::exchange(prewarmed, nullptr));
  }
  if (prewarmed) co_return prewarmed;
  auto binding = raced(*ports_.clock, deadline, ports_.attempts->bind());
  auto bound = co_await std::move(binding);
  // The outer layer is a missed deadline and the inner one a failed bind; only the first can be
  // reported as a time-out.
  if (!bound) co_return std::unexpected(missed(bound.error()));
  if (!*bound) co_return std::unexpected(fail(AuthProblem::SignInUnavailable));
  co_return std::move(**bound);
}

// --- The installation fingerprint ---------------------------------------------

boost::asio::awaitable<AttemptStep<InstallationFingerprint>> AuthService::fingerprint_for_attempt(
    const AttemptTarget& key, std::int64_t deadline) {
  // A stale attempt reports a problem nobody sees: its failure is refused.
  const AttemptEnd stale = fail(AuthProblem::SignInUnavailable);
  {
    // With a cached fingerprint the store is not read at all. The attempt gets a clone, and the
    // cache keeps its own.
    auto guard = co_await state_lock_.lock();
    if (!attempt_current_locked(key)) co_return std::unexpected(stale);
    if (state_.cached_fingerprint) co_return state_.cached_fingerprint->clone();
  }
  auto loading = raced(*ports_.clock, deadline, ports_.store->load_installation_fingerprint());
  auto loaded = co_await std::move(loading);
  // Three layers: no answer in time, a store that failed, and an empty optional, which means
  // nothing is stored yet. Only the last may lead to creating a fingerprint; treating a failed
  // read as empty could replace one that exists.
  if (!loaded) co_return std::unexpected(missed(loaded.error()));
  if (!*loaded) co_return std::unexpected(fail(AuthProblem::SessionUnavailable));
  auto checking = attempt_is_current(key);
  if (!co_await std::move(checking)) co_return std::unexpected(stale);
  std::optional<InstallationFingerprint> fingerprint = std::move(**loaded);
  if (!fingerprint) {
    auto creating = create_fingerprint(key, deadline);
    auto created = co_await std::move(creating);
    if (!created) co_return created;
    fingerprint = std::move(*created);
  }
  auto rechecking = attempt_is_current(key);
  if (!co_await std::move(rechecking)) co_return std::unexpected(stale);
  // The check above released the lock again, so `cache_fingerprint_locked` repeats it under the
  // hold that also covers the change of the cache.
  auto guard = co_await state_lock_.lock();
  co_return cache_fingerprint_locked(key, std::move(*fingerprint));
}

boost::asio::awaitable<AttemptStep<InstallationFingerprint>> AuthService::create_fingerprint(const AttemptTarget& key,
                                                                                             std::int64_t deadline) {
  // Waiting for the store lock counts against the deadline too. The attempt may have been
  // cancelled meanwhile, so it is checked again before anything is written.
  auto locking = raced(*ports_.clock, deadline, store_lock_.lock());
  auto write_lock = co_await std::move(locking);
  if (!write_lock) co_return std::unexpected(missed(write_lock.error()));
  auto checking = attempt_is_current(key);
  if (!co_await std::move(checking)) co_return std::unexpected(fail(AuthProblem::SignInUnavailable));
  auto writing = kept_write(key, deadline, created_text(*ports_.store));
  auto written = co_await std::move(writing);
  // The write has ended by now, whatever its result. Releasing the lock here keeps this task from
  // holding it while it waits for the invalidation below, which may need the store.
  write_lock->release();
  // The error carries no problem but the completion of the invalidation that `kept_write` began.
  // It is null if that invalidation was refused, and then there is nothing to wait for.
  if (!written) {
    // The deadline won: the attempt already ended, with its problem.
    if (written.error()) {
      auto waiting = written.error()->wait();
      (void)co_await std::move(waiting);
    }
    // Quiet, because the invalidation was already given the problem.
    co_return std::unexpected(quietly());
  }
  if (!*written) co_return std::unexpected(fail(AuthProblem::SessionUnavailable));
  auto fingerprint = InstallationFingerprint::create(std::move(**written));
  if (!fingerprint) co_return std::unexpected(fail(AuthProblem::SessionUnavailable));
  co_return std::move(*fingerprint);
}

AttemptStep<InstallationFingerprint> AuthService::cache_fingerprint_locked(const AttemptTarget& key,
                                                                           InstallationFingerprint fingerprint) {
  // The caller holds `state_lock_`. Starting the sign-in cleared the session, so one that is
  // present now was set by something else, and this attempt must not touch the cache.
  if (!attempt_current_locked(key) || state_.session) return std::unexpected(fail(AuthProblem::SignInUnavailable));
  if (state_.cached_fingerprint) {
    // The cache may have been filled while the store was read. An equal value is fine; a different
    // one ends the attempt and the cached one stays, so that the service does not work with two
    // fingerprints.
    if (!state_.cached_fingerprint->same_as(fingerprint.reveal())) {
      return std::unexpected(fail(AuthProblem::SessionUnavailable));
    }
    return std::move(fingerprint);
  }
  state_.cached_fingerprint = fingerprint.clone();
  return std::move(fingerprint);
}

// Awaits a store write without dropping it. The write runs in a task of its own, and only the wait
// for its cell races the deadline. In time, the caller gets the write's result, which may itself
// be a failure. Out of time, the invalidation begins at once, and then the cell is awaited again
// without a deadline. The caller thus holds the store lock until the write has ended and no other
// write can overlap it.
template <typename T>
boost::asio::awaitable<std::expected<T, std::shared_ptr<OperationCompletion>>> AuthService::kept_write(
    const AttemptTarget& key, std::int64_t deadline, boost::asio::awaitable<T> write) {
  auto cell = std::make_shared<core::SetOnce<T>>();
  start(fill(std::move(write), cell), "auth.sign_in_write");
  auto racing = raced(*ports_.clock, deadline, cell->wait());
  auto raced_result = co_await std::move(racing);
  if (raced_result) co_return std::move(*raced_result);
  // Out of time: the attempt ends now, and the write still runs to its end.
  const AuthProblem problem = missed(raced_result.error()).problem.value_or(AuthProblem::SignInTimedOut);
  auto beginning = begin_invalidation(AttemptTarget{key.epoch, key.attempt_id}, std::nullopt, problem);
  auto begun = co_await std::move(beginning);
  std::shared_ptr<OperationCompletion> invalidated;
  // The completion is copied out before `begun` moves into the finalizer. If the attempt was no
  // longer current, or another invalidation runs, the pointer stays null.
  if (begun) {
    invalidated = begun->completion;
    spawn_invalidation_finalizer(std::move(*begun));
  }
  // A second wait on the same cell: losing the race ended only the first wait, not the write.
  auto finishing = cell->wait();
  (void)co_await std::move(finishing);
  co_return std::unexpected(std::move(invalidated));
}

// --- The browser page, the callback and the exchange ------------------------

boost::asio::awaitable<AttemptStep<void>> AuthService::open_sign_in_page(const AttemptTarget& key,
                                                                         std::int64_t deadline,
                                                                         const SignInAttempt& attempt,
                                                                         const InstallationFingerprint& fingerprint) {
  const AuthRedirectUri redirect_uri = attempt.redirect_uri();
  const SignInState state = attempt.state();
  auto asking = raced(*ports_.clock, deadline,
                      ports_.api->initialize_sign_in(redirect_uri, state, fingerprint, attempt.verifier()));
  auto asked = co_await std::move(asking);
  if (!asked) co_return std::unexpected(missed(asked.error()));
  if (!*asked) co_return std::unexpected(fail(call_failure(asked->error())));
  const AuthBrowserDestination destination = std::move(**asked);
  // The page must carry this attempt's own redirect address and state. Otherwise the browser would
  // be sent to a page whose callback does not belong to this listener.
  if (!destination.matches_attempt(redirect_uri, state.reveal())) {
    co_return std::unexpected(fail(AuthProblem::UnexpectedResponse));
  }
  {
    auto guard = co_await state_lock_.lock();
    if (!attempt_and_fingerprint_match(key, fingerprint)) co_return std::unexpected(quietly());
    // The destination is set before the phase is published, under one lock, because
    // `reopen_sign_in_browser` needs both.
    state_.sign_in->destination = destination;
    if (!state_.publish_non_session(signing_in(domain::SignInStep::WaitingForBrowser), std::nullopt)) {
      co_return std::unexpected(fail(AuthProblem::UnexpectedResponse));
    }
  }
  auto opening = raced(*ports_.clock, deadline, ports_.browser->open(destination));
  auto opened = co_await std::move(opening);
  // Being current is checked before the outcome of opening: an attempt cancelled meanwhile ends
  // quietly, even if the browser failed or the time ran out. The profile and refresh steps keep
  // the same order.
  auto checking = attempt_is_current(key, &fingerprint);
  if (!co_await std::move(checking)) co_return std::unexpected(quietly());
  if (!opened) co_return std::unexpected(missed(opened.error()));
  if (!*opened) {
    // The attempt goes on: the user can reopen the page or open it by hand.
    auto guard = co_await state_lock_.lock();
    if (attempt_and_fingerprint_match(key, fingerprint)) {
      (void)state_.publish_non_session(signing_in(domain::SignInStep::WaitingForBrowser),
                                       AuthProblem::BrowserUnavailable);
    }
  }
  co_return AttemptStep<void>{};
}

// The code trades of one listener's wait: the first accepted one, and why
// the latest refused one failed.
struct CallbackTrades {
  // Trades can overlap, and one may still be running when `exchange_callback` has stopped waiting,
  // so the results are locked and jointly owned.
  std::mutex mutex;
  std::optional<ExchangedSession> session;  // guarded by mutex
  std::optional<AuthProblem> refusal;       // guarded by mutex
};

boost::asio::awaitable<bool> AuthService::trade_code(std::shared_ptr<AuthService> self, AttemptTarget key,
                                                     std::int64_t deadline, std::shared_ptr<SignInAttempt> attempt,
                                                     InstallationFingerprint fingerprint,
                                                     std::shared_ptr<CallbackTrades> trades, AuthorizationCode code) {
  {
    // Trades one callback code and answers true only if it brought a valid session. After false
    // the attempt can still take another callback. Checking and publishing share the lock, so a
    // late callback of a stale attempt sends no code and does not overwrite a newer phase.
    auto guard = co_await self->state_lock_.lock();
    if (!self->attempt_and_fingerprint_match(key, fingerprint)) co_return false;
    (void)self->state_.publish_non_session(signing_in(domain::SignInStep::Exchanging), std::nullopt);
  }
  const AuthRedirectUri redirect_uri = attempt->redirect_uri();
  auto exchanging =
      raced(*self->ports_.clock, deadline,
            self->ports_.api->exchange_code(redirect_uri, std::move(code), fingerprint, attempt->verifier()));
  auto exchanged = co_await std::move(exchanging);
  // Past the deadline the wait ends on its own.
  if (!exchanged) co_return false;
  // Preset for an answer that arrived but whose tokens or user do not validate: it takes neither
  // branch below and keeps this problem. A failed call replaces it.
  AuthProblem refusal = AuthProblem::UnexpectedResponse;
  if (!*exchanged) {
    refusal = call_failure(exchanged->error());
  } else if ((*exchanged)->tokens().validate() && (*exchanged)->user().validate()) {
    const std::scoped_lock lock(trades->mutex);
    // Two callbacks may trade side by side; the first accepted one counts.
    if (!trades->session) trades->session.emplace(std::move(**exchanged));
    co_return true;
  }
  {
    // Kept in a block of its own so that the mutex is free before the next await: a `std::mutex`
    // must be unlocked by the thread that locked it, and a coroutine may resume on another.
    const std::scoped_lock lock(trades->mutex);
    trades->refusal = refusal;
  }
  // Still waiting for the browser, with the refusal shown.
  auto guard = co_await self->state_lock_.lock();
  // The refusal goes to two places: the snapshot shows it now, and `trades` keeps it for the case
  // that no better code arrives.
  if (self->attempt_and_fingerprint_match(key, fingerprint)) {
    (void)self->state_.publish_non_session(signing_in(domain::SignInStep::WaitingForBrowser), refusal);
  }
  co_return false;
}

boost::asio::awaitable<AttemptStep<ExchangedSession>> AuthService::exchange_callback(
    const AttemptTarget& key, std::int64_t deadline, std::shared_ptr<SignInAttempt> attempt,
    const InstallationFingerprint& fingerprint) {
  // The check can only answer yes or no, so the session itself comes back through this shared
  // object.
  auto trades = std::make_shared<CallbackTrades>();
  // The attempt is captured weakly: a strong pointer in the check handed to that same attempt
  // could keep it alive through its own callback.
  CallbackCodeCheck check = [self = shared_from_this(), key, deadline, weak = std::weak_ptr(attempt),
                             fingerprint = std::make_shared<const InstallationFingerprint>(fingerprint.clone()),
                             trades](AuthorizationCode code) -> boost::asio::awaitable<bool> {
    // The listener holds its attempt while it serves a callback.
    std::shared_ptr<SignInAttempt> held = weak.lock();
    // The lambda is a plain function that returns a coroutine, not a coroutine itself. What
    // `trade_code` needs is copied into its parameters, so the lambda's captures need not outlive
    // the call.
    if (!held) return []() -> boost::asio::awaitable<bool> { co_return false; }();
    return trade_code(self, key, deadline, std::move(held), fingerprint->clone(), trades, std::move(code));
  };
  auto waiting = raced(*ports_.clock, deadline, attempt->wait_for_callback(std::move(check)));
  auto called_back = co_await std::move(waiting);
  std::optional<AuthProblem> refusal;
  {
    const std::scoped_lock lock(trades->mutex);
    refusal = trades->refusal;
  }
  // If a code is refused in the first minute because the service is unavailable and no other
  // follows, the attempt ends after five minutes with that problem and not with a time-out.
  if (!called_back) {
    // Out of time: a refused code says more than the time-out.
    if (refusal && called_back.error() == DeadlineMiss::DeadlineReached) co_return std::unexpected(fail(*refusal));
    co_return std::unexpected(missed(called_back.error()));
  }
  if (!*called_back) {
    // A listener that closed after a refused code reports that refusal too, as the more telling
    // reason.
    if (refusal && called_back->error() == SignInAttemptFailure::Closed) co_return std::unexpected(fail(*refusal));
    // An error the browser brought back, or a listener that failed.
    co_return std::unexpected(fail(called_back->error() == SignInAttemptFailure::Failed
                                       ? AuthProblem::UnexpectedResponse
                                       : AuthProblem::SignInUnavailable));
  }
  std::optional<ExchangedSession> exchanged;
  {
    const std::scoped_lock lock(trades->mutex);
    exchanged = std::move(trades->session);
  }
  // The wait's success alone does not prove that a session was left in `trades`, so an empty one
  // ends the attempt instead of being dereferenced.
  if (!exchanged) co_return std::unexpected(fail(AuthProblem::UnexpectedResponse));
  auto checking = attempt_is_current(key, &fingerprint);
  if (!co_await std::move(checking)) co_return std::unexpected(quietly());
  co_return std::move(*exchanged);
}

// --- The profile --------------------------------------------------------------

boost::asio::awaitable<AttemptStep<ActiveSession>> AuthService::profile_for_sign_in(
    const AttemptTarget& key, std::int64_t deadline, ExchangedSession exchanged,
    const InstallationFingerprint& fingerprint) {
  // Cloned because `exchanged` is still needed: its user is the fallback, while these tokens may
  // be replaced by a refresh.
  SessionTokens working = exchanged.tokens().clone();
  std::optional<domain::AuthUser> user;
  // Runs at most twice. A first `Unauthorized` renews the tokens and asks again; with `refreshed`
  // set, a second one falls to the last branch. Every other answer sets the user or returns.
  for (bool refreshed = false; !user;) {
    // Read anew in each round, so the second request carries the renewed token.
    const core::SecretText access_token(working.access_token());
    auto reading = raced(*ports_.clock, deadline, ports_.api->profile(access_token, fingerprint));
    auto answer = co_await std::move(reading);
    auto checking = attempt_is_current(key, &fingerprint);
    if (!co_await std::move(checking)) co_return std::unexpected(quietly());
    if (!answer) co_return std::unexpected(missed(answer.error()));
    if (*answer) {
      user = std::move(**answer);
    } else if (answer->error() == AuthApiFailure::Unauthorized && !refreshed) {
      auto refreshing = refresh_for_sign_in(key, deadline, working, fingerprint);
      auto renewed = co_await std::move(refreshing);
      if (!renewed) co_return std::unexpected(renewed.error());
      working = std::move(*renewed);
      refreshed = true;
    } else if (answer->error() == AuthApiFailure::InvalidResponse) {
      // The profile could not be read: the user of the exchange stands.
      user = exchanged.user();
    } else {
      co_return std::unexpected(fail(read_failure(answer->error())));
    }
  }
  // The user and the tokens can come from different answers. Unless their ids agree, the session
  // would pair one account's profile with another's credentials.
  if (!user->validate() || user->id != working.user_id()) {
    co_return std::unexpected(fail(AuthProblem::UnexpectedResponse));
  }
  auto session = ActiveSession::create(key.epoch, std::move(*user), std::move(working), fingerprint.clone());
  if (!session) co_return std::unexpected(fail(AuthProblem::UnexpectedResponse));
  co_return std::move(*session);
}

boost::asio::awaitable<AttemptStep<SessionTokens>> AuthService::refresh_for_sign_in(
    const AttemptTarget& key, std::int64_t deadline, const SessionTokens& working,
    const InstallationFingerprint& fingerprint) {
  // Renews the tokens without storing them: the caller goes on with the new pair, and only
  // `store_signed_in` writes to the store. If the attempt ends before that, nothing of the session
  // has been saved.
  const core::SecretText refresh_token(working.refresh_token());
  auto refreshing =
      raced(*ports_.clock, deadline, ports_.api->refresh_session(working.user_id(), refresh_token, fingerprint));
  auto refreshed = co_await std::move(refreshing);
  auto checking = attempt_is_current(key, &fingerprint);
  if (!co_await std::move(checking)) co_return std::unexpected(quietly());
  if (!refreshed) co_return std::unexpected(missed(refreshed.error()));
  if (!*refreshed) {
    const RefreshFailure failure = refreshed->error();
    // Of the remaining failures, only a retryable one is put down to the service being
    // unavailable; the others count as a refused sign-in.
    if (failure == RefreshFailure::Untrusted) co_return std::unexpected(fail(AuthProblem::CertificateUntrusted));
    co_return std::unexpected(
        fail(failure == RefreshFailure::Retryable ? AuthProblem::ServiceUnavailable : AuthProblem::SignInRefused));
  }
  // A renewed pair must still belong to the user it was asked for; otherwise it is refused like a
  // failed refresh.
  if (!(*refreshed)->validate() || (*refreshed)->user_id() != working.user_id()) {
    co_return std::unexpected(fail(AuthProblem::SignInRefused));
  }
  co_return std::move(**refreshed);
}

// --- Storing and publishing -----------------------------------------------------

boost::asio::awaitable<AttemptStep<void>> AuthService::store_signed_in(const AttemptTarget& key, std::int64_t deadline,
                                                                       ActiveSession session) {
  // The store lock is held from before the write until the session is published, so no other
  // holder can change the record between the two. The state lock is taken inside it, and the waits
  // for both must keep that order.
  auto locking = raced(*ports_.clock, deadline, store_lock_.lock());
  auto write_lock = co_await std::move(locking);
  if (!write_lock) co_return std::unexpected(missed(write_lock.error()));
  const InstallationFingerprint& fingerprint = session.installation_fingerprint();
  auto checking = attempt_is_current(key, &fingerprint);
  if (!co_await std::move(checking)) co_return std::unexpected(quietly());
  // The write gets a clone, because `session` is still needed for publishing.
  auto writing = kept_write(key, deadline, ports_.store->store_record(session.clone()));
  auto written = co_await std::move(writing);
  if (!written) {
    // Released before the invalidation is awaited, for the same reason as in `create_fingerprint`.
    write_lock->release();
    if (written.error()) {
      auto waiting = written.error()->wait();
      (void)co_await std::move(waiting);
    }
    co_return std::unexpected(quietly());
  }
  // A cancelled attempt ends quietly even if its write failed; the failure is reported only while
  // the attempt still counts.
  auto rechecking = attempt_is_current(key, &fingerprint);
  if (!co_await std::move(rechecking)) co_return std::unexpected(quietly());
  if (!*written) co_return std::unexpected(fail(AuthProblem::SessionUnavailable));
  AttemptStep<SessionSlot> slot;
  {
    auto guard = co_await state_lock_.lock();
    slot = publish_sign_in_locked(key, session);
  }
  write_lock->release();
  if (!slot) co_return std::unexpected(slot.error());
  // Starts after both locks are free, and only with a slot, that is, once the session has been
  // published.
  auto syncing = start_account_sync_owned(std::move(*slot));
  co_await std::move(syncing);
  co_return AttemptStep<void>{};
}

AttemptStep<SessionSlot> AuthService::publish_sign_in_locked(const AttemptTarget& key, const ActiveSession& session) {
  // The caller holds `state_lock_`. This is the deciding check: earlier ones gave up the lock
  // before returning, but here nothing can change between the check and the publication.
  if (!attempt_and_fingerprint_match(key, session.installation_fingerprint())) return std::unexpected(quietly());
  // Waiters of an operation on the former session are told it is stale. Dropping the operation
  // without finishing it would leave them waiting.
  for (auto* operation : {&state_.refresh, &state_.account_sync}) {
    if (*operation) (*operation)->completion->finish(std::unexpected(AuthServiceError::Stale));
    operation->reset();
  }
  state_.session = RuntimeSession{.user = session.user(),
                                  .tokens = session.tokens().clone(),
                                  .installation_fingerprint = session.installation_fingerprint().clone(),
                                  .credential_generation = 1};
  // A store that fell back to memory during this very sign-in keeps the
  // session only until the program quits: the window says so.
  if (!state_.publish_signed_in(memory_only_problem())) {
    // Takes the session back, so that none exists without a snapshot that shows it. The
    // registration is still in place, so the failure returned here can end the attempt in the
    // usual way.
    state_.session.reset();
    return std::unexpected(fail(AuthProblem::UnexpectedResponse));
  }
  // Cleared only after publishing succeeded. From now on the key is no longer current, so a trade
  // still running cannot put the snapshot back to waiting.
  state_.sign_in.reset();
  state_.last_rejections.clear();
  state_.settle_session_copies(leases_, access_token_, /*clear_leases=*/true);
  return state_.session->slot(state_.session_epoch);
}

boost::asio::awaitable<void> AuthService::fail_sign_in_attempt(const AttemptTarget& key, AuthProblem problem) {
  auto beginning = begin_invalidation(AttemptTarget{key.epoch, key.attempt_id}, std::nullopt, problem);
  auto begun = co_await std::move(beginning);
  if (!begun) co_return;  // no longer current, or another invalidation runs
  // Copied before `begun` moves away. Waiting for it means the attempt's listener is cleaned up
  // only after the invalidation has ended.
  auto invalidated = begun->completion;
  spawn_invalidation_finalizer(std::move(*begun));
  auto waiting = invalidated->wait();
  (void)co_await std::move(waiting);
}

// --- Prewarm, cancel, reopen, diagnostics ----------------------------------------

bool AuthService::may_keep_prewarmed_locked(std::uint64_t noted_epoch) const {
  if (state_.invalidation) return false;
  // Say epoch 8 was noted before the bind. At 8, signed out and with no attempt, the listener is
  // kept. At 9 with a registered attempt it is kept too: one sign-in has begun and can take this
  // listener. At 10 it is discarded, since more has happened than one start.
  const bool unchanged = state_.session_epoch == noted_epoch &&
                         std::holds_alternative<AuthPhase::SignedOut>(state_.snapshot.phase.value) && !state_.sign_in;
  // The bound on the noted epoch comes first, so that adding 1 cannot wrap to 0.
  const bool one_start = noted_epoch < kSignInCounterEnd && state_.session_epoch == noted_epoch + 1 && state_.sign_in &&
                         state_.sign_in->epoch == state_.session_epoch;
  return unchanged || one_start;
}

boost::asio::awaitable<void> AuthService::prewarm_sign_in() {
  // Held across the bind, so prewarms follow one another, and a sign-in begun meanwhile waits for
  // this listener instead of binding a second one. Failures go unreported: the sign-in then binds
  // for itself.
  auto acquisition = co_await attempt_lock_.lock();
  std::int64_t now = 0;
  std::uint64_t noted_epoch = 0;
  {
    auto guard = co_await state_lock_.lock();
    if (!std::holds_alternative<AuthPhase::SignedOut>(state_.snapshot.phase.value) || state_.invalidation ||
        state_.last_teardown_failed) {
      co_return;
    }
    const auto reading = ports_.clock->now_unix_ms();
    if (!reading) co_return;
    now = *reading;
    // A listener still within its lifetime is kept and nothing new is bound; an outdated one is
    // given up before the bind.
    const std::int64_t age = now - state_.prewarmed_at_unix_ms;
    if (state_.prewarmed && age >= 0 && age < kPrewarmLifetimeMs) co_return;
    spawn_attempt_cleanup(std::exchange(state_.prewarmed, nullptr));
    noted_epoch = state_.session_epoch;
  }
  // The state lock is not held during the bind, which is why the epoch was noted. No attempt
  // exists to lend its deadline, so the bind has a bound of its own.
  auto binding = core::with_timeout(monotonic_, kPrewarmBindBound, ports_.attempts->bind());
  auto bound = co_await std::move(binding);
  if (!bound || !*bound) co_return;
  std::shared_ptr<SignInAttempt> attempt = std::move(**bound);
  std::uint64_t prewarm_id = 0;
  {
    auto guard = co_await state_lock_.lock();
    if (may_keep_prewarmed_locked(noted_epoch) && state_.prewarm_counter != kSignInCounterEnd) {
      prewarm_id = ++state_.prewarm_counter;
      // Leaves `attempt` null when the listener was kept; below, a pointer that is still set means
      // it was not wanted.
      state_.prewarmed = std::exchange(attempt, nullptr);
      state_.prewarmed_id = prewarm_id;
      // The age counts from before the bind, so a slow bind shortens the time in which the
      // listener may be used.
      state_.prewarmed_at_unix_ms = now;
    }
  }
  if (attempt) {
    spawn_attempt_cleanup(std::move(attempt));
    co_return;
  }
  start(expire_prewarmed(shared_from_this(), prewarm_id), "auth.prewarm_expiry");
}

boost::asio::awaitable<void> AuthService::expire_prewarmed(std::shared_ptr<AuthService> self,
                                                           std::uint64_t prewarm_id) {
  // The timer is not cancelled when its listener is used or replaced. The id settles it: the timer
  // of prewarm 3 wakes, finds number 4 in the state and leaves it alone.
  auto sleeping = monotonic_.sleep_for(std::chrono::milliseconds(kPrewarmLifetimeMs));
  co_await std::move(sleeping);
  auto guard = co_await state_lock_.lock();
  if (state_.prewarmed && state_.prewarmed_id == prewarm_id)
    spawn_attempt_cleanup(std::exchange(state_.prewarmed, nullptr));
  (void)self;
}

boost::asio::awaitable<std::expected<void, AuthServiceError>> AuthService::cancel_sign_in() {
  // Under the lock there are three cases: a running invalidation is joined, a missing attempt is a
  // success with nothing to do, and a registered one becomes the target. If that attempt ends
  // before its invalidation can begin, the caller gets the error of `begin_invalidation`.
  std::shared_ptr<OperationCompletion> joined;
  AttemptTarget target;
  {
    auto guard = co_await state_lock_.lock();
    if (state_.invalidation) {
      joined = state_.invalidation->completion;
    } else if (!state_.sign_in) {
      co_return std::expected<void, AuthServiceError>{};
    } else {
      target = AttemptTarget{state_.sign_in->epoch, state_.sign_in->attempt_id};
    }
  }
  if (!joined) {
    // No problem of its own; a session-only store still tells the window.
    auto beginning = begin_invalidation(target, std::nullopt, std::nullopt);
    auto begun = co_await std::move(beginning);
    if (!begun) co_return std::unexpected(begun.error());
    joined = begun->completion;
    spawn_invalidation_finalizer(std::move(*begun));
  }
  // Both paths end here, so the caller gets its answer only when the invalidation has finished,
  // with that invalidation's result.
  auto waiting = joined->wait();
  co_return co_await std::move(waiting);
}

boost::asio::awaitable<std::expected<domain::AuthSnapshot, AuthServiceError>> AuthService::reopen_sign_in_browser() {
  // The browser is opened without the state lock, so the key and destination are copied first and
  // compared afterwards. If a callback moves the phase to exchanging in between, the answer is
  // `Stale` although the page was opened.
  std::optional<AuthBrowserDestination> destination;
  AttemptTarget key;
  {
    auto guard = co_await state_lock_.lock();
    if (!state_.sign_in || !waiting_for_browser(state_.snapshot) || !state_.sign_in->destination) {
      co_return std::unexpected(AuthServiceError::SignInUnavailable);
    }
    destination = state_.sign_in->destination;
    key = AttemptTarget{state_.session_epoch, state_.sign_in->attempt_id};
  }
  auto opening = ports_.browser->open(*destination);
  const auto opened = co_await std::move(opening);
  auto guard = co_await state_lock_.lock();
  if (!attempt_current_locked(key) || !waiting_for_browser(state_.snapshot) || !state_.sign_in->destination ||
      state_.sign_in->destination->text() != destination->text()) {
    co_return std::unexpected(AuthServiceError::Stale);
  }
  // Success publishes no problem and so clears an earlier browser failure. A failure is both shown
  // in the snapshot and returned, and the attempt goes on waiting.
  const std::optional<AuthProblem> problem = opened ? std::nullopt : std::optional(AuthProblem::BrowserUnavailable);
  const auto published = state_.publish_non_session(signing_in(domain::SignInStep::WaitingForBrowser), problem);
  if (!published) co_return std::unexpected(published.error());
  if (!opened) co_return std::unexpected(AuthServiceError::BrowserUnavailable);
  co_return state_.snapshot;
}

boost::asio::awaitable<SignInRejections> AuthService::sign_in_diagnostics() {
  auto guard = co_await state_lock_.lock();
  // A registration has no listener until `sign_in_steps` adds one. Before that, and once the
  // attempt is gone, the kept rejections answer; starting or completing a sign-in clears them.
  if (state_.sign_in && state_.sign_in->attempt) co_return state_.sign_in->attempt->diagnostics();
  co_return state_.last_rejections;
}

}  // namespace vz::account
