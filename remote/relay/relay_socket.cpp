/*
 * Puts the relay's rules on top of the platform's WebSocket client. Opening turns the caller's
 * target into one request and fixes a single deadline, which the name lookup and the handshakes
 * share. The open client socket is then owned by the RelaySocket, and sends, reads, control
 * callbacks and drops pass straight to it. Failures of opening and sending are narrowed to
 * RemoteError on the way back, while read events pass through unchanged.
 */
#include "remote/relay/relay_socket.hpp"

#include "libs/core/clock.hpp"
#include "platform/network/web_socket_lookup.hpp"
#include "remote/relay/bounded_lookup.hpp"

namespace vz::remote {

namespace {

using Opened = std::expected<std::unique_ptr<RelaySocket>, RemoteError>;

// The relay's name looked up within the opening's deadline.
class LookupWithin final : public platform::WebSocketLookup {
 public:
  explicit LookupWithin(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}

  boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, boost::system::error_code>> find(
      std::string host, std::string port) const override {
    return lookup_within(std::move(host), std::move(port), deadline_);
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

RelaySocket::RelaySocket(std::unique_ptr<platform::WebSocket> socket) : socket_(std::move(socket)) {}

RelaySocket::~RelaySocket() = default;

boost::asio::awaitable<Opened> RelaySocket::open(Target target, std::chrono::steady_clock::duration limit) {
  const auto clock = std::make_shared<const core::SystemClock>();
  // The limit becomes a point in time once, before any work. With a limit of 15 s, a lookup that
  // takes 4 s leaves 11 s for the connection and the handshakes.
  const core::SteadyTime deadline = clock->now_monotonic() + limit;
  platform::WebSocketRequest request{.url = std::move(target.url),
                                     .extra_trust_pem = std::move(target.extra_trust_pem),
                                     .schemes = platform::WebSocketSchemes::SecureOnly,
                                     .message_limit = kMaxSocketMessageBytes,
                                     .buffer_bytes = kSocketBufferBytes,
                                     .lookup = std::make_shared<const LookupWithin>(deadline)};
  // The names and values are moved out of the target, which is this coroutine's own copy, so the
  // caller's headers are untouched.
  for (auto& [name, value] : target.headers) request.headers.push_back({std::move(name), core::SecretText(std::move(value))});
  auto opening = platform::WebSocket::open(std::move(request), clock, deadline);
  auto opened = co_await std::move(opening);
  if (!opened) {
    // A failed certificate check is not a refusal in this sense: it ends as Unreachable, like a
    // connection that fails or runs out of time.
    const bool refused = opened.error().kind == platform::WebSocketOpenError::Kind::Refused;
    co_return std::unexpected(refused ? RemoteError::Unverified : RemoteError::Unreachable);
  }
  // The constructor is private, so std::make_unique could not call it.
  co_return std::unique_ptr<RelaySocket>(new RelaySocket(std::move(*opened)));
}

boost::asio::awaitable<std::expected<void, RemoteError>> RelaySocket::send(OutgoingMessage message,
                                                                           std::chrono::steady_clock::duration limit) {
  auto sending = socket_->send(message.kind, std::move(message.data), limit);
  const bool sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(RemoteError::Unreachable);
  co_return std::expected<void, RemoteError>{};
}

boost::asio::awaitable<SocketEvent> RelaySocket::next_event() { return socket_->read(); }

void RelaySocket::on_control(std::function<void()> heard) { socket_->on_control(std::move(heard)); }

void RelaySocket::drop() { socket_->drop(); }

}  // namespace vz::remote
