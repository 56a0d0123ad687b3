#pragma once

// The sign-in service's table of session leases. A lease is issued for the
// signed-in session (user id, installation fingerprint, session epoch and
// credential generation) and stays valid while its record is in the table
// and that session is still the signed-in one.
//
// The table keeps its own copy of the signed-in session's identity, which
// the service sets in the same critical section of its state lock in which
// the session changes (installed, refreshed, ended). The lease operations
// are synchronous (commands issue and check leases without awaiting), so
// they take only the table's small mutex, never the state lock; the state
// lock is always taken first when both are held.
//
// Records are hashed with a key drawn once per process, so lease ids from
// outside cannot be made to collide. Removing a record wipes its
// fingerprint. Any thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "account/session/session_lease.hpp"
#include "libs/core/secret_text.hpp"

namespace vz::account {

// Who a lease was issued for.
struct LeaseIdentity {
  std::string user_id;
  core::SecretText installation_fingerprint;
  std::uint64_t session_epoch = 0;
  std::uint64_t credential_generation = 0;
};

// Lease ids mixed with the process's random key.
struct KeyedLeaseHash {
  std::size_t operator()(std::uint64_t lease_id) const noexcept;
};

class SessionLeaseTable {
 public:
  // Leases are issued for `identity` from now on; none: nobody is signed in.
  void set_signed_in(std::optional<LeaseIdentity> identity);
  // Removes every record (wiping its fingerprint).
  void clear();

  // AuthenticationRequired while nobody is signed in; RuntimeUnavailable
  // once the id counter is spent.
  std::expected<SessionLease, domain::AuthServiceError> issue(std::weak_ptr<const SessionLeases> issuer);
  // The record is in the table, equal to the lease, and the lease's session
  // is the signed-in one: one lookup and a few comparisons, no allocation.
  bool revalidate(const SessionLease& lease) const;
  void revoke(std::uint64_t lease_id);

  std::size_t size() const;
  // For tests of the counter's end.
  void set_last_lease_id_for_test(std::uint64_t id);

 private:
  mutable std::mutex mutex_;
  std::optional<LeaseIdentity> signed_in_;                                    // guarded by mutex_
  std::unordered_map<std::uint64_t, LeaseIdentity, KeyedLeaseHash> records_;  // guarded by mutex_
  std::uint64_t last_id_ = 0;                                                 // guarded by mutex_
};

}  // namespace vz::account
