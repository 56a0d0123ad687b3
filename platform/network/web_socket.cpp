/*
 * Opens WebSocket connections with Boost.Beast and wraps them behind the `WebSocket` interface.
 * `open` first checks the address and headers, then builds a `BeastWebSocket` over a plain or a
 * TLS stream. `open_over` races `shake` (lookup and TCP connect, TLS, upgrade) against `drop_at`,
 * which closes the socket when the deadline passes, and turns the outcome into an open socket or
 * an error kind. After that, reads and writes go straight to the Beast stream, and each read
 * reuses the one buffer.
 */
#include "platform/network/web_socket.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "libs/core/async/cloexec_sockets.hpp"
#include "libs/core/async/race.hpp"
#include "libs/core/text/web_url.hpp"
#include "platform/network/extra_trust.hpp"
#include "platform/network/web_socket_lookup.hpp"

namespace vz::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Where the socket goes, from its address.
struct SocketPlace {
  std::string host;  // without the brackets of an IPv6 address
  std::string port;
  std::string host_field;  // the host as written, with the port when one was given
  std::string target;
  bool tls = false;
  bool named = false;  // a domain name, for the TLS name indication
};

// Splits an address into what the connection steps need; none for a user, password, fragment or
// scheme that is not allowed. Host "[::1]", port 8443, path "/a" and query "b=1" under "wss" give
// host "::1", port "8443", host field "[::1]:8443", target "/a?b=1", `tls` true and `named` false.
std::optional<SocketPlace> place_of(std::string_view url, WebSocketSchemes schemes) {
  const std::optional<core::WebUrl> parsed = core::parse_web_url(url);
  if (!parsed || parsed->has_user || parsed->has_password || parsed->has_fragment) return std::nullopt;
  const bool plain_allowed = schemes == WebSocketSchemes::PlainOrSecure;
  if (parsed->scheme != "wss" && !(plain_allowed && parsed->scheme == "ws")) return std::nullopt;
  SocketPlace place;
  place.tls = parsed->scheme == "wss";
  place.host = parsed->host;
  // The lookup and `make_address` take an IPv6 address without brackets; the Host field below
  // keeps them.
  if (place.host.size() > 2 && place.host.front() == '[' && place.host.back() == ']') {
    place.host = place.host.substr(1, place.host.size() - 2);
  }
  // The port to connect to falls back to the scheme's default, but the Host field names a port
  // just when the address did.
  place.port = std::to_string(parsed->port.value_or(place.tls ? 443 : 80));
  place.host_field = parsed->host + (parsed->port ? ":" + place.port : "");
  place.target = (parsed->path.empty() ? "/" : parsed->path) + (parsed->query ? "?" + *parsed->query : "");
  error_code ec;
  (void)asio::ip::make_address(place.host, ec);
  // A host that does not parse as an IP address is taken for a name. TLS name indication carries
  // DNS names, not address literals.
  place.named = static_cast<bool>(ec);
  return place;
}

