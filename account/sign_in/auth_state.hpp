#pragma once

// The sign-in state of `AuthService`, held behind the service's state lock
// (a first-come-first-served async mutex). Every member is read and changed
// only with that lock held, in short critical sections that do no input or
// output; the lease table has its own mutex, taken after the state lock.
//
// Staleness: a long operation notes a ticket when it starts (operation
// generation with session epoch, or a `SessionSlot`) and compares it here
// after every await; the counters only grow and never wrap.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "account/session/session_lease_table.hpp"
#include "account/sign_in/auth_ports.hpp"
#include "account/sign_in/operation_completion.hpp"
#include "account/values/sign_in_values.hpp"
#include "domain/shell/auth_user.hpp"

namespace vz::account {

// The signed-in session's access token, copied under a mutex of its own:
// every hosted request asks for it, and reading it this way costs one copy
// and no wait behind the state lock's queue. Written only together with
// the session, under the state lock. Any thread.
class AccessTokenCell {
 public:
  void set(std::optional<std::string_view> token);
  std::optional<core::SecretText> copy() const;

 private:
  mutable std::mutex mutex_;
  std::optional<core::SecretText> token_;  // guarded by mutex_
};

// A refresh or an account sync in flight: the session it runs for, the
// outcome its callers wait on and the generation it was registered under.
// A refresh also carries `session_ended`, finished as soon as it has ended
// the session and before the invalidation tears the account's work down:
// a bearer request that only needs to know there is no token stops waiting
// there, and so gives up its share of the effect gate that the teardown
// waits to take.
struct SlotOperation {
  SessionSlot slot;
  std::shared_ptr<OperationCompletion> completion;
  std::uint64_t generation = 0;
  std::shared_ptr<OperationCompletion> session_ended;
};

// An operation keyed by (operation generation, session epoch): a restore or
// an invalidation.
struct EpochOperation {
  std::shared_ptr<OperationCompletion> completion;
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
};

// The browser sign-in that is running.
struct SignInRegistration {
  std::optional<AuthBrowserDestination> destination;
  std::uint64_t epoch = 0;
  std::uint64_t attempt_id = 0;
  std::shared_ptr<SignInAttempt> attempt;
};

struct AuthState {
  domain::AuthSnapshot snapshot;  // revision 0, restoring
  std::optional<RuntimeSession> session;
  SignInRejections last_rejections;
  std::optional<SlotOperation> refresh;
  std::optional<SlotOperation> account_sync;
  std::optional<SignInRegistration> sign_in;
  std::uint64_t session_epoch = 0;
  std::uint64_t attempt_counter = 0;
  std::uint64_t operation_generation = 0;
  std::optional<InstallationFingerprint> cached_fingerprint;
  std::shared_ptr<SignInAttempt> prewarmed;
  std::uint64_t prewarmed_id = 0;
  std::int64_t prewarmed_at_unix_ms = 0;
  std::uint64_t prewarm_counter = 0;
  std::optional<EpochOperation> restore;
  std::optional<EpochOperation> invalidation;
  // Set while an invalidation runs, and kept when it failed: sign-in is
  // refused until an invalidation succeeds.
  bool last_teardown_failed = false;
  // The (generation, epoch) of the invalidation that began last.
  std::uint64_t last_invalidation_generation = 0;
  std::uint64_t last_invalidation_epoch = 0;

  // Publishes a phase other than signedIn: the user goes. RuntimeUnavailable
  // at the revision cap, InvalidValue for signedIn; nothing changes then.
  std::expected<void, domain::AuthServiceError> publish_non_session(domain::AuthPhase phase,
                                                                    std::optional<domain::AuthProblem> problem);
  // Publishes the held session as signed in. AuthenticationRequired without
  // one, RuntimeUnavailable at the revision cap; nothing changes then.
  std::expected<void, domain::AuthServiceError> publish_signed_in(std::optional<domain::AuthProblem> problem);

  // The held session is the one the slot names (epoch, generation, user id
  // and fingerprint).
  bool session_matches(const SessionSlot& identity) const;
  // The slot operation is still the registered one and its session held.
  bool slot_operation_current(const std::optional<SlotOperation>& registered, const SlotOperation& mine) const;

  // The lease table and the token cell follow the held session: its
  // identity and access token while signed in, none otherwise.
  // `clear_leases` also empties the table. Called at the end of every
  // critical section that changes the session, its tokens or the phase.
  void settle_session_copies(SessionLeaseTable& leases, AccessTokenCell& token, bool clear_leases) const;
};

}  // namespace vz::account
