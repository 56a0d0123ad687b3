// The plugin service's tables, locks and permits, ending every gateway
// session at once, stopping, and its label, payload and key checks.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/async/blocking_pool.hpp"
#include "plugins/service/plugin_service.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/platform_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::plugins {
namespace {

using vz::testing::run_to_completion;

// Gives each test a fresh service over a real database in a temporary folder and a fake vault that
// counts its calls. Coroutines run on the fixture's own io_context, driven by run_to_completion.
class ServiceFixture : public ::testing::Test {
 protected:
  ServiceFixture() {
    auto opened = persistence::PersistenceService::open(dir_.path() / "main.sqlite3", pool_);
    EXPECT_TRUE(opened);
    // With no sign-in service hold_lease answers Cancelled, so these tests stay with what works
    // without a lease.
    service_ = PluginService::create({.sign_in = nullptr,
                                      .persistence = std::move(*opened),
                                      .dialogs = nullptr,
                                      .vault = vault_,
                                      .home = dir_.path(),
                                      .executor = io_.get_executor()});
  }

  // Members are destroyed in reverse order: the service goes first, then the vault, the io_context
  // and the pool, and the folder with the database last.
  vz::testing::TempDir dir_;
  core::BlockingPool pool_{1};
  boost::asio::io_context io_;
  std::shared_ptr<vz::testing::FakeCredentialVault> vault_ = std::make_shared<vz::testing::FakeCredentialVault>();
  std::shared_ptr<PluginService> service_;
};

TEST_F(ServiceFixture, StartsWithItsLimitsAndReadsNothing) {
  EXPECT_EQ(service_->session_permits()->available(), kGatewaySessionPermits);
  // Holding the permits here keeps them taken. The loop ends when try_take has none left, and
  // clearing the vector gives them all back.
  std::vector<gateway::Slots::Permit> taken;
  while (auto permit = service_->session_permits()->try_take()) taken.push_back(std::move(*permit));
  EXPECT_EQ(taken.size(), 32u);
  taken.clear();
  EXPECT_EQ(service_->session_permits()->available(), 32u);
  // One refresh lock per plugin, each of its own.
  auto github = service_->refresh_lock(PluginId::GitHub).try_lock();
  ASSERT_TRUE(github);
  // The guard in github is still held, so a second try on the same plugin fails, while Linear's
  // lock is free because it is a separate mutex.
  EXPECT_FALSE(service_->refresh_lock(PluginId::GitHub).try_lock());
  EXPECT_TRUE(service_->refresh_lock(PluginId::Linear).try_lock());
  EXPECT_TRUE(service_->dialog_lock()->try_lock());
  EXPECT_EQ(service_->with_approvals([](const gateway::ApprovalCache& cache) { return cache.generation(); }), 0u);
  EXPECT_FALSE(service_->agent_tools());
  // Building the service must not touch the vault.
  EXPECT_EQ(vault_->retrieve_calls(), 0);
  EXPECT_EQ(service_->home(), dir_.path());
}

TEST_F(ServiceFixture, TheFirstAgentToolsStay) {
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  auto as_executor = [](const std::shared_ptr<int>& owner) {
    // The aliasing constructor shares ownership of the int but points at its address as an
    // executor. The test only compares that address and never uses the object behind it.
    return std::shared_ptr<agents::AgentToolExecutor>(owner, reinterpret_cast<agents::AgentToolExecutor*>(owner.get()));
  };
  service_->install_agent_tools(nullptr, nullptr, as_executor(first));
  service_->install_agent_tools(nullptr, nullptr, as_executor(second));
  // The slot still holds the first executor, so the second call changed nothing.
  EXPECT_EQ(service_->agent_tools()->executor.get(), reinterpret_cast<agents::AgentToolExecutor*>(first.get()));
}

TEST_F(ServiceFixture, RevokingCancelsEveryLiveSessionAndForgetsApprovals) {
  auto live = std::make_shared<gateway::Control>();
  auto cancelled = std::make_shared<gateway::Control>();
  // Cancelled but still alive, so it stays in the registry and revoke_sessions cancels it a second
  // time, which must do no harm.
  cancelled->cancel();
  service_->register_session(live);
  service_->register_session(cancelled);
  {
    // Dies at the end of this block and leaves an expired entry. No registration follows to prune
    // it, so revoke_sessions itself has to skip it.
    auto ended = std::make_shared<gateway::Control>();
    service_->register_session(ended);
  }
  const core::Sha256Digest digest{};
  // Stored under generation 0, the one a new cache starts with.
  service_->with_approvals([&](gateway::ApprovalCache& cache) { cache.insert(digest, 0); });
  service_->revoke_sessions();
  EXPECT_TRUE(live->is_cancelled());
  EXPECT_TRUE(cancelled->is_cancelled());
  service_->with_approvals([&](const gateway::ApprovalCache& cache) {
    // One revocation moves the generation from 0 to 1 and empties the cache, so the digest is not
    // found under the new generation either.
    EXPECT_EQ(cache.generation(), 1u);
    EXPECT_EQ(cache.count(), 0u);
    EXPECT_FALSE(cache.contains(digest, 1));
  });
  // The registry is empty now: a later session is not touched by the last
  // revocation, only by the next one.
  auto later = std::make_shared<gateway::Control>();
  service_->register_session(later);
  EXPECT_FALSE(later->is_cancelled());
  service_->revoke_sessions();
  EXPECT_TRUE(later->is_cancelled());
}

TEST_F(ServiceFixture, CancelAbortsOneAttemptAndStopEmptiesTheTables) {
  std::vector<std::string> aborted;
  // The arguments are taken by value so that they live in the coroutine's frame. The captures live
  // in the lambda, which must outlast the coroutine; each run below finishes before add goes out
  // of scope.
  auto add = [&](std::string owner, PluginId plugin) -> boost::asio::awaitable<void> {
    auto guard = co_await service_->attempts_lock().lock();
    // Recorded when the abort runs, so the vector shows which attempts were aborted and in what
    // order.
    const std::string name = owner + "/" + std::string(plugin.as_str());
    service_->attempts().emplace(ConnectionKey{owner, plugin},
                                 Attempt{core::Uuid::v4(), [&aborted, name] { aborted.push_back(name); }});
  };
  run_to_completion(io_, add("local", PluginId::GitHub));
  run_to_completion(io_, add("local", PluginId::Linear));
  run_to_completion(io_, add("other", PluginId::GitHub));
  // The unnamed lambda lives until the end of this full statement, which covers the whole run of
  // its coroutine.
  run_to_completion(io_, [&]() -> boost::asio::awaitable<void> {
    auto guard = co_await service_->statuses_lock().lock();
    service_->statuses()[{"local", PluginId::Stripe}] = Status{"The account was rejected.", true};
  }());
  auto session = std::make_shared<gateway::Control>();
  service_->register_session(session);

  run_to_completion(io_, service_->cancel("local", PluginId::GitHub));
  run_to_completion(io_, service_->cancel("local", PluginId::Notion));  // none: nothing happens
  // Only the matching pair was aborted. The attempts on Linear and of the other owner remain,
  // which makes the 2 below.
  EXPECT_EQ(aborted, std::vector<std::string>{"local/github"});
  EXPECT_EQ(service_->attempts().size(), 2u);

  run_to_completion(io_, service_->stop());
  // stop walks a map sorted by owner first, so "local" comes before "other". The GitHub attempt of
  // "local" appears once, since cancel had already removed it from the table.
  EXPECT_EQ(aborted, (std::vector<std::string>{"local/github", "local/linear", "other/github"}));
  EXPECT_TRUE(service_->attempts().empty());
  EXPECT_TRUE(service_->statuses().empty());
  EXPECT_TRUE(session->is_cancelled());
  // Still usable afterwards; the records were never touched.
  EXPECT_EQ(vault_->store_calls(), 0);
  // Reading the records still succeeds after stop.
  EXPECT_TRUE(run_to_completion(io_, service_->store().records("local")));
}

TEST(SafeLabel, KeepsShortCleanTextOnly) {
  EXPECT_EQ(safe_label("octocat"), "octocat");
  // 160 bytes is the longest label kept; the 161 below are refused.
  EXPECT_EQ(safe_label(std::string(160, 'a')), std::string(160, 'a'));
  // Refused in turn: no label, an empty one, one byte too many, a tab, the DEL character, and the
  // control character U+009F in its two-byte UTF-8 form.
  for (const std::optional<std::string>& refused :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional(std::string(161, 'a')),
        std::optional<std::string>("a\tb"), std::optional<std::string>("a\x7f"),
        std::optional<std::string>("a\xC2\x9F")}) {
    EXPECT_EQ(safe_label(refused), std::nullopt);
  }
}

