#include "voice/live/voice_live_connection.hpp"

#include <algorithm>
#include <array>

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

namespace vz::voice {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Where the socket goes, from its "ws" or "wss" address.
struct Place {
  std::string host;  // without the brackets of an IPv6 address
  std::string port;
  std::string target;
  bool tls = false;
  bool named = false;  // a domain name, for the TLS name indication
};

std::optional<Place> place_of(std::string_view url) {
  const std::optional<core::WebUrl> parsed = core::parse_web_url(url);
  if (!parsed || (parsed->scheme != "ws" && parsed->scheme != "wss") || parsed->has_user || parsed->has_password ||
      parsed->has_fragment) {
    return std::nullopt;
  }
  Place place;
  place.tls = parsed->scheme == "wss";
  place.host = parsed->host;
  if (place.host.size() > 2 && place.host.front() == '[' && place.host.back() == ']') {
    place.host = place.host.substr(1, place.host.size() - 2);
  }
  place.port = std::to_string(parsed->port.value_or(place.tls ? 443 : 80));
  place.target = (parsed->path.empty() ? "/" : parsed->path) + (parsed->query ? "?" + *parsed->query : "");
  error_code ec;
  (void)asio::ip::make_address(place.host, ec);
  place.named = static_cast<bool>(ec);
  return place;
}

// The handshake fields the transport writes itself.
bool transport_field(std::string_view name) {
  constexpr std::array<std::string_view, 5> kOwn{"host", "connection", "upgrade", "sec-websocket-version",
                                                 "sec-websocket-key"};
  return std::ranges::find(kOwn, name) != kOwn.end();
}

// "tavren-live" exactly, in visible ASCII.
bool selected_live_protocol(const websocket::response_type& answer) {
  const auto found = answer.find(http::field::sec_websocket_protocol);
  if (found == answer.end()) return false;
  const std::string_view value(found->value().data(), found->value().size());
  const bool visible =
      std::ranges::all_of(value, [](char c) { return static_cast<unsigned char>(c) > 0x20 && c < 0x7f; });
  return visible && value == kLiveProtocol;
}

template <typename Socket>
class BeastConnection final : public LiveConnection {
 public:
  template <typename... Layers>
  explicit BeastConnection(std::unique_ptr<asio::ssl::context> tls, Layers&&... layers)
      : tls_(std::move(tls)), socket_(std::forward<Layers>(layers)...) {
    socket_.read_message_max(kLiveMessageLimit);
    socket_.auto_fragment(false);
  }

  Socket& socket() { return socket_; }

  boost::asio::awaitable<LiveIncoming> read() override {
    buffer_.consume(buffer_.size());
    error_code ec;
    co_await socket_.async_read(buffer_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::closed) {
      const auto code = static_cast<std::uint16_t>(socket_.reason().code);
      co_return LiveIncoming{.kind = LiveIncoming::Kind::Close,
                             .close_code = code == websocket::close_code::none ? std::nullopt : std::optional(code)};
    }
    if (ec) co_return LiveIncoming{.kind = LiveIncoming::Kind::Broken};
    co_return LiveIncoming{.kind = socket_.got_text() ? LiveIncoming::Kind::Text : LiveIncoming::Kind::Binary,
                           .data = beast::buffers_to_string(buffer_.data())};
  }

