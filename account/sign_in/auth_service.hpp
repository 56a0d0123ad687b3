#pragma once

// The sign-in service: the signed-in session of the hosted service, its
// bearer tokens and its leases. One per process, shared by handle; it
// reaches the world only through its six ports (auth_ports.hpp).
//
// Locks, always taken in this order when more than one is held:
//   1. the credential-store write lock (around every write of the stored
//      session record) or the attempt-acquisition lock;
//   2. the state lock, a first-come-first-served async mutex around
//      `AuthState`, held only for memory work: no port call, no I/O;
//   3. the lease table's and the token cell's own mutexes (leases are
//      checked synchronously; every hosted request copies the token).
// An `OperationCompletion` is never awaited with a lock held.
//
// Every task the service starts (refreshes, invalidation finalizers,
// teardowns, record writes, listener clean-ups) belongs to its task set;
// `stop` cancels and joins them all, and must be awaited by the owner
// before the last handle goes, since running tasks hold the service; the
// destructor only cancels what still runs.
//
// Any task of the runtime may call any operation; the lease operations may
// also be called from plain threads.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "account/hosted_service/bearer_token_source.hpp"
#include "account/session/session_lease.hpp"
#include "account/session/session_lease_table.hpp"
#include "account/sign_in/auth_ports.hpp"
#include "account/sign_in/auth_state.hpp"
#include "account/sign_in/operation_completion.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/clock.hpp"

