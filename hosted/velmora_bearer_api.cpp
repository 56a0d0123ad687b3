#include "hosted/velmora_bearer_api.hpp"

#include "account/hosted_service/hosted_json.hpp"
#include "account/hosted_service/hosted_service.hpp"
#include "hosted/call_review_request.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/core/try.hpp"

namespace vz::hosted {
namespace {

using Fetched = std::expected<account::FinishedResponse, account::ResponseFailure>;

// One bearer exchange: the token goes into the request's header and is
// wiped before anything is sent.
boost::asio::awaitable<Fetched> bearer_exchange(const account::HostedClient& client, platform::HttpMethod method,
                                                const core::WebUrl& origin, std::string path,
                                                core::SecretText access_token, core::SecretText body = {}) {
  std::vector<platform::HttpHeader> headers;
  headers.push_back(account::bearer_header(access_token.reveal()));
  auto request = client.request(method, origin, path, std::move(headers), std::move(body));
  access_token.wipe();
  auto fetching = client.fetch(std::move(request));
  co_return co_await std::move(fetching);
}

// A header value the handshake may carry: no control character but tab.
bool header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

// The request line's headers of a client handshake (the key fresh).
std::optional<std::vector<UpgradeHeader>> handshake_headers(const core::WebUrl& origin) {
  auto key = core::random_bytes(16);
  if (!key) return std::nullopt;
  std::string host = origin.host;
  if (origin.port) host += ":" + std::to_string(*origin.port);
  std::vector<UpgradeHeader> headers;
  headers.push_back({"host", core::SecretText(host)});
  headers.push_back({"connection", core::SecretText("Upgrade")});
  headers.push_back({"upgrade", core::SecretText("websocket")});
  headers.push_back({"sec-websocket-version", core::SecretText("13")});
  headers.push_back({"sec-websocket-key", core::SecretText(core::base64_encode(*key))});
  return headers;
}

}  // namespace

std::expected<BearerClients, std::monostate> BearerClients::build(account::HostedClient standard,
                                                                  account::HostedClientSettings settings,
                                                                  core::BlockingPool& pool) {
  auto timed = [&](std::chrono::milliseconds bound) {
    settings.total_timeout = bound;
    return account::build_client(settings, pool);
  };
  auto autopilot = timed(kAutopilotRequestTimeout);
  auto work_lookup = timed(kWorkLookupTimeout);
  auto review = timed(kReviewTimeout);
  auto prompt = timed(kPromptTimeout);
  auto transcription = timed(kTranscriptionExchangeTimeout);
  if (!autopilot || !work_lookup || !review || !prompt || !transcription) return std::unexpected(std::monostate{});
  return BearerClients{.standard = std::move(standard),
                       .autopilot = std::move(*autopilot),
                       .work_lookup = std::move(*work_lookup),
                       .review = std::move(*review),
                       .prompt = std::move(*prompt),
                       .transcription = std::move(*transcription),
                       .extra_trust_pem = settings.extra_trust_pem};
}

std::expected<std::shared_ptr<const VelmoraBearerApi>, std::monostate> VelmoraBearerApi::production(
    const std::shared_ptr<const account::HostedService>& service, core::BlockingPool& pool,
    std::string_view app_version) {
  if (service == nullptr) return nullptr;
  auto origin = account::parse_origin(service->settings.api_origin);
  if (!origin) return std::unexpected(std::monostate{});
  auto clients = BearerClients::build(
      service->client, {.app_version = std::string(app_version), .extra_trust_pem = service->extra_trust_pem}, pool);
  if (!clients) return std::unexpected(std::monostate{});
  return std::make_shared<const VelmoraBearerApi>(std::move(*clients), std::move(*origin));
}

VelmoraBearerApi::VelmoraBearerApi(BearerClients clients, core::WebUrl origin)
    : clients_(std::move(clients)), origin_(std::move(origin)) {}

boost::asio::awaitable<std::expected<CreditBalance, CreditBalanceError>> VelmoraBearerApi::credit_balance(
    core::SecretText access_token) const {
  if (access_token.reveal().empty()) co_return std::unexpected(CreditBalanceError::InvalidResponse);
  auto fetching = bearer_exchange(clients_.standard, platform::HttpMethod::Get, origin_, "/credits/balance",
                                  std::move(access_token));
  auto fetched = co_await std::move(fetching);
  co_return credit_balance_outcome(std::move(fetched));
}

boost::asio::awaitable<std::expected<AutopilotDecision, AutopilotApiError>> VelmoraBearerApi::autopilot_next(
    core::SecretText access_token, const AutopilotNextRequest& request) const {
  if (access_token.reveal().empty() || !request.validate()) {
    co_return std::unexpected(AutopilotApiError::InvalidResponse);
  }
  // The client adds the JSON content type of a POST.
  auto fetching = bearer_exchange(clients_.autopilot, platform::HttpMethod::Post, origin_, "/autopilot/next",
                                  std::move(access_token), autopilot_request_body(request));
  auto fetched = co_await std::move(fetching);
  co_return autopilot_outcome(std::move(fetched), request.mode);
}

std::expected<std::string, VoiceApiError> VelmoraBearerApi::voice_live_websocket_url() const {
  return live_websocket_url(origin_);
}

boost::asio::awaitable<std::expected<VoiceLiveSession, VoiceApiError>> VelmoraBearerApi::voice_live_session(
    core::SecretText access_token) const {
  if (access_token.reveal().empty()) co_return std::unexpected(VoiceApiError::InvalidResponse);
  auto url = voice_live_websocket_url();
  if (!url) co_return std::unexpected(url.error());
  auto fetching = bearer_exchange(clients_.standard, platform::HttpMethod::Post, origin_, "/voice/live/session",
                                  std::move(access_token), core::SecretText("{}"));
  auto fetched = co_await std::move(fetching);
  co_return voice_live_session_outcome(std::move(fetched), std::move(*url));
}

std::expected<VoiceLiveUpgradeRequest, VoiceApiError> VelmoraBearerApi::voice_live_upgrade_request(
    std::string_view access_token, std::string_view ticket) const {
  if (access_token.empty() || !valid_live_ticket(ticket)) return std::unexpected(VoiceApiError::InvalidResponse);
  auto url = VZ_TRY(voice_live_websocket_url());
  auto headers = handshake_headers(origin_);
  if (!headers) return std::unexpected(VoiceApiError::InvalidResponse);
  VoiceLiveUpgradeRequest upgrade{.url = std::move(url), .headers = std::move(*headers)};
  upgrade.headers.push_back({"authorization", core::SecretText("Bearer " + std::string(access_token)), true});
  upgrade.headers.push_back(
      {"sec-websocket-protocol", core::SecretText(std::string(kLiveProtocolPrefix) + std::string(ticket)), true});
  upgrade.headers.push_back({"user-agent", core::SecretText(clients_.standard.user_agent())});
  // The shared client's own values of its default headers.
  for (auto& header : clients_.standard.request(platform::HttpMethod::Get, origin_, "/voice/live/ws").headers) {
    if (header.name == "x-app-name" || header.name == "x-app-version") {
      upgrade.headers.push_back({header.name, std::move(header.value)});
    }
  }
  for (const auto& header : upgrade.headers) {
    if (!header_value(header.value.reveal())) return std::unexpected(VoiceApiError::InvalidResponse);
  }
  return upgrade;
}

boost::asio::awaitable<std::expected<WorkResolutionResponse, WorkResolutionError>> VelmoraBearerApi::voice_resolve_work(
    core::SecretText access_token, const WorkResolutionRequest& request) const {
  if (!request.validate()) co_return std::unexpected(WorkResolutionError::InvalidDecision);
  if (access_token.reveal().empty()) co_return std::unexpected(WorkResolutionError::Unavailable);
  auto fetching = bearer_exchange(clients_.work_lookup, platform::HttpMethod::Post, origin_,
                                  "/voice/tavren/resolve-work", std::move(access_token), work_resolution_body(request));
  auto fetched = co_await std::move(fetching);
  co_return work_resolution_outcome(std::move(fetched), request);
}

boost::asio::awaitable<std::expected<std::string, VoiceApiError>> VelmoraBearerApi::tavren_reflection(
    core::SecretText access_token, std::string input) const {
  if (access_token.reveal().empty() || input.size() > kMaxReviewInputBytes) {
    co_return std::unexpected(VoiceApiError::InvalidResponse);
  }
  auto fetching = bearer_exchange(clients_.review, platform::HttpMethod::Post, origin_, "/voice/chat",
                                  std::move(access_token), tavren_reflection_body(input));
  auto fetched = co_await std::move(fetching);
  co_return tavren_reflection_outcome(std::move(fetched));
}

boost::asio::awaitable<std::expected<VoiceTavrenPromptResponse, VoiceApiError>> VelmoraBearerApi::voice_tavren_prompt(
    core::SecretText access_token, const VoiceTavrenPromptRequest& request) const {
  if (access_token.reveal().empty() || !request.validate()) co_return std::unexpected(VoiceApiError::InvalidResponse);
  auto fetching = bearer_exchange(clients_.prompt, platform::HttpMethod::Post, origin_, "/voice/tavren/prompt",
                                  std::move(access_token), tavren_prompt_body(request));
  auto fetched = co_await std::move(fetching);
  co_return tavren_prompt_outcome(std::move(fetched));
}

boost::asio::awaitable<std::expected<void, platform::HttpExchangeFailure>> VelmoraBearerApi::transcription_upload(
    core::SecretText access_token, std::string boundary, core::SecretText form,
    platform::HttpResponseSink& sink) const {
  if (access_token.reveal().empty()) co_return std::unexpected(platform::HttpExchangeFailure::NotSent);
  std::vector<platform::HttpHeader> headers;
  headers.push_back(account::bearer_header(access_token.reveal()));
  auto request = clients_.transcription.request(platform::HttpMethod::Post, origin_, "/transcription/audio",
                                                std::move(headers), std::move(form));
  access_token.wipe();
  // The client's default content type of a POST is JSON; this one is a form.
  for (auto& header : request.headers) {
    if (header.name == "content-type") {
      header.value = core::SecretText("multipart/form-data; boundary=" + std::string(boundary));
    }
  }
  const platform::HttpTransport& transport = *clients_.transcription.transport();
  auto exchanging = transport.exchange(std::move(request), sink);
  co_return co_await std::move(exchanging);
}

}  // namespace vz::hosted
