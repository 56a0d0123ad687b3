#include "hosted/voice/voice_commands.hpp"

#include "domain/shell/auth_user.hpp"
#include "hosted/bearer_retry.hpp"
#include "hosted/command_effect.hpp"
#include "hosted/velmora_bearer_api.hpp"
#include "hosted/voice/voice_requests.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "terminals/workspaces/workspace_desk.hpp"

namespace vz::hosted {
namespace {

namespace codec = core::codec;
using Failure = domain::CommandFailure;

constexpr auto kLiveSessionRequest = codec::record<VoiceLiveSessionRequest>("VoiceLiveSessionRequest");

constexpr domain::CommandError kTalkSignIn{"auth_required", "Sign in to talk to Tavren."};
constexpr domain::CommandError kPromptInvalid{"invalid_request", "The Tavren prompt request is invalid."};
constexpr domain::CommandError kWorkRequestInvalid{"invalid_request", "The work resolution request is invalid."};
constexpr domain::CommandError kWorkDecisionInvalid{"work_resolution_invalid",
                                                    "Velmora returned an invalid work decision."};
constexpr domain::CommandError kWorkUnavailable{"work_resolution_unavailable", "Work lookup is unavailable right now."};

constexpr std::chrono::milliseconds kWorkCommandDeadline{2'500};

const core::Clock& monotonic_clock() {
  static const core::SystemClock clock;
  return clock;
}

using LiveResult = std::expected<VoiceLiveSession, VoiceApiError>;
using WorkResult = std::expected<WorkResolutionResponse, WorkResolutionError>;
using PromptResult = std::expected<VoiceTavrenPromptResponse, VoiceApiError>;

// The calls, each holding what it uses: they may outlive the command.
boost::asio::awaitable<LiveResult> ask_live_session(std::shared_ptr<BearerHandle> bearer) {
  const VelmoraBearerApi& api = *bearer->api;
  auto call = [&api](core::SecretText token) { return api.voice_live_session(std::move(token)); };
  co_return co_await run_authorized<VoiceLiveSession, VoiceApiError>(*bearer->tokens, call);
}
boost::asio::awaitable<WorkResult> ask_work(std::shared_ptr<BearerHandle> bearer, WorkResolutionRequest request) {
  const VelmoraBearerApi& api = *bearer->api;
  auto call = [&api, &request](core::SecretText token) { return api.voice_resolve_work(std::move(token), request); };
  co_return co_await run_authorized<WorkResolutionResponse, WorkResolutionError>(*bearer->tokens, call);
}
boost::asio::awaitable<PromptResult> ask_prompt(std::shared_ptr<BearerHandle> bearer,
                                                VoiceTavrenPromptRequest request) {
  const VelmoraBearerApi& api = *bearer->api;
  auto call = [&api, &request](core::SecretText token) { return api.voice_tavren_prompt(std::move(token), request); };
  co_return co_await run_authorized<VoiceTavrenPromptResponse, VoiceApiError>(*bearer->tokens, call);
}

// Text of a file system name, invalid UTF-8 shown as U+FFFD.
std::string lossy_text(std::string_view bytes) {
  std::string text;
  core::for_each_scalar(bytes, [&text](char32_t scalar) { core::append_utf8(text, scalar); });
  return text;
}

// The request as the service may see it: the registry's root for the
// path, the root's folder name for a blank name, and credential-shaped
// text replaced in what the window wrote.
VoiceTavrenPromptRequest completed(VoiceTavrenPromptRequest request, const std::filesystem::path& root) {
  request.workspace.path = lossy_text(root.native());
  if (core::trim_white_space(request.workspace.name).empty()) {
    const std::string folder = root.filename().native();
    request.workspace.name = folder.empty() ? "workspace" : lossy_text(folder);
  }
  return redacted(std::move(request));
}

bool quick_check(const VoiceTavrenPromptRequest& request) {
  return request.request.size() <= kMaxPromptRequestBytes && !core::trim_white_space(request.request).empty();
}

}  // namespace

VZ_DESCRIBE(kLiveSessionRequest)

domain::CommandError voice_error(VoiceApiError error) {
  switch (error) {
    case VoiceApiError::Unauthorized:
      return kTalkSignIn;
    case VoiceApiError::InsufficientCredits:
      return {"insufficient_credits", "Add credits to talk to Tavren."};
    case VoiceApiError::RateLimited:
      return {"voice_rate_limited", "Too many voice sessions. Try again in a minute."};
    case VoiceApiError::NotConfigured:
      return {"voice_not_configured", "Voice is not available right now."};
    case VoiceApiError::Unavailable:
      return {"voice_unavailable", "Velmora could not be reached. Try again."};
    case VoiceApiError::Untrusted:
      return {"voice_unavailable", domain::kCertificateUntrustedSentence};
    case VoiceApiError::InvalidResponse:
      break;
  }
  return {"voice_response_invalid", "Velmora returned an invalid voice response."};
}

boost::asio::awaitable<std::expected<VoiceLiveSession, domain::CommandFailure>> voice_live_session_body(
    std::shared_ptr<BearerHandle> bearer, std::shared_ptr<account::SignedInSession> session,
    std::shared_ptr<VoiceRequests> requests, VoiceLiveSessionRequest) {
  if (!bearer->configured()) co_return std::unexpected(Failure(kHostedServiceNotConfigured));
  auto holding = hold_effect(*session);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  auto asking = requests->run(ask_live_session(bearer), "voice.live_session");
  std::optional<LiveResult> answered = co_await std::move(asking);
  if (!answered) co_return std::unexpected(Failure(kTalkSignIn));
  if (!*answered) co_return std::unexpected(Failure(voice_error(answered->error())));
  co_return std::move(**answered);
}

boost::asio::awaitable<std::expected<WorkResolutionResponse, domain::CommandFailure>> voice_resolve_work_body(
    std::shared_ptr<BearerHandle> bearer, std::shared_ptr<account::SignedInSession> session,
    std::shared_ptr<VoiceRequests> requests, WorkResolutionRequest request) {
  if (!bearer->configured()) co_return std::unexpected(Failure(kHostedServiceNotConfigured));
  if (!request.validate()) co_return std::unexpected(Failure(kWorkRequestInvalid));
  const core::Clock& clock = monotonic_clock();
  const core::SteadyTime deadline = clock.now_monotonic() + kWorkCommandDeadline;
  auto holding = hold_effect(*session);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  auto asking = requests->run(ask_work(bearer, std::move(request)), "voice.resolve_work", &clock, deadline);
  std::optional<WorkResult> answered = co_await std::move(asking);
  if (!answered) co_return std::unexpected(Failure(kWorkUnavailable));
  if (!*answered) {
    const bool invalid = answered->error() == WorkResolutionError::InvalidDecision;
    co_return std::unexpected(Failure(invalid ? kWorkDecisionInvalid : kWorkUnavailable));
  }
  co_return std::move(**answered);
}

boost::asio::awaitable<std::expected<VoiceTavrenPromptResponse, domain::CommandFailure>> voice_tavren_prompt_body(
    std::shared_ptr<BearerHandle> bearer, std::shared_ptr<account::SignedInSession> session,
    std::shared_ptr<VoiceRequests> requests, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<terminals::workspaces::WorkspaceDesk> desk, core::Uuid workspace_id,
    VoiceTavrenPromptRequest request) {
  if (!bearer->configured()) co_return std::unexpected(Failure(kHostedServiceNotConfigured));
  if (!quick_check(request)) co_return std::unexpected(Failure(kPromptInvalid));
  auto holding = hold_effect(*session);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  auto resolving = persistence::resolve_workspace_root(*persistence, workspace_id, desk->home);
  auto root = co_await std::move(resolving);
  if (!root) co_return std::unexpected(Failure(root.error()));
  VoiceTavrenPromptRequest sent = completed(std::move(request), *root);
  if (!sent.validate()) co_return std::unexpected(Failure(kPromptInvalid));
  auto asking = requests->run(ask_prompt(bearer, std::move(sent)), "voice.tavren_prompt");
  std::optional<PromptResult> answered = co_await std::move(asking);
  if (!answered) co_return std::unexpected(Failure(kTalkSignIn));
  if (!*answered) co_return std::unexpected(Failure(voice_error(answered->error())));
  co_return std::move(**answered);
}

}  // namespace vz::hosted
