// The authority behind a gateway session against a real database, the
// connection store over a vault in memory, a token endpoint on this machine
// and a scripted approval dialog: the connection checks, the refresh of an
// expiring grant with its write-back, the needs-sign-in status, and every
// way an approval can go.

#include <atomic>
#include <future>
#include <thread>

#include "libs/core/async/deadline.hpp"

#include "libs/core/crypto.hpp"
#include "plugins/authority/authority_test_support.hpp"
#include "plugins/gateway/approval_text.hpp"
#include "plugins/oauth/token_request.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/fake_hosted_service.hpp"

namespace vz::plugins {
namespace {

using core::Json;
using gateway::Outcome;
using policy::Risk;
using vz::testing::error_of;
using vz::testing::FakeHostedService;

constexpr std::string_view kTokenAnswer =
    R"({"access_token":"new-access","refresh_token":"new-refresh","expires_in":3600,"token_type":"Bearer"})";

Credential grant(std::uint64_t expires_at, bool with_refresh = true) {
  OAuthGrant grant;
  grant.access = VaultSecret(std::string("old-access"));
  if (with_refresh) grant.refresh = VaultSecret(std::string("old-refresh"));
  grant.client_id = "client";
  grant.client_auth_method = "none";
  grant.token_url = "https://auth.example.com/oauth/token";
  grant.expires_at = expires_at;
  return Credential{Credential::OAuth{std::move(grant)}};
}

std::string access_of(const Credential& credential) {
  if (const auto* oauth = std::get_if<Credential::OAuth>(&credential.kind)) {
    return std::string(oauth->grant.access.reveal());
  }
  return std::string(std::get<Credential::Key>(credential.kind).secret.reveal());
}

class NativeAuthorityTest : public testing::AuthorityFixture {
 protected:
  NativeAuthorityTest() {
    route(tokens_.port());
    tokens_.answer("POST", "/oauth/token", {.body = std::string(kTokenAnswer)});
  }
  std::size_t token_requests() const { return tokens_.requests().size(); }

