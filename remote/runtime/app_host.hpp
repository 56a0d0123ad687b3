#pragma once

// The link runtime's host in the desktop program: the signed-in session as
// the account module has it. Leases are the sign-in's leases on the
// session (`SignedInSession::entitle`), each with one started effect on
// the account's effect gate; the bearer copy and the refresh come from the
// sign-in's token source, which a build on the local session has not (no
// token then, and a refresh does nothing).
//
// What phones see of the desktop (the snapshot and the mirrored approvals)
// comes from the chat service and its database (remote/desktop/).
//
// Created with the remote service and kept as long as it. Any task of the
// runtime.

#include <memory>

#include "account/session/entitled_command.hpp"
#include "account/session/signed_in_session.hpp"
#include "remote/desktop/desktop_snapshot.hpp"
#include "remote/runtime/host.hpp"
#include "remote/storage/remote_record.hpp"

namespace vz::account {
class BearerTokenSource;
}

namespace vz::remote {

// The sign-in's lease with its started effect. Dropping it ends the effect
// (a waiting sign-out goes on) and gives the lease back.
class AppLease final : public Lease {
 public:
  AppLease(account::EntitledCommand command, account::AuthenticatedEffect effect)
      : command_(std::move(command)), effect_(std::move(effect)) {}

  boost::asio::awaitable<std::expected<void, RemoteError>> revalidate() override;
  const account::EntitledCommand* capability() const override { return &command_; }

 private:
  // Member order: the effect ends before the lease goes.
  account::EntitledCommand command_;
  account::AuthenticatedEffect effect_;
};

class AppHost final : public Host {
 public:
  struct Parts {
    account::SignedInSession session;
    // None: the local session, without tokens.
    std::shared_ptr<account::BearerTokenSource> tokens;
    // None of the chat service: no snapshot and no live approvals.
    DesktopServices desktop = {};
  };

  explicit AppHost(Parts parts) : parts_(std::move(parts)) {}

  boost::asio::awaitable<std::unique_ptr<Lease>> tick_lease() const override;
  boost::asio::awaitable<std::expected<std::unique_ptr<Lease>, RemoteError>> control_lease() const override;
  boost::asio::awaitable<void> refresh_session() const override;
  // Live approvals, the mirror's events, then under the state lock: a
  // passed arming deadline dropped and the events sealed for every link
  // that may approve. StorageUnavailable without a loaded state;
  // Unverified when the mirror cannot make an id or a nonce; a seal's
  // error, and no frame at all then.
  boost::asio::awaitable<std::expected<std::vector<core::Bytes>, RemoteError>> publish_approvals(
      RemoteService& service, const RelaySession& session) const override;
  boost::asio::awaitable<std::optional<core::SecretText>> bearer() const override;
  // The phone's decision on a mirrored approval, checked and carried out
  // as remote/desktop_approvals/ does it over the desktop's chat runs.
  boost::asio::awaitable<kit::wire::RemoteCommandResult> decide(OperationScope scope, RemoteService& service,
                                                                kit::SignedCommand command, Link link) const override;
  // The command as remote/desktop_resources/command_execution.hpp carries
  // it out over the desktop's services.
  boost::asio::awaitable<std::expected<std::vector<kit::wire::RemoteEvent>, RemoteError>> execute(
      OperationScope scope, kit::wire::RemoteCommand command, std::string cmd_id) const override;
  // Approvals are armed while the record of the session's generation has
  // Remote on and an arming deadline later than now.
  boost::asio::awaitable<std::expected<kit::wire::Snapshot, RemoteError>> snapshot(
      RemoteService& service, const RelaySession& session, std::string name) const override;
  boost::asio::awaitable<std::expected<void, RemoteError>> signed_in() const override;

 private:
  Parts parts_;
};

}  // namespace vz::remote
