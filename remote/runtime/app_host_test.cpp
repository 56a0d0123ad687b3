/*
 * Checks the host's leases, bearer copy and token refresh against the sign-in service on fake
 * ports, and once against the local session. A lease counts in two places, as an open lease of the
 * session and as a shared holder of the effect gate, and the tests watch both to see that nothing
 * stays behind. Sign-out, the lease and the gate share one resources object, which is how a held
 * lease keeps a sign-out waiting.
 */
#include "remote/runtime/app_host.hpp"

#include <future>
#include <limits>

#include <gtest/gtest.h>

#include "account/session/authenticated_resources.hpp"
#include "account/session/local_session.hpp"
#include "account/sign_in/auth_service.hpp"
#include "account/sign_in/test_support/sign_in_fixture.hpp"
#include "remote/runtime/remote_module.hpp"
#include "remote/runtime/remote_service.hpp"
#include "tests/support/error_of.hpp"

namespace vz::remote {
namespace {

using account::testing::eventually;
using account::testing::wait_for;
using vz::testing::error_of;

// The largest value of the type, so no clock reading lies past it and a revocation seen in a test
// cannot come from expiry.
constexpr std::int64_t kNeverExpires = std::numeric_limits<std::int64_t>::max();

// The host over the sign-in service on the fake sign-in ports, whose
// teardown is the account's real one: its first step revokes the remote
// module's authorities, as the program's sign-out does.
class AppHostTest : public ::testing::Test {
 protected:
  AppHostTest() {
    module_.service = std::make_shared<RemoteService>(RemoteService::Parts{.vault = nullptr, .hosted = nullptr});
    // Attached before the sign-in service is created, so the stage is in place for the first
    // teardown. The callback captures the fixture and reads module_ when it runs.
    resources_->attach_work(account::AccountWork{.interrupt_account_requests = [this] {
      return module_.account_stage(platform::AccountStage::InterruptRequests);
    }});
    service_ = account::AuthService::create({.api = api_,
                                             .store = std::make_shared<account::testing::FakeSessionStore>(),
                                             .attempts = std::make_shared<account::testing::FakeAttemptFactory>(),
                                             .browser = std::make_shared<account::testing::RecordingBrowser>(),
                                             .clock = std::make_shared<account::testing::FakeClock>(clock_),
                                             .teardown = resources_},
                                            clock_, runtime_.executor());
    // The sign-in service is both the session and the token source, so a refresh through the host
    // acts on the very session its leases belong to.
    host_ = std::make_unique<AppHost>(AppHost::Parts{.session = {service_, resources_}, .tokens = service_});
  }
  // Stops the service while the runtime and the fakes it uses still exist.
  ~AppHostTest() override { run(service_->stop()); }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return vz::testing::run_on(runtime_.executor(), std::move(operation));
  }
  // A failed ASSERT leaves only this helper; the calling test goes on and fails at its next check.
  void sign_in() { ASSERT_TRUE(run(service_->install_session(account::testing::test_session(1))).has_value()); }
  std::optional<std::string> bearer() {
    auto token = run(host_->bearer());
    if (!token) return std::nullopt;
    return std::string(token->reveal());
  }
  std::unique_ptr<Lease> control_lease() {
    // Folds the error into null for tests that only need a lease; those that check the kind of
    // error call the host directly.
    auto lease = run(host_->control_lease());
    return lease ? std::move(*lease) : nullptr;
  }

  // Declared first and so destroyed last, after the services whose coroutines run on it.
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 1}};
  core::ManualClock clock_;
  std::shared_ptr<account::testing::FakeAuthApi> api_ = std::make_shared<account::testing::FakeAuthApi>(clock_);
  std::shared_ptr<account::AuthenticatedResources> resources_ = std::make_shared<account::AuthenticatedResources>();
  RemoteModule module_;
  std::shared_ptr<account::AuthService> service_;
  std::unique_ptr<AppHost> host_;
};

TEST_F(AppHostTest, SignedOutThereIsNoLeaseAndNoToken) {
  EXPECT_EQ(error_of(run(host_->signed_in())), RemoteError::SignedOut);
  EXPECT_EQ(run(host_->tick_lease()), nullptr);
  EXPECT_EQ(error_of(run(host_->control_lease())), RemoteError::SignedOut);
  EXPECT_EQ(bearer(), std::nullopt);
  // The refused attempts above must leave neither an open lease nor a gate holder, or a later
  // sign-out would wait for nothing.
  EXPECT_EQ(service_->open_leases(), 0u);
  EXPECT_EQ(resources_->gate().shared_holders(), 0u);
}

