#pragma once

// The bearer client against a fake hosted service on loopback TLS (a
// throw-away authority added to its trust), with the real sign-in service
// over fake ports as its token source: signed in with "access-1", and a
// refresh that hands out "access-2".

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/sign_in/test_support/sign_in_fixture.hpp"
#include "hosted/velmora_bearer_api.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/log.hpp"
#include "tests/support/fake_hosted_service.hpp"

namespace vz::hosted::testing {

using Answer = vz::testing::FakeHostedService::Answer;

class HostedFixture : public account::testing::SignInFixture {
 protected:
  HostedFixture() {
    core::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(line);
    });
  }
  ~HostedFixture() override { core::set_log_sink({}); }

  void SetUp() override {
    sign_in();
    api->script_refresh(account::testing::ScriptedTokens{"user-1", "access-2", "refresh-2"});
  }

  // A client that trusts `trust_pem` besides the system's authorities (the
  // fake service's own authority unless told otherwise).
  std::shared_ptr<const VelmoraBearerApi> make_api(std::optional<std::string> trust_pem = std::nullopt) {
    const account::HostedClientSettings settings{.app_version = "0.3.4",
                                                 .extra_trust_pem = trust_pem.value_or(authority_.authority_pem)};
    auto client = account::build_client(settings, pool_);
    EXPECT_TRUE(client.has_value());
    auto clients = BearerClients::build(std::move(*client), settings, pool_);
    EXPECT_TRUE(clients.has_value());
    return std::make_shared<const VelmoraBearerApi>(std::move(*clients), *account::parse_origin(hosted_.origin()));
  }

  std::vector<std::string> authorizations() const {
    std::vector<std::string> sent;
    for (const auto& request : hosted_.requests()) {
      sent.push_back(request.headers.contains("authorization") ? request.headers.at("authorization") : "(none)");
    }
    return sent;
  }
  bool logged(std::string_view text) {
    std::lock_guard lock(log_mutex_);
    for (const auto& line : log_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  vz::testing::TestAuthority authority_ = vz::testing::TestAuthority::create();
  vz::testing::FakeHostedService hosted_{authority_};
  core::BlockingPool pool_{2};
  std::shared_ptr<const VelmoraBearerApi> bearer_api_ = make_api();

 private:
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

}  // namespace vz::hosted::testing
