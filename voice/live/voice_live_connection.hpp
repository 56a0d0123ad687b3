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

class LiveConnection {
 public:
  virtual ~LiveConnection() = default;

  virtual boost::asio::awaitable<LiveIncoming> read() = 0;
  // One text message, written and flushed; false on any failure.
  virtual boost::asio::awaitable<bool> write_text(std::string text) = 0;
  // A ping with an empty payload; false on any failure.
  virtual boost::asio::awaitable<bool> ping() = 0;
  // A Close frame without a status code; failures are ignored.
  virtual boost::asio::awaitable<void> close_without_code() = 0;
  // Closes the TCP connection at once, without a closing handshake; the
  // operations outstanding end with a failure.
  virtual void drop() = 0;
  // Called with each ping or pong that arrives, on the reading side.
  virtual void on_control(std::function<void()> heard) = 0;
};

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
