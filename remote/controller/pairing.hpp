#pragma once

// Opening and cancelling a pairing at the relay: the computer's side of the
// pairing ceremony (remote/runtime/ceremony.hpp), run from the Remote
// actions. Watching and deleting one are the link runtime's
// (remote/runtime/relay_pairings.hpp).
//
//   begin    POST   /remote/pairings {code_lookup}     -> the new pairing's view
//   cancel   DELETE /remote/pairings/<id>              -> anything
//
// The code never leaves the computer: the relay keys the pairing by the
// code's lookup hash, and the phone proves it knows the code through its
// claim tag.
//
// Each operation takes the state lock for its checks and changes and
// releases it around every relay request; after a request it takes the
// lock again and checks anew what it relies on. The bearer token is the
// signed-in session's, passed in by the caller and never kept.

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "libs/core/secret_text.hpp"
#include "remote/remote_error.hpp"
#include "remote/runtime/ceremony.hpp"

namespace vz::remote {

class RemoteService;

// At most this many phones are linked; a ninth is neither paired nor
// approved.
inline constexpr std::size_t kMaxLinkedPhones = 8;

// Opens a new pairing and makes it the state's ceremony, replacing (and
// deleting at the relay) the one there was: NotPermitted while Remote is
// off, the relay socket is not ready or eight phones are linked, and when
// the link changed while the pairing was being opened (that pairing is
// deleted again); Unverified for a relay answer that is not a pairing of
// this computer expiring within 180 seconds; a relay failure as it is.
boost::asio::awaitable<std::expected<void, RemoteError>> begin_pairing(RemoteService& service, core::SecretText bearer);

// Ends the state's ceremony and deletes its pairing at the relay; without
// a ceremony it succeeds at once, asking the relay nothing.
boost::asio::awaitable<std::expected<void, RemoteError>> cancel_pairing(RemoteService& service,
                                                                        core::SecretText bearer);

}  // namespace vz::remote
