#pragma once

// What the link task does around the passes of the link work: renewing
// the socket's authentication after a good pass, and turning a failure of
// a pass or of the socket into the one path back (link_backoff.hpp has the
// table of outcomes and waits).
//
//   renew    with the socket ready: `reauth` when the token expires within
//            120 s, or when the session's token is no longer the one the
//            socket authenticated with
//   reauth   at most every 30 s: sends {"jwt", "t": "reauth"} with the
//            session's token; when the relay already has that token, the
//            session is refreshed first and nothing is sent if it stays
//   fail     revokes every phone's operations where the outcome calls for
//            it, drops the socket, clears `ready` and the open pairing,
//            writes the status text, refreshes the session after SignedOut
//            or a close 4401, and sets the wait. A control frame refused
//            because a Remote action asked for a new socket (Remote still
//            on) ends the session without a status text or a wait. A close
//            4410 before the relay acknowledged the hello means this
//            computer was removed: Remote is switched off and saved, the
//            removal text shown and the next pass waits 15 s.
//
// The link task's own, one call at a time; the state lock is never held
// across a send, a refresh or a wait.

#include <cstdint>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "remote/remote_error.hpp"
#include "remote/runtime/link_backoff.hpp"
#include "remote/runtime/link_connection.hpp"

namespace vz::remote {

class Host;
class RemoteService;

inline constexpr std::int64_t kReauthenticateBefore = 120;
inline constexpr std::int64_t kReauthenticationSpacing = 30;
inline constexpr std::int64_t kRemovedWait = 15;

boost::asio::awaitable<std::expected<void, RemoteError>> reauth(const Host& host, ConnectionSlot& slot,
                                                                std::int64_t now);
boost::asio::awaitable<std::expected<void, RemoteError>> renew(RemoteService& service, const Host& host,
                                                               ConnectionSlot& slot);
boost::asio::awaitable<void> fail(RemoteService& service, const Host& host, ConnectionSlot& slot, Backoff& backoff,
                                  LinkOutcome outcome, std::uint32_t random);

}  // namespace vz::remote
