/*
 * Runs the session command bodies against a sign-in service on fake ports and checks both their
 * replies and their side effects. The fixture ties the commands' hooks to counters, so a test can
 * tell how often a command started the account's work, cancelled it or reported an id. Replies are
 * compared as JSON text where their exact shape matters, and by error code where a refusal is
 * expected. Steps within a test build on each other: the expected revisions and counts hold only
 * in the order written. The last test uses commands without a service and checks the local
 * session.
 */
#include "account/sign_in/auth_session_commands.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "account/sign_in/test_support/sign_in_fixture.hpp"
#include "libs/core/crypto.hpp"
#include "tests/support/error_of.hpp"

namespace vz::account::session_commands_test {
namespace {

using account::testing::eventually;
using account::testing::SignInFixture;
using vz::testing::error_of;

// Compares exact text, so a test also fixes the order of the fields and which empty ones are left
// out: a signed-out view has neither a `user` nor a `local` key.
std::string json_of(const AuthSnapshotView& view) {
  return describe(std::type_identity<AuthSnapshotView>{}).write(view)->dump();
}

// Returns an owned string, since the reply passed in is often a temporary that ends with the
// expression.
std::string code_of(const AuthReply& reply) { return std::string(error_of(reply).error.code); }

// The session commands over a sign-in service on the fake ports, with hooks
// that count what the commands start, cancel and report.
class SessionCommandsTest : public SignInFixture {
 protected:
  SessionCommandsTest() : commands(std::make_shared<AuthSessionCommands>()) {
    commands->service = service;
    commands->hooks.start_signed_in_work = [this] { ++starts; };
    commands->hooks.cancel_dictation = [this] { ++dictation_cancels; };
    // The awaitable runs its body only once it is awaited, so this counts cancellations that were
    // really carried out, not mere calls of the hook.
    commands->hooks.cancel_account_scoped_work = [this]() -> boost::asio::awaitable<void> {
      ++scoped_cancels;
      co_return;
    };
    // Durations recorded under other ids are ignored, so the count stands for bootstraps alone.
    commands->hooks.record_duration = [this](std::string_view id, std::chrono::nanoseconds) {
      if (id == "auth.bootstrap") ++bootstrap_records;
    };
    // An optional string cannot be atomic like the counters, so the mutex guards it, and
    // `reported_user` copies it out under the same lock.
    commands->hooks.set_crash_report_user = [this](const std::optional<std::string>& id) {
      std::lock_guard lock(user_mutex);
      crash_user = id;
      ++user_sets;
    };
  }

  std::optional<std::string> reported_user() {
    std::lock_guard lock(user_mutex);
    return crash_user;
  }

