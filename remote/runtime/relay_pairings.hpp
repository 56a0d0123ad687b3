#pragma once

// One pairing at the relay as the computer asks after it, for the link
// work's watch of an open pairing and the pairing actions
// (remote/controller/pairing.hpp):
//
//   claim    GET    /remote/pairings/<id>              -> its view, claimed or not
//   cancel   DELETE /remote/pairings/<id>              -> anything
//
// The session is the caller's and lives until the request ends. The bearer
// token is the signed-in session's, passed in by the caller and never kept.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "libs/core/secret_text.hpp"
#include "remote/remote_error.hpp"
#include "remote/runtime/ceremony.hpp"

namespace vz::remote {

struct RelaySession;

// Where the relay keeps its pairings; a new one is POSTed here.
inline constexpr std::string_view kPairingsPath = "/remote/pairings";

// DELETE of the pairing; any answer is success. A pairing the relay no
// longer knows answers 404, which is Unavailable.
boost::asio::awaitable<std::expected<void, RemoteError>> delete_pairing(const RelaySession& session,
                                                                        core::SecretText bearer,
                                                                        std::string pairing_id);

// The relay's current view of the pairing, for `accept_claim`.
boost::asio::awaitable<std::expected<PairingView, RemoteError>> fetch_pairing(const RelaySession& session,
                                                                              core::SecretText bearer,
                                                                              std::string pairing_id);

}  // namespace vz::remote
