#pragma once

// The hosted commands through the program's dispatcher: the real services
// the setup step builds, a bearer client aimed at the fake hosted service
// over loopback TLS, and the real sign-in service (over fake ports) as its
// token source, signed in with "access-1" and refreshing to "access-2".

#include "account/sign_in/auth_service.hpp"
#include "account/sign_in/test_support/sign_in_fixture.hpp"
#include "app/terminals/terminal_commands_test_fixture.hpp"
#include "hosted/hosted_commands.hpp"
#include "hosted/hosted_module.hpp"
#include "hosted/velmora_bearer_api.hpp"
#include "tests/support/fake_hosted_service.hpp"

namespace vz::app::terminal_commands::testing {

class HostedCommandsTest : public TerminalCommandsTest {
 protected:
  using Answer = vz::testing::FakeHostedService::Answer;
  using HostedRequest = vz::testing::FakeHostedService::Request;

  void SetUp() override {
    TerminalCommandsTest::SetUp();
    ASSERT_TRUE(run(auth_->install_session(account::testing::test_session(1))).has_value());
    fake_api_->script_refresh(account::testing::ScriptedTokens{"user-1", "access-2", "refresh-2"});
  }
  void TearDown() override { run(auth_->stop()); }

  void adjust_services(AppModules& services) override {
    const account::HostedClientSettings settings{.app_version = "0.3.4", .extra_trust_pem = authority_.authority_pem};
    auto client = account::build_client(settings, state_.blocking_pool());
    ASSERT_TRUE(client.has_value());
    auto clients = hosted::BearerClients::build(*client, settings, state_.blocking_pool());
    ASSERT_TRUE(clients.has_value());
    services.hosted->bearer->api =
        std::make_shared<const hosted::VelmoraBearerApi>(std::move(*clients), *account::parse_origin(hosted_.origin()));
    services.hosted->bearer->tokens = auth_;
  }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return vz::testing::run_on(state_.runtime().executor(), std::move(operation));
  }
  void run(boost::asio::awaitable<void> operation) {
    vz::testing::run_on(state_.runtime().executor(), std::move(operation));
  }

  core::ManualClock clock_;
  std::shared_ptr<account::testing::FakeAuthApi> fake_api_ = std::make_shared<account::testing::FakeAuthApi>(clock_);
  std::shared_ptr<account::AuthService> auth_ =
      account::AuthService::create({.api = fake_api_,
                                    .store = std::make_shared<account::testing::FakeSessionStore>(),
                                    .attempts = std::make_shared<account::testing::FakeAttemptFactory>(),
                                    .browser = std::make_shared<account::testing::RecordingBrowser>(),
                                    .clock = std::make_shared<account::testing::FakeClock>(clock_),
                                    .teardown = std::make_shared<account::testing::FakeTeardown>(clock_)},
                                   clock_, state_.runtime().executor());
  vz::testing::TestAuthority authority_ = vz::testing::TestAuthority::create();
  vz::testing::FakeHostedService hosted_{authority_};
};

}  // namespace vz::app::terminal_commands::testing
