#pragma once

// The session of the person at the machine, for a build without the hosted
// sign-in service: it is always signed in, as the local user, and never
// signs out. Leases are issued, tracked and revoked as the sign-in service
// will do them, so commands act through the same effect gate and lease
// checks they will use then; the sign-in service replaces this behind the
// `SessionLeases` port. Any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "account/session/session_lease.hpp"

namespace vz::account {

inline constexpr std::string_view kLocalUserId = "local";

class LocalSession final : public SessionLeases, public std::enable_shared_from_this<LocalSession> {
 public:
  static std::shared_ptr<LocalSession> create() { return std::shared_ptr<LocalSession>(new LocalSession()); }

  std::expected<SessionLease, domain::AuthServiceError> issue_lease() const override;
  bool revalidate_lease(const SessionLease& lease) const override;
  void revoke_lease(std::uint64_t lease_number) const override;

  // Leases issued and not revoked (tests).
  std::size_t open_leases() const;

 private:
  LocalSession() = default;

  static constexpr std::uint64_t kEpoch = 1;
  static constexpr std::uint64_t kGeneration = 1;

  mutable std::mutex mutex_;
  mutable std::uint64_t next_lease_ = 1;    // guarded by mutex_
  mutable std::set<std::uint64_t> leases_;  // guarded by mutex_
};

}  // namespace vz::account
