/*
 * The cases drive a sign-in service built by the fixture through its leases, entitled commands and
 * background cleanup, and test AuthState, OperationCompletion and with_deadline directly. The
 * lease cases take leases from a signed-in service, then revoke, alter or orphan one and check
 * which still revalidate. Coroutines go through run when only the result matters, or through begin
 * and wait_for when the test must act while the operation is pending, such as moving the clock.
 */
#include "account/sign_in/auth_service.hpp"

#include <gtest/gtest.h>

#include "account/session/authenticated_resources.hpp"
#include "account/session/entitled_command.hpp"
#include "account/sign_in/sign_in_deadline.hpp"
#include "account/sign_in/test_support/sign_in_fixture.hpp"
#include "libs/core/log.hpp"
#include "tests/support/error_of.hpp"

namespace vz::account {
namespace {

using domain::AuthPhase;
using domain::AuthProblem;
using domain::AuthServiceError;
using domain::AuthSnapshot;
using testing::SignInFixture;
using vz::testing::error_of;

using AuthServiceTest = SignInFixture;

TEST_F(AuthServiceTest, AFreshServiceIsRestoringWithNothingHeld) {
  const AuthSnapshot fresh = snapshot();
  // Revision 0 means nothing has been published yet; the first publication makes it 1, as the
  // AuthState case below shows.
  EXPECT_EQ(fresh.revision, 0u);
  EXPECT_EQ(fresh.phase, AuthPhase{AuthPhase::Restoring{}});
  EXPECT_FALSE(fresh.user.has_value());
  EXPECT_FALSE(fresh.problem.has_value());
  EXPECT_FALSE(fresh.can_reopen_browser);
  EXPECT_FALSE(token().has_value());
  // While restoring, a lease request is refused at once with an error instead of waiting for the
  // restore to settle.
  EXPECT_EQ(error_of(service->issue_lease()), AuthServiceError::AuthenticationRequired);
}

TEST_F(AuthServiceTest, LeasesAreNumberedAndRevokedOnce) {
  sign_in();
  auto first = service->issue_lease();
  auto second = service->issue_lease();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->lease_number, 1u);
  EXPECT_EQ(second->lease_number, 2u);
  EXPECT_EQ(first->user_id, "user-1");

  service->revoke_lease(first->lease_number);
  // The repeat is deliberate. A second revoke of number 1 must change nothing, so of the two
  // leases exactly one stays open and the count below is 1, not 0.
  service->revoke_lease(first->lease_number);
  EXPECT_FALSE(service->revalidate_lease(*first));
  EXPECT_TRUE(service->revalidate_lease(*second));
  EXPECT_EQ(service->open_leases(), 1u);

  // A lease whose identity was altered is not the one in the table.
  SessionLease forged{
      .user_id = "user-2",
      .installation_fingerprint = platform::SecretBytes(core::as_text(second->installation_fingerprint.view())),
      .session_epoch = second->session_epoch,
      .session_generation = second->session_generation,
      .issuer = second->issuer,
      .lease_number = second->lease_number};
  // Only user_id differs from the second lease. Number 2 is still open, so a check by number alone
  // would wrongly accept this one.
  EXPECT_FALSE(service->revalidate_lease(forged));
}

TEST_F(AuthServiceTest, ALeaseOfAnotherOrDroppedServiceIsLost) {
  std::optional<SessionLease> orphan;
  {
    // This second service shares the fixture's api, store, browser and clocks, so nothing but the
    // service object itself sets its leases apart.
    auto other = AuthService::create({.api = api,
                                      .store = store,
                                      .attempts = std::make_shared<testing::FakeAttemptFactory>(),
                                      .browser = browser,
                                      .clock = wall,
                                      .teardown = teardown},
                                     clock, runtime.executor());
    ASSERT_TRUE(run(other->install_session(testing::test_session(1))).has_value());
    auto lease = other->issue_lease();
    ASSERT_TRUE(lease);
    orphan = std::move(*lease);
    // The service is stopped while still alive; the closing brace then drops the last owner, which
    // is what lets the issuer expire below.
    run(other->stop());
  }
  sign_in();
  auto own = service->issue_lease();  // number 1 here too, for the same user
  ASSERT_TRUE(own);
  EXPECT_TRUE(orphan->issuer.expired());
  // Number and user both match a lease that is open here, so neither can tell the two apart, and
  // the orphan must still be refused.
  EXPECT_FALSE(service->revalidate_lease(*orphan));
  EXPECT_TRUE(service->revalidate_lease(*own));
}

TEST_F(AuthServiceTest, TheLeaseCounterEndsWithoutWrapping) {
  sign_in();
  // With the last number set to UINT64_MAX - 1, exactly one number is left to give out.
  service->set_last_lease_id_for_test(UINT64_MAX - 1);
  auto last = service->issue_lease();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->lease_number, UINT64_MAX);
  // Wrapping would restart at low numbers and could repeat one that an open lease still carries,
  // so the counter refuses instead. The refusal leaves the last lease valid.
  EXPECT_EQ(error_of(service->issue_lease()), AuthServiceError::RuntimeUnavailable);
  EXPECT_TRUE(service->revalidate_lease(*last));
}

