#pragma once

// The live voice session with the persona Tavren, in two steps: the session
// itself, asked for at POST "/voice/live/session" (body "{}", 20 s), and the
// upgrade request of its socket "/voice/live/ws", which the live voice
// commands send and run.
//
// The session answer {"value": ticket, "model": "gpt-live-1"} (other
// members ignored, a repeated member refused): the ticket is exactly 43
// characters of the base64url alphabet (32 bytes, unpadded), the model
// exactly "gpt-live-1". The window gets {"value","model","websocketUrl"}.
//
// The ticket is the one session's credential: it and the access token go
// only into the upgrade request's two sensitive headers, never into a URL,
// a log line or an error.
//
// Pure; any thread.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "account/hosted_service/auth_api.hpp"
#include "hosted/voice_answers.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/secret_text.hpp"

namespace vz::hosted {

inline constexpr std::size_t kLiveTicketLength = 43;
inline constexpr std::string_view kLiveModel = "gpt-live-1";
inline constexpr std::string_view kLiveProtocolPrefix = "tavren-live, tavren-live-ticket.";

struct VoiceLiveSession {
  std::string value;
  std::string model;
  std::string websocket_url;

  friend bool operator==(const VoiceLiveSession&, const VoiceLiveSession&) = default;
};
VZ_DESCRIBED(VoiceLiveSession);

// The session answer as read, before its checks.
struct VoiceLiveSessionWire {
  std::string value;
  std::string model;

  std::expected<VoiceLiveSession, VoiceApiError> into_session(std::string websocket_url) &&;
};

// 43 characters, each an ASCII letter or digit, "_" or "-".
bool valid_live_ticket(std::string_view ticket);

// The socket's address for the service at `origin`: its path replaced by
// "/voice/live/ws", "https" becoming "wss" and "http" "ws"; any other
// scheme is InvalidResponse.
std::expected<std::string, VoiceApiError> live_websocket_url(const core::WebUrl& origin);

// What a session request ended with.
std::expected<VoiceLiveSession, VoiceApiError> voice_live_session_outcome(
    std::expected<account::FinishedResponse, account::ResponseFailure> fetched, std::string websocket_url);

// The client handshake of the live socket, ready to send: an HTTP GET of
// `url` with these headers in order. `sensitive` marks the values nothing
// may log or show.
struct UpgradeHeader {
  std::string name;
  core::SecretText value;
  bool sensitive = false;
};
struct VoiceLiveUpgradeRequest {
  std::string url;
  std::vector<UpgradeHeader> headers;

  // The value of the first header of `name`; none when it has none.
  const UpgradeHeader* header(std::string_view name) const;
};

}  // namespace vz::hosted
