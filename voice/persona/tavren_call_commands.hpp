#pragma once

// The window's commands on the persona Tavren's hosted calls:
//
//   voice_live_session   {request: {}}                -> {value, model, websocketUrl}
//   voice_resolve_work   {request}                    -> the checked decision
//   voice_tavren_prompt  {workspaceId, request}       -> {prompt, notes}
//
// Each acts for the signed-in session under an EntitledCommand with one
// effect held until it answers, so a sign-out waits for it; sign-out first
// interrupts the live session and prompt requests in flight. Without a
// hosted service each answers hosted_service_not_configured.
//
// The live session and the prompt answer, besides the sign-in errors of the
// effect:
//   auth_required           "Sign in to talk to Tavren."
//   insufficient_credits    "Add credits to talk to Tavren."
//   voice_rate_limited      "Too many voice sessions. Try again in a minute."
//   voice_not_configured    "Voice is not available right now."
//   voice_unavailable       "Velmora could not be reached. Try again."
//   voice_response_invalid  "Velmora returned an invalid voice response."
//   invalid_request         "The Tavren prompt request is invalid."
// Work resolution answers within 2.5 seconds:
//   invalid_request              "The work resolution request is invalid."
//   work_resolution_invalid      "Velmora returned an invalid work decision."
//   work_resolution_unavailable  "Work lookup is unavailable right now."
//
// The prompt's workspace is the registry's: its path is the resolved root,
// a blank name becomes the root's folder name, and every text the window
// wrote has credential-shaped text replaced before it is checked and sent.
//
// Bodies run as tasks of the shared runtime.

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "hosted/hosted_commands.hpp"
#include "hosted/tavren_prompt.hpp"
#include "hosted/voice/voice_live_session.hpp"
#include "hosted/work_resolution.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"

namespace vz::terminals::workspaces {
struct WorkspaceDesk;
}

namespace vz::hosted {

class VoiceRequests;

// The answer to the window for a failed voice call to the service.
domain::CommandError voice_error(VoiceApiError error);

// The session request: an empty object.
struct VoiceLiveSessionRequest {
  friend bool operator==(const VoiceLiveSessionRequest&, const VoiceLiveSessionRequest&) = default;
};
VZ_DESCRIBED(VoiceLiveSessionRequest);

boost::asio::awaitable<std::expected<VoiceLiveSession, domain::CommandFailure>> voice_live_session_body(
    std::shared_ptr<BearerHandle> bearer, std::shared_ptr<account::SignedInSession> session,
    std::shared_ptr<VoiceRequests> requests, VoiceLiveSessionRequest request);

boost::asio::awaitable<std::expected<WorkResolutionResponse, domain::CommandFailure>> voice_resolve_work_body(
    std::shared_ptr<BearerHandle> bearer, std::shared_ptr<account::SignedInSession> session,
    std::shared_ptr<VoiceRequests> requests, WorkResolutionRequest request);

boost::asio::awaitable<std::expected<VoiceTavrenPromptResponse, domain::CommandFailure>> voice_tavren_prompt_body(
    std::shared_ptr<BearerHandle> bearer, std::shared_ptr<account::SignedInSession> session,
    std::shared_ptr<VoiceRequests> requests, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<terminals::workspaces::WorkspaceDesk> desk, core::Uuid workspace_id,
    VoiceTavrenPromptRequest request);

}  // namespace vz::hosted
