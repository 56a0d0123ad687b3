#pragma once

// The road the link runtime's tests run over: a remote service on a fake
// vault and the fake relay on the fake hosted service (real TLS, its
// authority given as the setting's `caFile`), the real sign-in service on
// its fake ports with the account's teardown, the application's host over
// it, the test phone, and all of it on the runtime with a manual clock.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "account/session/authenticated_resources.hpp"
#include "account/sign_in/auth_service.hpp"
#include "account/sign_in/test_support/sign_in_fixture.hpp"
#include "remote/controller/pairing_test_support.hpp"
#include "remote/runtime/app_host.hpp"

namespace vz::remote::testing {

// The application's host for the link's tests: every step goes to `app`,
// and no approval is ever published. Tests that fix what the snapshot
// holds override `snapshot`.
class AppHostStandIn : public Host {
 public:
  explicit AppHostStandIn(std::shared_ptr<AppHost> app) : app_(std::move(app)) {}

  boost::asio::awaitable<std::unique_ptr<Lease>> tick_lease() const override { return app_->tick_lease(); }
  boost::asio::awaitable<std::expected<std::unique_ptr<Lease>, RemoteError>> control_lease() const override {
    return app_->control_lease();
  }
  boost::asio::awaitable<void> refresh_session() const override { return app_->refresh_session(); }
  boost::asio::awaitable<std::expected<std::vector<core::Bytes>, RemoteError>> publish_approvals(
      RemoteService&, const RelaySession&) const override {
    co_return std::vector<core::Bytes>{};
  }
  boost::asio::awaitable<std::optional<core::SecretText>> bearer() const override { return app_->bearer(); }
  boost::asio::awaitable<kit::wire::RemoteCommandResult> decide(OperationScope scope, RemoteService& service,
                                                                kit::SignedCommand command, Link link) const override {
    return app_->decide(std::move(scope), service, std::move(command), std::move(link));
  }
  boost::asio::awaitable<std::expected<std::vector<kit::wire::RemoteEvent>, RemoteError>> execute(
      OperationScope scope, kit::wire::RemoteCommand command, std::string cmd_id) const override {
    return app_->execute(std::move(scope), std::move(command), std::move(cmd_id));
  }
  boost::asio::awaitable<std::expected<kit::wire::Snapshot, RemoteError>> snapshot(RemoteService& service,
                                                                                   const RelaySession& session,
                                                                                   std::string name) const override {
    return app_->snapshot(service, session, std::move(name));
  }
  boost::asio::awaitable<std::expected<void, RemoteError>> signed_in() const override { return app_->signed_in(); }

 protected:
  const std::shared_ptr<AppHost>& app() const { return app_; }

 private:
  std::shared_ptr<AppHost> app_;
};

class SignedInRelay : public ::testing::Test, protected FakeRelayGround {
 protected:
  SignedInRelay() {
    remote_ = std::make_shared<RemoteService>(remote_parts());
    sign_in_ = account::AuthService::create({.api = api_,
                                             .store = std::make_shared<account::testing::FakeSessionStore>(),
                                             .attempts = std::make_shared<account::testing::FakeAttemptFactory>(),
                                             .browser = std::make_shared<account::testing::RecordingBrowser>(),
                                             .clock = std::make_shared<account::testing::FakeClock>(clock_),
                                             .teardown = resources_},
                                            clock_, runtime_.executor());
    app_host_ = std::make_shared<AppHost>(AppHost::Parts{.session = {sign_in_, resources_}, .tokens = sign_in_});
  }
  ~SignedInRelay() override {
    remote_->stop();
    run(sign_in_->stop());
    // A hosted-service request still on the blocking pool answers into the
    // runtime's strands: let it end before the runtime goes.
    pool_.join();
  }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return vz::testing::run_on(runtime_.executor(), std::move(operation));
  }
  void run(boost::asio::awaitable<void> operation) { vz::testing::run_on(runtime_.executor(), std::move(operation)); }

  void sign_in(const std::string& user = "user-1") {
    ASSERT_TRUE(run(sign_in_->install_session(account::testing::test_session(++epoch_, user))).has_value());
  }
  void sign_out() { ASSERT_TRUE(run(sign_in_->sign_out()).has_value()); }

  void with_inner(std::function<void(Inner&)> change) { run(change_state(*remote_, std::move(change))); }

  // The test phone's claim of the pairing by its typed code, made against
  // this computer's identity.
  core::Json phone_claim(const std::string& pairing_id, const std::string& code) {
    const RelaySession relay = session();
    const kit::DevicePublicKeys keys{.sig_pub = relay.identity.signing_public_key_bytes(),
                                     .ka_pub = relay.identity.key_agreement_public_key_bytes()};
    return phone_.call({{"op", "claim"},
                        {"code", code},
                        {"pairing_id", pairing_id},
                        {"mac_id", relay.identity.device_id()},
                        {"mac_keys", kit::to_json(keys)}});
  }
  RelaySession session() {
    std::optional<RelaySession> made;
    with_inner([&made](Inner& inner) { made.emplace(inner.session().value()); });
    return std::move(*made);
  }

  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<account::testing::FakeAuthApi> api_ = std::make_shared<account::testing::FakeAuthApi>(clock_);
  std::shared_ptr<account::AuthenticatedResources> resources_ = std::make_shared<account::AuthenticatedResources>();
  std::shared_ptr<RemoteService> remote_;
  std::shared_ptr<account::AuthService> sign_in_;
  std::shared_ptr<AppHost> app_host_;
  vz::testing::RemotePhone phone_{VZ_REMOTE_PHONE_SCRIPT};
  std::uint64_t epoch_ = 0;
};

}  // namespace vz::remote::testing
