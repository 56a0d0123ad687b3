/*
 * Drives sign-out and the invalidation under it against fakes and a clock that moves only when a
 * test advances it. The tests share one path: sign in through the fixture, end or try to end the
 * session, then compare the published snapshot, the stored records, the leases and the teardown
 * count. `run` takes a call to its end, while `begin` leaves it open so that the test can advance
 * the clock or add callers before `wait_for` collects the answer. The signed-out snapshot comes
 * first and the teardown after it, so a sign-out can report an error although the session is
 * already gone.
 */
#include <gtest/gtest.h>

#include "account/sign_in/auth_service.hpp"
#include "account/sign_in/test_support/sign_in_fixture.hpp"
#include "tests/support/error_of.hpp"

namespace vz::account {
namespace {

using domain::AuthPhase;
using domain::AuthProblem;
using domain::AuthServiceError;
using domain::AuthSnapshot;
using testing::eventually;
using testing::SignInFixture;
using testing::wait_for;
using vz::testing::error_of;

using SignOutTest = SignInFixture;

bool signed_out(const AuthSnapshot& snapshot) {
  // Both halves count: a snapshot in the signed-out phase that still carries a user does not pass.
  return snapshot.phase == AuthPhase{AuthPhase::SignedOut{}} && !snapshot.user;
}

TEST_F(SignOutTest, SignOutEndsTheSessionAndStoresASignedOutRecord) {
  sign_in(4);
  auto lease = service->issue_lease();
  ASSERT_TRUE(lease);
  // Read just before the sign-out, so that the `+ 1` below proves a single publication for the
  // whole sign-out.
  const std::uint64_t revision = snapshot().revision;

  auto out = run(service->sign_out());
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(signed_out(*out));
  EXPECT_EQ(out->revision, revision + 1);
  EXPECT_FALSE(out->problem.has_value());
  EXPECT_EQ(teardown->calls(), 1);
  const auto records = store->stored();
  // `sign_in` itself leaves the fake store empty, so this one record is the sign-out's own.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].active);
  EXPECT_EQ(records[0].epoch, 5u);  // the epoch only grows, across restarts too
  EXPECT_FALSE(service->revalidate_lease(*lease));
  EXPECT_FALSE(token().has_value());
  EXPECT_FALSE(run(service->last_teardown_failed()));
}

TEST_F(SignOutTest, SignOutsAtOnceJoinOneInvalidation) {
  sign_in();
  teardown->set_duration(std::chrono::seconds(5));
  // Both look for an invalidation in flight at the same moment: whichever
  // begins it, the other joins it instead of failing.
  auto first = begin(service->sign_out());
  auto second = begin(service->sign_out());
  // The clock may move only once the teardown has started and the waits are registered; a wait
  // that began after the advance would count its time from the later moment and never end here.
  ASSERT_TRUE(eventually([&] { return teardown->calls() == 1 && clock.pending_waits() >= 2; }));
  auto third = begin(service->sign_out());  // while the teardown runs
  // The third caller must be counted before the clock moves. Otherwise the teardown could end
  // first, and the caller would no longer be joining anything.
  ASSERT_TRUE(eventually([&] { return run(service->invalidation_waiters_for_test()) == 3; }));
  EXPECT_TRUE(signed_out(snapshot()));      // published before any teardown
  clock.advance(std::chrono::seconds(5));
  for (auto* call : {&first, &second, &third}) {
    auto outcome = wait_for(*call);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(signed_out(*outcome));
  }
  EXPECT_EQ(teardown->calls(), 1);
  EXPECT_EQ(store->stored().size(), 1u);
}

// Traces a 90 second teardown against the 30 second bound: at 30 the caller gets its error and the
// flag is set, at 30 + 60 = 90 the teardown ends and the flag is cleared.
TEST_F(SignOutTest, AHangingTeardownIsAnsweredAfterItsBoundAndClearsTheFlagWhenItEnds) {
  sign_in();
  teardown->set_duration(std::chrono::seconds(90));  // an effect holder such as a long request
  auto out = begin(service->sign_out());
  ASSERT_TRUE(eventually([&] { return teardown->calls() == 1 && clock.pending_waits() >= 2; }));
  EXPECT_TRUE(signed_out(snapshot()));
  clock.advance(std::chrono::seconds(30));
  EXPECT_EQ(error_of(wait_for(out)), AuthServiceError::ServiceUnavailable);
  EXPECT_TRUE(run(service->last_teardown_failed()));
  EXPECT_EQ(teardown->finished(), 0);  // not cancelled: it runs on

  clock.advance(std::chrono::seconds(60));
  ASSERT_TRUE(eventually([&] { return teardown->finished() == 1; }));
  EXPECT_TRUE(eventually([&] { return !run(service->last_teardown_failed()); }));
}

// Two things go wrong here, and the failed write decides both results: the caller gets
// PersistenceUnavailable instead of the overrun's ServiceUnavailable, and the teardown's end at 30
// + 10 = 40 seconds does not clear the flag.
TEST_F(SignOutTest, AnOverrunTeardownKeepsTheFlagWhenTheRecordWasNotWritten) {
  sign_in();
  store->fail_stores(true);
  teardown->set_duration(std::chrono::seconds(40));
  auto out = begin(service->sign_out());
  ASSERT_TRUE(eventually([&] { return teardown->calls() == 1 && clock.pending_waits() >= 2; }));
  clock.advance(std::chrono::seconds(30));
  EXPECT_EQ(error_of(wait_for(out)), AuthServiceError::PersistenceUnavailable);
  clock.advance(std::chrono::seconds(10));
  ASSERT_TRUE(eventually([&] { return teardown->finished() == 1; }));
  EXPECT_TRUE(run(service->last_teardown_failed()));

  // A later sign-out that succeeds clears it.
  store->fail_stores(false);
  // With no duration the teardown needs no clock advance, so `run` can complete the sign-out in
  // one go.
  teardown->set_duration(std::chrono::milliseconds(0));
  ASSERT_TRUE(run(service->sign_out()).has_value());
  EXPECT_FALSE(run(service->last_teardown_failed()));
}

// The teardown ends at once here but reports Incomplete; the caller sees the same error as for an
// overrun.
TEST_F(SignOutTest, AnIncompleteTeardownIsAFailedSignOutThatStaysSignedOut) {
  sign_in();
  teardown->set_result(TeardownResult::Incomplete);
  EXPECT_EQ(error_of(run(service->sign_out())), AuthServiceError::ServiceUnavailable);
  EXPECT_TRUE(signed_out(snapshot()));
  EXPECT_TRUE(run(service->last_teardown_failed()));
  EXPECT_EQ(store->stored().size(), 1u);  // the record was still written
}

TEST_F(SignOutTest, ASessionOnlyStoreIsNamedInTheSignedOutSnapshot) {
  sign_in();
  store->set_session_only(true);
  auto out = run(service->sign_out());
  ASSERT_TRUE(out.has_value());
  // A warning in the snapshot, not an error: the sign-out succeeds even though the store keeps its
  // record for this session only.
  EXPECT_EQ(out->problem, AuthProblem::CredentialStoreUnavailable);
}

TEST_F(SignOutTest, TheLastRevisionRefusesEverythingAndChangesNothing) {
  sign_in();
  auto lease = service->issue_lease();
  ASSERT_TRUE(lease);
  // Set after the sign-in and the lease, which need a working session. From here no snapshot with
  // a higher revision can be published, so a change has to be refused before it touches the
  // session, the store or the teardown.
  run(service->set_revision_for_test(AuthSnapshot::kMaxRevision));
  const AuthSnapshot before = snapshot();

  EXPECT_EQ(error_of(run(service->sign_out())), AuthServiceError::RuntimeUnavailable);
  EXPECT_EQ(error_of(run(service->install_session(testing::test_session(9)))), AuthServiceError::RuntimeUnavailable);
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(service->revalidate_lease(*lease));
  EXPECT_EQ(token(), "access-1");
  EXPECT_EQ(teardown->calls(), 0);
  EXPECT_TRUE(store->stored().empty());
}

TEST_F(SignOutTest, AnInvalidationWhoseTargetIsGoneOrBusyChangesNothing) {
  sign_in();
  const AuthSnapshot before = snapshot();
  auto slot = testing::test_session(1);
  // Differs from the held session only in its credential generation: a new session starts at 1 and
  // a refresh makes it 2, so 7 matches nothing.
  const SessionSlot other_slot{.user_id = "user-1",
                               .installation_fingerprint = core::SecretText(slot.installation_fingerprint().reveal()),
                               .session_epoch = 1,
                               .credential_generation = 7};
  // No attempt is registered and no refresh runs for these.
  EXPECT_EQ(error_of(run(service->begin_invalidation(AttemptTarget{1, 1}, std::nullopt, std::nullopt))),
            AuthServiceError::Stale);
  EXPECT_EQ(error_of(run(service->begin_invalidation(RefreshTarget{other_slot, 1}, TeardownScope::SignedOut,
                                                     AuthProblem::SessionUnavailable))),
            AuthServiceError::Stale);
  EXPECT_EQ(snapshot(), before);

  // While one runs, another is refused: Conflict for a sign-out, Stale for
  // a flow's own target.
  teardown->set_duration(std::chrono::seconds(5));
  auto out = begin(service->sign_out());
  ASSERT_TRUE(eventually([&] { return teardown->calls() == 1; }));
  EXPECT_EQ(error_of(run(service->begin_invalidation(AnySession{}, TeardownScope::SignedOut, std::nullopt))),
            AuthServiceError::Conflict);
  EXPECT_EQ(error_of(run(service->begin_invalidation(AttemptTarget{2, 1}, std::nullopt, std::nullopt))),
            AuthServiceError::Stale);
  // Lets the running invalidation finish, which shows that the refused calls did not disturb it.
  clock.advance(std::chrono::seconds(5));
  EXPECT_TRUE(wait_for(out).has_value());
}

TEST_F(SignOutTest, StoppingTheServiceEndsEveryTaskAndReleasesItsWaiters) {
  sign_in();
  // The clock is never advanced in this test, so only `stop` can end the teardown and wake the
  // caller.
  teardown->set_duration(std::chrono::hours(1));
  auto out = begin(service->sign_out());
  ASSERT_TRUE(eventually([&] { return teardown->calls() == 1; }));
  EXPECT_GT(service->running_tasks(), 0u);
  run(service->stop());
  EXPECT_FALSE(wait_for(out).has_value());
  // The joined tasks' frames go right after their join answers.
  EXPECT_TRUE(eventually([&] { return service->running_tasks() == 0 && service.use_count() == 1; }));
}

}  // namespace
}  // namespace vz::account