TEST_F(AuthServiceTest, EntitledCommandsActOnlyForTheSessionTheyWereIssuedFor) {
  AuthenticatedResources resources;
  sign_in();
  EntitledCommand command = EntitledCommand::issue(service);
  ASSERT_TRUE(command.has_lease());
  auto effect = run(command.begin_effect(resources));
  EXPECT_TRUE(effect.has_value());
  effect->release();

  ASSERT_TRUE(run(service->sign_out()).has_value());
  // The same command worked before the sign-out, so the lease has to be checked at each
  // begin_effect and not just when the command is issued.
  EXPECT_EQ(error_of(run(command.begin_effect(resources))), AuthServiceError::LeaseLost);
  EXPECT_EQ(service->open_leases(), 0u);
  // Issuing without a session still returns a command, but one with no lease; callers learn this
  // from has_lease.
  EXPECT_FALSE(EntitledCommand::issue(service).has_lease());
}

TEST(AuthStatePublish, PublicationsWriteTheWholeSnapshotOrNothing) {
  AuthState state;
  // The caller passes only a phase and a problem. The browser flag follows from the
  // WaitingForBrowser step, and the revision goes from 0 to 1.
  ASSERT_TRUE(state.publish_non_session(AuthPhase{AuthPhase::SigningIn{domain::SignInStep::WaitingForBrowser}},
                                        AuthProblem::BrowserUnavailable));
  EXPECT_TRUE(state.snapshot.can_reopen_browser);
  EXPECT_EQ(state.snapshot.problem, AuthProblem::BrowserUnavailable);
  EXPECT_EQ(state.snapshot.revision, 1u);

  // SignedIn is refused on this path because it takes no user; publish_signed_in is the way in,
  // and it needs state.session to be filled first.
  EXPECT_EQ(error_of(state.publish_non_session(AuthPhase{AuthPhase::SignedIn{}}, std::nullopt)),
            AuthServiceError::InvalidValue);
  EXPECT_EQ(error_of(state.publish_signed_in(std::nullopt)), AuthServiceError::AuthenticationRequired);

  auto session = testing::test_session(1);
  state.session = RuntimeSession{.user = session.user(),
                                 .tokens = session.tokens().clone(),
                                 .installation_fingerprint = session.installation_fingerprint().clone()};
  ASSERT_TRUE(state.publish_signed_in(std::nullopt));
  ASSERT_TRUE(state.snapshot.user.has_value());
  EXPECT_EQ(state.snapshot.user->email, "ada@example.com");
  EXPECT_EQ(state.snapshot.user->name, "Ada");
  EXPECT_FALSE(state.snapshot.can_reopen_browser);

  // The test leaves state.session filled, yet the user and the earlier problem are gone: a
  // publication replaces the snapshot's fields and keeps no leftovers.
  ASSERT_TRUE(state.publish_non_session(AuthPhase{AuthPhase::SignedOut{}}, std::nullopt));
  EXPECT_FALSE(state.snapshot.user.has_value());
  EXPECT_FALSE(state.snapshot.problem.has_value());

  // At the highest revision both publishers must fail before writing anything, which the
  // comparison with the copy of the whole snapshot proves.
  state.snapshot.revision = AuthSnapshot::kMaxRevision;
  const AuthSnapshot before = state.snapshot;
  EXPECT_EQ(error_of(state.publish_non_session(AuthPhase{AuthPhase::SignedOut{}}, std::nullopt)),
            AuthServiceError::RuntimeUnavailable);
  EXPECT_EQ(error_of(state.publish_signed_in(std::nullopt)), AuthServiceError::RuntimeUnavailable);
  EXPECT_EQ(state.snapshot, before);
}

