/*
 * Replaces the published snapshot as a whole, one revision higher, and tells long operations
 * whether the session they began with is still held. The copies read outside the state lock are
 * derived from both session and phase, so `settle_session_copies` has to run after the publish,
 * not before it.
 */
#include "account/sign_in/auth_state.hpp"

namespace vz::account {

using domain::AuthServiceError;
using domain::AuthSnapshot;

std::expected<void, AuthServiceError> AuthState::publish_non_session(domain::AuthPhase phase,
                                                                     std::optional<domain::AuthProblem> problem) {
  // Checked before adding one: the publish that reaches the cap succeeds, and the next is refused.
  if (snapshot.revision >= AuthSnapshot::kMaxRevision) return std::unexpected(AuthServiceError::RuntimeUnavailable);
  // This path writes no user, and a signed-in snapshot has to carry one.
  if (std::holds_alternative<domain::AuthPhase::SignedIn>(phase.value)) {
    return std::unexpected(AuthServiceError::InvalidValue);
  }
  // Points into `phase`, so `reopen` is worked out before the phase is moved away below.
  const auto* signing_in = std::get_if<domain::AuthPhase::SigningIn>(&phase.value);
  const bool reopen = signing_in != nullptr && signing_in->step == domain::SignInStep::WaitingForBrowser;
  snapshot = AuthSnapshot{
      .revision = snapshot.revision + 1,
      .phase = std::move(phase),
      .user = std::nullopt,
      .can_reopen_browser = reopen,
      .problem = problem,
  };
  return {};
}

std::expected<void, AuthServiceError> AuthState::publish_signed_in(std::optional<domain::AuthProblem> problem) {
  if (!session) return std::unexpected(AuthServiceError::AuthenticationRequired);
  if (snapshot.revision >= AuthSnapshot::kMaxRevision) return std::unexpected(AuthServiceError::RuntimeUnavailable);
  snapshot = AuthSnapshot{
      .revision = snapshot.revision + 1,
      .phase = domain::AuthPhase{domain::AuthPhase::SignedIn{}},
      .user = domain::AuthSnapshotUser::of(session->user),
      .can_reopen_browser = false,
      .problem = problem,
  };
  return {};
}

bool AuthState::session_matches(const SessionSlot& identity) const {
  // Compared in place: no copy of the fingerprint is made.
  return identity.session_epoch == session_epoch && session &&
         session->credential_generation == identity.credential_generation && session->user.id == identity.user_id &&
         session->installation_fingerprint.same_as(identity.installation_fingerprint.reveal());
}

bool AuthState::slot_operation_current(const std::optional<SlotOperation>& registered,
                                       const SlotOperation& mine) const {
  // The generation tells apart two operations on the same slot: if 6 was registered after 5, a
  // late 5 is no longer current although its session still matches.
  return session_matches(mine.slot) && registered && registered->generation == mine.generation &&
         registered->slot == mine.slot;
}

void AccessTokenCell::set(std::optional<std::string_view> token) {
  // Copied before locking, so readers wait only for the swap. Declared before the guard, it is
  // also destroyed after it.
  std::optional<core::SecretText> next;
  if (token) next.emplace(*token);
  std::lock_guard lock(mutex_);
  token_.swap(next);  // the old copy is wiped as `next` goes, outside the lock
}

std::optional<core::SecretText> AccessTokenCell::copy() const {
  std::lock_guard lock(mutex_);
  return token_;
}

void AuthState::settle_session_copies(SessionLeaseTable& leases, AccessTokenCell& token, bool clear_leases) const {
  if (clear_leases) leases.clear();
  // Both are needed: a session held during another phase gives out neither token nor lease
  // identity.
  const bool signed_in = session && std::holds_alternative<domain::AuthPhase::SignedIn>(snapshot.phase.value);
  if (!signed_in) {
    leases.set_signed_in(std::nullopt);
    token.set(std::nullopt);
    return;
  }
  token.set(session->tokens.access_token());
  leases.set_signed_in(LeaseIdentity{
      .user_id = session->user.id,
      .installation_fingerprint = core::SecretText(session->installation_fingerprint.reveal()),
      .session_epoch = session_epoch,
      .credential_generation = session->credential_generation,
  });
}

}  // namespace vz::account
