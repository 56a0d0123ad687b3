#pragma once

// A phone's command from the relay's bytes to its sealed answer: the one
// place where a command is opened, checked, remembered and carried out.
// Under the state lock, which the caller took and hands over:
//
//    1  the envelope decodes                                 else Unverified
//    2  the shared state is loaded                           else StorageUnavailable
//    3  the header names a link of the record                else NotPermitted
//    4  its epoch is the link's, or the pending one (adopted by this copy
//       of the link)                                         else Unverified
//    5  the envelope opens with that epoch's key             else Unverified
//    6  `validate_command` (command_checks.hpp); a refusal is answered at
//       once and remembered for 120 seconds
//    7  a sequence number above the link's highest raises it, stores the
//       link copy and remembers the command until it expires (a full
//       memory is the result); any other is a replay, answered only
//       from the stored answers, or not at all
//    8  the record is saved
//    9  a command already remembered is a duplicate: its stored answer,
//       else "duplicate"; a `rekey` opens the link's pending epoch with
//       the computer's X25519 key as the answer's message
//   10  anything else: the frame's lease revalidated (SignedOut, and no
//       answer), an authority issued until the command expires, the
//       generation read and the lock released while the host runs the
//       command (Host::decide for `approval.decide`, Host::execute for
//       the rest) under that authority; a revocation first answers
//       "refused" with NotPermitted's sentence, a failure with its own
//
// Finishing takes the lock again and stores every `command.result` under
// the command's key while the key is still remembered and the link still
// there (otherwise nothing is sent); the answer goes out only while the
// generation is the one read, Remote is on and no reconnect is due. Every
// event is sealed for the link under the lock and sent after it is
// released, in order.
//
// Runs on the link task, which awaits it; the host's work runs without the
// state lock, so the window's actions and the link work may take it then.

#include <expected>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/text/bytes.hpp"
#include "remote/remote_error.hpp"
#include "remote/runtime/link_connection.hpp"
#include "remote/runtime/remote_service.hpp"

namespace vz::remote {

class Host;
class Lease;

// The sealed frames answering one delivered envelope, in the order they
// are to be sent, with the state lock released; none when nothing is sent.
boost::asio::awaitable<std::expected<std::vector<core::Bytes>, RemoteError>> answer_delivery(
    RemoteService& service, RemoteService::StateLock lock, const Host& host, Lease& lease, core::Bytes envelope);

// `answer_delivery`, then each frame sent as one binary message; the
// first failed send is the result and nothing after it is sent.
boost::asio::awaitable<std::expected<void, RemoteError>> handle_delivery(RemoteService& service,
                                                                         RemoteService::StateLock lock,
                                                                         const Host& host, Lease& lease,
                                                                         ConnectionSlot& slot, core::Bytes envelope);

}  // namespace vz::remote
