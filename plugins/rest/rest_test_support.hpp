#pragma once

// The built-in adapters against scripted services on this machine: the
// loopback TLS service of the test support answers under the vendors' own
// host names (a fake resolver gives them a public address, the test route
// takes every such connection to the service), so each request goes through
// the real transport with its checks on.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "platform/network/name_resolver.hpp"
#include "plugins/http/plugin_http.hpp"
#include "plugins/rest/rest_call.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/fake_hosted_service.hpp"
#include "tests/support/test_authority.hpp"

namespace vz::plugins::rest {

inline constexpr const char* kTestShopDomain = "velmora-test.myshopify.com";
inline constexpr const char* kGoogleAdsHost = "googleads.googleapis.com";

class VendorHosts final : public platform::NameResolver {
 public:
  std::expected<std::vector<platform::IpAddress>, platform::ResolveError> resolve(
      const std::string& host) const override {
    if (host != "slack.com" && host != kTestShopDomain && host != kGoogleAdsHost)
      return std::unexpected(platform::ResolveError::Failed);
    return std::vector<platform::IpAddress>{platform::IpAddress::v4(8, 8, 8, 8)};
  }
};

inline Credential key_credential(std::string key) { return Credential{Credential::Key{VaultSecret(std::move(key))}}; }

class RestServiceTest : public ::testing::Test {
 protected:
  RestServiceTest() {
    auto made = PluginHttp::create_for_tests(runtime_.blocking(), clock_,
                                             {.resolver = std::make_shared<VendorHosts>(),
                                              .tls_port = service_.port(),
                                              .extra_trust_pem = authority_.authority_pem});
    if (made) http_ = std::move(*made);
  }

  std::expected<core::Json, PluginError> call(PluginId plugin, std::string tool, core::Json arguments,
                                              const Credential& credential) {
    const RestContext context{.http = *http_, .clock = clock_, .google_ads = google_ads_};
    auto wrapped = [&]() -> boost::asio::awaitable<std::optional<std::expected<core::Json, PluginError>>> {
      co_return co_await rest::call(context, plugin, std::move(tool), std::move(arguments), credential);
    };
    return std::move(*testing::start_future(runtime_.executor(), wrapped()).get());
  }

  std::vector<testing::FakeHostedService::Request> requests() const { return service_.requests(); }

  testing::TestAuthority authority_ = testing::TestAuthority::create({"slack.com", kTestShopDomain, kGoogleAdsHost});
  testing::FakeHostedService service_{authority_};
  core::ManualClock clock_{1'767'225'600'250};  // 2026-01-01T00:00:00.25Z
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  std::unique_ptr<PluginHttp> http_;
  // Where call hands Google Ads calls (none: they are not served).
  RestContext::GoogleAdsCall google_ads_ = nullptr;
};

}  // namespace vz::plugins::rest
