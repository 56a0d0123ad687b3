#pragma once

// The relay's control frames (link_frames.hpp) as the link task handles
// them, each under a control lease of the signed-in session and the state
// lock: refused (NotPermitted) while Remote is off or a Remote action asked
// for a new socket; the record bound to the lease's account; then by `t`:
//
//   error              logged as "remote.relay_refused_frame" with its code
//   reauth_required    the task renews the socket's token
//   resync, snapshot.request
//                      the next pass publishes the snapshot afresh, at once
//   hello_ok           the links the relay no longer lists are revoked and
//                      removed, the token expiry taken, the socket ready
//   delivery           a phone command, handed with the state lock to
//                      command delivery (command_delivery.hpp); acknowledged
//                      ("ack.up") once carried out, or refused as Unverified
//                      or NotPermitted ("remote.command_rejected")
//   reauth_ok          the token expiry taken
//   link.revoked       that link's operations revoked, the link removed
//
// Anything else, or a value that is not an object with a text `t`, changes
// nothing. Called by the link task, which owns the slot, one frame at a
// time.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "libs/core/json/json.hpp"
#include "remote/remote_error.hpp"
#include "remote/runtime/link_connection.hpp"

namespace vz::remote {

class Host;
class RemoteService;

// What the link task does after the frame.
struct FrameEffect {
  bool reauth = false;
  bool resync = false;
  // The relay acknowledged the hello: the back-off starts over.
  bool acknowledged_hello = false;
};

boost::asio::awaitable<std::expected<FrameEffect, RemoteError>> handle_control_frame(RemoteService& service,
                                                                                     const Host& host,
                                                                                     ConnectionSlot& slot,
                                                                                     core::Json frame);

}  // namespace vz::remote
