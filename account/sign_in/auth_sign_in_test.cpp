/*
 * Drives the service through whole browser sign-ins, with scripted doubles for the attempts, the
 * API, the browser and the store, and a clock moved by hand. A test sets up its answers, starts an
 * attempt, usually brings a code or lets time pass, and waits for the published snapshot to reach
 * the expected phase and problem. Work goes on after `start_sign_in` returns, so results of that
 * work are polled for before the doubles' records are read. Two parameterized suites run one body
 * each over a table of failures and a table of profile answers.
 */
#include <gtest/gtest.h>

#include "account/sign_in/test_support/sign_in_fixture.hpp"
#include "tests/support/error_of.hpp"

namespace vz::account {
namespace {

using domain::AuthPhase;
using domain::AuthProblem;
using domain::AuthServiceError;
using domain::AuthSnapshot;
using domain::SignInStep;
using testing::eventually;
using testing::fake_user;
using testing::ScriptedExchange;
using testing::ScriptedTokens;
using testing::signed_out_with;
using testing::SignInFixture;
using vz::testing::error_of;

// The problem is compared exactly: leaving the argument out demands a snapshot without a problem,
// it does not ignore one.
bool waiting_for_browser(const AuthSnapshot& s, std::optional<AuthProblem> problem = std::nullopt) {
  return s.phase == AuthPhase{AuthPhase::SigningIn{SignInStep::WaitingForBrowser}} && s.can_reopen_browser &&
         s.problem == problem;
}
// Looks at neither the user nor the token, so tests that depend on those check them separately.
bool signed_in(const AuthSnapshot& s, std::optional<AuthProblem> problem = std::nullopt) {
  return s.phase == AuthPhase{AuthPhase::SignedIn{}} && s.problem == problem;
}

class AuthSignInTest : public SignInFixture {
 protected:
  void SetUp() override { settle_signed_out(); }
  // Success means only that the attempt was accepted; its outcome comes later through the
  // snapshots. A failed assertion here leaves this helper but not the test body that called it.
  void start() { ASSERT_TRUE(run(service->start_sign_in()).has_value()); }
};

TEST_F(AuthSignInTest, TheBrowserRoundTripEndsSignedInWithTheSessionStored) {
  start();
  ASSERT_TRUE(snapshot_becomes([](const AuthSnapshot& s) { return waiting_for_browser(s); }));
  ASSERT_EQ(browser->opened().size(), 1u);
  // The redirect is a query value inside another URL, so it is searched for percent-encoded: %3A
  // is a colon and %2F a slash.
  EXPECT_NE(browser->opened()[0].find("redirect_uri=http%3A%2F%2F127.0.0.1%3A40001%2Fcallback"), std::string::npos);
  deliver_code();
  ASSERT_TRUE(snapshot_becomes([](const AuthSnapshot& s) { return signed_in(s); }));
  EXPECT_EQ(snapshot().user->email, "ada@example.com");
  EXPECT_EQ(token(), "access-1");
  // Read without polling: the record has to be in the store by the time the signed-in snapshot
  // appears.
  ASSERT_FALSE(store->stored().empty());
  EXPECT_TRUE(store->stored()[0].active);
  EXPECT_EQ(store->stored()[0].epoch, 1u);
  // The attempt's proof key went with it: the exchange's verifier is the
  // one whose challenge started the sign-in.
  const auto challenges = api->challenges();
  ASSERT_EQ(challenges.size(), 2u);
  EXPECT_EQ(challenges[0], challenges[1]);
  EXPECT_EQ(challenges[0], attempts->latest()->verifier().challenge());
  // The account sync follows and stores the session once more.
  EXPECT_TRUE(eventually([&] { return store->stored().size() == 2 && api->account_calls() == 1; }));
  EXPECT_TRUE(eventually([&] { return attempts->latest()->cancels() == 1; }));  // the listener is closed
  EXPECT_TRUE(run(service->sign_in_diagnostics()).empty());
  // A held session refuses a new start with the same error as a running attempt.
  EXPECT_EQ(error_of(run(service->start_sign_in())), AuthServiceError::Conflict);
}

TEST_F(AuthSignInTest, ASessionKeptOnlyInMemoryIsSignedInWithTheCredentialStoreProblem) {
  store->go_session_only_on_write();
  start();
  deliver_code();
  // Losing the lasting store does not fail the sign-in: the phase is still SignedIn, and the
  // problem travels beside it.
  EXPECT_TRUE(
      snapshot_becomes([](const AuthSnapshot& s) { return signed_in(s, AuthProblem::CredentialStoreUnavailable); }));
  // The account sync that follows keeps saying so.
  ASSERT_TRUE(eventually([&] { return api->account_calls() == 1 && store->stored().size() == 2; }));
  // The second store shows that the sync has written, not that it has finished publishing. The
  // pause gives a late snapshot time to arrive and wrongly clear the problem.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(signed_in(snapshot(), AuthProblem::CredentialStoreUnavailable));
}

TEST_F(AuthSignInTest, TheDeadlineWhileTheRecordIsWrittenSignsOutAndTheWriteStillCompletes) {
  store->set_fingerprint(std::string(64, 'f'));  // no fingerprint write on the way
  start();
  store->hang().close();
  deliver_code();
  // One waiter means that the session record's write is held at the gate. A fingerprint write
  // could be taken for it, which is why the fingerprint was set beforehand.
  ASSERT_TRUE(eventually([&] { return store->hang().waiting() == 1; }));
  clock.advance(std::chrono::milliseconds(AuthService::kSignInDeadlineMs));
  // The sign-out has to be published while the write still hangs, so the deadline may not wait for
  // the store.
  ASSERT_TRUE(snapshot_becomes([](const AuthSnapshot& s) { return signed_out_with(s, AuthProblem::SignInTimedOut); }));
  EXPECT_TRUE(store->stored().empty());
  store->hang().open();
  // The order of the two records matters. If the signed-out one were written first, the late
  // active one would be last, and the store would end on a session the user no longer has.
  ASSERT_TRUE(eventually([&] { return store->stored().size() == 2; }));
  EXPECT_TRUE(store->stored()[0].active);
  EXPECT_FALSE(store->stored()[1].active);  // the signed-out record comes after
  // The write that finished late must neither publish a sign-in nor leave a token behind.
  EXPECT_TRUE(signed_out_with(snapshot(), AuthProblem::SignInTimedOut));
  EXPECT_FALSE(token().has_value());
}

TEST_F(AuthSignInTest, ARefusedCodeKeepsTheAttemptWaitingUntilALaterCodeSignsIn) {
  // Only one failure is scripted, so the first code is refused and the second gets the double's
  // normal successful answer.
  api->script_exchange(SignInApiFailure::Unavailable);
  start();
  deliver_code(std::string(64, 'f'));
  // The refusal is shown while the browser may still bring the right code.
  ASSERT_TRUE(
      snapshot_becomes([](const AuthSnapshot& s) { return waiting_for_browser(s, AuthProblem::ServiceUnavailable); }));
  EXPECT_EQ(attempts->latest()->refused(), 1);
  // The listener has to stay open after a refusal, or the later code could not reach this attempt.
  EXPECT_EQ(attempts->latest()->cancels(), 0);
  deliver_code();
  ASSERT_TRUE(snapshot_becomes([](const AuthSnapshot& s) { return signed_in(s); }));
  EXPECT_EQ(token(), "access-1");
}

TEST_F(AuthSignInTest, AttemptsWithRefusedCodesEndAtTheDeadlineWithTheLatestRefusal) {
  api->script_exchange(SignInApiFailure::Unavailable);
  api->script_exchange(SignInApiFailure::InvalidResponse);
  start();
  deliver_code(std::string(64, 'e'));
  // Waiting for the first refusal before sending the next code keeps the exchanges in script
  // order: Unavailable first, then InvalidResponse.
  ASSERT_TRUE(eventually([&] { return attempts->latest()->refused() == 1; }));
  deliver_code(std::string(64, 'f'));
  ASSERT_TRUE(eventually([&] { return attempts->latest()->refused() == 2; }));
  EXPECT_TRUE(waiting_for_browser(snapshot(), AuthProblem::UnexpectedResponse));
  clock.advance(std::chrono::milliseconds(AuthService::kSignInDeadlineMs));
  // A refusal outranks the timeout, and the last one wins: Unavailable then InvalidResponse ends
  // as UnexpectedResponse, neither ServiceUnavailable nor SignInTimedOut.
  ASSERT_TRUE(
      snapshot_becomes([](const AuthSnapshot& s) { return signed_out_with(s, AuthProblem::UnexpectedResponse); }));
  EXPECT_FALSE(token().has_value());
  EXPECT_TRUE(eventually([&] { return attempts->latest()->cancels() >= 1; }));
}

TEST_F(AuthSignInTest, NoCallbackWithinFiveMinutesTimesOutAndKeepsTheListenersRefusals) {
  start();
  // `latest()` is tested first because it may be null until a listener is bound. The clock moves
  // only once the attempt waits, so the deadline falls in the wait for the callback.
  ASSERT_TRUE(eventually([&] { return attempts->latest() && attempts->latest()->waiting(); }));
  clock.advance(std::chrono::milliseconds(AuthService::kSignInDeadlineMs));
  ASSERT_TRUE(snapshot_becomes([](const AuthSnapshot& s) { return signed_out_with(s, AuthProblem::SignInTimedOut); }));
  // The listener's refusals can still be read after the attempt is over; a sign-in that met none
  // leaves this list empty.
  EXPECT_EQ(run(service->sign_in_diagnostics()), SignInRejections{"callback_query"});
  EXPECT_TRUE(eventually([&] { return attempts->latest()->cancels() >= 1; }));
}

TEST_F(AuthSignInTest, ABrowserThatFailsLeavesTheAttemptWaitingAndReopenClearsTheProblem) {
  browser->fail(true);
  start();
  ASSERT_TRUE(
      snapshot_becomes([](const AuthSnapshot& s) { return waiting_for_browser(s, AuthProblem::BrowserUnavailable); }));
  EXPECT_EQ(error_of(run(service->reopen_sign_in_browser())), AuthServiceError::BrowserUnavailable);
  browser->fail(false);
  ASSERT_TRUE(run(service->reopen_sign_in_browser()).has_value());
  // Read at once: the problem has to be cleared before the reopen call returns.
  EXPECT_TRUE(waiting_for_browser(snapshot()));
  // Of three tries to open the page, at the start, in the failed reopen and in the good one, only
  // the last is recorded.
  EXPECT_EQ(browser->opened().size(), 1u);
  deliver_code();
  EXPECT_TRUE(snapshot_becomes([](const AuthSnapshot& s) { return signed_in(s); }));
  // Once signed in, there is no waiting attempt whose page could be opened again.
  EXPECT_EQ(error_of(run(service->reopen_sign_in_browser())), AuthServiceError::SignInUnavailable);
}

TEST_F(AuthSignInTest, CancelSignsOutWithoutAProblemAndTheTaskPublishesNothingAfter) {
  start();
  ASSERT_TRUE(snapshot_becomes([](const AuthSnapshot& s) { return waiting_for_browser(s); }));
  ASSERT_TRUE(run(service->cancel_sign_in()).has_value());
  EXPECT_TRUE(signed_out_with(snapshot(), std::nullopt));
  // Each publish raises the revision by one, so an unchanged revision proves that nothing was
  // published, not even a snapshot with the same content.
  const auto revision = snapshot().revision;
  EXPECT_TRUE(eventually([&] { return attempts->latest()->cancels() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(snapshot().revision, revision);
  // Nothing to cancel now.
  ASSERT_TRUE(run(service->cancel_sign_in()).has_value());
  EXPECT_EQ(snapshot().revision, revision);
}

TEST_F(AuthSignInTest, CancelWithAMemoryOnlyStoreTellsTheWindow) {
  store->set_session_only(true);
  start();
  ASSERT_TRUE(snapshot_becomes([](const AuthSnapshot& s) { return waiting_for_browser(s); }));
  ASSERT_TRUE(run(service->cancel_sign_in()).has_value());
  // The waiting snapshot showed no problem; the store's state is first reported with the sign-out,
  // where a cancel with a lasting store reports none.
  EXPECT_TRUE(signed_out_with(snapshot(), AuthProblem::CredentialStoreUnavailable));
}

TEST_F(AuthSignInTest, APrewarmedListenerIsUsedUntilItIsFiveMinutesOld) {
  run(service->prewarm_sign_in());
  run(service->prewarm_sign_in());
  EXPECT_EQ(attempts->binds(), 1);  // twice within five minutes binds once
  // One millisecond short of the lifetime is the greatest age at which the listener is still used;
  // the next test takes the exact lifetime, which is already too old.
  clock.advance(std::chrono::milliseconds(AuthService::kPrewarmLifetimeMs - 1));
  start();
  deliver_code();
  ASSERT_TRUE(snapshot_becomes([](const AuthSnapshot& s) { return signed_in(s); }));
  EXPECT_EQ(attempts->binds(), 1);
}

TEST_F(AuthSignInTest, APrewarmedListenerFiveMinutesOldIsClosedAndANewOneBound) {
  run(service->prewarm_sign_in());
  // Kept in a variable because `latest()` names the new listener after the second bind, and the
  // old one's cancel is checked below.
  const auto prewarmed = attempts->latest();
  clock.advance(std::chrono::milliseconds(AuthService::kPrewarmLifetimeMs));
  start();
  ASSERT_TRUE(eventually([&] { return attempts->binds() == 2; }));
  EXPECT_TRUE(eventually([&] { return prewarmed->cancels() == 1; }));
  deliver_code();
  EXPECT_TRUE(snapshot_becomes([](const AuthSnapshot& s) { return signed_in(s); }));
}

// A failure on the way ends signed out with the problem the window shows.
struct FailureCase {
  std::string name;
  std::function<void(SignInFixture&)> prepare;
  // Empty when the attempt fails before a callback matters; otherwise the code or the failure that
  // the listener hands over.
  std::optional<std::expected<std::string, SignInAttemptFailure>> callback;
  AuthProblem problem;
  bool record_written = true;  // the signed-out record at the end
};

class SignInFailureTest : public AuthSignInTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SignInFailureTest, EndsSignedOutWithItsProblem) {
  GetParam().prepare(*this);
  start();
  if (GetParam().callback) {
    ASSERT_TRUE(eventually([&] { return attempts->latest() && attempts->latest()->waiting(); }));
    attempts->latest()->deliver(*GetParam().callback);
  }
  const AuthProblem problem = GetParam().problem;
  ASSERT_TRUE(snapshot_becomes([&](const AuthSnapshot& s) { return signed_out_with(s, problem); }));
  EXPECT_FALSE(token().has_value());
  // When stores fail there is no signed-out record to look for, so the case ends here.
  if (!GetParam().record_written) return;
  ASSERT_TRUE(eventually([&] { return !store->stored().empty(); }));
  EXPECT_FALSE(store->stored().back().active);
  // A new attempt may start.
  EXPECT_TRUE(eventually([&] { return run(service->last_teardown_failed()) == false; }));
}

const std::string kSignInCode(64, 'c');

// The rows follow the attempt's course: bind, start call, page destination, callback, store. The
// last lambda turns each name into part of a test name, so names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Steps, SignInFailureTest,
    ::testing::Values(
        FailureCase{"BindFails", [](auto& f) { f.attempts->fail(true); }, std::nullopt, AuthProblem::SignInUnavailable},
        FailureCase{"StartUnavailable", [](auto& f) { f.api->fail_initialize(SignInApiFailure::Unavailable); },
                    std::nullopt, AuthProblem::ServiceUnavailable},
        FailureCase{"StartInvalid", [](auto& f) { f.api->fail_initialize(SignInApiFailure::InvalidResponse); },
                    std::nullopt, AuthProblem::UnexpectedResponse},
        FailureCase{"PageForAnotherAttempt", [](auto& f) { f.api->answer_foreign_destination(true); }, std::nullopt,
                    AuthProblem::UnexpectedResponse},
        FailureCase{"BrowserBroughtAnError", [](auto&) {}, std::unexpected(SignInAttemptFailure::Failed),
                    AuthProblem::UnexpectedResponse},
        FailureCase{"ListenerFailed", [](auto&) {}, std::unexpected(SignInAttemptFailure::Unavailable),
                    AuthProblem::SignInUnavailable},
        FailureCase{"StoreFails", [](auto& f) { f.store->fail_stores(true); }, kSignInCode,
                    AuthProblem::SessionUnavailable, false}),
    [](const auto& info) { return info.param.name; });

// The profile after the exchange: refreshed once on a 401, or the
// exchange's user when the profile cannot be read.
struct ProfileCase {
  std::string name;
  std::vector<testing::ProfileAnswer> answers;
  std::optional<AuthProblem> signed_out_with;  // none: signed in
  // The token expected on each profile read, in order; the last one is also the session's token
  // when the case signs in.
  std::vector<std::string> bearers;
};

class SignInProfileTest : public AuthSignInTest, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(SignInProfileTest, DecidesTheSession) {
  for (const auto& answer : GetParam().answers) api->script_profile(answer);
  // Scripted for every case, though only an Unauthorized answer leads to a refresh.
  api->script_refresh(ScriptedTokens{"user-1", "access-2", "refresh-2"});
  start();
  deliver_code();
  const auto problem = GetParam().signed_out_with;
  ASSERT_TRUE(
      snapshot_becomes([&](const AuthSnapshot& s) { return problem ? signed_out_with(s, *problem) : signed_in(s); }));
  auto bearers = api->bearer_tokens();
  // Taking the smaller size cuts off later reads but never pads the list: if two reads are
  // expected and one came, the list stays at one and the comparison fails.
  bearers.resize(std::min(bearers.size(), GetParam().bearers.size()));  // account reads come after
  EXPECT_EQ(bearers, GetParam().bearers);
  if (!problem) EXPECT_EQ(token(), GetParam().bearers.back());
}

const auto kUnauthorized = std::unexpected(AuthApiFailure::Unauthorized);

// Only one refresh is tried: access-1 is refused, access-2 is tried, and a second 401 ends in
// SignInRefused. An unreadable profile falls back to the exchanged user, but an unavailable
// service or a different user ends the attempt.
INSTANTIATE_TEST_SUITE_P(
    Answers, SignInProfileTest,
    ::testing::Values(
        ProfileCase{
            "UnauthorizedThenRefreshedThenUser", {kUnauthorized, fake_user()}, std::nullopt, {"access-1", "access-2"}},
        ProfileCase{
            "UnauthorizedTwice", {kUnauthorized, kUnauthorized}, AuthProblem::SignInRefused, {"access-1", "access-2"}},
        ProfileCase{"InvalidFallsBackToTheExchangedUser",
                    {std::unexpected(AuthApiFailure::InvalidResponse)},
                    std::nullopt,
                    {"access-1"}},
        ProfileCase{"Unavailable",
                    {std::unexpected(AuthApiFailure::Unavailable)},
                    AuthProblem::ServiceUnavailable,
                    {"access-1"}},
        ProfileCase{"Refused", {std::unexpected(AuthApiFailure::Rejected)}, AuthProblem::SignInRefused, {"access-1"}},
        ProfileCase{"AnotherUser", {fake_user("user-2")}, AuthProblem::UnexpectedResponse, {"access-1"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(AuthSignInTest, StartingIsRefusedUnlessSignedOutWithNoAttempt) {
  start();
  // There is no wait between the two calls, so the first must have registered its attempt before
  // it returned.
  EXPECT_EQ(error_of(run(service->start_sign_in())), AuthServiceError::Conflict);
}

}  // namespace
}  // namespace vz::account
