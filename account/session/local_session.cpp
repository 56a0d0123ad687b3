#include "account/session/local_session.hpp"

namespace vz::account {

std::expected<SessionLease, domain::AuthServiceError> LocalSession::issue_lease() const {
  std::lock_guard lock(mutex_);
  const std::uint64_t number = next_lease_++;
  leases_.insert(number);
  return SessionLease{.user_id = std::string(kLocalUserId),
                      .installation_fingerprint = {},
                      .session_epoch = kEpoch,
                      .session_generation = kGeneration,
                      .issuer = weak_from_this(),
                      .lease_number = number};
}

bool LocalSession::revalidate_lease(const SessionLease& lease) const {
  std::lock_guard lock(mutex_);
  return leases_.contains(lease.lease_number) && lease.user_id == kLocalUserId && lease.session_epoch == kEpoch &&
         lease.session_generation == kGeneration && lease.installation_fingerprint.empty();
}

void LocalSession::revoke_lease(std::uint64_t lease_number) const {
  std::lock_guard lock(mutex_);
  leases_.erase(lease_number);
}

std::size_t LocalSession::open_leases() const {
  std::lock_guard lock(mutex_);
  return leases_.size();
}

}  // namespace vz::account
