#pragma once

// The relay socket's transport: the program's WebSocket client
// (platform/network/web_socket.hpp) to the relay's "wss" address, never a
// plain one. It trusts what the hosted service's HTTP client trusts: the
// system's certificate store and, beside it (never instead), the
// certificates of the hosted service setting's `caFile`, as that client
// read them; the peer's certificate and its host name are always checked.
//
// Messages and frames are limited to 524,288 bytes; the read and write
// buffers hold 131,072 bytes. The opening request carries the caller's
// extra headers (the application's, never an Authorization) beside those
// of the upgrade. Opening (the name's lookup included) and each send are
// bounded in time; a bound that passes closes the socket. Pings from the
// relay are answered by the transport itself and reported, like pongs, to
// the control callback.
//
// One task uses a socket at a time: at most one read and one send may be
// outstanding, on the executor the socket was opened on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/network/web_socket.hpp"
#include "remote/remote_error.hpp"

namespace vz::remote {

inline constexpr std::size_t kMaxSocketMessageBytes = 524'288;
inline constexpr std::size_t kSocketBufferBytes = 131'072;

struct OutgoingMessage {
  using Kind = platform::WebSocketFrame;
  Kind kind = Kind::Text;
  std::string data = {};
};

// What a read of the socket ends with: Close carries the relay's code,
// Broken stands for a read error, the end of the stream or a message over
// the limit.
using SocketEvent = platform::WebSocketEvent;

class RelaySocket {
 public:
  struct Target {
    std::string url;  // "wss://host[:port]/path"
    std::vector<std::pair<std::string, std::string>> headers;
    // PEM certificates trusted besides the system's; empty for none.
    std::string extra_trust_pem = {};
  };

  // Connects, runs the TLS and websocket handshakes within `limit` and
  // gives the open socket: Unverified for an address that is not "wss" or
  // a header value that no request can carry, Unreachable for any failure
  // on the way or a passed limit.
  static boost::asio::awaitable<std::expected<std::unique_ptr<RelaySocket>, RemoteError>> open(
      Target target, std::chrono::steady_clock::duration limit);

  ~RelaySocket();
  RelaySocket(const RelaySocket&) = delete;
  RelaySocket& operator=(const RelaySocket&) = delete;

  // Writes one message within `limit`; Unreachable when it fails or the
  // limit passes (the socket is closed then).
  boost::asio::awaitable<std::expected<void, RemoteError>> send(OutgoingMessage message,
                                                                std::chrono::steady_clock::duration limit);
  // The next message or the socket's end.
  boost::asio::awaitable<SocketEvent> next_event();
  // Called with each ping or pong that arrives, on the reading task.
  void on_control(std::function<void()> heard);
  // Closes the connection at once, without a closing handshake; pending
  // operations end with a failure.
  void drop();

 private:
  explicit RelaySocket(std::unique_ptr<platform::WebSocket> socket);
  std::unique_ptr<platform::WebSocket> socket_;
};

}  // namespace vz::remote
