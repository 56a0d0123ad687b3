#include "remote/relay/relay_socket.hpp"

#include <algorithm>
#include <chrono>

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
#include "libs/core/text/web_url.hpp"
#include "remote/relay/bounded_lookup.hpp"

namespace vz::remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {
using RelayStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
}  // namespace

struct RelaySocket::Parts {
  // Before the stream, which refers to it.
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::optional<RelayStream> stream;
  beast::flat_buffer buffer{kMaxSocketMessageBytes};
  std::function<void()> heard;
};

namespace {

using Opened = std::expected<std::unique_ptr<RelaySocket>, RemoteError>;

// Where the socket goes, from its "wss" address.
struct Place {
  std::string host;
  std::string port;
  std::string host_header;
  std::string target;
  bool named = false;  // a domain name, for the TLS name indication
};

std::optional<Place> place_of(const std::string& url) {
  const std::optional<core::WebUrl> parsed = core::parse_web_url(url);
  if (!parsed || parsed->scheme != "wss" || parsed->has_user || parsed->has_password || parsed->has_fragment) {
    return std::nullopt;
  }
  Place place;
  place.host = parsed->host;
  if (place.host.size() > 2 && place.host.front() == '[' && place.host.back() == ']') {
    place.host = place.host.substr(1, place.host.size() - 2);
  }
  place.port = std::to_string(parsed->port.value_or(443));
  place.host_header = parsed->host + (parsed->port ? ":" + place.port : "");
  place.target = (parsed->path.empty() ? "/" : parsed->path) + (parsed->query ? "?" + *parsed->query : "");
  boost::system::error_code ec;
  (void)asio::ip::make_address(place.host, ec);
  place.named = static_cast<bool>(ec);
  return place;
}

// A value a request line can carry: no line breaks, no NUL.
bool carriable(const std::string& value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The system's store, and the setting's file beside it.
bool trust(asio::ssl::context& tls, const std::optional<std::string>& ca_file) {
  boost::system::error_code ec;
  tls.set_default_verify_paths(ec);
  if (ec) return false;
  if (ca_file) tls.load_verify_file(*ca_file, ec);
  if (ec) return false;
  tls.set_verify_mode(asio::ssl::verify_peer);
  return true;
}

// The lookup, the connection, TLS and the upgrade, all before `deadline`.
boost::asio::awaitable<boost::system::error_code> handshake(RelayStream& stream, Place place,
                                                            std::vector<std::pair<std::string, std::string>> headers,
                                                            std::chrono::steady_clock::time_point deadline) {
  boost::system::error_code ec;
  auto looking = lookup_within(place.host, place.port, deadline);
  const auto found = co_await std::move(looking);
  if (!found) co_return found.error();
  auto connecting = core::connect_cloexec(beast::get_lowest_layer(stream), *found);
  ec = co_await std::move(connecting);
  if (ec) co_return ec;
  if (place.named && !SSL_set_tlsext_host_name(stream.next_layer().native_handle(), place.host.c_str())) {
    co_return asio::error::invalid_argument;
  }
  stream.next_layer().set_verify_callback(asio::ssl::host_name_verification(place.host));
  co_await stream.next_layer().async_handshake(asio::ssl::stream_base::client,
                                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  stream.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  co_await stream.async_handshake(place.host_header, place.target, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace

RelaySocket::RelaySocket(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

RelaySocket::~RelaySocket() = default;

boost::asio::awaitable<Opened> RelaySocket::open(Target target, std::chrono::steady_clock::duration limit) {
  const std::optional<Place> place = place_of(target.url);
  if (!place) co_return std::unexpected(RemoteError::Unverified);
  for (const auto& [name, value] : target.headers) {
    if (!carriable(name) || !carriable(value)) co_return std::unexpected(RemoteError::Unverified);
  }
  auto parts = std::make_unique<Parts>();
  if (!trust(parts->tls, target.ca_file)) co_return std::unexpected(RemoteError::Unreachable);
  auto executor = co_await asio::this_coro::executor;
  RelayStream& stream = parts->stream.emplace(executor, parts->tls);
  stream.read_message_max(kMaxSocketMessageBytes);
  stream.write_buffer_bytes(kSocketBufferBytes);
  stream.auto_fragment(false);
  parts->buffer.reserve(kSocketBufferBytes);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  beast::get_lowest_layer(stream).expires_at(deadline);
  auto shaking = handshake(stream, *place, std::move(target.headers), deadline);
  const boost::system::error_code failed = co_await std::move(shaking);
  if (failed) co_return std::unexpected(RemoteError::Unreachable);
  beast::get_lowest_layer(stream).expires_never();
  stream.control_callback([raw = parts.get()](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close && raw->heard) raw->heard();
  });
  co_return std::unique_ptr<RelaySocket>(new RelaySocket(std::move(parts)));
}

boost::asio::awaitable<std::expected<void, RemoteError>> RelaySocket::send(OutgoingMessage message,
                                                                           std::chrono::steady_clock::duration limit) {
  RelayStream& stream = *parts_->stream;
  boost::system::error_code ec;
  beast::get_lowest_layer(stream).expires_after(limit);
  switch (message.kind) {
    case OutgoingMessage::Kind::Text:
    case OutgoingMessage::Kind::Binary:
      stream.text(message.kind == OutgoingMessage::Kind::Text);
      co_await stream.async_write(asio::buffer(message.data), asio::redirect_error(asio::use_awaitable, ec));
      break;
    case OutgoingMessage::Kind::Ping:
      co_await stream.async_ping(websocket::ping_data(message.data.substr(0, 125)),
                                 asio::redirect_error(asio::use_awaitable, ec));
      break;
    case OutgoingMessage::Kind::Pong:
      co_await stream.async_pong(websocket::ping_data(message.data.substr(0, 125)),
                                 asio::redirect_error(asio::use_awaitable, ec));
      break;
  }
  beast::get_lowest_layer(stream).expires_never();
  if (ec) co_return std::unexpected(RemoteError::Unreachable);
  co_return std::expected<void, RemoteError>{};
}

boost::asio::awaitable<SocketEvent> RelaySocket::next_event() {
  RelayStream& stream = *parts_->stream;
  beast::flat_buffer& buffer = parts_->buffer;
  buffer.consume(buffer.size());
  boost::system::error_code ec;
  co_await stream.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == websocket::error::closed) {
    const auto code = static_cast<std::uint16_t>(stream.reason().code);
    co_return SocketEvent{.kind = SocketEvent::Kind::Close,
                          .close_code = code == websocket::close_code::none ? std::nullopt : std::optional(code)};
  }
  if (ec) co_return SocketEvent{.kind = SocketEvent::Kind::Broken};
  co_return SocketEvent{.kind = stream.got_text() ? SocketEvent::Kind::Text : SocketEvent::Kind::Binary,
                        .data = beast::buffers_to_string(buffer.data())};
}

void RelaySocket::on_control(std::function<void()> heard) { parts_->heard = std::move(heard); }

void RelaySocket::drop() {
  boost::system::error_code ignored;
  beast::get_lowest_layer(*parts_->stream).socket().close(ignored);
}

}  // namespace vz::remote
