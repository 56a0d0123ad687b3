#include "hosted/velmora_bearer_api.hpp"

#include "account/hosted_json.hpp"
#include "account/hosted_service.hpp"

namespace vz::hosted {
namespace {

std::vector<platform::HttpHeader> bearer(const core::SecretText& access_token) {
  std::vector<platform::HttpHeader> headers;
  headers.push_back(account::bearer_header(access_token.reveal()));
  return headers;
}

}  // namespace

std::expected<std::shared_ptr<const VelmoraBearerApi>, std::monostate> VelmoraBearerApi::production(
    const std::shared_ptr<const account::HostedService>& service, core::BlockingPool& pool,
    std::string_view app_version) {
  if (service == nullptr) return nullptr;
  auto origin = account::parse_origin(service->settings.api_origin);
  if (!origin) return std::unexpected(std::monostate{});
  std::string extra_trust;
  if (service->settings.ca_file) {
    auto text = account::read_ca_file(*service->settings.ca_file);
    if (!text) return std::unexpected(std::monostate{});
    extra_trust = std::move(*text);
  }
  auto autopilot = account::build_client({.app_version = std::string(app_version),
                                          .total_timeout = kAutopilotRequestTimeout,
                                          .extra_trust_pem = std::move(extra_trust)},
                                         pool);
  if (!autopilot) return std::unexpected(std::monostate{});
  return std::make_shared<const VelmoraBearerApi>(service->client, std::move(*autopilot), std::move(*origin));
}

VelmoraBearerApi::VelmoraBearerApi(account::HostedClient client, account::HostedClient autopilot_client,
                                   account::WebUrl origin)
    : client_(std::move(client)), autopilot_client_(std::move(autopilot_client)), origin_(std::move(origin)) {}

boost::asio::awaitable<std::expected<CreditBalance, CreditBalanceError>> VelmoraBearerApi::credit_balance(
    core::SecretText access_token) const {
  if (access_token.reveal().empty()) co_return std::unexpected(CreditBalanceError::InvalidResponse);
  auto request = client_.request(platform::HttpMethod::Get, origin_, "/credits/balance", bearer(access_token));
  access_token.wipe();
  auto fetching = client_.fetch(std::move(request));
  auto fetched = co_await std::move(fetching);
  co_return credit_balance_outcome(std::move(fetched));
}

boost::asio::awaitable<std::expected<AutopilotDecision, AutopilotApiError>> VelmoraBearerApi::autopilot_next(
    core::SecretText access_token, const AutopilotNextRequest& request) const {
  if (access_token.reveal().empty() || !request.validate()) {
    co_return std::unexpected(AutopilotApiError::InvalidResponse);
  }
  // The client adds the JSON content type of a POST.
  auto sending = autopilot_client_.request(platform::HttpMethod::Post, origin_, "/autopilot/next",
                                           bearer(access_token), autopilot_request_body(request));
  access_token.wipe();
  auto fetching = autopilot_client_.fetch(std::move(sending));
  auto fetched = co_await std::move(fetching);
  co_return autopilot_outcome(std::move(fetched), request.mode);
}

}  // namespace vz::hosted
