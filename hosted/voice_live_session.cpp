/*
 * Checks the answer that opens a live voice session, derives the socket's address from the
 * service's origin, and finds headers in the upgrade request. An answer passes the shared status
 * rules, then the wire record, then into_session, which checks the ticket and model before
 * building the session. The socket address comes from the caller, never from the answer.
 */
#include "hosted/voice_live_session.hpp"

#include <algorithm>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/try.hpp"

namespace vz::hosted {
namespace {

namespace codec = core::codec;

// Tolerates members the service may add; a missing or mistyped "value" or "model" still fails the
// read.
constexpr codec::Policy kSessionWirePolicy{.unknown = core::UnknownMembers::Ignore};
constexpr auto kSessionWire = codec::record<VoiceLiveSessionWire>("VoiceLiveSessionWire", kSessionWirePolicy,
                                                                  codec::field("value", &VoiceLiveSessionWire::value),
                                                                  codec::field("model", &VoiceLiveSessionWire::model));

constexpr auto kSession = codec::record<VoiceLiveSession>(
    "VoiceLiveSession", codec::field("value", &VoiceLiveSession::value),
    codec::field("model", &VoiceLiveSession::model), codec::field("websocketUrl", &VoiceLiveSession::websocket_url));

bool ticket_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

VZ_DESCRIBE(kSession)

bool valid_live_ticket(std::string_view ticket) {
  return ticket.size() == kLiveTicketLength && std::ranges::all_of(ticket, ticket_character);
}

std::expected<VoiceLiveSession, VoiceApiError> VoiceLiveSessionWire::into_session(std::string websocket_url) && {
  // Both checks run before the members are moved out. The model is compared exactly, so
  // "GPT-LIVE-1" is refused.
  if (model != kLiveModel || !valid_live_ticket(value)) return std::unexpected(VoiceApiError::InvalidResponse);
  return VoiceLiveSession{
      .value = std::move(value), .model = std::move(model), .websocket_url = std::move(websocket_url)};
}

std::expected<std::string, VoiceApiError> live_websocket_url(const core::WebUrl& origin) {
  std::string scheme;
  if (origin.scheme == "https") {
    scheme = "wss";
  } else if (origin.scheme == "http") {
    scheme = "ws";
  } else {
    return std::unexpected(VoiceApiError::InvalidResponse);
  }
  std::string authority = origin.host;
  if (origin.port) authority += ":" + std::to_string(*origin.port);
  return scheme + "://" + authority + "/voice/live/ws";
}

std::expected<VoiceLiveSession, VoiceApiError> voice_live_session_outcome(
    std::expected<account::FinishedResponse, account::ResponseFailure> fetched, std::string websocket_url) {
  // Returns early with the shared rules' error kind, unchanged.
  auto object = VZ_TRY(voice_answer_object(std::move(fetched)));
  auto wire = kSessionWire.read(object.value, "$");
  if (!wire) return std::unexpected(VoiceApiError::InvalidResponse);
  return std::move(*wire).into_session(std::move(websocket_url));
}

const UpgradeHeader* VoiceLiveUpgradeRequest::header(std::string_view name) const {
  // The match is case-sensitive. The pointer refers into `headers`, so it is valid only while that
  // vector is unchanged and alive.
  auto found = std::ranges::find(headers, name, &UpgradeHeader::name);
  return found == headers.end() ? nullptr : &*found;
}

}  // namespace vz::hosted
