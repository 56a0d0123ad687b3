#pragma once

// What a command that acts for the signed-in session holds while it runs: a
// lease on that session (`EntitledCommand`), and, for each effect, the
// shared side of the session's effect gate (`AuthenticatedEffect`).
//
// `begin_effect` takes the shared side first and checks the lease while
// holding it: an effect that passed the check keeps the gate, so a sign-out
// can tear down only after that effect ended, and an effect that queued
// behind a sign-out is checked against the session the sign-out left.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "account/session/effect_gate.hpp"
#include "account/session/session_lease.hpp"
#include "libs/core/text/bytes.hpp"

namespace vz::account {

class AuthenticatedResources;

// The shared side of the effect gate, held for one effect; dropping it ends
// the effect.
using AuthenticatedEffect = EffectGate::SharedGuard;

// The dictation controller's question whether a take may go on.
class DictationAuthority {
 public:
  virtual ~DictationAuthority() = default;
  virtual boost::asio::awaitable<bool> valid() = 0;
};

// The bytes whose SHA-256 is a session's binding: a fixed 33-byte label,
// the user id's byte length (64-bit big-endian), its UTF-8 bytes, then the
// session epoch and generation (64-bit big-endian). The fingerprint and the
// lease number are left out, so every lease of one session binds alike.
core::Bytes session_binding_input(std::string_view user_id, std::uint64_t session_epoch,
                                  std::uint64_t session_generation);

class EntitledCommand final : public DictationAuthority {
 public:
  // Asks `sign_in` for a lease; a command without one is refused by every
  // effect it begins.
  static EntitledCommand issue(std::shared_ptr<const SessionLeases> sign_in);

  EntitledCommand(EntitledCommand&& other) noexcept;
  EntitledCommand& operator=(EntitledCommand&&) noexcept;
  // Revokes the lease (its fingerprint copy is wiped with it).
  ~EntitledCommand() override;

  bool has_lease() const { return lease_.has_value(); }
  // The user id of the session the lease was issued for; none without one.
  std::optional<std::string> user_id() const {
    if (!lease_) return std::nullopt;
    return lease_->user_id;
  }

  // Waits for the shared side of `resources`' gate, then revalidates the
  // lease. AuthenticationRequired at once without a lease (the gate is not
  // touched); LeaseLost when the lease is no longer valid (the gate is
  // released again). May wait for a sign-out in progress. An effect that
  // begins starts the routine scheduler when it is not running.
  boost::asio::awaitable<std::expected<AuthenticatedEffect, domain::AuthServiceError>> begin_effect(
      AuthenticatedResources& resources);

  // The signed-in session as 64 lower-case hex digits, the same for every
  // lease of that session; AuthenticationRequired without a lease.
  std::expected<std::string, domain::AuthServiceError> session_binding() const;

  // Whether the lease is still valid; false without one. The gate is not
  // touched.
  boost::asio::awaitable<bool> valid() override;

  // Whether the lease holds, or held until a token refresh of the same
  // session: the refresh retires every older lease, so a command that
  // outlives its own refresh takes a fresh lease on that session (same user,
  // epoch and installation) in place of the old one. False once the session
  // itself ended or changed.
  bool follow_refresh();

 private:
  bool lease_holds() const;
  EntitledCommand(std::optional<SessionLease> lease, std::shared_ptr<const SessionLeases> sign_in)
      : lease_(std::move(lease)), sign_in_(std::move(sign_in)) {}
  void release();

  std::optional<SessionLease> lease_;
  std::shared_ptr<const SessionLeases> sign_in_;
};

}  // namespace vz::account
