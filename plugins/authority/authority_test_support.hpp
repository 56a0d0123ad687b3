#pragma once

// What the authority's tests stand on: a plugin service over a vault of
// memory and a real database with one Agent, sign-in leases a test can end,
// a scripted approval dialog, and the TLS route to this machine's test
// services under vendors' host names.

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "persistence/agents/agent_store.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/network/name_resolver.hpp"
#include "plugins/authority/native_authority.hpp"
#include "plugins/http/plugin_http.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/platform_fakes.hpp"
#include "tests/support/scripted_dialogs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_authority.hpp"

namespace vz::plugins::testing {

inline constexpr std::string_view kOwner = "owner-1";

// Leases of one signed-in owner; `signed_in` ends them all at once.
class TestLeases final : public account::SessionLeases {
 public:
  std::atomic<bool> signed_in{true};
  std::expected<account::SessionLease, domain::AuthServiceError> issue_lease() const override {
    account::SessionLease lease;
    lease.user_id = std::string(kOwner);
    return lease;
  }
  bool revalidate_lease(const account::SessionLease&) const override { return signed_in; }
  void revoke_lease(std::uint64_t) const override {}
};

// Every named host answers with a public address; the route sends it here.
class TestHosts final : public platform::NameResolver {
 public:
  explicit TestHosts(std::vector<std::string> hosts) : hosts_(std::move(hosts)) {}
  std::expected<std::vector<platform::IpAddress>, platform::ResolveError> resolve(
      const std::string& host) const override {
    if (std::ranges::find(hosts_, host) == hosts_.end()) return std::unexpected(platform::ResolveError::Failed);
    return std::vector<platform::IpAddress>{platform::IpAddress::v4(8, 8, 8, 8)};
  }

 private:
  std::vector<std::string> hosts_;
};

using vz::testing::ScriptedDialogs;

// The plugin service with one Agent in its database.
class AuthorityFixture : public ::testing::Test {
 protected:
  explicit AuthorityFixture(std::uint16_t tls_port = 0) {
    auto opened = persistence::PersistenceService::open(dir_.path() / "main.sqlite3", pool_);
    EXPECT_TRUE(opened);
    persistence_.emplace(std::move(*opened));
    auto profile = domain::AgentProfile::create(agent_, "Scout", domain::AgentEngine::Codex, "", 1'000);
    EXPECT_TRUE(profile);
    EXPECT_TRUE(run(persistence::create_agent_profile(*persistence_, *profile)));
    service_ = PluginService::create({.sign_in = leases_,
                                      .persistence = *persistence_,
                                      .dialogs = [this] { return dialogs_on_ ? &dialogs_ : nullptr; },
                                      .vault = vault_,
                                      .home = dir_.path(),
                                      .executor = runtime_.executor()});
    route(tls_port);
  }
  void route(std::uint16_t tls_port) {
    auto made = PluginHttp::create_for_tests(runtime_.blocking(), clock_,
                                             {.resolver = std::make_shared<TestHosts>(std::vector<std::string>{
                                                  "auth.example.com", "mcp.linear.app"}),
                                              .tls_port = tls_port,
                                              .extra_trust_pem = tls_.authority_pem});
    EXPECT_TRUE(made);
    if (made) http_ = std::move(*made);
    upstream_.emplace(UpstreamContext{.http = *http_, .clock = clock_, .rest = {.http = *http_, .clock = clock_}});
  }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return vz::testing::run_on(runtime_.executor(), std::move(operation));
  }
  std::shared_ptr<NativeAuthority> authority(std::optional<core::Uuid> agent = std::nullopt) {
    auto lease = std::make_shared<account::SessionLease>();
    lease->user_id = std::string(kOwner);
    return std::make_shared<NativeAuthority>(NativeAuthoritySettings{.service = service_,
                                                                     .lease = std::move(lease),
                                                                     .agent_id = agent.value_or(agent_),
                                                                     .thread_id = thread_,
                                                                     .upstream = &*upstream_});
  }
  // Stores a record for the plugin and gives its revision.
  core::Uuid connect(PluginId plugin, Credential credential, bool disabled = false) {
    const core::Uuid revision = core::Uuid::v4();
    auto current = run(service_->store().records(std::string(kOwner)));
    std::optional<core::Uuid> expected;
    if (current && current->contains(plugin)) expected = current->at(plugin).revision;
    EXPECT_TRUE(run(service_->store().replace(std::string(kOwner), plugin,
                                              Record{.revision = revision,
                                                     .account = "octo@example.com",
                                                     .disabled = disabled,
                                                     .credential = std::move(credential)},
                                              expected)));
    return revision;
  }
  Record stored(PluginId plugin) {
    auto records = run(service_->store().records(std::string(kOwner)));
    EXPECT_TRUE(records && records->contains(plugin));
    return records->at(plugin);
  }
  static Credential key(std::string text) { return Credential{Credential::Key{VaultSecret(std::move(text))}}; }

  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  core::SystemClock clock_;
  // Before the runtime: a call that a failed test left waiting withdraws
  // its dialog as the runtime ends it.
  ScriptedDialogs dialogs_;
  bool dialogs_on_ = true;
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  vz::testing::TestAuthority tls_ = vz::testing::TestAuthority::create({"auth.example.com", "mcp.linear.app"});
  std::optional<persistence::PersistenceService> persistence_;
  core::Uuid agent_ = core::Uuid::v4();
  core::Uuid thread_ = core::Uuid::v4();
  std::shared_ptr<TestLeases> leases_ = std::make_shared<TestLeases>();
  std::shared_ptr<vz::testing::FakeCredentialVault> vault_ = std::make_shared<vz::testing::FakeCredentialVault>();
  std::shared_ptr<PluginService> service_;
  std::unique_ptr<PluginHttp> http_;
  std::optional<UpstreamContext> upstream_;
};

}  // namespace vz::plugins::testing