// A text a request line can carry: no line breaks, no NUL.
bool carriable(std::string_view text) {
  // A header value such as "a\r\nX: b" would otherwise reach the wire as two header lines.
  return std::ranges::none_of(text, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The handshake fields the client writes itself.
bool handshake_field(std::string_view name) {
  // "host" is here because `shake` hands that value to the handshake call itself. The comparison
  // ignores case, as header names do.
  constexpr std::array<std::string_view, 5> kOwn{"host", "connection", "upgrade", "sec-websocket-version",
                                                 "sec-websocket-key"};
  return std::ranges::any_of(kOwn, [name](std::string_view own) { return beast::iequals(own, name); });
}

// The system's store with the extra authorities beside it; none when
// either cannot be used.
std::unique_ptr<asio::ssl::context> trusting(std::string_view extra_pem) {
  std::shared_ptr<const ExtraTrust> extra;
  // Empty text leaves `extra` null and the system's store alone. Text that does not parse fails
  // the opening instead of going on without the extra authorities.
  if (!extra_pem.empty()) {
    auto parsed = ExtraTrust::parse(extra_pem);
    if (!parsed) return nullptr;
    extra = std::move(*parsed);
  }
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  if (!apply_trust(context->native_handle(), extra.get())) return nullptr;
  return context;
}

// One open socket over either stream type; `tls_` is null for a plain one. The control callback
// captures `this`, so the object must stay at one address, which its `unique_ptr` owner ensures.
template <typename Socket>
class BeastWebSocket final : public WebSocket {
 public:
  // `layers` are the stream's constructor arguments: the executor for a plain socket, the executor
  // and the TLS context for a secure one.
  template <typename... Layers>
  BeastWebSocket(std::unique_ptr<asio::ssl::context> tls, const WebSocketRequest& request, Layers&&... layers)
      : tls_(std::move(tls)), socket_(std::forward<Layers>(layers)...), buffer_(request.message_limit) {
    socket_.read_message_max(request.message_limit);
    // Each message goes out as a single frame, whatever the write buffer's size.
    socket_.auto_fragment(false);
    if (request.buffer_bytes != 0) {
      socket_.write_buffer_bytes(request.buffer_bytes);
      buffer_.reserve(request.buffer_bytes);
    }
    socket_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      // A Close frame is left out because `read` reports it as an event. `heard_` is looked up at
      // each call, so it may be set after the opening or stay empty.
      if (kind != websocket::frame_type::close && heard_) heard_();
    });
  }

  Socket& socket() { return socket_; }
  void answered(std::optional<std::string> protocol) { protocol_ = std::move(protocol); }

  const std::optional<std::string>& protocol() const override { return protocol_; }

  boost::asio::awaitable<WebSocketEvent> read() override {
    // async_read appends to the buffer, so the previous message must go first or it would be
    // returned again in front of the new one.
    buffer_.consume(buffer_.size());
    error_code ec;
    co_await socket_.async_read(buffer_, asio::redirect_error(asio::use_awaitable, ec));
    // Beast reports the peer's Close frame as this error. A frame with code 1000 gives 1000; one
    // without a code reads as `close_code::none` and gives no code.
    if (ec == websocket::error::closed) {
      const auto code = static_cast<std::uint16_t>(socket_.reason().code);
      co_return WebSocketEvent{.kind = WebSocketEvent::Kind::Close,
                               .close_code = code == websocket::close_code::none ? std::nullopt : std::optional(code)};
    }
    if (ec) co_return WebSocketEvent{.kind = WebSocketEvent::Kind::Broken};
    // The data is copied out, so the event stays valid when the next read clears the buffer.
    co_return WebSocketEvent{.kind = socket_.got_text() ? WebSocketEvent::Kind::Text : WebSocketEvent::Kind::Binary,
                             .data = beast::buffers_to_string(buffer_.data())};
  }

  boost::asio::awaitable<bool> send(WebSocketFrame frame, std::string data,
                                    std::optional<std::chrono::steady_clock::duration> limit) override {
    error_code ec;
    // The timer belongs to the TCP layer, and its expiry closes the socket: after a send that ran
    // out of time the connection is gone, not just the one message.
    if (limit) beast::get_lowest_layer(socket_).expires_after(*limit);
    switch (frame) {
      case WebSocketFrame::Text:
      case WebSocketFrame::Binary:
        // The text or binary mode stays set on the stream between messages, so it is chosen anew
        // for each one.
        socket_.text(frame == WebSocketFrame::Text);
        co_await socket_.async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
        break;
      case WebSocketFrame::Ping:
        // A control frame holds at most 125 bytes, and so does `ping_data`: of 200 bytes, the
        // first 125 are sent.
        co_await socket_.async_ping(websocket::ping_data(data.substr(0, 125)),
                                    asio::redirect_error(asio::use_awaitable, ec));
        break;
      case WebSocketFrame::Pong:
        co_await socket_.async_pong(websocket::ping_data(data.substr(0, 125)),
                                    asio::redirect_error(asio::use_awaitable, ec));
        break;
    }
    // Lifted again, or later operations on the stream would run under this send's limit.
    if (limit) beast::get_lowest_layer(socket_).expires_never();
    co_return !ec;
  }

  boost::asio::awaitable<void> close_without_code() override {
    error_code ec;
    // A default `close_reason` holds no code, so the frame's payload is empty. The call also waits
    // for the peer's side of the closing handshake, not just for the write.
    co_await socket_.async_close(websocket::close_reason{}, asio::redirect_error(asio::use_awaitable, ec));
  }

  void drop() override {
    error_code ignored;
    // Closes the lowest layer directly, past TLS and WebSocket, so it needs no answer from the
    // peer and can cut short an opening or a read under way.
    beast::get_lowest_layer(socket_).socket().close(ignored);
  }

  void on_control(std::function<void()> heard) override { heard_ = std::move(heard); }

 private:
  // Before the socket, which refers to it.
  std::unique_ptr<asio::ssl::context> tls_;
  Socket socket_;
  beast::flat_buffer buffer_;
  std::function<void()> heard_;
  std::optional<std::string> protocol_;
};

