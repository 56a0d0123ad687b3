/*
 * Drives the token refresh through its callers, `refresh_session` and `token_after_unauthorized`,
 * against a scripted hosted service. A test scripts the answer, and where timing matters closes
 * `api->hold()` first, so that the request stays open while other callers join, the user signs out
 * or the service stops. Afterwards it compares what the caller was told with what the service
 * holds: token, snapshot, leases and stored records. The two can differ, since a refresh may
 * report an error and still have replaced the pair.
 */
#include <gtest/gtest.h>

#include "account/session/entitled_command.hpp"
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
using testing::ScriptedTokens;
using testing::SignInFixture;
using testing::wait_for;
using vz::testing::error_of;

using RefreshTest = SignInFixture;

// These stand above the table of failed refreshes because its rows copy them, and objects at
// namespace scope in one file are initialised in the order they are defined.
const AuthPhase kSignedIn{AuthPhase::SignedIn{}};
const AuthPhase kSignedOut{AuthPhase::SignedOut{}};

// Turns the secret into a plain string that EXPECT_EQ can compare with a literal; a missing token
// stays distinct from an empty one.
std::optional<std::string> token_text(const std::optional<core::SecretText>& token) {
  if (!token) return std::nullopt;
  return std::string(token->reveal());
}

TEST_F(RefreshTest, TwoRefusedRequestsAtOnceShareOneRefresh) {
  sign_in();
  auto before = service->issue_lease();
  ASSERT_TRUE(before);
  const std::uint64_t revision = snapshot().revision;
  api->script_refresh(ScriptedTokens{"user-1", "access-2", "refresh-2"});
  // Closed before either caller starts, so the answer cannot arrive until both have joined the
  // same refresh.
  api->hold().close();

  auto first = begin(service->token_after_unauthorized());
  auto second = begin(service->token_after_unauthorized());
  ASSERT_TRUE(eventually([&] { return run(service->refresh_waiters_for_test()) == 2; }));
  // The refresh runs in its own task: it may reach the held request only
  // after both callers are counted as waiting for it.
  ASSERT_TRUE(eventually([&] { return api->hold().waiting() == 1; }));
  api->hold().open();
  EXPECT_EQ(token_text(wait_for(first)), "access-2");
  EXPECT_EQ(token_text(wait_for(second)), "access-2");

  EXPECT_EQ(api->refresh_calls(), 1);
  // The old refresh token was sent once. A second request would have sent a token that the service
  // retires with the first answer.
  EXPECT_EQ(api->last_refresh_token(), "refresh-1");
  EXPECT_EQ(token(), "access-2");
  const AuthSnapshot after = snapshot();
  EXPECT_EQ(after.phase, kSignedIn);
  // One step for the whole refresh: both callers share the single snapshot that `adopt_tokens`
  // publishes.
  EXPECT_EQ(after.revision, revision + 1);
  EXPECT_FALSE(after.problem.has_value());
  const auto records = store->stored();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].active);
  EXPECT_EQ(records[0].access_token, "access-2");

  // Leases from before the refresh are lost; a new one is valid.
  EXPECT_FALSE(service->revalidate_lease(*before));
  auto fresh = service->issue_lease();
  ASSERT_TRUE(fresh);
  // `adopt_tokens` adds one to the generation, so a session that started at 1 shows 2 after its
  // first refresh.
  EXPECT_EQ(fresh->session_generation, 2u);
  EXPECT_TRUE(service->revalidate_lease(*fresh));
}

TEST_F(RefreshTest, ACommandFollowsARefreshOfItsSessionButNotANewSession) {
  sign_in();
  EntitledCommand command = EntitledCommand::issue(service);
  api->script_refresh(ScriptedTokens{"user-1", "access-2", "refresh-2"});
  ASSERT_TRUE(run(service->refresh_session()).has_value());
  // The refresh cleared all leases, the command's included; the command stays invalid until
  // `follow_refresh` takes a new one.
  EXPECT_FALSE(run(command.valid()));
  EXPECT_TRUE(command.follow_refresh());
  EXPECT_TRUE(run(command.valid()));
  EXPECT_EQ(service->open_leases(), 1u) << "the renewed lease replaced the old one";

  // The same user signed in again is another session.
  ASSERT_TRUE(run(service->sign_out()).has_value());
  // Same user, but a session of epoch 2, which is what separates this case from the refresh above.
  sign_in(2);
  EXPECT_FALSE(command.follow_refresh());
  EXPECT_EQ(service->open_leases(), 0u) << "the lease it tried is not kept";
}

