#pragma once

// The transport of one live voice socket: the program's WebSocket client
// (platform/network/web_socket.hpp) to a "ws" or "wss" address, opened
// with the upgrade request the hosted client built. TLS trusts what the
// hosted service's HTTP client trusts: the system's certificate store and,
// beside it, the service setting's extra authorities; the peer's
// certificate and its host name are always checked. Incoming messages and
// frames are limited to 1 MiB each; a larger one is a read error, never
// buffered whole.
//
// The request's header values reach the wire only; nothing here logs one.
//
// One task uses a connection at a time: at most one read and one write (a
// text frame, a ping or the Close frame) outstanding, on the task that
// opened it or the one it was handed to.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "hosted/voice_live_session.hpp"
#include "libs/core/clock.hpp"
#include "platform/network/web_socket.hpp"

namespace vz::voice {

inline constexpr std::size_t kLiveMessageLimit = 1'048'576;
inline constexpr std::string_view kLiveProtocol = "tavren-live";

// What one read of the connection ends with: Close carries the service's
// code, Broken stands for a read error, a message over the limit or the
// end of the connection.
using LiveIncoming = platform::WebSocketEvent;

// The service's socket: text messages out, pings every so often, a Close
// without a code at the end.
using LiveConnection = platform::WebSocket;

// Why an opening failed.
struct LiveOpenError {
  enum class Kind : std::uint8_t {
    Unreachable,  // time ran out, or the connection, TLS or upgrade failed below HTTP
    Status,       // the service answered with `status` instead of switching protocols
    Protocol,     // the answer selected no protocol, or another than "tavren-live"
  };
  Kind kind = Kind::Unreachable;
  unsigned status = 0;
};

using LiveOpened = std::expected<std::unique_ptr<LiveConnection>, LiveOpenError>;

// Opens `request` (its address "ws" or "wss"), with TCP, TLS and the
// upgrade all done before `deadline` on `clock`; `extra_trust_pem` holds
// authorities trusted besides the system's (may be empty). The handshake's
// own fields (host, key, version) are the transport's, with a fresh key;
// the request's other headers go as given.
boost::asio::awaitable<LiveOpened> open_live_connection(hosted::VoiceLiveUpgradeRequest request,
                                                        std::string extra_trust_pem,
                                                        std::shared_ptr<const core::Clock> clock,
                                                        core::SteadyTime deadline);

}  // namespace vz::voice
