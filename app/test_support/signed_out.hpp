#pragma once

// A sign-in nobody is signed in to: every lease is refused, so a command
// that acts for the session answers "Sign in to continue.". Tests only.

#include <cstdint>
#include <expected>

#include "account/session/entitled_command.hpp"

namespace vz::app::testing {

class SignedOut final : public account::SessionLeases {
 public:
  std::expected<account::SessionLease, domain::AuthServiceError> issue_lease() const override {
    return std::unexpected(domain::AuthServiceError::AuthenticationRequired);
  }
  bool revalidate_lease(const account::SessionLease&) const override { return false; }
  void revoke_lease(std::uint64_t) const override {}
};

}  // namespace vz::app::testing
