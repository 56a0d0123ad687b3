/*
 * Turns the window's live voice requests into coroutine bodies that check their input, hold an
 * effect of the signed-in session where they act for it, and answer a value or a command error. A
 * connect gathers a channel, a permit, an open connection and the two ends of a queue and a close
 * cell, then hands them to the shared socket registry, which knows the socket by number from then
 * on. Sends and closes reach the connection only through that registry. The order of the checks
 * decides which error a caller sees when several apply, and early returns release what was
 * gathered so far.
 */
#include "voice/live/voice_live_commands.hpp"

#include "account/hosted_service/bearer_token_source.hpp"
#include "hosted/bearer_retry.hpp"
#include "hosted/command_effect.hpp"
#include "hosted/hosted_commands.hpp"
#include "hosted/velmora_bearer_api.hpp"
#include "hosted/voice_requests.hpp"
#include "libs/core/json/json_codec.hpp"
#include "platform/desktop/front_end_channels.hpp"
#include "voice/live/voice_live_connection.hpp"
#include "voice/live/voice_live_sockets.hpp"

namespace vz::voice {
namespace {

namespace codec = core::codec;
using Failure = domain::CommandFailure;

constexpr auto kLiveSessionRequest = codec::record<VoiceLiveSessionRequest>("VoiceLiveSessionRequest");
constexpr auto kConnectRequest = codec::record<VoiceLiveConnectRequest>(
    "VoiceLiveConnectRequest", codec::field("ticket", &VoiceLiveConnectRequest::ticket));
constexpr auto kSendRequest =
    codec::record<VoiceLiveSendRequest>("VoiceLiveSendRequest", codec::field("socket", &VoiceLiveSendRequest::socket),
                                        codec::field("data", &VoiceLiveSendRequest::data));
constexpr auto kCloseRequest = codec::record<VoiceLiveCloseRequest>(
    "VoiceLiveCloseRequest", codec::field("socket", &VoiceLiveCloseRequest::socket));
constexpr auto kSocketReply =
    codec::record<VoiceLiveSocketReply>("VoiceLiveSocketReply", codec::field("socket", &VoiceLiveSocketReply::socket));

// This and the frame error share one code, so only the message tells them apart. The same holds
// for kClosed and kUnreachable.
constexpr domain::CommandError kRequestInvalid{"invalid_request", "The Live connection request is invalid."};
constexpr domain::CommandError kFrameTooLarge{"invalid_request", "The Live frame exceeds the send limit."};
const domain::CommandError kRateLimited = hosted::voice_error(hosted::VoiceApiError::RateLimited);
const domain::CommandError kSignIn = hosted::voice_error(hosted::VoiceApiError::Unauthorized);
const domain::CommandError kUnreachable = hosted::voice_error(hosted::VoiceApiError::Unavailable);
const domain::CommandError kInvalidResponse = hosted::voice_error(hosted::VoiceApiError::InvalidResponse);
constexpr domain::CommandError kClosed{"voice_unavailable", "The Live connection closed."};
constexpr domain::CommandError kBusy{"voice_live_busy", "The Live connection is backed up. Try again."};

using LiveResult = std::expected<hosted::VoiceLiveSession, hosted::VoiceApiError>;

// The session call, holding what it uses: it may outlive the command.
boost::asio::awaitable<LiveResult> ask_live_session(std::shared_ptr<hosted::BearerHandle> bearer) {
  // The lambda's reference stays valid across the awaits because `bearer`, a by-value parameter,
  // lives in this coroutine's frame and owns the handle.
  const hosted::VelmoraBearerApi& api = *bearer->api;
  auto call = [&api](core::SecretText token) { return api.voice_live_session(std::move(token)); };
  co_return co_await hosted::run_authorized<hosted::VoiceLiveSession, hosted::VoiceApiError>(*bearer->tokens, call);
}

// Only 401 and 429 have answers of their own. Any other status, 503 or even 200, means the service
// did not switch protocols and reads as unreachable.
domain::CommandError open_error(const LiveOpenError& error) {
  switch (error.kind) {
    case LiveOpenError::Kind::Status:
      if (error.status == 401) return kSignIn;
      if (error.status == 429) return kRateLimited;
      return kUnreachable;
    case LiveOpenError::Kind::Protocol:
      return kInvalidResponse;
    case LiveOpenError::Kind::Unreachable:
      break;
  }
  return kUnreachable;
}

// The connection of a connect that holds its permit and its effect: the
// token copy lives only as long as the opening.
boost::asio::awaitable<std::expected<std::unique_ptr<LiveConnection>, domain::CommandError>> open_for(
    std::shared_ptr<hosted::BearerHandle> bearer, std::shared_ptr<const core::Clock> clock, std::string ticket) {
  auto fetching = bearer->tokens->token();
  std::optional<core::SecretText> token = co_await std::move(fetching);
  // A missing or empty token ends the connect here, before any upgrade is built or sent.
  if (!token || token->empty()) co_return std::unexpected(kSignIn);
  auto upgrade = bearer->api->voice_live_upgrade_request(token->reveal(), ticket);
  if (!upgrade) co_return std::unexpected(kInvalidResponse);
  // The 15 s start once the token is there, so time spent fetching it does not count against the
  // opening.
  const core::SteadyTime deadline = clock->now_monotonic() + kLiveOpenLimit;
  auto opening = open_live_connection(std::move(*upgrade), bearer->api->live_trust_pem(), clock, deadline);
  LiveOpened opened = co_await std::move(opening);
  // Wiped before the result is looked at, so a failed opening clears the token as well as a
  // successful one.
  token->wipe();
  if (!opened) co_return std::unexpected(open_error(opened.error()));
  co_return std::move(*opened);
}

}  // namespace

VZ_DESCRIBE(kLiveSessionRequest)
VZ_DESCRIBE(kConnectRequest)
VZ_DESCRIBE(kSendRequest)
VZ_DESCRIBE(kCloseRequest)
VZ_DESCRIBE(kSocketReply)

boost::asio::awaitable<VoiceLiveReply<hosted::VoiceLiveSession>> voice_live_session_body(
    std::shared_ptr<hosted::BearerHandle> bearer, std::shared_ptr<account::SignedInSession> session,
    std::shared_ptr<hosted::VoiceRequests> requests, VoiceLiveSessionRequest) {
  if (!bearer->configured()) co_return std::unexpected(Failure(hosted::kHostedServiceNotConfigured));
  auto holding = hosted::hold_effect(*session);
  // `held` must stay in scope until the answer is returned: its lifetime is what makes a sign-out
  // wait for this command.
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  auto asking = requests->run(ask_live_session(bearer), "voice.live_session");
  std::optional<LiveResult> answered = co_await std::move(asking);
  // Two layers can fail. An empty optional means the request was interrupted, as sign-out does,
  // and asks for a sign-in; an error inside it is the service call's own.
  if (!answered) co_return std::unexpected(Failure(kSignIn));
  if (!*answered) co_return std::unexpected(Failure(hosted::voice_error(answered->error())));
  co_return std::move(**answered);
}

boost::asio::awaitable<VoiceLiveReply<VoiceLiveSocketReply>> voice_live_connect_body(
    std::shared_ptr<VoiceLiveSockets> sockets, std::shared_ptr<hosted::BearerHandle> bearer,
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<platform::FrontEndChannels> channels,
    VoiceLiveConnectRequest request, std::string events) {
  // A malformed channel name gives no channel, which is answered like a malformed ticket. Both are
  // settled before a permit is taken, so bad input never uses up the limiter.
  std::shared_ptr<platform::FrontEndChannel> channel = channels->open(events);
  if (!hosted::valid_live_ticket(request.ticket) || !channel) co_return std::unexpected(Failure(kRequestInvalid));
  if (!bearer->configured()) co_return std::unexpected(Failure(hosted::kHostedServiceNotConfigured));
  // Noted before the first suspension. Read after the opening instead, it would already include a
  // close_all that ran meanwhile, and a socket from before a reload would be registered.
  const std::uint32_t noted = sockets->generation();
  // Does not wait for a permit. While it is a local, every early return gives it back.
  std::optional<LivePermit> permit = sockets->try_permit();
  if (!permit) co_return std::unexpected(Failure(kRateLimited));
  auto holding = hosted::hold_effect(*session);
  // Held through insert and start, so a sign-out that waited for this connect finds the socket
  // registered and can close it.
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  auto opening = open_for(bearer, sockets->clock(), std::move(request.ticket));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(Failure(opened.error()));
  // The sending ends go to the registry, for later sends and closes; the receiving ends go to the
  // socket's own task.
  LiveQueueEnds queue = LiveQueueEnds::make();
  LiveCloseCell cell = LiveCloseCell::make();
  // A refusal drops the connection with the rest, without a closing handshake.
  auto inserted = sockets->insert(std::move(queue.sender), std::move(cell.sender), noted);
  // The generation has moved on since it was noted, for instance from 0 to 1 through a close_all
  // during the opening. Connection and permit are still locals and end with this return.
  if (!inserted) co_return std::unexpected(Failure(kRateLimited));
  // From here the started socket owns the connection and the permit, so the permit stays taken for
  // as long as the socket lives, not just until this command answers.
  sockets->start(LiveSocketParts{.connection = std::move(*opened),
                                 .outgoing = std::move(queue.receiver),
                                 .close = std::move(cell.observer),
                                 .events = std::move(channel),
                                 .permit = std::move(*permit),
                                 .id = *inserted});
  co_return VoiceLiveSocketReply{.socket = *inserted};
}

boost::asio::awaitable<VoiceLiveReply<std::monostate>> voice_live_send_body(
    std::shared_ptr<VoiceLiveSockets> sockets, std::shared_ptr<account::SignedInSession> session,
    VoiceLiveSendRequest request) {
  // Counts bytes, not characters: 262,144 pass and 262,145 are refused before the session is
  // touched.
  if (request.data.size() > kLiveSendLimit) co_return std::unexpected(Failure(kFrameTooLarge));
  // Declared outside the block so that it outlasts the effect, which ends at the closing brace.
  // Waiting for room inside the block would make a sign-out wait up to 2 s for a stalled peer.
  std::optional<LiveSender> sender;
  {
    auto holding = hosted::hold_effect(*session);
    auto held = co_await std::move(holding);
    if (!held) {
      // Without a session the socket may not go on, so the refused send also closes it.
      sockets->remove(request.socket);
      co_return std::unexpected(std::move(held.error()));
    }
    sender = sockets->sender(request.socket);
  }
  // The effect has ended: the wait for room is not part of it.
  if (!sender) co_return std::unexpected(Failure(kClosed));
  auto putting = sender->put(std::move(request.data), sockets->clock(), kLiveRoomWait);
  // Success means the frame was queued, not that the service received it. Gone covers a socket
  // that ended between the lookup and the put.
  const LiveSender::Put put = co_await std::move(putting);
  if (put == LiveSender::Put::Full) co_return std::unexpected(Failure(kBusy));
  if (put == LiveSender::Put::Gone) co_return std::unexpected(Failure(kClosed));
  co_return std::monostate{};
}

// Takes no session and holds no effect, so it works the same after a sign-out.
boost::asio::awaitable<VoiceLiveReply<std::monostate>> voice_live_close_body(std::shared_ptr<VoiceLiveSockets> sockets,
                                                                             VoiceLiveCloseRequest request) {
  sockets->remove(request.socket);
  co_return std::monostate{};
}

}  // namespace vz::voice