// One row of the table: the scripted answer, the error a caller of `refresh_session` gets, and the
// phase and problem published afterwards. The phase also tells the test whether the session was
// kept.
struct FailedRefresh {
  const char* name;
  testing::ScriptedRefresh answer;
  AuthServiceError error;
  AuthPhase phase;
  AuthProblem problem;
};

// The adapter sorts the service's answers into the two failure classes;
// the rows name the answers each class stands for.
const FailedRefresh kFailedRefreshes[] = {
    {"service_answers_503", RefreshFailure::Retryable, AuthServiceError::ServiceUnavailable, kSignedIn,
     AuthProblem::ServiceUnavailable},
    {"certificate_not_trusted", RefreshFailure::Untrusted, AuthServiceError::ServiceUnavailable, kSignedIn,
     AuthProblem::CertificateUntrusted},
    {"refresh_token_revoked", RefreshFailure::Terminal, AuthServiceError::SessionUnavailable, kSignedOut,
     AuthProblem::SessionUnavailable},
    {"pair_for_another_user", ScriptedTokens{"user-2", "access-2", "refresh-2"}, AuthServiceError::SessionUnavailable,
     kSignedOut, AuthProblem::SessionUnavailable},
    {"fault_inside_the_request", testing::ScriptedFault{}, AuthServiceError::InvalidResponse, kSignedIn,
     AuthProblem::UnexpectedResponse},
};

TEST_F(RefreshTest, AFailedRefreshKeepsOrEndsTheSessionByItsClass) {
  std::uint64_t epoch = 1;
  for (const FailedRefresh& row : kFailedRefreshes) {
    SCOPED_TRACE(row.name);
    // The epochs run 11, 21, 31, 41, 51, so each row's session is newer than whatever the row
    // before left behind, including the step its sign-out added.
    sign_in(epoch += 10);
    auto lease = service->issue_lease();
    ASSERT_TRUE(lease);
    api->script_refresh(row.answer);
    // No token even where the session is kept: the held one was just refused, and the refresh
    // brought no replacement.
    EXPECT_EQ(token_text(run(service->token_after_unauthorized())), std::nullopt);

    const AuthSnapshot after = snapshot();
    EXPECT_EQ(after.phase, row.phase);
    EXPECT_EQ(after.problem, row.problem);
    const bool kept = row.phase == kSignedIn;
    EXPECT_EQ(token(), kept ? std::optional<std::string>("access-1") : std::nullopt);
    // A failure that keeps the session goes through `settle_refresh_failure`, which leaves the
    // tokens and leases alone; ending the session invalidates both.
    EXPECT_EQ(service->revalidate_lease(*lease), kept);
    if (kept) {
      // The slot is free again: the next refusal starts a new refresh.
      const int calls = api->refresh_calls();
      api->script_refresh(row.answer);
      EXPECT_EQ(error_of(run(service->refresh_session())), row.error);
      // If the failed record had stayed in the refresh slot, this call would have joined it and
      // the count would not have risen.
      EXPECT_EQ(api->refresh_calls(), calls + 1);
    } else {
      // The refusal is answered once the session is gone; its teardown
      // goes on, and signing out joins it.
      ASSERT_TRUE(run(service->sign_out()).has_value());
      // The store and the teardown count run on across the rows, so only the newest record is
      // looked at, and the count is merely checked to be above zero.
      EXPECT_FALSE(store->stored().back().active);
      EXPECT_GT(teardown->calls(), 0);
    }
  }
}

// The first call loses the session and says so. The second finds none under the state lock and is
// refused before a request is made.
TEST_F(RefreshTest, TheCallerOfAnEndingRefreshLearnsSessionUnavailable) {
  sign_in();
  api->script_refresh(RefreshFailure::Terminal);
  EXPECT_EQ(error_of(run(service->refresh_session())), AuthServiceError::SessionUnavailable);
  EXPECT_EQ(error_of(run(service->refresh_session())), AuthServiceError::AuthenticationRequired);
}

