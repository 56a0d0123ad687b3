#include "voice/live/voice_live_connection.hpp"

#include <algorithm>

namespace vz::voice {
namespace {

// "tavren-live" exactly, in visible ASCII.
bool selected_live_protocol(const std::optional<std::string>& protocol) {
  if (!protocol) return false;
  const bool visible =
      std::ranges::all_of(*protocol, [](char c) { return static_cast<unsigned char>(c) > 0x20 && c < 0x7f; });
  return visible && *protocol == kLiveProtocol;
}

class WebSocketConnection final : public LiveConnection {
 public:
  explicit WebSocketConnection(std::unique_ptr<platform::WebSocket> socket) : socket_(std::move(socket)) {}

  boost::asio::awaitable<LiveIncoming> read() override { return socket_->read(); }

  boost::asio::awaitable<bool> write_text(std::string text) override {
    return socket_->send(platform::WebSocketFrame::Text, std::move(text), std::nullopt);
  }

  boost::asio::awaitable<bool> ping() override {
    return socket_->send(platform::WebSocketFrame::Ping, {}, std::nullopt);
  }

  boost::asio::awaitable<void> close_without_code() override { return socket_->close_without_code(); }

  void drop() override { socket_->drop(); }

  void on_control(std::function<void()> heard) override { socket_->on_control(std::move(heard)); }

 private:
  std::unique_ptr<platform::WebSocket> socket_;
};

}  // namespace

boost::asio::awaitable<LiveOpened> open_live_connection(hosted::VoiceLiveUpgradeRequest request,
                                                        std::string extra_trust_pem,
                                                        std::shared_ptr<const core::Clock> clock,
                                                        core::SteadyTime deadline) {
  platform::WebSocketRequest opening{.url = std::move(request.url),
                                     .extra_trust_pem = std::move(extra_trust_pem),
                                     .schemes = platform::WebSocketSchemes::PlainOrSecure,
                                     .message_limit = kLiveMessageLimit};
  for (hosted::UpgradeHeader& header : request.headers) {
    opening.headers.push_back({std::move(header.name), std::move(header.value)});
  }
  auto opened = platform::WebSocket::open(std::move(opening), std::move(clock), deadline);
  auto socket = co_await std::move(opened);
  if (!socket) {
    if (socket.error().kind != platform::WebSocketOpenError::Kind::Status) co_return std::unexpected(LiveOpenError{});
    co_return std::unexpected(LiveOpenError{.kind = LiveOpenError::Kind::Status, .status = socket.error().status});
  }
  if (!selected_live_protocol((*socket)->protocol())) {
    (*socket)->drop();
    co_return std::unexpected(LiveOpenError{.kind = LiveOpenError::Kind::Protocol});
  }
  co_return std::make_unique<WebSocketConnection>(std::move(*socket));
}

}  // namespace vz::voice
