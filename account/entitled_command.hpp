#pragma once

// What a command that acts for the signed-in session holds while it runs: a
// lease on that session (`EntitledCommand`), and, for each effect, the
// shared side of the session's effect gate (`AuthenticatedEffect`).
//
// `begin_effect` takes the shared side first and checks the lease while
// holding it: an effect that passed the check keeps the gate, so a sign-out
// can tear down only after that effect ended, and an effect that queued
// behind a sign-out is checked against the session the sign-out left.

#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "account/effect_gate.hpp"
#include "account/session_lease.hpp"

namespace vz::account {

class AuthenticatedResources;

// The shared side of the effect gate, held for one effect; dropping it ends
// the effect.
using AuthenticatedEffect = EffectGate::SharedGuard;

class EntitledCommand {
 public:
  // Asks `sign_in` for a lease; a command without one is refused by every
  // effect it begins.
  static EntitledCommand issue(std::shared_ptr<const SessionLeases> sign_in);

  EntitledCommand(EntitledCommand&& other) noexcept;
  EntitledCommand& operator=(EntitledCommand&&) noexcept;
  // Revokes the lease (its fingerprint copy is wiped with it).
  ~EntitledCommand();

  bool has_lease() const { return lease_.has_value(); }

  // Waits for the shared side of `resources`' gate, then revalidates the
  // lease. AuthenticationRequired at once without a lease (the gate is not
  // touched); LeaseLost when the lease is no longer valid (the gate is
  // released again). May wait for a sign-out in progress.
  boost::asio::awaitable<std::expected<AuthenticatedEffect, domain::AuthServiceError>> begin_effect(
      AuthenticatedResources& resources);

 private:
  EntitledCommand(std::optional<SessionLease> lease, std::shared_ptr<const SessionLeases> sign_in)
      : lease_(std::move(lease)), sign_in_(std::move(sign_in)) {}
  void release();

  std::optional<SessionLease> lease_;
  std::shared_ptr<const SessionLeases> sign_in_;
};

}  // namespace vz::account