namespace vz::account {

using RuntimeConfigObserver = std::function<void(const persistence::TerminalHostSwitches& switches)>;

// What an invalidation may end; checked under the state lock, so a stale
// caller never ends a newer session or attempt.
struct AnySession {};
struct AttemptTarget {
  std::uint64_t epoch = 0;
  std::uint64_t attempt_id = 0;
};
struct RefreshTarget {
  SessionSlot slot;
  std::uint64_t generation = 0;
};
struct AccountSyncTarget {
  SessionSlot slot;
  std::uint64_t generation = 0;
};
using InvalidationTarget = std::variant<AnySession, AttemptTarget, RefreshTarget, AccountSyncTarget>;

// A restore in flight: its operation generation, the session epoch it
// began at and the outcome its callers wait on.
struct RestoreTicket {
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
  std::shared_ptr<OperationCompletion> completion;
};

// How a browser sign-in step ends when the attempt does not go on: with a
// problem for the window, or (none) silently, the attempt being over.
struct AttemptEnd {
  std::optional<domain::AuthProblem> problem;
};
template <typename T>
using AttemptStep = std::expected<T, AttemptEnd>;

// The account read as the account sync sorts it.
struct AccountReply {
  enum class Kind : std::uint8_t { User, BadUser, Refused, Unavailable, Untrusted, Invalid, Unauthorized };
  Kind kind = Kind::Unavailable;
  std::optional<domain::AuthUser> user;
};

// A begun invalidation, handed to its finalizer.
struct Invalidation {
  std::vector<std::shared_ptr<OperationCompletion>> superseded;
  std::shared_ptr<OperationCompletion> completion;
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
  std::shared_ptr<SignInAttempt> attempt;
  std::optional<TeardownScope> scope;
};

struct CallbackTrades;

class AuthService final : public SessionLeases,
                          public BearerTokenSource,
                          public std::enable_shared_from_this<AuthService> {
 public:
  struct Ports {
    std::shared_ptr<AuthApi> api;
    std::shared_ptr<AuthSessionStore> store;
    std::shared_ptr<SignInAttemptFactory> attempts;
    std::shared_ptr<SystemBrowser> browser;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<AuthTeardown> teardown;
  };

  // How long an invalidation waits for the teardown of the account's work.
  static constexpr std::chrono::seconds kTeardownBound{30};

  // Restoring, revision 0, nothing held. No I/O; cannot fail. `monotonic`
  // bounds the teardown and must outlive the service; tasks run on
  // `executor`.
  static std::shared_ptr<AuthService> create(Ports ports, const core::Clock& monotonic,
                                             boost::asio::any_io_executor executor);
  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;
  ~AuthService() override;

  // A copy of the published snapshot.
  boost::asio::awaitable<domain::AuthSnapshot> snapshot();

  // Leases on the signed-in session (SessionLeases).
  std::expected<SessionLease, domain::AuthServiceError> issue_lease() const override;
  bool revalidate_lease(const SessionLease& lease) const override;
  void revoke_lease(std::uint64_t lease_number) const override;
  std::size_t open_leases() const { return leases_.size(); }

  // Bearer tokens of the hosted service client (BearerTokenSource).
  boost::asio::awaitable<std::optional<core::SecretText>> token() override;
  boost::asio::awaitable<std::optional<core::SecretText>> token_after_unauthorized() override;

  // Trades the refresh token for a new pair; one refresh in flight however
  // many ask. The snapshot after it, or why it failed.
  boost::asio::awaitable<std::expected<domain::AuthSnapshot, domain::AuthServiceError>> refresh_session();
  // The same refresh, keeping only its outcome. With `UntilSessionEnds` a
  // refresh that ends the session answers as soon as the session is gone,
  // without waiting for the teardown of the account's work.
  enum class RefreshWait : std::uint8_t { UntilSettled, UntilSessionEnds };
  boost::asio::awaitable<OperationOutcome> refresh_access(RefreshWait wait = RefreshWait::UntilSettled);

  // Ends the session (or joins the invalidation in flight) and answers the
  // snapshot after its teardown and signed-out record write.
  boost::asio::awaitable<std::expected<domain::AuthSnapshot, domain::AuthServiceError>> sign_out();

  // Holds `session` as the signed-in session and publishes it: the step the
  // restore and a browser sign-in end with. The session epoch becomes the
  // session's (never lower: Stale), the credential generation 1; leases and
  // the refresh or account sync of an older session go. Stale while an
  // invalidation runs. The stored record is the caller's.
  boost::asio::awaitable<std::expected<void, domain::AuthServiceError>> install_session(ActiveSession session);

  // Starts an invalidation under one hold of the state lock: the snapshot
  // is signed out, the session, its leases and superseded operations gone,
  // when it returns. Conflict (target AnySession) or Stale while another
  // runs; Stale when the target no longer holds; RuntimeUnavailable at a
  // counter's end.
  boost::asio::awaitable<std::expected<Invalidation, domain::AuthServiceError>> begin_invalidation(
      InvalidationTarget target, std::optional<TeardownScope> scope, std::optional<domain::AuthProblem> problem);
  // Starts the slow half: superseded waiters get Stale, the attempt is
  // disposed of, the teardown (bounded) and the signed-out record write run
  // side by side, and the invalidation's completion gets the outcome.
  void spawn_invalidation_finalizer(Invalidation invalidation);

  // Reads the stored session (single flight, no network) and settles the
  // phase: signed in with it, or signed out. Later calls answer the
  // snapshot at once.
  boost::asio::awaitable<std::expected<domain::AuthSnapshot, domain::AuthServiceError>> restore();
  // The same at start-up, without waiting for it: its outcome is published.
  void start_restore();
  // How long the restore may take, not counting the time the credential
  // vault waits at an unlock prompt.
  static constexpr std::chrono::seconds kRestoreBound{35};

  // Browser sign-in (auth_sign_in.cpp): registers an attempt and starts its
  // task; binds a listener ahead of time (best effort); ends the attempt;
  // opens its page again; the listener's refused requests.
  boost::asio::awaitable<std::expected<void, domain::AuthServiceError>> start_sign_in();
  boost::asio::awaitable<void> prewarm_sign_in();
  boost::asio::awaitable<std::expected<void, domain::AuthServiceError>> cancel_sign_in();
  // The reopen answers the snapshot copied under the hold that published
  // its outcome.
  boost::asio::awaitable<std::expected<domain::AuthSnapshot, domain::AuthServiceError>> reopen_sign_in_browser();
  boost::asio::awaitable<SignInRejections> sign_in_diagnostics();
  static constexpr std::int64_t kSignInDeadlineMs = 300'000;
  static constexpr std::int64_t kPrewarmLifetimeMs = 300'000;
  static constexpr std::chrono::seconds kPrewarmBindBound{10};

  // Brings the session of `slot` up to date with the service in the
  // background (one sync at a time; an equal slot joins), returning once it
  // is registered.
  boost::asio::awaitable<void> start_account_sync_owned(SessionSlot slot);
  boost::asio::awaitable<std::expected<SlotOperation, domain::AuthServiceError>> begin_account_sync_owned(
      SessionSlot slot);
  static constexpr std::chrono::seconds kAccountSyncBound{30};
  static constexpr std::chrono::seconds kRuntimeConfigBound{30};

  // Installs the receiver of fetched runtime configurations, once; a second
  // is dropped with a warning.
  void observe_runtime_config(RuntimeConfigObserver observer);
  // Cancels a listener no longer needed, in the background.
  void spawn_attempt_cleanup(std::shared_ptr<SignInAttempt> attempt);

  // Whether sign-in is held back by an invalidation that did not succeed.
  boost::asio::awaitable<bool> last_teardown_failed();

  // Opens a page of the service web site in the user's browser (the sign-up
  // page only while signed out: Conflict) and answers the snapshot; Stale
  // when the session or the phase changed while the page opened (the page
  // stays open), BrowserUnavailable when it could not be opened
  // (auth_account_pages.cpp).
  boost::asio::awaitable<std::expected<domain::AuthSnapshot, domain::AuthServiceError>> open_account_page(
      AccountPage page);

  // The pseudonymous account id of the held session, handed to `set_user`
  // under the state lock (none without a session), so that the crash
  // reports' user never lags behind a sign-out.
  struct CrashReportIdentity {
    std::uint64_t revision = 0;
    bool ready = false;  // the phase has left restoring
    std::optional<std::string> id;
  };
  boost::asio::awaitable<CrashReportIdentity> crash_report_identity(
      std::function<void(const std::optional<std::string>& id)> set_user);

  // Cancels every task of the service and waits for each to end.
  boost::asio::awaitable<void> stop();
  std::size_t running_tasks() const { return tasks_.running(); }

  // Counter ends, for tests.
  boost::asio::awaitable<void> set_revision_for_test(std::uint64_t revision);
  void set_last_lease_id_for_test(std::uint64_t id) { leases_.set_last_lease_id_for_test(id); }
  // Callers waiting on the refresh in flight (0 without one), for tests.
  boost::asio::awaitable<int> refresh_waiters_for_test();
  // Callers waiting on the invalidation in flight (0 without one), for tests.
  boost::asio::awaitable<int> invalidation_waiters_for_test();

 private:
  struct BoundedTeardown {
    OperationOutcome outcome;
    // The teardown's own outcome while it runs on past the bound.
    std::shared_ptr<OperationCompletion> still_running;
  };

  AuthService(Ports ports, const core::Clock& monotonic, boost::asio::any_io_executor executor);
  void start(boost::asio::awaitable<void> task, std::string_view name);

  // Invalidation (auth_invalidation.cpp).
  std::expected<Invalidation, domain::AuthServiceError> begin_invalidation_locked(
      const InvalidationTarget& target, std::optional<TeardownScope> scope, std::optional<domain::AuthProblem> problem);
  bool target_holds(const InvalidationTarget& target) const;
  // Ends the session for a refresh or account sync that found it unusable;
  // its completion gets SessionUnavailable, or why the ending failed.
  boost::asio::awaitable<void> end_session_for(const SlotOperation& record, InvalidationTarget target);
  void take_superseded(const InvalidationTarget& target, Invalidation& invalidation);
  boost::asio::awaitable<void> finalize(std::shared_ptr<AuthService> self, Invalidation invalidation);
  boost::asio::awaitable<BoundedTeardown> run_bounded_teardown(TeardownScope scope);
  boost::asio::awaitable<void> write_signed_out_record(std::shared_ptr<AuthService> self, std::uint64_t epoch,
                                                       std::shared_ptr<OperationCompletion> done);
  boost::asio::awaitable<void> settle_invalidation(std::uint64_t generation, std::uint64_t epoch,
                                                   const OperationOutcome& outcome);
  boost::asio::awaitable<void> clear_flag_after_teardown(std::shared_ptr<AuthService> self,
                                                         std::shared_ptr<OperationCompletion> teardown,
                                                         std::uint64_t generation, std::uint64_t epoch);

  // Restore (auth_restore.cpp).
  boost::asio::awaitable<void> supervise_restore(std::shared_ptr<AuthService> self, RestoreTicket ticket);
  boost::asio::awaitable<void> guarded_restore_body(std::shared_ptr<AuthService> self, RestoreTicket ticket);
  boost::asio::awaitable<void> restore_body(const RestoreTicket& ticket);
  boost::asio::awaitable<std::optional<StoreResult<std::optional<SessionRecord>>>> run_restore(
      const RestoreTicket& ticket);
  bool restore_current_locked(const RestoreTicket& ticket) const;
  boost::asio::awaitable<bool> restore_is_current(const RestoreTicket& ticket);
  boost::asio::awaitable<void> settle_restore_failure(const RestoreTicket& ticket);
  OperationOutcome apply_restored_locked(const RestoreTicket& ticket, std::optional<SessionRecord> record,
                                         std::optional<InstallationFingerprint> fingerprint,
                                         std::optional<SessionSlot>& installed);
  void drop_session_locked();
  // What a signed-in or signed-out snapshot without a problem of its own
  // shows: that a memory-only store forgets the session when the program
  // quits.
  std::optional<domain::AuthProblem> memory_only_problem() const;

  // Account sync (auth_account_sync.cpp).
  boost::asio::awaitable<void> supervise_account_sync(std::shared_ptr<AuthService> self, SlotOperation record);
  boost::asio::awaitable<void> run_account_sync(const SlotOperation& record);
  boost::asio::awaitable<std::optional<AccountReply>> fetch_account_responses(SlotOperation& working);
  boost::asio::awaitable<std::optional<AccountReply>> fetch_account_once(SlotOperation& working);
  boost::asio::awaitable<void> apply_account_responses(const SlotOperation& working, AccountReply reply);
  boost::asio::awaitable<bool> store_synced_user(const SlotOperation& working,
                                                 std::optional<domain::AuthProblem> problem);
  boost::asio::awaitable<std::optional<SlotOperation>> current_account_flight(std::uint64_t generation);
  boost::asio::awaitable<bool> account_sync_is_current(const SlotOperation& record);
  boost::asio::awaitable<void> settle_account_error(const SlotOperation& record, domain::AuthServiceError error,
                                                    std::optional<domain::AuthProblem> problem);
  boost::asio::awaitable<void> settle_account_stale(const SlotOperation& record);
  boost::asio::awaitable<void> terminal_account_sync(const SlotOperation& record);
  void fetch_runtime_config(const core::SecretText& access_token);
  boost::asio::awaitable<void> fetch_runtime_config_task(std::shared_ptr<AuthService> self,
                                                         RuntimeConfigObserver observer, core::SecretText token);

  // Browser sign-in (auth_sign_in.cpp).
  boost::asio::awaitable<void> supervise_sign_in(std::shared_ptr<AuthService> self, AttemptTarget key);
  boost::asio::awaitable<void> run_sign_in(const AttemptTarget& key);
  boost::asio::awaitable<AttemptStep<void>> sign_in_steps(const AttemptTarget& key,
                                                          std::shared_ptr<SignInAttempt>& attempt);
  boost::asio::awaitable<AttemptStep<std::shared_ptr<SignInAttempt>>> obtain_attempt(std::int64_t now,
                                                                                     std::int64_t deadline);
  boost::asio::awaitable<AttemptStep<InstallationFingerprint>> fingerprint_for_attempt(const AttemptTarget& key,
                                                                                       std::int64_t deadline);
  boost::asio::awaitable<AttemptStep<InstallationFingerprint>> create_fingerprint(const AttemptTarget& key,
                                                                                  std::int64_t deadline);
  AttemptStep<InstallationFingerprint> cache_fingerprint_locked(const AttemptTarget& key,
                                                                InstallationFingerprint fingerprint);
  boost::asio::awaitable<AttemptStep<void>> open_sign_in_page(const AttemptTarget& key, std::int64_t deadline,
                                                              const SignInAttempt& attempt,
                                                              const InstallationFingerprint& fingerprint);
  boost::asio::awaitable<AttemptStep<ExchangedSession>> exchange_callback(const AttemptTarget& key,
                                                                          std::int64_t deadline,
                                                                          std::shared_ptr<SignInAttempt> attempt,
                                                                          const InstallationFingerprint& fingerprint);
  // Trades one callback's code for the listener; everything by value, as
  // the trade may outlive the wait that started it.
  static boost::asio::awaitable<bool> trade_code(std::shared_ptr<AuthService> self, AttemptTarget key,
                                                 std::int64_t deadline, std::shared_ptr<SignInAttempt> attempt,
                                                 InstallationFingerprint fingerprint,
                                                 std::shared_ptr<CallbackTrades> trades, AuthorizationCode code);
  boost::asio::awaitable<AttemptStep<ActiveSession>> profile_for_sign_in(const AttemptTarget& key,
                                                                         std::int64_t deadline,
                                                                         ExchangedSession exchanged,
                                                                         const InstallationFingerprint& fingerprint);
  boost::asio::awaitable<AttemptStep<SessionTokens>> refresh_for_sign_in(const AttemptTarget& key,
                                                                         std::int64_t deadline,
                                                                         const SessionTokens& working,
                                                                         const InstallationFingerprint& fingerprint);
  boost::asio::awaitable<AttemptStep<void>> store_signed_in(const AttemptTarget& key, std::int64_t deadline,
                                                            ActiveSession session);
  AttemptStep<SessionSlot> publish_sign_in_locked(const AttemptTarget& key, const ActiveSession& session);
  template <typename T>
  boost::asio::awaitable<std::expected<T, std::shared_ptr<OperationCompletion>>> kept_write(
      const AttemptTarget& key, std::int64_t deadline, boost::asio::awaitable<T> write);
  boost::asio::awaitable<void> fail_sign_in_attempt(const AttemptTarget& key, domain::AuthProblem problem);
  bool attempt_current_locked(const AttemptTarget& key) const;
  bool attempt_and_fingerprint_match(const AttemptTarget& key, const InstallationFingerprint& fingerprint) const;
  boost::asio::awaitable<bool> attempt_is_current(const AttemptTarget& key,
                                                  const InstallationFingerprint* fingerprint = nullptr);
  boost::asio::awaitable<void> expire_prewarmed(std::shared_ptr<AuthService> self, std::uint64_t prewarm_id);
  bool may_keep_prewarmed_locked(std::uint64_t noted_epoch) const;

  // Token refresh (auth_refresh.cpp).
  boost::asio::awaitable<std::expected<SlotOperation, domain::AuthServiceError>> begin_refresh_owned(SessionSlot slot);
  boost::asio::awaitable<void> supervise_refresh(std::shared_ptr<AuthService> self, SlotOperation record);
  boost::asio::awaitable<void> run_refresh(const SlotOperation& record);
  boost::asio::awaitable<bool> refresh_is_current(const SlotOperation& record);
  boost::asio::awaitable<void> commit_refreshed_tokens(const SlotOperation& record, SessionTokens tokens);
  OperationOutcome adopt_tokens(const SlotOperation& record, SessionTokens tokens, bool stored);
  boost::asio::awaitable<void> settle_refresh_failure(const SlotOperation& record, domain::AuthServiceError error,
                                                      domain::AuthProblem problem);
  boost::asio::awaitable<void> terminal_refresh(const SlotOperation& record);

  Ports ports_;
  const core::Clock& monotonic_;
  core::AsyncMutex state_lock_;
  core::AsyncMutex attempt_lock_;
  core::AsyncMutex store_lock_;
  AuthState state_;                   // guarded by state_lock_
  mutable SessionLeaseTable leases_;  // its own mutex, after state_lock_
  AccessTokenCell access_token_;      // its own mutex, after state_lock_
  std::mutex observer_mutex_;
  RuntimeConfigObserver observer_;  // guarded by observer_mutex_; set once
  core::TaskSet tasks_;
};

}  // namespace vz::account
