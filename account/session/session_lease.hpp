#pragma once

// Leases on the signed-in session, and the port through which the sign-in
// service issues, revalidates and revokes them (`SessionLeases`).
//
// A lease names the session it was issued for (user id, installation
// fingerprint, session epoch and generation) and the service that issued
// it. It is valid while that service still holds it in its lease table and
// its signed-in session still carries the same four values; it stops being
// valid, with nothing changed here, as soon as the session ends or changes.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "domain/shell/auth_service_error.hpp"
#include "platform/vault/credential_vault.hpp"

namespace vz::account {

class SessionLeases;

struct SessionLease {
  std::string user_id;
  // The session's installation fingerprint; wiped when the lease goes.
  platform::SecretBytes installation_fingerprint;
  std::uint64_t session_epoch = 0;
  std::uint64_t session_generation = 0;
  std::weak_ptr<const SessionLeases> issuer;
  std::uint64_t lease_number = 0;
};

// The sign-in service's side of the leases. Every operation may be called
// from any thread and holds the service's state lock only for its check.
class SessionLeases {
 public:
  virtual ~SessionLeases() = default;

  // A lease on the signed-in session; AuthenticationRequired without one.
  virtual std::expected<SessionLease, domain::AuthServiceError> issue_lease() const = 0;
  // Whether the lease is still in the table and its session still the
  // signed-in one.
  virtual bool revalidate_lease(const SessionLease& lease) const = 0;
  // Takes the lease out of the table; an unknown number changes nothing.
  virtual void revoke_lease(std::uint64_t lease_number) const = 0;
};

}  // namespace vz::account
