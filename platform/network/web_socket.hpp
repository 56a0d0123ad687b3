#pragma once

// The program's WebSocket client: TCP, TLS for "wss" addresses, then the
// upgrade. The relay socket and the live voice socket are this client with
// their own framing and limits on top.
//
// TLS trusts what the HTTPS client trusts (`apply_trust`, extra_trust.hpp):
// the system's certificate store and, beside it (never instead), the
// extra authorities the caller's settings hold as PEM text, the same text
// `NativeHttpSettings::extra_trust_pem` takes. The peer's certificate and
// its host name are always checked. The socket is close-on-exec from the
// start, so no child process inherits it.
//
// The opening request carries the caller's headers beside the upgrade's
// own fields (Host, Connection, Upgrade and the Sec-WebSocket version and
// key are the client's: a "host" header of the caller's replaces the Host
// value, the others are left out). Header values reach the wire only;
// nothing here logs one, and the copies the opening made are wiped once
// it is over. Messages and frames past the caller's limit are a read
// error, never buffered whole.
//
// One task uses a socket at a time: at most one read and one write (a
// message, a ping, a pong or the Close frame) outstanding, on the executor
// it was opened on. The destructor closes the connection without a
// closing handshake.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/clock.hpp"
#include "platform/network/http_transport.hpp"

namespace vz::platform {

enum class WebSocketSchemes : std::uint8_t { SecureOnly, PlainOrSecure };

class WebSocketLookup;  // web_socket_lookup.hpp

struct WebSocketRequest {
  std::string url;  // "wss://host[:port]/path[?query]", or "ws://" where the schemes allow it
  std::vector<HttpHeader> headers = {};
  // PEM certificates trusted besides the system's; empty for none.
  std::string extra_trust_pem = {};
  WebSocketSchemes schemes = WebSocketSchemes::SecureOnly;
  // The largest message (and frame) a read takes.
  std::size_t message_limit = 0;
  // The write buffer's size and the read buffer's first size; 0 for
  // Beast's own.
  std::size_t buffer_bytes = 0;
  // None: Asio's resolver looks the host up.
  std::shared_ptr<const WebSocketLookup> lookup = nullptr;
};

struct WebSocketOpenError {
  enum class Kind : std::uint8_t {
    Refused,      // an address the schemes do not allow, or a header no request can carry
    Unreachable,  // unusable trust, time ran out, or the connection, TLS or upgrade failed below HTTP
    Status,       // the service answered with `status` instead of switching protocols
  };
  Kind kind = Kind::Unreachable;
  unsigned status = 0;
};

// What one read of the socket ends with.
struct WebSocketEvent {
  enum class Kind : std::uint8_t {
    Text,
    Binary,
    // The peer's Close frame; its code, none when the frame carried none.
    Close,
    // A read error, a message over the limit or the end of the connection.
    Broken,
  };
  Kind kind = Kind::Broken;
  std::string data = {};
  std::optional<std::uint16_t> close_code = std::nullopt;
};

enum class WebSocketFrame : std::uint8_t { Text, Binary, Ping, Pong };

class WebSocket {
 public:
  // Opens `request` with TCP, TLS and the upgrade all done before
  // `deadline` on `clock`: a deadline that passes drops the connection under
  // way. The name lookup keeps to it only when the request's `lookup` does.
  static boost::asio::awaitable<std::expected<std::unique_ptr<WebSocket>, WebSocketOpenError>> open(
      WebSocketRequest request, std::shared_ptr<const core::Clock> clock, core::SteadyTime deadline);

  virtual ~WebSocket() = default;

  // The answer's Sec-WebSocket-Protocol value as the service wrote it;
  // none without one.
  virtual const std::optional<std::string>& protocol() const = 0;

  // The next message or the socket's end.
  virtual boost::asio::awaitable<WebSocketEvent> read() = 0;
  // Writes one message, or a ping or pong carrying at most the first 125
  // bytes of `data`; false on any failure. A `limit` that passes first
  // closes the connection.
  virtual boost::asio::awaitable<bool> send(WebSocketFrame frame, std::string data,
                                            std::optional<std::chrono::steady_clock::duration> limit) = 0;
  // A Close frame without a status code; failures are ignored.
  virtual boost::asio::awaitable<void> close_without_code() = 0;
  // Closes the TCP connection at once, without a closing handshake; the
  // operations outstanding end with a failure.
  virtual void drop() = 0;
  // Called with each ping or pong that arrives, on the reading task.
  virtual void on_control(std::function<void()> heard) = 0;
};

}  // namespace vz::platform