// Gets the endpoints from the request's `lookup` when there is one, else from Asio's resolver,
// then connects. An error of either step is returned as it came, and nothing is connected after a
// failed lookup.
boost::asio::awaitable<error_code> connect_tcp(beast::tcp_stream& stream, SocketPlace place,
                                               std::shared_ptr<const WebSocketLookup> lookup) {
  std::vector<tcp::endpoint> endpoints;
  if (lookup) {
    auto looking = lookup->find(place.host, place.port);
    auto found = co_await std::move(looking);
    if (!found) co_return found.error();
    endpoints = std::move(*found);
  } else {
    error_code ec;
    tcp::resolver resolver(co_await asio::this_coro::executor);
    const auto found =
        co_await resolver.async_resolve(place.host, place.port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    endpoints.assign(found.begin(), found.end());
  }
  auto connecting = core::connect_cloexec(stream, endpoints);
  co_return co_await std::move(connecting);
}

boost::asio::awaitable<error_code> secure(TlsSocket& socket, SocketPlace place) {
  error_code ec;
  auto& tls = socket.next_layer();
  // The name goes out in the first handshake message, so it must be set before the handshake, as
  // must the verify callback below.
  if (place.named && !SSL_set_tlsext_host_name(tls.native_handle(), place.host.c_str())) {
    co_return asio::error::invalid_argument;
  }
  // This check accepts a name or an IP address, the latter without brackets, which is why it takes
  // `host` and not `host_field`.
  tls.set_verify_callback(asio::ssl::host_name_verification(place.host));
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// TCP, TLS when the socket has it, then the upgrade with the request's
// headers; the decorator holding them is replaced (and its copies wiped)
// once the upgrade is over.
template <typename Socket>
boost::asio::awaitable<error_code> shake(Socket& socket, SocketPlace place, WebSocketRequest request,
                                         websocket::response_type& answer) {
  auto connecting = connect_tcp(beast::get_lowest_layer(socket), place, request.lookup);
  error_code ec = co_await std::move(connecting);
  if (ec) co_return ec;
  // Decided at compile time, since `secure` takes a `TlsSocket` and would not compile for the
  // plain one.
  if constexpr (std::is_same_v<Socket, TlsSocket>) {
    auto securing = secure(socket, place);
    ec = co_await std::move(securing);
    if (ec) co_return ec;
  }
  std::string host = place.host_field;
  const auto given =
      std::ranges::find_if(request.headers, [](const HttpHeader& h) { return beast::iequals(h.name, "host"); });
  if (given != request.headers.end()) host = std::string(given->value.reveal());
  // The decorator shares these headers instead of copying them, which keeps the secret values in
  // one place.
  auto headers = std::make_shared<std::vector<HttpHeader>>(std::move(request.headers));
  socket.set_option(websocket::stream_base::decorator([headers](websocket::request_type& sent) {
    for (const HttpHeader& header : *headers) {
      // `set` replaces a field of the same name: when the caller repeats a header, the last value
      // is the one sent.
      if (!handshake_field(header.name)) sent.set(header.name, header.value.reveal());
    }
  }));
  co_await socket.async_handshake(answer, host, place.target, asio::redirect_error(asio::use_awaitable, ec));
  socket.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  co_return ec;
}

// Drops the connection once `deadline` passes.
boost::asio::awaitable<void> drop_at(std::shared_ptr<const core::Clock> clock, core::SteadyTime deadline,
                                     WebSocket* socket) {
  const core::WaitEnd end = co_await clock->wait_until(deadline);
  // A wait that ends in another way leaves the socket open.
  if (end == core::WaitEnd::Reached) socket->drop();
}

using Opened = std::expected<std::unique_ptr<WebSocket>, WebSocketOpenError>;

// Owns the socket for the whole race, so the raw pointer given to `drop_at` and the `answer` that
// `shake` fills stay valid until both are done.
template <typename Socket>
boost::asio::awaitable<Opened> open_over(std::unique_ptr<BeastWebSocket<Socket>> socket, SocketPlace place,
                                         WebSocketRequest request, std::shared_ptr<const core::Clock> clock,
                                         core::SteadyTime deadline) {
  websocket::response_type answer;
  auto outcome = co_await core::either(shake(socket->socket(), place, std::move(request), answer),
                                       drop_at(clock, deadline, socket.get()));
  // Index 1 means the deadline task ended first; the default error is Unreachable with status 0.
  if (outcome.index() == 1) co_return std::unexpected(WebSocketOpenError{});
  const error_code failed = std::get<0>(outcome);
  // The service answered in HTTP but did not switch protocols: an answer of 401 becomes kind
  // Status with status 401. Other failures, TLS ones included, fall through to Unreachable.
  if (failed == websocket::error::upgrade_declined && answer.result_int() != 0) {
    co_return std::unexpected(
        WebSocketOpenError{.kind = WebSocketOpenError::Kind::Status, .status = answer.result_int()});
  }
  if (failed) co_return std::unexpected(WebSocketOpenError{});
  if (const auto found = answer.find(http::field::sec_websocket_protocol); found != answer.end()) {
    // Copied, because `answer` goes when this coroutine ends while the socket lives on.
    socket->answered(std::string(found->value().data(), found->value().size()));
  }
  co_return std::unique_ptr<WebSocket>(std::move(socket));
}

}  // namespace

boost::asio::awaitable<Opened> WebSocket::open(WebSocketRequest request, std::shared_ptr<const core::Clock> clock,
                                               core::SteadyTime deadline) {
  const std::optional<SocketPlace> place = place_of(request.url, request.schemes);
  // Checked before anything connects, so a refused request causes no lookup and no traffic.
  const bool carried = std::ranges::all_of(
      request.headers, [](const HttpHeader& h) { return carriable(h.name) && carriable(h.value.reveal()); });
  if (!place || !carried) co_return std::unexpected(WebSocketOpenError{.kind = WebSocketOpenError::Kind::Refused});
  auto executor = co_await asio::this_coro::executor;
  if (!place->tls) {
    // The constructor reads its limits from `request`, so the socket is built before the request
    // is moved into `open_over`.
    auto plain = std::make_unique<BeastWebSocket<PlainSocket>>(nullptr, request, executor);
    auto opening = open_over(std::move(plain), *place, std::move(request), std::move(clock), deadline);
    co_return co_await std::move(opening);
  }
  auto context = trusting(request.extra_trust_pem);
  // Trust that cannot be used counts as Unreachable, not Refused, and ends the opening before any
  // connection.
  if (!context) co_return std::unexpected(WebSocketOpenError{});
  // Refers to the context itself, not to the pointer, so it stays valid when ownership moves into
  // the socket.
  asio::ssl::context& tls = *context;
  auto secured = std::make_unique<BeastWebSocket<TlsSocket>>(std::move(context), request, executor, tls);
  auto opening = open_over(std::move(secured), *place, std::move(request), std::move(clock), deadline);
  co_return co_await std::move(opening);
}

}  // namespace vz::platform