  std::shared_ptr<AuthSessionCommands> commands;
  std::atomic<int> starts{0};
  std::atomic<int> dictation_cancels{0};
  std::atomic<int> scoped_cancels{0};
  std::atomic<int> bootstrap_records{0};
  std::atomic<int> user_sets{0};
  std::mutex user_mutex;
  std::optional<std::string> crash_user;  // guarded by user_mutex
};

TEST_F(SessionCommandsTest, BootstrapRestoresAndStartsTheAccountsBackgroundWorkOnlyWhenSignedIn) {
  auto first = run(auth_bootstrap_body(commands));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(json_of(*first), R"({"schemaVersion":2,"revision":1,"phase":{"kind":"signedOut"},"canReopenBrowser":false})");
  EXPECT_EQ(starts.load(), 0);
  EXPECT_EQ(bootstrap_records.load(), 1);

  sign_in();
  // Two bootstraps here and the snapshot below give the three starts expected at the end; the
  // signed-out bootstrap above gave none.
  for (int call = 0; call < 2; ++call) {
    auto again = run(auth_bootstrap_body(commands));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->phase.kind, AuthPhaseKind::SignedIn);
    EXPECT_EQ(again->user->email, "ada@example.com");
    EXPECT_FALSE(again->local.has_value());
  }
  ASSERT_TRUE(run(auth_snapshot_body(commands)).has_value());
  // Every signed-in answer asks again; the scheduler and the wakes ignore a
  // start while they run.
  EXPECT_EQ(starts.load(), 3);
  EXPECT_EQ(store->record_loads(), 1) << "one restore for every bootstrap";
}

TEST_F(SessionCommandsTest, PagesOpenOnlyWhereTheirRuleAllowsAndAnswerAConflictWhenTheStateMoved) {
  settle_signed_out();
  auto terms = run(auth_open_terms_body(commands));
  ASSERT_TRUE(terms.has_value());
  EXPECT_EQ(terms->phase.kind, AuthPhaseKind::SignedOut);
  EXPECT_EQ(browser->opened(), std::vector<std::string>{"/terms"});

  // Waiting for the browser, with no session: the page opens, but the
  // state is no longer the signed-out one it was opened from.
  ASSERT_TRUE(run(auth_begin_sign_in_body(commands)).has_value());
  // Beginning a sign-in answers before the attempt's task has reached the browser, so a check made
  // at once would race with that task.
  ASSERT_TRUE(snapshot_becomes([](const domain::AuthSnapshot& s) { return s.can_reopen_browser; }));
  EXPECT_EQ(code_of(run(auth_open_privacy_body(commands))), "auth_conflict");
  EXPECT_EQ(browser->opened().back(), "/privacy");
  ASSERT_TRUE(run(auth_cancel_sign_in_body(commands)).has_value());

  sign_in(5);
  // Counted right before the refused command: an unchanged number shows that the refusal came
  // before the browser was asked.
  const std::size_t opened = browser->opened().size();
  EXPECT_EQ(code_of(run(auth_open_signup_body(commands))), "auth_conflict");
  EXPECT_EQ(browser->opened().size(), opened) << "no sign-up page while signed in";
  ASSERT_TRUE(run(auth_open_privacy_body(commands)).has_value());

  // Nothing about the session changes here, so a failing browser must get its own code and not the
  // conflict of a moved state.
  browser->fail(true);
  EXPECT_EQ(code_of(run(auth_open_terms_body(commands))), "auth_browser_unavailable");
}

TEST_F(SessionCommandsTest, SignInCommandsAnswerTheSnapshotOrTheirMappedError) {
  settle_signed_out();
  EXPECT_TRUE(run(auth_sign_in_diagnostics_body(commands))->rejections.empty());
  ASSERT_TRUE(run(auth_cancel_sign_in_body(commands)).has_value()) << "nothing to cancel: the snapshot";

  attempts->hold().close();  // the attempt stays at its first step
  auto begun = run(auth_begin_sign_in_body(commands));
  ASSERT_TRUE(begun.has_value());
  // Settling took revision 1 and the cancel with nothing to cancel published nothing, so beginning
  // takes revision 2.
  EXPECT_EQ(json_of(*begun),
            R"({"schemaVersion":2,"revision":2,"phase":{"kind":"signingIn","step":"starting"},"canReopenBrowser":false})");
  // Held at its first step, the attempt has no destination to reopen yet, while its registration
  // already blocks a second begin.
  EXPECT_EQ(code_of(run(auth_reopen_sign_in_body(commands))), "sign_in_unavailable");
  EXPECT_EQ(code_of(run(auth_begin_sign_in_body(commands))), "auth_conflict");
  attempts->hold().open();
  ASSERT_TRUE(snapshot_becomes([](const domain::AuthSnapshot& s) { return s.can_reopen_browser; }));
  auto reopened = run(auth_reopen_sign_in_body(commands));
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->phase.step, domain::SignInStep::WaitingForBrowser);
  ASSERT_TRUE(run(auth_cancel_sign_in_body(commands)).has_value());
  // The cancelled attempt is no longer registered, so this answer comes from the rejections kept
  // in the service's state.
  EXPECT_EQ(run(auth_sign_in_diagnostics_body(commands))->rejections, std::vector<std::string>{"callback_query"});

  sign_in(7);
  auto prewarmed = run(auth_prewarm_sign_in_body(commands));
  ASSERT_TRUE(prewarmed.has_value());
  EXPECT_EQ(prewarmed->phase.kind, AuthPhaseKind::SignedIn);
  EXPECT_EQ(attempts->binds(), 1) << "nothing is bound while signed in";
}