TEST(ReadPayload, FindsTheObjectAToolResultCarries) {
  struct Case {
    std::string result;
    std::expected<core::Json, PluginError> expected;
  };
  // An error flag wins even when structured content is there. Without structured content the text
  // blocks are tried in order: "not json" does not parse, "[1]" is no object, so {"b":2} is taken
  // and {"c":3} is never reached. A payload or a result that is an array is an invalid response.
  const std::vector<Case> cases = {
      {R"({"isError":true,"structuredContent":{"a":1}})", std::unexpected(PluginError::AccountRejected)},
      {R"({"isError":false,"structuredContent":{"a":1}})", core::Json::parse(R"({"a":1})")},
      {R"({"content":[{"type":"text","text":"not json"},{"text":"[1]"},{"text":"{\"b\":2}"},{"text":"{\"c\":3}"}]})",
       core::Json::parse(R"({"b":2})")},
      {R"({"content":[{"text":"plain"}]})", std::unexpected(PluginError::InvalidResponse)},
      {R"({"structuredContent":[1]})", std::unexpected(PluginError::InvalidResponse)},
      {R"([1])", std::unexpected(PluginError::InvalidResponse)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(read_payload(core::Json::parse(c.result)), c.expected);
  }
}

TEST(ValidateKey, AsksForTheVendorsPrefixes) {
  struct Case {
    PluginId plugin;
    std::string key;
    bool accepted;
  };
  // The pairs sit on both sides of each rule: the GitHub prefix is case-sensitive, Slack's key
  // passes at 5 + 15 = 20 bytes and fails at 19, and Linear has no prefix rule at all.
  const std::vector<Case> cases = {
      {PluginId::GitHub, "ghp_abc", true},
      {PluginId::GitHub, "github_pat_abc", true},
      {PluginId::GitHub, "gho_abc", false},
      {PluginId::GitHub, "GHP_abc", false},
      {PluginId::Stripe, "rk_live_abc", true},
      {PluginId::Stripe, "rk_test_abc", true},
      {PluginId::Stripe, "sk_live_abc", false},
      {PluginId::Stripe, "sk_test_abc", false},
      {PluginId::RevenueCat, "sk_abc", true},
      {PluginId::RevenueCat, "appl_abc", false},
      {PluginId::Slack, "xoxb-" + std::string(15, '1'), true},
      {PluginId::Slack, "xoxb-" + std::string(14, '1'), false},
      {PluginId::Slack, "xoxp-" + std::string(15, '1'), false},
      {PluginId::Resend, "re_abc", true},
      {PluginId::Resend, "rk_abc", false},
      {PluginId::Linear, "anything", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(validate_key(c.plugin, c.key).has_value(), c.accepted);
  }
  // Every plugin refuses an empty key, a control character and 16,385 bytes.
  for (PluginId plugin : {PluginId::GitHub, PluginId::Stripe, PluginId::RevenueCat, PluginId::Slack, PluginId::Resend,
                          PluginId::Linear}) {
    // Some keys carry a valid prefix, so that only the tested rule can refuse them: "ghp_a\nb" for
    // GitHub fails on the newline, and the last key for Resend on its length, 3 + 16382 = 16385.
    for (const std::string& key : {std::string(), std::string("ghp_a\nb"), "re_" + std::string(16382, 'a')}) {
      EXPECT_EQ(validate_key(plugin, key).error(), PluginError::InvalidRequest) << plugin.as_str();
    }
  }
  // Exactly the limit is still accepted.
  EXPECT_TRUE(validate_key(PluginId::Linear, std::string(16384, 'a')));
}

}  // namespace
}  // namespace vz::plugins
