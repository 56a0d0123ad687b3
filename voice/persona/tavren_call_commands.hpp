#pragma once

// The window's commands on what Tavren asks the hosted service during a
// call (the session of the call itself: voice/live/voice_live_commands.hpp):
//
//   voice_resolve_work   {request}                    -> the checked decision
//   voice_tavren_prompt  {workspaceId, request}       -> {prompt, notes}
//
// Each acts for the signed-in session under an EntitledCommand with one
// effect held until it answers, so a sign-out waits for it; sign-out first
// interrupts the prompt requests in flight. Without a hosted service each
// answers hosted_service_not_configured.
//
// The prompt answers, besides the sign-in errors of the effect, the voice
// call errors of hosted/voice_answers.hpp and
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
#include "hosted/work_resolution.hpp"
#include "libs/core/uuid.hpp"

namespace vz::hosted {
class VoiceRequests;
}
namespace vz::terminals::workspaces {
struct WorkspaceDesk;
}

namespace vz::voice {

boost::asio::awaitable<std::expected<hosted::WorkResolutionResponse, domain::CommandFailure>> voice_resolve_work_body(
    std::shared_ptr<hosted::BearerHandle> bearer, std::shared_ptr<account::SignedInSession> session,
    std::shared_ptr<hosted::VoiceRequests> requests, hosted::WorkResolutionRequest request);

boost::asio::awaitable<std::expected<hosted::VoiceTavrenPromptResponse, domain::CommandFailure>>
voice_tavren_prompt_body(std::shared_ptr<hosted::BearerHandle> bearer,
                         std::shared_ptr<account::SignedInSession> session,
                         std::shared_ptr<hosted::VoiceRequests> requests,
                         std::shared_ptr<persistence::PersistenceService> persistence,
                         std::shared_ptr<terminals::workspaces::WorkspaceDesk> desk, core::Uuid workspace_id,
                         hosted::VoiceTavrenPromptRequest request);

}  // namespace vz::voice
