#include "account/session/session_lease_table.hpp"

#include <cstring>
#include <limits>
#include <random>

namespace vz::account {

namespace {

std::uint64_t process_key() {
  static const std::uint64_t key = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }();
  return key;
}

bool same_bytes(std::string_view text, core::ByteView bytes) {
  return text.size() == bytes.size() && (bytes.empty() || std::memcmp(text.data(), bytes.data(), bytes.size()) == 0);
}

bool same_identity(const LeaseIdentity& identity, const SessionLease& lease) {
  return identity.session_epoch == lease.session_epoch && identity.credential_generation == lease.session_generation &&
         identity.user_id == lease.user_id &&
         same_bytes(identity.installation_fingerprint.reveal(), lease.installation_fingerprint.view());
}

}  // namespace

std::size_t KeyedLeaseHash::operator()(std::uint64_t lease_id) const noexcept {
  // splitmix64's finaliser over the keyed id.
  std::uint64_t z = lease_id ^ process_key();
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(z ^ (z >> 31));
}

void SessionLeaseTable::set_signed_in(std::optional<LeaseIdentity> identity) {
  std::lock_guard lock(mutex_);
  signed_in_ = std::move(identity);
}

void SessionLeaseTable::clear() {
  std::unordered_map<std::uint64_t, LeaseIdentity, KeyedLeaseHash> gone;
  std::lock_guard lock(mutex_);
  gone.swap(records_);
}

std::expected<SessionLease, domain::AuthServiceError> SessionLeaseTable::issue(
    std::weak_ptr<const SessionLeases> issuer) {
  std::lock_guard lock(mutex_);
  if (!signed_in_) return std::unexpected(domain::AuthServiceError::AuthenticationRequired);
  if (last_id_ == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(domain::AuthServiceError::RuntimeUnavailable);
  }
  const std::uint64_t id = ++last_id_;
  // An older record under the same id (there is none while ids only grow)
  // is replaced, its fingerprint wiped with it.
  records_.insert_or_assign(id, *signed_in_);
  return SessionLease{.user_id = signed_in_->user_id,
                      .installation_fingerprint = platform::SecretBytes(signed_in_->installation_fingerprint.reveal()),
                      .session_epoch = signed_in_->session_epoch,
                      .session_generation = signed_in_->credential_generation,
                      .issuer = std::move(issuer),
                      .lease_number = id};
}

bool SessionLeaseTable::revalidate(const SessionLease& lease) const {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(lease.lease_number);
  return it != records_.end() && same_identity(it->second, lease) && signed_in_ && same_identity(*signed_in_, lease);
}

void SessionLeaseTable::revoke(std::uint64_t lease_id) {
  std::lock_guard lock(mutex_);
  records_.erase(lease_id);
}

std::size_t SessionLeaseTable::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

void SessionLeaseTable::set_last_lease_id_for_test(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  last_id_ = id;
}

}  // namespace vz::account