TEST_F(AuthServiceTest, EveryWaiterOfACompletionGetsTheFirstOutcome) {
  auto completion = OperationCompletion::create();
  auto first = begin(completion->wait());
  auto second = begin(completion->wait());
  // The first finish returns true and fixes the outcome; a later one returns false and its value
  // is discarded, even if it reports success.
  EXPECT_TRUE(completion->finish(std::unexpected(AuthServiceError::Stale)));
  EXPECT_FALSE(completion->finish(OperationOutcome{}));
  EXPECT_EQ(error_of(testing::wait_for(first)), AuthServiceError::Stale);
  EXPECT_EQ(error_of(testing::wait_for(second)), AuthServiceError::Stale);
  // A waiter that comes after the finish sees it at once.
  EXPECT_EQ(error_of(run(completion->wait())), AuthServiceError::Stale);
}

boost::asio::awaitable<int> answer_at_once() { co_return 7; }

// The clock is held by reference across the suspension, so it must outlive the coroutine.
boost::asio::awaitable<int> answer_after(const core::Clock& clock, std::chrono::milliseconds after) {
  co_await clock.sleep_for(after);
  co_return 8;
}

TEST_F(AuthServiceTest, TheDeadlineIsLookedAtBeforeTheOperation) {
  const std::int64_t now = clock.now_unix_ms();
  // A deadline equal to the present counts as reached, so even an operation that could answer at
  // once loses. With 1,000 ms left the same operation returns 7.
  EXPECT_EQ(error_of(run(with_deadline(*wall, now, answer_at_once()))), DeadlineMiss::DeadlineReached);
  EXPECT_EQ(run(with_deadline(*wall, now + 1'000, answer_at_once())), 7);

  // The operation would end after the deadline: the deadline wins.
  auto racing = begin(with_deadline(*wall, now + 1'000, answer_after(clock, std::chrono::seconds(5))));
  // Both sleeps, the deadline's 1 s and the operation's 5 s, must be registered before the clock
  // moves. A sleep that began after the move would count from the later time and spoil the race.
  ASSERT_TRUE(testing::eventually([&] { return clock.pending_waits() >= 2; }));
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(error_of(testing::wait_for(racing)), DeadlineMiss::DeadlineReached);

  wall->fail(true);
  // An unreadable clock has its own result, so it is neither taken for a reached deadline nor
  // ignored.
  EXPECT_EQ(error_of(run(with_deadline(*wall, now + 1'000, answer_at_once()))), DeadlineMiss::ClockFailed);
}

TEST_F(AuthServiceTest, ASecondRuntimeConfigurationObserverIsDroppedWithAWarning) {
  std::vector<std::string> lines;
  core::set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  service->observe_runtime_config([](const persistence::TerminalHostSwitches&) {});
  EXPECT_TRUE(lines.empty());
  service->observe_runtime_config([](const persistence::TerminalHostSwitches&) {});
  // The sink refers to the local vector, so it is removed before the assertions, one of which can
  // leave the test early.
  core::set_log_sink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("auth.runtime_config_observer_already_installed"), std::string::npos);
}

TEST_F(AuthServiceTest, AnAbandonedListenerIsCancelledInTheBackgroundEvenWhenItsCancelFails) {
  auto quiet = std::make_shared<testing::FakeSignInAttempt>();
  auto faulty = std::make_shared<testing::FakeSignInAttempt>();
  faulty->fail_cancel(true);
  service->spawn_attempt_cleanup(quiet);
  service->spawn_attempt_cleanup(faulty);
  // A null attempt is accepted and must not leave a task behind, which the zero count below also
  // covers.
  service->spawn_attempt_cleanup(nullptr);
  EXPECT_TRUE(testing::eventually([&] { return quiet->cancels() == 1 && faulty->cancels() == 1; }));
  // A cancel that fails must still let its task end, or the count would never return to zero.
  EXPECT_TRUE(testing::eventually([&] { return service->running_tasks() == 0; }));
}

}  // namespace
}  // namespace vz::account
