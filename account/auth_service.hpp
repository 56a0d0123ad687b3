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
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "account/auth_ports.hpp"
#include "account/auth_state.hpp"
#include "account/bearer_token_source.hpp"
#include "account/operation_completion.hpp"
#include "account/session_lease.hpp"
#include "account/session_lease_table.hpp"
#include "libs/core/async_mutex.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/task_set.hpp"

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

// A begun invalidation, handed to its finalizer.
struct Invalidation {
  std::vector<std::shared_ptr<OperationCompletion>> superseded;
  std::shared_ptr<OperationCompletion> completion;
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
  std::shared_ptr<SignInAttempt> attempt;
  std::optional<TeardownScope> scope;
};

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
  // The same refresh, keeping only its outcome.
  boost::asio::awaitable<OperationOutcome> refresh_access();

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

  // Installs the receiver of fetched runtime configurations, once; a second
  // is dropped with a warning.
  void observe_runtime_config(RuntimeConfigObserver observer);
  // Cancels a listener no longer needed, in the background.
  void spawn_attempt_cleanup(std::shared_ptr<SignInAttempt> attempt);

  // Whether sign-in is held back by an invalidation that did not succeed.
  boost::asio::awaitable<bool> last_teardown_failed();

  // Cancels every task of the service and waits for each to end.
  boost::asio::awaitable<void> stop();
  std::size_t running_tasks() const { return tasks_.running(); }

  // Counter ends, for tests.
  boost::asio::awaitable<void> set_revision_for_test(std::uint64_t revision);
  void set_last_lease_id_for_test(std::uint64_t id) { leases_.set_last_lease_id_for_test(id); }
  // Callers waiting on the refresh in flight (0 without one), for tests.
  boost::asio::awaitable<int> refresh_waiters_for_test();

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

  // Token refresh (auth_refresh.cpp).
  boost::asio::awaitable<std::expected<std::shared_ptr<OperationCompletion>, domain::AuthServiceError>>
  begin_refresh_owned(SessionSlot slot);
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
