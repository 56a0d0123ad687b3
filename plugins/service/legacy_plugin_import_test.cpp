// Taking the older Mac application's plugin connections: the outcome of
// each kind of grant against the real connection store, with OAuth grants
// completed by a discovery of the official MCP SDK's authorization server
// (tests/support/mcp/oauth_server.mjs) started with the grant's issuer and
// with another one.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/session/local_session.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "plugins/http/plugin_http.hpp"
#include "plugins/service/legacy_plugin_import.hpp"
#include "plugins/service/plugin_service.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/platform_fakes.hpp"
#include "tests/support/public_names.hpp"
#include "tests/support/sdk_authorization_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_authority.hpp"

namespace vz::plugins {
namespace {

using Outcome = platform::LegacyPluginOutcome;

// Both the test authority and the fake resolver are built from this list, so a host added here can
// be looked up and has a certificate. The third name serves the test whose server answers as
// another issuer.
const std::vector<std::string> kHosts = {"mcp.linear.app", "auth.example.com", "login.example.com"};
constexpr std::string_view kOwner = account::kLocalUserId;

platform::LegacyPluginGrant key_grant(std::string plugin, std::string key,
                                      std::optional<std::string> label = std::nullopt) {
  return {.plugin = std::move(plugin),
          .label = std::move(label),
          .credential = platform::LegacyApiKey{core::SecretText(key)}};
}
platform::LegacyPluginGrant local_grant(std::string plugin) {
  return {.plugin = std::move(plugin), .label = std::nullopt, .credential = platform::LegacyNoCredential{}};
}
// A grant that meets every rule, so a test changes one field to see that field refused. The
// default issuer ends in a slash, and the stored values are compared with these literals further
// down, so change both together.
platform::LegacyOAuthGrant oauth(std::optional<std::string> issuer = "https://auth.example.com/") {
  return {.client_id = "client-1",
          .issuer = std::move(issuer),
          .access = core::SecretText("access-1"),
          .client_auth_method = "none",
          .refresh = core::SecretText("refresh-1"),
          .client_secret = std::nullopt,
          .expires_at = 1'900'000'000};
}
// The spaces around the label are deliberate: the stored account is later expected to be "Team",
// which shows that the label was trimmed.
platform::LegacyPluginGrant oauth_grant(platform::LegacyOAuthGrant grant, std::string plugin = "linear") {
  return {.plugin = std::move(plugin), .label = " Team  ", .credential = std::move(grant)};
}

// Members are destroyed in reverse order, so the runtime goes before the clock, the directory and
// the authority that its tasks may use. Services are locals of the test bodies and are gone before
// any of these.
class LegacyImport : public ::testing::Test {
 protected:
  // A fresh service (its own vault) whose discovery reaches `tls_port`;
  // none: it has no transport. Without `leases` nobody is signed in.
  std::shared_ptr<PluginService> service(std::optional<std::uint16_t> tls_port,
                                         std::shared_ptr<const account::SessionLeases> leases =
                                             account::LocalSession::create()) {
    // The counter gives each service its own database file, main-1.sqlite3, then main-2.sqlite3.
    // With a shared file, a record left by one table case would turn the next import of that
    // plugin into AlreadyConnected.
    auto database = persistence::PersistenceService::open(dir_.path() / ("main-" + std::to_string(++made_) + ".sqlite3"),
                                                          runtime_.blocking());
    EXPECT_TRUE(database);
    auto made = PluginService::create({.sign_in = std::move(leases),
                                       .persistence = std::move(*database),
                                       .dialogs = nullptr,
                                       .vault = std::make_shared<vz::testing::FakeCredentialVault>(),
                                       .home = dir_.path(),
                                       .executor = runtime_.executor()});
    // Without a port no connection ports are installed at all, which is how a test gets a service
    // that cannot run the discovery.
    if (tls_port) {
      // The issuer URLs name public hosts and no port. The resolver, the port and the extra
      // trusted certificate together let such a URL reach the server on this machine.
      auto http = PluginHttp::create_for_tests(runtime_.blocking(), clock_,
                                               {.resolver = std::make_shared<vz::testing::PublicNames>(kHosts),
                                                .tls_port = *tls_port,
                                                .extra_trust_pem = authority_.authority_pem});
      EXPECT_TRUE(http);
      std::shared_ptr<const PluginHttp> kept = std::move(*http);
      // The `http` member is a bare pointer, so `keep` carries the shared ownership that holds the
      // transport alive after this function returns. The clock is passed by address and belongs to
      // the fixture.
      made->install_connection_ports({.http = kept.get(), .browser = nullptr, .clock = &clock_, .upstream = nullptr,
                                      .keep = kept});
    }
    return made;
  }
  // Goes through the service's own import and not `import_into_store`, so the owner check is part
  // of what the tests see.
  Outcome import(const std::shared_ptr<PluginService>& target, platform::LegacyPluginGrant grant,
                 std::string owner = std::string(kOwner)) {
    return vz::testing::run_on(runtime_.executor(), target->import(std::move(owner), std::move(grant)));
  }
  // A failed read marks the test as failed and gives an empty map, so a caller's check for no
  // records cannot hide the failure.
  OwnerRecords records(const std::shared_ptr<PluginService>& target) {
    auto read = vz::testing::run_on(runtime_.executor(), target->store().records(std::string(kOwner)));
    EXPECT_TRUE(read);
    return read.value_or(OwnerRecords{});
  }

  vz::testing::TestAuthority authority_ = vz::testing::TestAuthority::create(kHosts);
  vz::testing::TempDir dir_;
  core::ManualClock clock_;
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  int made_ = 0;
};

TEST_F(LegacyImport, EachGrantGivesItsOutcomeAndOnlyImportsWrite) {
  vz::testing::SdkAuthorizationServer server(authority_, VZ_NODE_PROGRAM, VZ_OAUTH_SERVER_SCRIPT);
  ASSERT_NE(server.port(), 0);
  // Each variant below starts from the valid grant and breaks one rule, so an Invalid outcome can
  // be put down to that rule. This one names a method that needs a secret and leaves the secret
  // out.
  auto bad_method = oauth();
  bad_method.client_auth_method = "client_secret_post";
  // Two accepted variations in one grant: a client with a secret, and an issuer recorded without
  // the slash.
  auto with_secret = oauth("https://auth.example.com");
  with_secret.client_secret = core::SecretText("s3cret");
  with_secret.client_auth_method = "client_secret_post";
  auto line_feed = oauth();
  line_feed.access = core::SecretText("acc\ness");
  auto too_long = oauth();
  // One byte over the limit, 16,385; the limit itself is accepted, as the checks at the end show.
  too_long.access = core::SecretText(std::string(kMaxLegacySecretBytes + 1, 'a'));
  auto bad_client = oauth();
  bad_client.client_id = "client\t1";
  struct Case {
    std::string name;
    platform::LegacyPluginGrant grant;
    Outcome outcome;
  };
  std::vector<Case> cases;
  // An unknown name and a known plugin that is not carried over both give Unsupported. Invalid is
  // kept for a carried plugin whose credential breaks a rule.
  cases.push_back({"unknown plugin", key_grant("myspace", "k"), Outcome::Unsupported});
  cases.push_back({"plugin not carried", key_grant("gmail", "k"), Outcome::Unsupported});
  // The tab inside the label survives trimming and makes the label unusable, yet the import
  // succeeds: a bad label never costs the user the connection.
  cases.push_back({"key", key_grant("github", "ghp_abc", "  octo\tcat "), Outcome::Imported});
  cases.push_back({"key without the vendor's prefix", key_grant("github", "abc"), Outcome::Invalid});
  cases.push_back({"key for an OAuth plugin", key_grant("linear", "lin_abc"), Outcome::Invalid});
  cases.push_back({"OAuth for a key plugin", oauth_grant(oauth(), "github"), Outcome::Invalid});
  cases.push_back({"nothing for a local plugin", local_grant("blender"), Outcome::Imported});
  // A credential that the plugin has no use for is refused, not dropped in silence.
  cases.push_back({"a key for a local plugin", key_grant("unity", "k"), Outcome::Invalid});
  cases.push_back({"the recorded issuer", oauth_grant(oauth()), Outcome::Imported});
  cases.push_back({"a secret client, issuer without its slash", oauth_grant(std::move(with_secret)), Outcome::Imported});
  // With no recorded issuer there is nothing to compare the discovered one with, so the grant is
  // refused.
  cases.push_back({"no recorded issuer", oauth_grant(oauth(std::nullopt)), Outcome::Invalid});
  cases.push_back({"another issuer", oauth_grant(oauth("https://auth.example.com/other/")), Outcome::Invalid});
  cases.push_back({"method without a secret", oauth_grant(std::move(bad_method)), Outcome::Invalid});
  cases.push_back({"access with a line feed", oauth_grant(std::move(line_feed)), Outcome::Invalid});
  cases.push_back({"access too long", oauth_grant(std::move(too_long)), Outcome::Invalid});
  cases.push_back({"client id with a tab", oauth_grant(std::move(bad_client)), Outcome::Invalid});
  // The reference is not const because the grant is moved out of the case; the name and outcome
  // stay usable for the checks after it.
  for (Case& c : cases) {
    auto target = service(server.port());
    EXPECT_EQ(import(target, std::move(c.grant)), c.outcome) << c.name;
    // Counting the records as well shows that a refused grant leaves nothing behind in the store.
    EXPECT_EQ(records(target).size(), c.outcome == Outcome::Imported ? 1u : 0u) << c.name;
  }
}

TEST_F(LegacyImport, AnOAuthGrantTakesTheDiscoveredEndpointsAndAKeyItsTrimmedLabel) {
  vz::testing::SdkAuthorizationServer server(authority_, VZ_NODE_PROGRAM, VZ_OAUTH_SERVER_SCRIPT);
  ASSERT_NE(server.port(), 0);
  auto target = service(server.port());
  ASSERT_EQ(import(target, oauth_grant(oauth())), Outcome::Imported);
  // A label of 300 bytes is over the limit of 256, so the record is expected to carry the display
  // name "GitHub" instead of a shortened label.
  ASSERT_EQ(import(target, key_grant("github", "ghp_abc", std::string(300, 'x'))), Outcome::Imported);
  // A copy, so the references taken from it below stay valid while the second import runs and the
  // store is read again.
  const OwnerRecords stored = records(target);
  const Record& linear = stored.at(PluginId::Linear);
  EXPECT_EQ(linear.account, "Team");
  EXPECT_FALSE(linear.disabled);
  const auto& grant = std::get<Credential::OAuth>(linear.credential.kind).grant;
  EXPECT_EQ(grant.access, "access-1");
  EXPECT_EQ(*grant.refresh, "refresh-1");
  EXPECT_EQ(grant.client_id, "client-1");
  EXPECT_EQ(grant.client_auth_method, "none");
  // Neither this URL nor the resource is in the grant, so both must have come from the discovery.
  EXPECT_EQ(grant.token_url, "https://auth.example.com/token");
  EXPECT_EQ(grant.resource, "https://mcp.linear.app/mcp");
  EXPECT_EQ(grant.expires_at, 1'900'000'000u);
  EXPECT_FALSE(grant.developer_token);
  EXPECT_EQ(stored.at(PluginId::GitHub).account, "GitHub");

  // A second grant for a connected plugin leaves the record as it is.
  const core::Uuid revision = linear.revision;
  // This grant equals the first, so comparing its values could not reveal a rewrite; the revision
  // is compared for that reason.
  EXPECT_EQ(import(target, oauth_grant(oauth())), Outcome::AlreadyConnected);
  EXPECT_EQ(records(target).at(PluginId::Linear).revision, revision);
}

TEST_F(LegacyImport, AServerNowAnsweringAsAnotherIssuerDoesNotGetTheGrant) {
  vz::testing::SdkAuthorizationServer server(authority_, VZ_NODE_PROGRAM, VZ_OAUTH_SERVER_SCRIPT, {},
                                             "https://login.example.com/");
  ASSERT_NE(server.port(), 0);
  auto target = service(server.port());
  EXPECT_EQ(import(target, oauth_grant(oauth("https://auth.example.com/"))), Outcome::Invalid);
  EXPECT_TRUE(records(target).empty());
  // The refused import stored nothing, so the same service can still take a grant for this plugin.
  // Here the recorded issuer matches the server apart from the slash.
  EXPECT_EQ(import(target, oauth_grant(oauth("https://login.example.com"))), Outcome::Imported);
  EXPECT_EQ(std::get<Credential::OAuth>(records(target).at(PluginId::Linear).credential.kind).grant.token_url,
            "https://login.example.com/token");
}

TEST_F(LegacyImport, AnotherOwnerNobodySignedInOrNoDiscoveryFails) {
  auto target = service(std::nullopt);
  // Shows that somebody is signed in, so the failure that follows comes from the other owner's
  // name and not from a missing session.
  EXPECT_EQ(vz::testing::run_on(runtime_.executor(), target->owner()), std::string(kOwner));
  EXPECT_EQ(import(target, key_grant("github", "ghp_abc"), "someone-else"), Outcome::Failed);
  // Failed and not Invalid: without a discovery nothing has been learned about the grant itself.
  EXPECT_EQ(import(target, oauth_grant(oauth())), Outcome::Failed);
  EXPECT_TRUE(records(target).empty());

  auto signed_out = service(std::nullopt, nullptr);
  EXPECT_EQ(vz::testing::run_on(runtime_.executor(), signed_out->owner()), std::nullopt);
  EXPECT_EQ(import(signed_out, key_grant("github", "ghp_abc")), Outcome::Failed);
}

TEST(LegacyImportChecks, LabelsSecretsAndIssuers) {
  EXPECT_EQ(bounded_label("  Acme  ", PluginId::Linear), "Acme");
  EXPECT_EQ(bounded_label("a\tb", PluginId::Linear), "Linear");
  EXPECT_EQ(bounded_label("   ", PluginId::Linear), "Linear");
  EXPECT_EQ(bounded_label(std::string(257, 'x'), PluginId::Linear), "Linear");
  EXPECT_EQ(bounded_label(std::nullopt, PluginId::GoogleAds), "Google Ads");
  EXPECT_TRUE(bounded_secret(std::string(kMaxLegacySecretBytes, 'a')));
  EXPECT_FALSE(bounded_secret(""));
  // The length is given because a string built from the literal alone would end at the NUL and be
  // the valid secret "a".
  EXPECT_FALSE(bounded_secret(std::string("a\0b", 3)));
  EXPECT_FALSE(bounded_secret("a\rb"));
  EXPECT_TRUE(same_issuer("https://auth.example.com//", "https://auth.example.com"));
  // Only trailing slashes are forgiven. Upper and lower case differ even in the host name, and a
  // path such as "/a" makes another issuer.
  EXPECT_FALSE(same_issuer("https://auth.example.com/", "https://Auth.example.com/"));
  EXPECT_FALSE(same_issuer("https://auth.example.com/a", "https://auth.example.com/"));
}

}  // namespace
}  // namespace vz::plugins
