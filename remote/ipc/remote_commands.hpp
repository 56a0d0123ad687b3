#pragma once

// The window's two Remote commands:
//
//   remote_status            the status view (remote/runtime/remote_status.hpp)
//   remote_action {request}  one settings action
//                            (remote/controller/settings_actions.hpp), then
//                            the status view
//
// Both act for the signed-in session: they hold one lease with its started
// effect (Host::control_lease) until the answer is built, so a sign-out
// waits for them, and they load the remote state on first use. A failure
// is answered as the bare sentence of its RemoteError, never as an error
// record; a failed action also becomes the status view's `error` until
// the next action succeeds.
//
// `remote_action` suspends the phones the action touches (every phone for
// `disable` and `reset`, the named one for `revoke`) before anything else,
// so no command of such a phone starts while the action runs.
//
// The command surface has already refused callers other than the main
// window (the view carries the revealed code and the QR code, which holds
// the pairing secret) and read the request. Bodies run as tasks of the
// shared runtime.

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "remote/controller/settings_actions.hpp"
#include "remote/runtime/remote_status.hpp"

namespace vz::remote {

class Host;
class RemoteService;

using RemoteStatusReply = std::expected<RemoteStatus, domain::CommandFailure>;

boost::asio::awaitable<RemoteStatusReply> remote_status_body(std::shared_ptr<RemoteService> service,
                                                             std::shared_ptr<const Host> host);
boost::asio::awaitable<RemoteStatusReply> remote_action_body(std::shared_ptr<RemoteService> service,
                                                             std::shared_ptr<const Host> host, Action request);

}  // namespace vz::remote