  boost::asio::awaitable<bool> write_text(std::string text) override {
    error_code ec;
    socket_.text(true);
    co_await socket_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  boost::asio::awaitable<bool> ping() override {
    error_code ec;
    co_await socket_.async_ping(websocket::ping_data{}, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  boost::asio::awaitable<void> close_without_code() override {
    error_code ec;
    co_await socket_.async_close(websocket::close_reason{}, asio::redirect_error(asio::use_awaitable, ec));
  }

  void drop() override {
    error_code ignored;
    beast::get_lowest_layer(socket_).socket().close(ignored);
  }

  void on_control(std::function<void()> heard) override {
    socket_.control_callback([heard = std::move(heard)](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close && heard) heard();
    });
  }

 private:
  // Before the socket, which refers to it.
  std::unique_ptr<asio::ssl::context> tls_;
  Socket socket_;
  beast::flat_buffer buffer_;
};

std::unique_ptr<asio::ssl::context> trust(const std::string& extra_pem) {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) return nullptr;
  if (!extra_pem.empty()) context->add_certificate_authority(asio::buffer(extra_pem), ec);
  if (ec) return nullptr;
  context->set_verify_mode(asio::ssl::verify_peer);
  return context;
}

boost::asio::awaitable<error_code> connect_tcp(beast::tcp_stream& stream, Place place) {
  error_code ec;
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  const auto found =
      co_await resolver.async_resolve(place.host, place.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  auto connecting = core::connect_cloexec(stream, found);
  co_return co_await std::move(connecting);
}

boost::asio::awaitable<error_code> secure(TlsSocket& socket, Place place) {
  error_code ec;
  auto& tls = socket.next_layer();
  if (place.named && !SSL_set_tlsext_host_name(tls.native_handle(), place.host.c_str())) {
    co_return asio::error::invalid_argument;
  }
  tls.set_verify_callback(asio::ssl::host_name_verification(place.host));
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// TCP, TLS when the socket has it, then the upgrade with the request's
// headers; the decorator holding them is replaced (and its copies wiped)
// once the upgrade is over.
template <typename Socket>
boost::asio::awaitable<error_code> shake(Socket& socket, Place place, hosted::VoiceLiveUpgradeRequest request,
                                         websocket::response_type& answer) {
  auto connecting = connect_tcp(beast::get_lowest_layer(socket), place);
  error_code ec = co_await std::move(connecting);
  if (ec) co_return ec;
  if constexpr (std::is_same_v<Socket, TlsSocket>) {
    auto securing = secure(socket, place);
    ec = co_await std::move(securing);
    if (ec) co_return ec;
  }
  std::string host = place.host;
  if (const hosted::UpgradeHeader* given = request.header("host")) host = std::string(given->value.reveal());
  auto headers = std::make_shared<std::vector<hosted::UpgradeHeader>>(std::move(request.headers));
  socket.set_option(websocket::stream_base::decorator([headers](websocket::request_type& sent) {
    for (const auto& header : *headers) {
      if (!transport_field(header.name)) sent.set(header.name, header.value.reveal());
    }
  }));
  co_await socket.async_handshake(answer, host, place.target, asio::redirect_error(asio::use_awaitable, ec));
  socket.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  co_return ec;
}

// Drops the connection once `deadline` passes.
boost::asio::awaitable<void> drop_at(std::shared_ptr<const core::Clock> clock, core::SteadyTime deadline,
                                     LiveConnection* connection) {
  const core::WaitEnd end = co_await clock->wait_until(deadline);
  if (end == core::WaitEnd::Reached) connection->drop();
}

template <typename Socket>
boost::asio::awaitable<LiveOpened> open_over(std::unique_ptr<BeastConnection<Socket>> connection, Place place,
                                             hosted::VoiceLiveUpgradeRequest request,
                                             std::shared_ptr<const core::Clock> clock, core::SteadyTime deadline) {
  websocket::response_type answer;
  auto outcome = co_await core::either(shake(connection->socket(), place, std::move(request), answer),
                                       drop_at(clock, deadline, connection.get()));
  if (outcome.index() == 1) co_return std::unexpected(LiveOpenError{});
  const error_code failed = std::get<0>(outcome);
  if (failed == websocket::error::upgrade_declined && answer.result_int() != 0) {
    co_return std::unexpected(LiveOpenError{.kind = LiveOpenError::Kind::Status, .status = answer.result_int()});
  }
  if (failed) co_return std::unexpected(LiveOpenError{});
  if (!selected_live_protocol(answer)) {
    connection->drop();
    co_return std::unexpected(LiveOpenError{.kind = LiveOpenError::Kind::Protocol});
  }
  co_return std::unique_ptr<LiveConnection>(std::move(connection));
}

}  // namespace

boost::asio::awaitable<LiveOpened> open_live_connection(hosted::VoiceLiveUpgradeRequest request,
                                                        std::string extra_trust_pem,
                                                        std::shared_ptr<const core::Clock> clock,
                                                        core::SteadyTime deadline) {
  const std::optional<Place> place = place_of(request.url);
  if (!place) co_return std::unexpected(LiveOpenError{});
  auto executor = co_await asio::this_coro::executor;
  if (!place->tls) {
    auto plain = std::make_unique<BeastConnection<PlainSocket>>(nullptr, executor);
    auto opening = open_over(std::move(plain), *place, std::move(request), std::move(clock), deadline);
    co_return co_await std::move(opening);
  }
  auto context = trust(extra_trust_pem);
  if (!context) co_return std::unexpected(LiveOpenError{});
  asio::ssl::context& tls = *context;
  auto secured = std::make_unique<BeastConnection<TlsSocket>>(std::move(context), executor, tls);
  auto opening = open_over(std::move(secured), *place, std::move(request), std::move(clock), deadline);
  co_return co_await std::move(opening);
}

}  // namespace vz::voice
