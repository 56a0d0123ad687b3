/*
 * Opens the socket for one live voice call by translating the hosted client's upgrade request into
 * the platform's WebSocket request, awaiting the opening and accepting the result only if the
 * service selected the live protocol. Failures are reduced to the three kinds that the connect
 * command maps to its errors.
 */
#include "voice/live/voice_live_connection.hpp"

namespace vz::voice {
namespace {

// "tavren-live" exactly.
bool selected_live_protocol(const std::optional<std::string>& protocol) { return protocol == kLiveProtocol; }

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
    // Any failure without an HTTP status, a passed deadline included, becomes the default error,
    // whose kind is Unreachable.
    if (socket.error().kind != platform::WebSocketOpenError::Kind::Status) co_return std::unexpected(LiveOpenError{});
    co_return std::unexpected(LiveOpenError{.kind = LiveOpenError::Kind::Status, .status = socket.error().status});
  }
  // A service that selected no protocol fails here too, since an empty optional never equals the
  // name.
  if (!selected_live_protocol((*socket)->protocol())) {
    (*socket)->drop();
    co_return std::unexpected(LiveOpenError{.kind = LiveOpenError::Kind::Protocol});
  }
  co_return std::move(*socket);
}

}  // namespace vz::voice
