#pragma once

// The window's commands on a live voice call with Tavren: the session the
// hosted service grants, and the live voice sockets (voice_live_sockets.hpp):
//
//   voice_live_session  {request: {}}                -> {value, model, websocketUrl}
//   voice_live_connect  {request: {ticket}, events}  -> {socket}
//   voice_live_send     {request: {socket, data}}    -> null
//   voice_live_close    {request: {socket}}          -> null
//
// The command surface has already refused callers other than the main
// window and read the request (every key required, unknown ones refused).
// `events` names the front-end channel on which the socket's events
// arrive.
//
// The session acts for the signed-in session under an EntitledCommand with
// one effect held until it answers, so a sign-out waits for it; sign-out
// first interrupts the session requests in flight, which then answer
// auth_required. It answers, besides the sign-in errors of the effect, the
// voice call errors of hosted/voice_answers.hpp; without a hosted service,
// hosted_service_not_configured.
//
// A connect checks the ticket's form (43 characters of the base64url
// alphabet), notes the registry's generation and takes a limiter permit
// before anything of the session, then holds one effect of the signed-in
// session until it answers, so that a sign-out waits for it. It opens the
// upgrade that the hosted client builds with a copy of the access token
// (wiped once the opening is over) within 15 s, checks that the service
// selected "tavren-live", and registers the socket under the generation
// it noted. A send holds an effect only while it finds its socket; the
// wait of at most 2 s for room in the queue comes after. Answers:
//   invalid_request         "The Live connection request is invalid."
//   invalid_request         "The Live frame exceeds the send limit."  (over 262,144 bytes)
//   voice_rate_limited      "Too many voice sessions. Try again in a minute."
//                           (no permit; the service answered 429; a close_all meanwhile)
//   auth_required           "Sign in to talk to Tavren."  (no session; the service answered 401)
//   voice_unavailable       "Velmora could not be reached. Try again."
//   voice_response_invalid  "Velmora returned an invalid voice response."
//   voice_unavailable       "The Live connection closed."  (a send to a socket that ended)
//   voice_live_busy         "The Live connection is backed up. Try again."
// besides the sign-in errors of the effect; a connect without a hosted
// service answers hosted_service_not_configured. A send whose effect is
// refused removes its socket. Closing an unknown socket is no error.
//
// Bodies run as tasks of the shared runtime.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "hosted/voice_live_session.hpp"
#include "libs/core/json/described.hpp"

namespace vz::account {
struct SignedInSession;
}
namespace vz::hosted {
struct BearerHandle;
class VoiceRequests;
}  // namespace vz::hosted
namespace vz::platform {
class FrontEndChannels;
}

namespace vz::voice {

class VoiceLiveSockets;

inline constexpr std::size_t kLiveSendLimit = 262'144;
inline constexpr std::chrono::seconds kLiveOpenLimit{15};
inline constexpr std::chrono::seconds kLiveRoomWait{2};

// The session request: an empty object.
struct VoiceLiveSessionRequest {
  friend bool operator==(const VoiceLiveSessionRequest&, const VoiceLiveSessionRequest&) = default;
};
struct VoiceLiveConnectRequest {
  std::string ticket;
};
struct VoiceLiveSendRequest {
  std::uint32_t socket = 0;
  std::string data;
};
struct VoiceLiveCloseRequest {
  std::uint32_t socket = 0;
};
struct VoiceLiveSocketReply {
  std::uint32_t socket = 0;
};
VZ_DESCRIBED(VoiceLiveSessionRequest);
VZ_DESCRIBED(VoiceLiveConnectRequest);
VZ_DESCRIBED(VoiceLiveSendRequest);
VZ_DESCRIBED(VoiceLiveCloseRequest);
VZ_DESCRIBED(VoiceLiveSocketReply);

template <typename T>
using VoiceLiveReply = std::expected<T, domain::CommandFailure>;

boost::asio::awaitable<VoiceLiveReply<hosted::VoiceLiveSession>> voice_live_session_body(
    std::shared_ptr<hosted::BearerHandle> bearer, std::shared_ptr<account::SignedInSession> session,
    std::shared_ptr<hosted::VoiceRequests> requests, VoiceLiveSessionRequest request);
boost::asio::awaitable<VoiceLiveReply<VoiceLiveSocketReply>> voice_live_connect_body(
    std::shared_ptr<VoiceLiveSockets> sockets, std::shared_ptr<hosted::BearerHandle> bearer,
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<platform::FrontEndChannels> channels,
    VoiceLiveConnectRequest request, std::string events);
boost::asio::awaitable<VoiceLiveReply<std::monostate>> voice_live_send_body(
    std::shared_ptr<VoiceLiveSockets> sockets, std::shared_ptr<account::SignedInSession> session,
    VoiceLiveSendRequest request);
boost::asio::awaitable<VoiceLiveReply<std::monostate>> voice_live_close_body(std::shared_ptr<VoiceLiveSockets> sockets,
                                                                             VoiceLiveCloseRequest request);

}  // namespace vz::voice