TEST_F(SessionCommandsTest, SignOutCancelsTheAccountsWorkAndReportsATeardownPastItsBound) {
  sign_in();
  auto out = run(auth_sign_out_body(commands));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->phase.kind, AuthPhaseKind::SignedOut);
  EXPECT_EQ(dictation_cancels.load(), 1);
  EXPECT_EQ(scoped_cancels.load(), 1);

  sign_in(3);
  // The teardown needs 45 seconds, longer than the command waits: advancing the clock by 30 ends
  // the wait with an error, and 15 more let the teardown finish.
  teardown->set_duration(std::chrono::seconds(45));
  auto hanging = begin(auth_sign_out_body(commands));
  // The waits must be pending before the fake clock moves; one that began after the advance would
  // count from the later time and not come due.
  ASSERT_TRUE(eventually([&] { return teardown->calls() == 2 && clock.pending_waits() >= 2; }));
  clock.advance(std::chrono::seconds(30));
  EXPECT_EQ(code_of(account::testing::wait_for(hanging)), "auth_service_unavailable");
  EXPECT_EQ(run(auth_snapshot_body(commands))->phase.kind, AuthPhaseKind::SignedOut);
  EXPECT_EQ(scoped_cancels.load(), 2) << "signed out all the same: its work is cancelled";
  clock.advance(std::chrono::seconds(15));
  ASSERT_TRUE(eventually([&] { return teardown->finished() == 2; }));

  // Signing out again while signed out ends whatever is left.
  teardown->set_duration(std::chrono::milliseconds(0));
  EXPECT_TRUE(run(auth_sign_out_body(commands)).has_value());
  EXPECT_EQ(dictation_cancels.load(), 3) << "the take ends before the service is asked";
}

TEST_F(SessionCommandsTest, CrashReportsCarryADigestOfTheAccountIdOnlyWhileSignedIn) {
  // Until the state has settled, `ready` is false, so a missing id is not mistaken for a
  // signed-out user.
  auto restoring = run(telemetry_identity_body(commands));
  EXPECT_FALSE(restoring->ready);
  EXPECT_FALSE(restoring->id.has_value());

  // The id ends in a two-byte UTF-8 character, which makes the expected digest depend on the raw
  // bytes of the id.
  sign_in(1, "user-\xc3\xa9");
  auto identity = run(telemetry_identity_body(commands));
  ASSERT_TRUE(identity->id.has_value());
  EXPECT_TRUE(identity->ready);
  EXPECT_EQ(*identity->id, core::sha256_hex(std::string_view("velmora-zenth:account:v1:user-\xc3\xa9")));
  EXPECT_EQ(reported_user(), identity->id);
  EXPECT_EQ(run(telemetry_identity_body(commands))->id, identity->id) << "the same account, the same id";

  ASSERT_TRUE(run(auth_sign_out_body(commands)).has_value());
  auto after = run(telemetry_identity_body(commands));
  EXPECT_FALSE(after->id.has_value());
  EXPECT_FALSE(reported_user().has_value());
  // Four identity calls, four reports: before the restore, twice signed in and once signed out.
  // Repeating an unchanged id reports it again.
  EXPECT_EQ(user_sets.load(), 4);
}

TEST(LocalSessionCommands, TheLocalSessionIsSignedInOfflineAndRefusesTheHostedCommands) {
  // No `service` is set on these commands, and that alone makes the session the local one.
  auto commands = std::make_shared<AuthSessionCommands>();
  int starts = 0;
  commands->hooks.start_signed_in_work = [&] { ++starts; };
  // The bodies share one signature, so they fit in one list. Revision 0 in each answer shows that
  // nothing was ever published.
  for (auto body : {auth_bootstrap_body, auth_snapshot_body, auth_prewarm_sign_in_body}) {
    auto reply = vz::testing::run_to_completion(body(commands));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(json_of(*reply),
              R"({"schemaVersion":2,"revision":0,"phase":{"kind":"signedIn"},"canReopenBrowser":false,"local":true})");
  }
  EXPECT_EQ(starts, 2) << "bootstrap and snapshot start the account's work";
  for (auto body : {auth_begin_sign_in_body, auth_cancel_sign_in_body, auth_reopen_sign_in_body, auth_sign_out_body,
                    auth_open_signup_body, auth_open_terms_body, auth_open_privacy_body}) {
    auto reply = vz::testing::run_to_completion(body(commands));
    EXPECT_EQ(domain::to_json(error_of(reply).error).dump(),
              R"({"code":"hosted_service_not_configured","message":"Velmora is running without an account. Set up a hosted service in Settings to sign in."})");
  }
  EXPECT_TRUE(vz::testing::run_to_completion(auth_sign_in_diagnostics_body(commands))->rejections.empty());
  auto identity = vz::testing::run_to_completion(telemetry_identity_body(commands));
  EXPECT_TRUE(identity->ready);
  EXPECT_FALSE(identity->id.has_value());
}

}  // namespace
}  // namespace vz::account::session_commands_test
