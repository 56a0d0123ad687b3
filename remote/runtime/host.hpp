#pragma once

// What the link runtime (the link work, the relay socket loop and command
// delivery) needs of the application, as two interfaces: `Host`, through
// which it asks about the signed-in session, and `Lease`, the session's
// lease under which one tick of the link work or one control frame of the
// relay is handled. The application's implementation is `AppHost`
// (app_host.hpp); tests give the runtime their own.
//
// A lease holds one effect of the signed-in session, so a sign-out waits
// for it to be dropped before it stops the account's work. What a phone's
// command starts runs under that one effect (`capability()`): asking for a
// second shared effect while a sign-out waits for the exclusive side would
// wait behind the sign-out, which waits for the first.
//
// Every operation may be called from any task of the runtime; a host is
// shared and outlives what it hands out.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/secret_text.hpp"
#include "libs/core/text/bytes.hpp"
#include "remote/authority/authority.hpp"
#include "remote/kit/signed_command.hpp"
#include "remote/kit/wire/core_records.hpp"
#include "remote/kit/wire/events.hpp"
#include "remote/remote_error.hpp"

namespace vz::account {
class EntitledCommand;
}

namespace vz::remote {

class RemoteService;
struct Link;
struct RelaySession;

class Lease {
 public:
  virtual ~Lease() = default;

  // Succeeds while the lease's session (its user and epoch) is still the
  // signed-in one, also after a token refresh of that session;
  // SignedOut otherwise, and for a lease that holds no capability.
  virtual boost::asio::awaitable<std::expected<void, RemoteError>> revalidate() = 0;
  // The command capability whose started effect the lease holds; none
  // without one.
  virtual const account::EntitledCommand* capability() const = 0;
};

class Host {
 public:
  virtual ~Host() = default;

  // A lease for one tick of the link work; none while nobody is signed in
  // or when its effect cannot start. Waits while a sign-out tears down.
  virtual boost::asio::awaitable<std::unique_ptr<Lease>> tick_lease() const = 0;
  // The same for one control frame of the relay, with SignedOut instead
  // of none.
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<Lease>, RemoteError>> control_lease() const = 0;
  // Asks the sign-in to refresh the session and waits for it; its outcome
  // shows in the next relay request or `revalidate`.
  virtual boost::asio::awaitable<void> refresh_session() const = 0;
  // Brings the service's approvals mirror up to date with the live chat
  // runs and gives the sealed frames that tell the phones allowed to
  // approve, ordered by event and then by link; none while Remote is off or
  // changed since `session` was made.
  virtual boost::asio::awaitable<std::expected<std::vector<core::Bytes>, RemoteError>> publish_approvals(
      RemoteService& service, const RelaySession& session) const = 0;
  // A copy of the signed-in session's access token (wiped when dropped);
  // none without a session. Never refreshes.
  virtual boost::asio::awaitable<std::optional<core::SecretText>> bearer() const = 0;
  // Decides the approval a phone's `approval.decide` command names, under
  // `scope`, for `link` (a copy the decision owns); the answer the phone
  // is told.
  virtual boost::asio::awaitable<kit::wire::RemoteCommandResult> decide(OperationScope scope, RemoteService& service,
                                                                        kit::SignedCommand command,
                                                                        Link link) const = 0;
  // Runs one checked command of any type but `approval.decide` and `rekey`
  // under `scope`: the events to send, in order, ending with the command's
  // own `command.result`; or the failure whose sentence the phone is told.
  virtual boost::asio::awaitable<std::expected<std::vector<kit::wire::RemoteEvent>, RemoteError>> execute(
      OperationScope scope, kit::wire::RemoteCommand command, std::string cmd_id) const = 0;
  // The desktop snapshot the link work publishes, named `name`, with the
  // mirrored approvals and, while they are armed, their deadline.
  virtual boost::asio::awaitable<std::expected<kit::wire::Snapshot, RemoteError>> snapshot(
      RemoteService& service, const RelaySession& session, std::string name) const = 0;
  // Succeeds when a lease on the signed-in session can be had (and lets it
  // go at once); SignedOut otherwise.
  virtual boost::asio::awaitable<std::expected<void, RemoteError>> signed_in() const = 0;
};

}  // namespace vz::remote