TEST_F(AppHostTest, ALeaseHoldsOneEffectOfTheSignedInSession) {
  sign_in();
  EXPECT_TRUE(run(host_->signed_in()).has_value());
  // The signed_in() check takes a capability only as a temporary, so its lease is back by the time
  // the call returns.
  EXPECT_EQ(service_->open_leases(), 0u);
  EXPECT_EQ(bearer(), "access-1");
  {
    std::unique_ptr<Lease> tick = run(host_->tick_lease());
    ASSERT_NE(tick, nullptr);
    std::unique_ptr<Lease> frame = control_lease();
    ASSERT_NE(frame, nullptr);
    // The tick's and the frame's leases each start an effect of their own, and the gate lets them
    // be held side by side: two leases, two holders.
    EXPECT_EQ(resources_->gate().shared_holders(), 2u);
    EXPECT_TRUE(run(frame->revalidate()).has_value());
    ASSERT_NE(frame->capability(), nullptr);
    EXPECT_EQ(frame->capability()->user_id(), "user-1");
  }
  EXPECT_EQ(resources_->gate().shared_holders(), 0u);
  EXPECT_EQ(service_->open_leases(), 0u);
}

TEST_F(AppHostTest, ARefreshThatFailsStillReturnsAndOneThatWorksKeepsTheLease) {
  sign_in();
  std::unique_ptr<Lease> frame = control_lease();
  ASSERT_NE(frame, nullptr);
  // A retryable failure leaves the session in place: the call returns after one attempt, and the
  // lease stays valid.
  api_->script_refresh(account::RefreshFailure::Retryable);
  run(host_->refresh_session());
  EXPECT_EQ(api_->refresh_calls(), 1);
  EXPECT_TRUE(run(frame->revalidate()).has_value());

  api_->script_refresh(account::testing::ScriptedTokens{"user-1", "access-2", "refresh-2"});
  run(host_->refresh_session());
  EXPECT_EQ(bearer(), "access-2");
  // The refreshed session is the same session.
  EXPECT_TRUE(run(frame->revalidate()).has_value());
}

TEST_F(AppHostTest, SignOutRevokesThePhonesAuthoritiesThenWaitsForTheFramesLease) {
  sign_in();
  // Issued before the sign-out and without a near expiry, so its revocation shows that the
  // teardown's first step has run.
  const auto authority =
      module_.service->authorities().issue_until("link-a", {kit::RemoteScope::Read}, kNeverExpires, false);
  std::unique_ptr<Lease> frame = control_lease();
  ASSERT_NE(frame, nullptr);

  // Started as a future because it cannot finish while the frame's lease is held; waiting for it
  // here would block the test for good.
  auto signing_out = vz::testing::start_future(runtime_.executor(), service_->sign_out());
  ASSERT_TRUE(eventually([&] { return authority->revoked(); }));
  // A short wait that must time out: the authorities are revoked, but the teardown still waits for
  // the lease's effect.
  EXPECT_EQ(signing_out.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  // The lease loses its session before it loses its effect: revalidation already fails, while the
  // gate still counts one holder until the lease is dropped.
  EXPECT_EQ(error_of(run(frame->revalidate())), RemoteError::SignedOut);
  EXPECT_EQ(resources_->gate().shared_holders(), 1u);

  frame.reset();
  EXPECT_TRUE(wait_for(signing_out).has_value());
  EXPECT_EQ(error_of(run(host_->control_lease())), RemoteError::SignedOut);
  EXPECT_EQ(bearer(), std::nullopt);
}

TEST(AppHostLocalSession, TheLocalSessionIsAlwaysSignedInWithoutAToken) {
  core::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  const auto session = account::LocalSession::create();
  const auto resources = std::make_shared<account::AuthenticatedResources>();
  const AppHost host({.session = {session, resources}, .tokens = nullptr});
  EXPECT_TRUE(vz::testing::run_on(runtime.executor(), host.signed_in()).has_value());
  auto lease = vz::testing::run_on(runtime.executor(), host.control_lease());
  ASSERT_TRUE(lease.has_value());
  EXPECT_TRUE(vz::testing::run_on(runtime.executor(), (*lease)->revalidate()).has_value());
  EXPECT_EQ(resources->gate().shared_holders(), 1u);
  EXPECT_EQ(session->open_leases(), 1u);
  // Without a token source this returns at once, and the bearer below is empty although the
  // session counts as signed in.
  vz::testing::run_on(runtime.executor(), host.refresh_session());
  EXPECT_FALSE(vz::testing::run_on(runtime.executor(), host.bearer()).has_value());
  // Resets the pointer inside the expected, not the expected itself; destroying the lease ends the
  // effect and gives the session's lease back.
  lease->reset();
  EXPECT_EQ(resources->gate().shared_holders(), 0u);
  EXPECT_EQ(session->open_leases(), 0u);
}

}  // namespace
}  // namespace vz::remote
