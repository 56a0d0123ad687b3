#include "voice/persona/tavren_call_commands.hpp"

#include "hosted/bearer_retry.hpp"
#include "hosted/command_effect.hpp"
#include "hosted/velmora_bearer_api.hpp"
#include "hosted/voice_requests.hpp"
#include "libs/core/text/unicode.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "terminals/workspaces/workspace_desk.hpp"

namespace vz::voice {
namespace {

using Failure = domain::CommandFailure;

const domain::CommandError kTalkSignIn = hosted::voice_error(hosted::VoiceApiError::Unauthorized);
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

using WorkResult = std::expected<hosted::WorkResolutionResponse, hosted::WorkResolutionError>;
using PromptResult = std::expected<hosted::VoiceTavrenPromptResponse, hosted::VoiceApiError>;

// The calls, each holding what it uses: they may outlive the command.
boost::asio::awaitable<WorkResult> ask_work(std::shared_ptr<hosted::BearerHandle> bearer,
                                            hosted::WorkResolutionRequest request) {
  const hosted::VelmoraBearerApi& api = *bearer->api;
  auto call = [&api, &request](core::SecretText token) { return api.voice_resolve_work(std::move(token), request); };
  co_return co_await hosted::run_authorized<hosted::WorkResolutionResponse, hosted::WorkResolutionError>(
      *bearer->tokens, call);
}
boost::asio::awaitable<PromptResult> ask_prompt(std::shared_ptr<hosted::BearerHandle> bearer,
                                                hosted::VoiceTavrenPromptRequest request) {
  const hosted::VelmoraBearerApi& api = *bearer->api;
  auto call = [&api, &request](core::SecretText token) { return api.voice_tavren_prompt(std::move(token), request); };
  co_return co_await hosted::run_authorized<hosted::VoiceTavrenPromptResponse, hosted::VoiceApiError>(*bearer->tokens,
                                                                                                      call);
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
hosted::VoiceTavrenPromptRequest completed(hosted::VoiceTavrenPromptRequest request,
                                           const std::filesystem::path& root) {
  request.workspace.path = lossy_text(root.native());
  if (core::trim_white_space(request.workspace.name).empty()) {
    const std::string folder = root.filename().native();
    request.workspace.name = folder.empty() ? "workspace" : lossy_text(folder);
  }
  return hosted::redacted(std::move(request));
}

bool quick_check(const hosted::VoiceTavrenPromptRequest& request) {
  return request.request.size() <= hosted::kMaxPromptRequestBytes && !core::trim_white_space(request.request).empty();
}

}  // namespace

boost::asio::awaitable<std::expected<hosted::WorkResolutionResponse, domain::CommandFailure>> voice_resolve_work_body(
    std::shared_ptr<hosted::BearerHandle> bearer, std::shared_ptr<account::SignedInSession> session,
    std::shared_ptr<hosted::VoiceRequests> requests, hosted::WorkResolutionRequest request) {
  if (!bearer->configured()) co_return std::unexpected(Failure(hosted::kHostedServiceNotConfigured));
  if (!request.validate()) co_return std::unexpected(Failure(kWorkRequestInvalid));
  const core::Clock& clock = monotonic_clock();
  const core::SteadyTime deadline = clock.now_monotonic() + kWorkCommandDeadline;
  auto holding = hosted::hold_effect(*session);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  auto asking = requests->run(ask_work(bearer, std::move(request)), "voice.resolve_work", &clock, deadline);
  std::optional<WorkResult> answered = co_await std::move(asking);
  if (!answered) co_return std::unexpected(Failure(kWorkUnavailable));
  if (!*answered) {
    const bool invalid = answered->error() == hosted::WorkResolutionError::InvalidDecision;
    co_return std::unexpected(Failure(invalid ? kWorkDecisionInvalid : kWorkUnavailable));
  }
  co_return std::move(**answered);
}

boost::asio::awaitable<std::expected<hosted::VoiceTavrenPromptResponse, domain::CommandFailure>>
voice_tavren_prompt_body(std::shared_ptr<hosted::BearerHandle> bearer,
                         std::shared_ptr<account::SignedInSession> session,
                         std::shared_ptr<hosted::VoiceRequests> requests,
                         std::shared_ptr<persistence::PersistenceService> persistence,
                         std::shared_ptr<terminals::workspaces::WorkspaceDesk> desk, core::Uuid workspace_id,
                         hosted::VoiceTavrenPromptRequest request) {
  if (!bearer->configured()) co_return std::unexpected(Failure(hosted::kHostedServiceNotConfigured));
  if (!quick_check(request)) co_return std::unexpected(Failure(kPromptInvalid));
  auto holding = hosted::hold_effect(*session);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  auto resolving = persistence::resolve_workspace_root(*persistence, workspace_id, desk->home);
  auto root = co_await std::move(resolving);
  if (!root) co_return std::unexpected(Failure(root.error()));
  hosted::VoiceTavrenPromptRequest sent = completed(std::move(request), *root);
  if (!sent.validate()) co_return std::unexpected(Failure(kPromptInvalid));
  auto asking = requests->run(ask_prompt(bearer, std::move(sent)), "voice.tavren_prompt");
  std::optional<PromptResult> answered = co_await std::move(asking);
  if (!answered) co_return std::unexpected(Failure(kTalkSignIn));
  if (!*answered) co_return std::unexpected(Failure(hosted::voice_error(answered->error())));
  co_return std::move(**answered);
}

}  // namespace vz::voice