TEST_F(RefreshTest, SignOutDuringARefreshMakesItStaleAndDiscardsItsTokens) {
  sign_in();
  api->script_refresh(ScriptedTokens{"user-1", "access-2", "refresh-2"});
  api->hold().close();
  auto refreshing = begin(service->refresh_session());
  ASSERT_TRUE(eventually([&] { return api->hold().waiting() == 1; }));

  ASSERT_TRUE(run(service->sign_out()).has_value());
  // Answered while the request is still held: a caller does not wait for the network once its
  // session has ended.
  EXPECT_EQ(error_of(wait_for(refreshing)), AuthServiceError::Stale);
  api->hold().open();
  // Wait until the late answer has been handled, or the checks below could pass before the refresh
  // had a chance to bring its pair back.
  ASSERT_TRUE(eventually([&] { return service->running_tasks() == 0; }));

  EXPECT_EQ(snapshot().phase, kSignedOut);
  EXPECT_FALSE(token().has_value());
  for (const auto& record : store->stored()) EXPECT_FALSE(record.active);
}

// The error tells the caller that the new pair will not outlive this run, not that the refresh
// failed; the session goes on with the new pair and a problem in its snapshot.
TEST_F(RefreshTest, AFailedStoreAdoptsTheNewPairForThisRun) {
  sign_in();
  auto before = service->issue_lease();
  ASSERT_TRUE(before);
  store->fail_stores(true);
  api->script_refresh(ScriptedTokens{"user-1", "access-2", "refresh-2"});

  EXPECT_EQ(error_of(run(service->refresh_session())), AuthServiceError::PersistenceUnavailable);
  // The service has retired the old pair: the new one is held and used.
  EXPECT_EQ(token(), "access-2");
  const AuthSnapshot after = snapshot();
  EXPECT_EQ(after.phase, kSignedIn);
  EXPECT_EQ(after.problem, AuthProblem::CredentialStoreUnavailable);
  EXPECT_FALSE(service->revalidate_lease(*before));
  auto fresh = service->issue_lease();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(service->revalidate_lease(*fresh));

  // The next refresh sends the adopted refresh token.
  store->fail_stores(false);
  api->script_refresh(ScriptedTokens{"user-1", "access-3", "refresh-3"});
  ASSERT_TRUE(run(service->refresh_session()).has_value());
  // Shows that the whole pair was swapped: with only the access token adopted, this request would
  // have sent "refresh-1" again.
  EXPECT_EQ(api->last_refresh_token(), "refresh-2");
}

TEST_F(RefreshTest, ARefreshAtTheLastRevisionCommitsButIsRefused) {
  sign_in();
  api->script_refresh(ScriptedTokens{"user-1", "access-2", "refresh-2"});
  // Set after the sign-in, which publishes a snapshot itself. `adopt_tokens` swaps the pair before
  // it tries to publish, so the error comes from the refused revision and not from the exchange.
  run(service->set_revision_for_test(AuthSnapshot::kMaxRevision));
  EXPECT_EQ(error_of(run(service->refresh_session())), AuthServiceError::RuntimeUnavailable);
  EXPECT_EQ(snapshot().revision, AuthSnapshot::kMaxRevision);
}

TEST_F(RefreshTest, WithoutASessionThereIsNoTokenAndNoRefresh) {
  EXPECT_FALSE(token().has_value());
  EXPECT_FALSE(run(service->token_after_unauthorized()).has_value());
  EXPECT_EQ(error_of(run(service->refresh_session())), AuthServiceError::AuthenticationRequired);
  // Neither call reached the hosted service: without a session no refresh record is made.
  EXPECT_EQ(api->refresh_calls(), 0);
}

TEST_F(RefreshTest, StoppingTheServiceReleasesTheRefreshWaiters) {
  sign_in();
  api->hold().close();
  auto refreshing = begin(service->refresh_session());
  ASSERT_TRUE(eventually([&] { return api->hold().waiting() == 1; }));
  run(service->stop());
  // The request never gets an answer here; the waiter wakes because `FinishOnExit` in
  // `supervise_refresh` finishes the completion when the task is cancelled.
  EXPECT_FALSE(wait_for(refreshing).has_value());
  // The refresh task holds a shared pointer to the service, so a use count of 1 shows that its
  // frame is gone and only the fixture's pointer is left.
  EXPECT_TRUE(eventually([&] { return service->running_tasks() == 0 && service.use_count() == 1; }));
  api->hold().open();
}

}  // namespace
}  // namespace vz::account
