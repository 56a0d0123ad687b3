#pragma once

// The Google Ads adapter against a scripted Google Ads REST API on this
// machine, through the real transport (see rest_test_support.hpp): each
// test scripts the answers of the paths it uses, and the service records
// every request, so a refused call is seen to send nothing.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugins/google_ads/spend_guard.hpp"
#include "plugins/rest/rest_test_support.hpp"

namespace vz::plugins::google_ads {

inline constexpr const char* kAccessToken = "ya29.test-access";
inline constexpr const char* kDeveloperToken = "dev-token-1";
inline constexpr const char* kCustomer = "1234567890";
inline constexpr const char* kSearchPath = "/v25/customers/1234567890/googleAds:search";

inline Credential oauth_credential(std::optional<std::string> developer = kDeveloperToken) {
  OAuthGrant grant;
  grant.access = VaultSecret(kAccessToken);
  if (developer) grant.developer_token = VaultSecret(std::move(*developer));
  return Credential{Credential::OAuth{std::move(grant)}};
}

struct AnswerCase {
  const char* what;
  testing::FakeHostedService::Answer answer;
  PluginError error;
};

// The answers every request judges alike, and the error each becomes.
inline std::vector<AnswerCase> failed_answers() {
  return {
      {"401", {.status = 401}, PluginError::AccountRejected},
      {"403", {.status = 403}, PluginError::AccountRejected},
      {"500", {.status = 500, .body = R"({"error":{"message":"secret detail"}})"}, PluginError::Unreachable},
      {"404", {.status = 404}, PluginError::Unreachable},
      {"an HTML body",
       {.headers = {{"content-type", "text/html"}}, .body = "<html>busy</html>"},
       PluginError::InvalidResponse},
  };
}

class GoogleAdsTest : public rest::RestServiceTest {
 protected:
  using Answer = testing::FakeHostedService::Answer;

  GoogleAdsTest() { google_ads_ = &google_ads::call; }
  void SetUp() override { ASSERT_NE(http_, nullptr); }

  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    auto wrapped = [&]() -> boost::asio::awaitable<std::optional<T>> { co_return co_await std::move(work); };
    return std::move(*testing::start_future(runtime_.executor(), wrapped()).get());
  }

  rest::RestContext context() const { return {.http = *http_, .clock = clock_, .google_ads = google_ads_}; }

  JsonResult perform_call(std::string tool, core::Json arguments, const Credential& credential = oauth_credential()) {
    return run(google_ads::perform_call(context(), std::move(tool), std::move(arguments), credential));
  }

  void answer(std::string path, Answer scripted, std::string method = "POST") {
    service_.answer(std::move(method), std::move(path), std::move(scripted));
  }
};

}  // namespace vz::plugins::google_ads