  FakeHostedService tokens_{tls_};
};

TEST_F(NativeAuthorityTest, AConnectionServesOnlyWhileItIsTheOneTheSessionLoaded) {
  const core::Uuid revision = connect(PluginId::GitHub, key("ghp_one"));
  connect(PluginId::Linear, key("lin_api_one"), /*disabled=*/true);
  auto signed_in = authority();
  EXPECT_TRUE(run(signed_in->connection(PluginId::GitHub, revision)).has_value());
  struct Case {
    const char* what;
    PluginId plugin;
    core::Uuid revision;
    PluginError error;
  };
  const Case cases[] = {
      {"another revision", PluginId::GitHub, core::Uuid::v4(), PluginError::PolicyBlocked},
      {"no record", PluginId::Notion, revision, PluginError::PolicyBlocked},
      {"a disabled record", PluginId::Linear, stored(PluginId::Linear).revision, PluginError::PolicyBlocked},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(error_of(run(signed_in->connection(row.plugin, row.revision))), row.error) << row.what;
  }
  EXPECT_EQ(error_of(run(authority(core::Uuid::v4())->connection(PluginId::GitHub, revision))),
            PluginError::PolicyBlocked);
  // The Agent's profile turns the plugin off for its running session at once.
  auto profile = run(persistence::load_agent_profile(*persistence_, agent_));
  ASSERT_TRUE(profile && *profile);
  (*profile)->disabled_plugin_ids = {"github"};
  ASSERT_TRUE(run(persistence::update_agent_profile(*persistence_, **profile)));
  EXPECT_EQ(error_of(run(signed_in->connection(PluginId::GitHub, revision))), PluginError::PolicyBlocked);
  leases_->signed_in = false;
  EXPECT_EQ(error_of(run(signed_in->live())), PluginError::Cancelled);
  EXPECT_EQ(error_of(run(signed_in->connection(PluginId::GitHub, revision))), PluginError::Cancelled);
}

TEST_F(NativeAuthorityTest, AGrantDueWithinAMinuteIsRefreshedOnceAndKeepsItsRevision) {
  auto on = authority();
  // Clear of the margin even when the clock's second turns during the call
  // (the exact edge is the grant's own test).
  const core::Uuid later = connect(PluginId::Linear, grant(oauth::now() + 120));
  EXPECT_EQ(access_of(*run(on->credential(PluginId::Linear, later))), "old-access");
  EXPECT_EQ(token_requests(), 0u);

  const core::Uuid due = connect(PluginId::Linear, grant(oauth::now() + 60));
  auto first = vz::testing::start_future(runtime_.executor(), on->credential(PluginId::Linear, due));
  auto second = vz::testing::start_future(runtime_.executor(), on->credential(PluginId::Linear, due));
  EXPECT_EQ(access_of(*first.get()), "new-access");
  EXPECT_EQ(access_of(*second.get()), "new-access");
  EXPECT_EQ(token_requests(), 1u);
  const Record renewed = stored(PluginId::Linear);
  EXPECT_EQ(renewed.revision, due);
  const auto& kept = std::get<Credential::OAuth>(renewed.credential.kind).grant;
  EXPECT_EQ(kept.refresh->reveal(), "new-refresh");
  // The running session still passes with the revision it loaded.
  EXPECT_TRUE(run(on->connection(PluginId::Linear, due)).has_value());
}

// The token endpoint has spent the old refresh token by the time it answers,
// so the new grant is stored even when the user signed out meanwhile.
TEST_F(NativeAuthorityTest, ARefreshAnsweredDuringSignOutIsWrittenBackAndTheCallCancelled) {
  const core::Uuid due = connect(PluginId::Linear, grant(oauth::now()));
  tokens_.on("POST", "/oauth/token", [this](const FakeHostedService::Request&) {
    leases_->signed_in = false;
    return FakeHostedService::Answer{.body = std::string(kTokenAnswer)};
  });
  EXPECT_EQ(error_of(run(authority()->credential(PluginId::Linear, due))), PluginError::Cancelled);
  const Record kept = stored(PluginId::Linear);
  EXPECT_EQ(kept.revision, due);
  EXPECT_EQ(access_of(kept.credential), "new-access");
  EXPECT_EQ(std::get<Credential::OAuth>(kept.credential.kind).grant.refresh->reveal(), "new-refresh");
}

TEST_F(NativeAuthorityTest, ARejectedAccountNeedsToSignInAgainAndOtherFailuresChangeNothing) {
  auto on = authority();
  const core::Uuid github = connect(PluginId::GitHub, key("ghp_one"));
  run(on->failure(PluginId::GitHub, PluginError::Unreachable));
  EXPECT_TRUE(service_->statuses().empty());
  EXPECT_TRUE(run(on->connection(PluginId::GitHub, github)).has_value());

  const core::Uuid linear = connect(PluginId::Linear, grant(oauth::now(), /*with_refresh=*/false));
  EXPECT_EQ(error_of(run(on->credential(PluginId::Linear, linear))), PluginError::AccountRejected);
  const Status status = service_->statuses().at({std::string(testing::kOwner), PluginId::Linear});
  EXPECT_EQ(status.message, "The connected account needs to sign in again.");
  EXPECT_TRUE(status.needs_sign_in);
  // Every session of the owner is refused from now on.
  EXPECT_EQ(error_of(run(authority()->connection(PluginId::Linear, linear))), PluginError::PolicyBlocked);

  tokens_.answer("POST", "/oauth/token", {.status = 400, .body = R"({"error":"invalid_grant"})"});
  const core::Uuid notion = connect(PluginId::Notion, grant(oauth::now()));
  EXPECT_EQ(error_of(run(on->credential(PluginId::Notion, notion))), PluginError::AccountRejected);
  EXPECT_TRUE(service_->statuses().at({std::string(testing::kOwner), PluginId::Notion}).needs_sign_in);
}

class ApprovalTest : public NativeAuthorityTest {
 protected:
  ApprovalTest() { revision_ = connect(PluginId::Linear, key("lin_api_one")); }
  // A call that a failed test left waiting ends as its dialogs are closed,
  // while the authority, the service and the runtime it runs on are there.
  ~ApprovalTest() override {
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    while (asking_ > 0 && std::chrono::steady_clock::now() < give_up) {
      dialogs_.press(std::nullopt);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::future<Outcome<void>> ask(Json arguments = Json{{"title", "Bug"}}, std::string tool = "create_issue") {
    ++asking_;
    auto call = authority_->approve(PluginId::Linear, "octo@example.com", std::move(tool), std::move(arguments),
                                    Risk::Write, std::nullopt);
    return vz::testing::start_future(runtime_.executor(), counted(std::move(call), &asking_));
  }
  // `call`, no longer counted in `asking` once it ended.
  static boost::asio::awaitable<Outcome<void>> counted(boost::asio::awaitable<Outcome<void>> call,
                                                       std::atomic<int>* asking) {
    Outcome<void> outcome = co_await std::move(call);
    --*asking;
    co_return outcome;
  }
  // Whether `done` holds before the hang guard passes, asked every few
  // milliseconds: a guard against a hang, never a deadline of the calls.
  // Once a wait ran out, the test has failed and later waits give up at once.
  template <typename Done>
  bool eventually(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    while (!done()) {
      if (stuck_ || std::chrono::steady_clock::now() > give_up) {
        stuck_ = true;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Waits until `count` dialogs were shown.
  bool shown(std::size_t count) {
    return eventually([&] { return dialogs_.shown() >= count; });
  }
  // The call's outcome once it ended; a call that never ends fails the test
  // instead of holding it for ever.
  template <typename T>
  T ended(std::future<T>& call, T never) {
    if (!eventually([&] { return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready; })) {
      ADD_FAILURE() << "the call never ended";
      return never;
    }
    return call.get();
  }
  Outcome<void> ended(std::future<Outcome<void>>& call) {
    return ended(call, Outcome<void>(std::unexpected(PluginError::Cancelled)));
  }

  static constexpr std::chrono::seconds kHangGuard{60};
  bool stuck_ = false;
  std::atomic<int> asking_ = 0;

  core::Uuid revision_;
  std::shared_ptr<NativeAuthority> authority_ = authority();
};

TEST_F(ApprovalTest, AllowOnceAsksAgainAndAllowForSessionCoversOnlyTheSameCall) {
  auto once = ask();
  ASSERT_TRUE(shown(1));
  const platform::ChoiceRequest request = dialogs_.last();
  EXPECT_EQ(request.title, "Velmora plugin approval");
  EXPECT_EQ(request.kind, platform::MessageKind::Warning);
  EXPECT_EQ(request.buttons, (std::vector<std::string>{"Allow once", "Allow for session", "Deny"}));
  EXPECT_TRUE(
      request.text.starts_with("Allow this one Linear action?\nAccount: octo@example.com\nTool: create_issue\n"
                               "Permission: Write\n\nArguments (untrusted agent input):\n"))
      << request.text;
  dialogs_.press("Allow once");
  EXPECT_TRUE(ended(once).has_value());

  auto session = ask();
  ASSERT_TRUE(shown(2));
  dialogs_.press("Allow for session");
  EXPECT_TRUE(ended(session).has_value());
  auto covered = ask();
  EXPECT_TRUE(ended(covered).has_value());
  EXPECT_EQ(dialogs_.shown(), 2u);

  auto changed = ask(Json{{"title", "Bug 2"}});
  ASSERT_TRUE(shown(3));
  dialogs_.press("Deny");
  EXPECT_EQ(error_of(ended(changed)), PluginError::PolicyBlocked);
  auto closed = ask(Json{{"title", "Bug 3"}});
  ASSERT_TRUE(shown(4));
  dialogs_.press(std::nullopt);
  EXPECT_EQ(error_of(ended(closed)), PluginError::PolicyBlocked);

  // A reconnected plugin has a new revision: the answer is not reused.
  connect(PluginId::Linear, key("lin_api_two"));
  auto reconnected = ask();
  ASSERT_TRUE(shown(5));
  dialogs_.press("Allow once");
  EXPECT_TRUE(ended(reconnected).has_value());
}

TEST_F(ApprovalTest, TwoIdenticalCallsShowOneDialogAndARevocationWhileOpenIsNotRemembered) {
  auto first = ask();
  auto second = ask();
  // The second waits for the dialog lock while the first's dialog is open.
  ASSERT_TRUE(shown(1));
  ASSERT_TRUE(eventually([this] { return service_->dialog_lock()->waiting() == 1; }));
  EXPECT_EQ(dialogs_.open(), 1u);
  dialogs_.press("Allow for session");
  EXPECT_TRUE(ended(first).has_value());
  EXPECT_TRUE(ended(second).has_value());
  EXPECT_EQ(dialogs_.shown(), 1u);

  auto during = ask(Json{{"title", "Other"}});
  ASSERT_TRUE(shown(2));
  service_->revoke_sessions();
  dialogs_.press("Allow for session");
  EXPECT_TRUE(ended(during).has_value());
  auto again = ask(Json{{"title", "Other"}});
  ASSERT_TRUE(shown(3));
  dialogs_.press("Allow once");
  EXPECT_TRUE(ended(again).has_value());
  // The revocation forgot the first answer too.
  auto forgotten = ask();
  ASSERT_TRUE(shown(4));
  dialogs_.press("Deny");
  EXPECT_EQ(error_of(ended(forgotten)), PluginError::PolicyBlocked);
}

TEST_F(ApprovalTest, AnAbandonedCallWithdrawsItsDialogAndFreesTheLock) {
  // The caller gives up 200 ms after it asked, on a clock the test moves
  // once the dialog is up.
  auto clock = std::make_shared<core::ManualClock>();
  auto abandoned = vz::testing::start_future(
      runtime_.executor(),
      [](std::shared_ptr<NativeAuthority> on,
         std::shared_ptr<core::ManualClock> clock) -> boost::asio::awaitable<bool> {
        auto asking = on->approve(PluginId::Linear, "octo@example.com", "create_issue", Json{{"title", "Bug"}},
                                  Risk::Write, std::nullopt);
        auto bounded = core::with_timeout(*clock, std::chrono::milliseconds(200), std::move(asking));
        auto answered = co_await std::move(bounded);
        co_return answered.has_value();
      }(authority_, clock));
  ASSERT_TRUE(shown(1));
  clock->advance(std::chrono::milliseconds(200));
  EXPECT_FALSE(ended(abandoned, true));
  EXPECT_EQ(dialogs_.withdrawn(), 1u);
  EXPECT_EQ(dialogs_.open(), 0u);
  auto next = ask();
  ASSERT_TRUE(shown(2));
  dialogs_.press("Allow once");
  EXPECT_TRUE(ended(next).has_value());
}

TEST_F(ApprovalTest, NoDialogIsShownForOversizedArgumentsOrWithoutAWindow) {
  auto oversized = ask(Json{{"text", std::string(12'000, 'x')}});
  EXPECT_EQ(error_of(ended(oversized)), PluginError::PolicyBlocked);
  EXPECT_EQ(dialogs_.shown(), 0u);
  dialogs_on_ = false;
  auto windowless = ask();
  EXPECT_EQ(error_of(ended(windowless)), PluginError::PolicyBlocked);
  // Another owner's record or no record at all blocks before any dialog.
  EXPECT_EQ(error_of(run(
                authority_->approve(PluginId::Notion, "a", "create_page", Json::object(), Risk::Write, std::nullopt))),
            PluginError::PolicyBlocked);
  EXPECT_EQ(dialogs_.shown(), 0u);
}

TEST(ApprovalKey, HoldsTheNineMembersInKeyOrder) {
  const Json profile{{"id", "a"}};
  const std::optional<Json> spend;
  const Json key = approval_key({.arguments = Json{{"b", 1}},
                                 .spend = spend,
                                 .owner = "local",
                                 .plugin = PluginId::GoogleAds,
                                 .profile = profile,
                                 .revision = core::Uuid(),
                                 .risk = Risk::Credit,
                                 .thread = core::Uuid(),
                                 .tool = "googleads_update_budget"});
  EXPECT_EQ(core::write_sorted_json(key),
            R"({"arguments":{"b":1},"confirmation":null,"owner":"local","plugin":"googleads","profile":{"id":"a"},)"
            R"("revision":"00000000-0000-0000-0000-000000000000","risk":"credit",)"
            R"("thread":"00000000-0000-0000-0000-000000000000","tool":"googleads_update_budget"})");
}

}  // namespace
}  // namespace vz::plugins
