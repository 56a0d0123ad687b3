/*
 * Drives the account sync that follows a restored session, against a scripted account API, a
 * record store and a test clock. Each test scripts its answers first and then restores, because
 * the restore itself sets the sync going. The sync runs in the background, so results are polled
 * for through the snapshot, the stored records and the API's call counts. Closing the account hold
 * parks the request, which lets a test act while it is in flight.
 */
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/sign_in/test_support/sign_in_fixture.hpp"
#include "libs/core/log.hpp"
#include "tests/support/error_of.hpp"

namespace vz::account {
namespace {

using domain::AuthPhase;
using domain::AuthProblem;
using domain::AuthSnapshot;
using testing::eventually;
using testing::fake_user;
using testing::ScriptedTokens;
using testing::SignInFixture;

// A restored session, whose restore starts the sync.
class AuthAccountSyncTest : public SignInFixture {
 protected:
  // The record and fingerprint have to be in the store before the restore reads them. Scripts,
  // holds and observers have to be in place before this call too.
  void restore_signed_in() {
    store->set_record(testing::test_session(5));
    store->set_fingerprint("fingerprint-0123456789abcdef");
    ASSERT_TRUE(run(service->restore()).has_value());
  }
};

// One row of the outcome table, filled by position, so the field order matters. Answers are used
// up in order, one per account request, and bearers lists the access token expected on each
// request.
struct SyncCase {
  std::string name;
  std::vector<testing::AccountReplyScript> answers;
  bool signed_in = true;
  std::optional<AuthProblem> problem;
  std::size_t writes = 0;  // records stored by the sync (and its end)
  std::vector<std::string> bearers;
};

class AccountSyncOutcomeTest : public AuthAccountSyncTest, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(AccountSyncOutcomeTest, SettlesTheSession) {
  for (const auto& answer : GetParam().answers) api->script_account(answer);
  // Scripted for every row, but only rows whose first answer is Unauthorized go on to use
  // access-2.
  api->script_refresh(ScriptedTokens{"user-1", "access-2", "refresh-2"});
  // Holding the request until the restore has returned keeps the sync's outcome from mixing with
  // the restore's own result.
  api->account_hold().close();
  restore_signed_in();
  api->account_hold().open();
  const bool in = GetParam().signed_in;
  const auto problem = GetParam().problem;
  // Phase and problem alone are not enough: a row that stays signed in without a problem may match
  // before the sync has answered, and a sign-out changes the snapshot before its record is
  // written. The write count covers both.
  ASSERT_TRUE(eventually([&] {
    const AuthSnapshot s = snapshot();
    return s.problem == problem &&
           s.phase == (in ? AuthPhase{AuthPhase::SignedIn{}} : AuthPhase{AuthPhase::SignedOut{}}) &&
           store->stored().size() >= GetParam().writes;
  }));
  // The wait above accepts extra writes, so this pause gives a surplus one time to show before the
  // exact comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto stored = store->stored();
  // A refresh that committed stores its pair too.
  EXPECT_EQ(stored.size(), GetParam().writes);
  // The signed-out record must come last. In UnauthorizedAfterARefresh the refresh stores its pair
  // first and the ended session its record second, which makes two writes.
  if (!in) EXPECT_FALSE(stored.back().active);
  auto bearers = api->bearer_tokens();
  EXPECT_EQ(bearers, GetParam().bearers);
}

const auto kSyncUnauthorized = std::unexpected(AuthApiFailure::Unauthorized);
// Changes the name but keeps the default id, since an answer with another id ends the session.
domain::AuthUser renamed() {
  auto user = fake_user();
  user.name = "Ada L.";
  return user;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AccountSyncOutcomeTest,
    ::testing::Values(SyncCase{"UserStoredAgain", {AccountAnswer{renamed()}}, true, std::nullopt, 1, {"access-1"}},
                      SyncCase{"Invalid",
                               {std::unexpected(AuthApiFailure::InvalidResponse)},
                               true,
                               AuthProblem::UnexpectedResponse,
                               0,
                               {"access-1"}},
                      SyncCase{"Unavailable",
                               {std::unexpected(AuthApiFailure::Unavailable)},
                               true,
                               AuthProblem::ServiceUnavailable,
                               0,
                               {"access-1"}},
                      SyncCase{"Refused",
                               {std::unexpected(AuthApiFailure::Rejected)},
                               false,
                               AuthProblem::SessionUnavailable,
                               1,
                               {"access-1"}},
                      SyncCase{"ForeignUserEndsTheSession",
                               {AccountAnswer{fake_user("user-2")}},
                               false,
                               AuthProblem::SessionUnavailable,
                               1,
                               {"access-1"}},
                      SyncCase{"UnauthorizedThenRefreshed",
                               {kSyncUnauthorized, AccountAnswer{fake_user()}},
                               true,
                               std::nullopt,
                               2,
                               {"access-1", "access-2"}},
                      SyncCase{"UnauthorizedAfterARefresh",
                               {kSyncUnauthorized, kSyncUnauthorized},
                               false,
                               AuthProblem::SessionUnavailable,
                               2,
                               {"access-1", "access-2"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(AuthAccountSyncTest, TheTakenOverUserIsShown) {
  api->script_account(AccountAnswer{renamed()});
  restore_signed_in();
  ASSERT_TRUE(eventually([&] {
    const AuthSnapshot s = snapshot();
    return s.user && s.user->name == "Ada L.";
  }));
}

// The clock moves only once the request is parked, so the whole bound elapses while it waits.
// Running out of time reports a problem but keeps the session.
TEST_F(AuthAccountSyncTest, AnAccountReadLongerThanThirtySecondsCountsAsUnavailable) {
  api->account_hold().close();
  restore_signed_in();
  ASSERT_TRUE(eventually([&] { return api->account_hold().waiting() == 1; }));
  clock.advance(AuthService::kAccountSyncBound);
  ASSERT_TRUE(eventually([&] { return snapshot().problem == AuthProblem::ServiceUnavailable; }));
  EXPECT_EQ(snapshot().phase, AuthPhase{AuthPhase::SignedIn{}});
  api->account_hold().open();
}

TEST_F(AuthAccountSyncTest, TheRuntimeConfigurationReachesTheObserverOnlyWhenUsable) {
  // Shared with the sink and the observer, which the service's tasks may
  // still call after this body has returned.
  struct Heard {
    // Guards both vectors, which the callbacks fill while the test body reads them.
    std::mutex mutex;
    std::vector<persistence::TerminalHostSwitches> seen;
    std::vector<std::string> lines;
  };
  auto heard = std::make_shared<Heard>();
  core::set_log_sink([heard](std::string_view line) {
    std::lock_guard lock(heard->mutex);
    heard->lines.emplace_back(line);
  });
  // Removes the sink on every way out, including the early return of a failed ASSERT.
  struct SinkReset {
    ~SinkReset() { core::set_log_sink({}); }
  } sink_reset;
  service->observe_runtime_config([heard](const persistence::TerminalHostSwitches& switches) {
    std::lock_guard lock(heard->mutex);
    heard->seen.push_back(switches);
  });
  // What the hosted client gives for a schemaVersion 2 answer: a failure.
  api->script_config(std::unexpected(AuthApiFailure::InvalidResponse));
  api->script_config(persistence::TerminalHostSwitches{.linux = true});
  api->script_account(kSyncUnauthorized);
  api->script_refresh(ScriptedTokens{"user-1", "access-2", "refresh-2"});
  restore_signed_in();
  // The caller must hold the mutex; locking it again in here would deadlock.
  const auto unavailable_lines = [&] {
    return std::count_if(heard->lines.begin(), heard->lines.end(),
                         [](const std::string& l) { return l.find("auth.runtime_config_unavailable") != l.npos; });
  };
  // Fetched before each account request: twice around the refresh.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(heard->mutex);
    return api->config_calls() == 2 && heard->seen.size() == 1 && unavailable_lines() == 1;
  }));
  std::lock_guard lock(heard->mutex);
  EXPECT_TRUE(heard->seen[0].linux);
  EXPECT_EQ(unavailable_lines(), 1);
}

TEST_F(AuthAccountSyncTest, WithoutAnObserverNoConfigurationIsAskedFor) {
  restore_signed_in();
  // Waiting for the sync's stored record first gives the zero below its meaning: the sync has got
  // through without asking.
  ASSERT_TRUE(eventually([&] { return api->account_calls() == 1 && store->stored().size() == 1; }));
  EXPECT_EQ(api->config_calls(), 0);
}

TEST_F(AuthAccountSyncTest, ASignOutDuringTheSyncLeavesTheLateAnswerWithoutEffect) {
  api->account_hold().close();
  restore_signed_in();
  ASSERT_TRUE(eventually([&] { return api->account_hold().waiting() == 1; }));
  ASSERT_TRUE(run(service->sign_out()).has_value());
  // Taken after the sign-out has finished, so any later publication by the released answer would
  // show as a higher revision.
  const auto revision = snapshot().revision;
  api->account_hold().open();
  // Nothing is expected to happen, so there is no condition to poll for, only time to allow.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(snapshot().revision, revision);
  EXPECT_EQ(store->stored().size(), 1u);  // the sign-out's record only
}

}  // namespace
}  // namespace vz::account
