// Discovery against a scripted vendor on this machine (TLS with a
// throw-away authority, reached under the vendors' public host names
// through the real guarded transport), and the reading of Bearer
// challenges.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "plugins/http/plugin_http.hpp"
#include "plugins/oauth/discovery.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/fake_hosted_service.hpp"
#include "tests/support/public_names.hpp"
#include "tests/support/test_authority.hpp"

namespace vz::plugins::oauth {
namespace {

using core::Json;
using testing::FakeHostedService;

// The resolver and the test authority both take this list, so a test that probes another plugin
// needs that plugin's host here first. The second authorization server named in kResource is
// absent because no test expects a request to it.
const std::vector<std::string> kHosts = {"mcp.linear.app", "auth.example.com", "mcp.get-ryze.ai", "mcp.diruru.com",
                                         "mcp.vercel.com"};

FakeHostedService::Answer json_answer(const Json& body, unsigned status = 200) {
  return {.status = status, .body = body.dump()};
}

// A document that passes every check as it stands, so a test can spoil one member and know what
// caused the failure. The default issuer equals the first authorization server in kResource.
// "server:one" differs from the scope in kResource, which lets a test tell which document the
// scopes came from.
Json server_metadata(std::string issuer = "https://auth.example.com/tenant") {
  return {{"issuer", std::move(issuer)},
          {"authorization_endpoint", "https://auth.example.com/authorize"},
          {"token_endpoint", "https://auth.example.com/token"},
          {"registration_endpoint", "https://auth.example.com/register"},
          {"code_challenge_methods_supported", {"plain", "S256"}},
          {"scopes_supported", {"server:one"}}};
}

// Runs the real discovery over TLS against one local service that stands in for every host. A test
// scripts answers, calls discover_for and then inspects either the result or the requests the
// service recorded. Members are destroyed in reverse order, so the transport goes before the
// runtime and the clock it was built with.
class Discover : public ::testing::Test {
 protected:
  Discover() {
    auto made = PluginHttp::create_for_tests(runtime_.blocking(), clock_,
                                             {.resolver = std::make_shared<testing::PublicNames>(kHosts),
                                              .tls_port = service_.port(),
                                              .extra_trust_pem = authority_.authority_pem});
    if (made) http_ = std::move(*made);
  }

  // Blocks the test thread until the coroutine has finished on the runtime's executor, so the
  // recorded requests are complete once this returns.
  std::expected<Discovery, PluginError> discover_for(PluginId plugin) {
    return testing::start_future(runtime_.executor(), discover(*http_, plugin)).get();
  }

  // The probe's challenge, the resource's metadata and the server's.
  void script(std::string challenge, const Json& resource, const Json& server) {
    FakeHostedService::Answer probe{.status = 401, .body = "{}"};
    // An empty challenge leaves the header out altogether. That is a different case from a
    // challenge that is present with an empty scope, which the scope test covers separately.
    if (!challenge.empty()) probe.headers.emplace_back("www-authenticate", std::move(challenge));
    // Answers are keyed by method and path without a host, so the same script serves each plugin
    // whose endpoint path is /mcp.
    service_.answer("POST", "/mcp", probe);
    service_.answer("GET", "/.well-known/oauth-protected-resource/mcp", json_answer(resource));
    service_.answer("GET", "/.well-known/oauth-authorization-server/tenant", json_answer(server));
  }

  // Host and path of each request in the order received, which lets a test check the sequence of
  // lookups as well as their number.
  std::vector<std::string> targets() const {
    std::vector<std::string> seen;
    for (const auto& request : service_.requests()) seen.push_back(request.headers.at("host") + request.target);
    return seen;
  }

  // Must stay ahead of service_, which is constructed from it; members are initialised in the
  // order they are declared.
  testing::TestAuthority authority_ = testing::TestAuthority::create(kHosts);
  FakeHostedService service_{authority_};
  core::ManualClock clock_;
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  std::unique_ptr<PluginHttp> http_;
};

// The resource ends in a slash while the probed endpoint is /mcp, so each successful discovery
// with it also shows that this difference is tolerated. Two authorization servers are listed, and
// the expected requests show that only the first is asked.
const Json kResource = {{"resource", "https://mcp.linear.app/mcp/"},
                        {"authorization_servers", {"https://auth.example.com/tenant", "https://other.example.com"}},
                        {"scopes_supported", {"resource:one"}}};

TEST_F(Discover, TheChallengeLeadsToTheResourceAndItsAuthorizationServer) {
  // Two details are deliberate: the double space in the scope must not yield an empty third scope,
  // and the server's issuer has a trailing slash that the listed one lacks.
  script(R"(Bearer error="invalid_token", resource_metadata="https://mcp.linear.app/.well-known/oauth-protected-resource/mcp", scope="read  write")",
         kResource, server_metadata("https://auth.example.com/tenant/"));
  const auto found = discover_for(PluginId::Linear);

  ASSERT_TRUE(found) << code(found.error());
  EXPECT_EQ(found->resource, "https://mcp.linear.app/mcp/");
  const Metadata& metadata = found->metadata;
  EXPECT_EQ(metadata.authorization_endpoint.serialized, "https://auth.example.com/authorize");
  EXPECT_EQ(metadata.token_endpoint.serialized, "https://auth.example.com/token");
  ASSERT_TRUE(metadata.registration_endpoint);
  EXPECT_EQ(metadata.registration_endpoint->serialized, "https://auth.example.com/register");
  // The issuer is kept exactly as the server wrote it, slash included, even though the comparison
  // with the listed server accepted the difference.
  EXPECT_EQ(metadata.issuer, "https://auth.example.com/tenant/");
  EXPECT_EQ(metadata.scopes, (std::vector<std::string>{"read", "write"}));
  // Exactly three requests: the challenge names the metadata location, so it is fetched once and
  // no fallback location is tried.
  EXPECT_EQ(targets(), (std::vector<std::string>{"mcp.linear.app/mcp",
                                                 "mcp.linear.app/.well-known/oauth-protected-resource/mcp",
                                                 "auth.example.com/.well-known/oauth-authorization-server/tenant"}));
  const auto requests = service_.requests();
  // Both sides are parsed before comparing, so the order of members in the sent body does not
  // matter.
  EXPECT_EQ(Json::parse(requests[0].body),
            Json::parse(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
                        R"("clientInfo":{"name":"Velmora","version":"1"},"protocolVersion":"2025-06-18"}})"));
  EXPECT_EQ(requests[0].headers.at("accept"), "application/json, text/event-stream");
}

TEST_F(Discover, WithoutAnyMetadataTheEndpointIsTheResourceAndItsOriginTheIssuer) {
  // The probe succeeds without a challenge and no protected-resource document is scripted, so
  // discovery has to fall back to the endpoint itself.
  service_.answer("POST", "/", {.status = 200, .body = "{}"});
  service_.answer("GET", "/.well-known/oauth-authorization-server", json_answer(server_metadata("https://mcp.vercel.com")));
  const auto found = discover_for(PluginId::Vercel);

  ASSERT_TRUE(found) << code(found.error());
  EXPECT_EQ(found->resource, "https://mcp.vercel.com/");
  EXPECT_EQ(found->metadata.scopes, (std::vector<std::string>{"server:one"}));
  // Both protected-resource locations are the same URL for a bare host;
  // it is asked twice.
  EXPECT_EQ(targets(), (std::vector<std::string>{"mcp.vercel.com/", "mcp.vercel.com/.well-known/oauth-protected-resource",
                                                 "mcp.vercel.com/.well-known/oauth-protected-resource",
                                                 "mcp.vercel.com/.well-known/oauth-authorization-server"}));
}

// Each case changes one thing in a valid document, or replaces the document, and names the error
// that must follow.
TEST_F(Discover, ServerMetadataIsCheckedRuleByRule) {
  struct Case {
    const char* what;
    Json server;
    std::optional<PluginError> error;
  };
  // A null value removes the member instead of storing null, so these cases test absence. Any
  // other value replaces the member.
  auto with = [](const char* key, Json value) {
    Json server = server_metadata();
    if (value.is_null()) {
      server.erase(key);
    } else {
      server[key] = std::move(value);
    }
    return server;
  };
  // A method list that has entries but lacks an exact "S256" is InvalidRequest, while an empty or
  // absent list is SetupUnavailable. The registration endpoint is optional: a number there counts
  // as none and discovery succeeds, but an http URL fails the whole discovery.
  const std::vector<Case> cases = {
      {"another issuer", with("issuer", "https://auth.example.com/other"), PluginError::InvalidRequest},
      {"no issuer", with("issuer", nullptr), PluginError::InvalidRequest},
      {"not an object", Json::array({1}), PluginError::InvalidRequest},
      {"no S256", with("code_challenge_methods_supported", {"plain"}), PluginError::InvalidRequest},
      {"lower-case s256", with("code_challenge_methods_supported", {"s256"}), PluginError::InvalidRequest},
      {"an empty method list", with("code_challenge_methods_supported", Json::array()), PluginError::SetupUnavailable},
      {"no method list", with("code_challenge_methods_supported", nullptr), PluginError::SetupUnavailable},
      {"no token endpoint", with("token_endpoint", nullptr), PluginError::InvalidRequest},
      {"an authorization endpoint on this machine", with("authorization_endpoint", "https://127.0.0.1/authorize"),
       PluginError::InvalidRequest},
      {"a token endpoint on a private network", with("token_endpoint", "https://10.0.0.5/token"),
       PluginError::InvalidRequest},
      {"an http registration endpoint", with("registration_endpoint", "http://auth.example.com/register"),
       PluginError::InvalidRequest},
      {"a registration endpoint that is no string", with("registration_endpoint", 7), std::nullopt},
  };
  for (const Case& entry : cases) {
    script("", kResource, entry.server);
    const auto found = discover_for(PluginId::Linear);
    if (entry.error) {
      // A success is turned into an empty optional, so a case that wrongly passes is reported as a
      // mismatch and error() is not called on a value.
      EXPECT_EQ(found ? std::nullopt : std::optional(found.error()), entry.error) << entry.what;
    } else {
      ASSERT_TRUE(found) << entry.what;
      EXPECT_FALSE(found->metadata.registration_endpoint) << entry.what;
    }
  }
}

// Host, port and path must all match the probed endpoint. The first three cases differ from it in
// one of these each.
TEST_F(Discover, TheResourceMustBeTheEndpointItself) {
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"another host", "https://mcp.linear.dev/mcp"},
      {"another path", "https://mcp.linear.app/other"},
      {"another port", "https://mcp.linear.app:8443/mcp"},
      {"on this machine", "https://localhost/mcp"},
  };
  for (const auto& [what, resource] : refused) {
    Json document = kResource;
    document["resource"] = resource;
    script("", document, server_metadata());
    const auto found = discover_for(PluginId::Linear);
    EXPECT_EQ(found ? std::nullopt : std::optional(found.error()), PluginError::InvalidRequest) << what;
  }
}

// The order of precedence is the challenge, then the resource, then the server; the last step is
// covered by the test without any metadata. Two plugins have rules of their own on top.
TEST_F(Discover, ScopesComeFromTheChallengeTheResourceOrTheServer) {
  script("", kResource, server_metadata());
  auto found = discover_for(PluginId::Linear);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->metadata.scopes, (std::vector<std::string>{"resource:one"}));

  // An empty scope in the challenge is still an answer: the list ends up empty and does not fall
  // back to "resource:one".
  script(R"(Bearer scope="")", kResource, server_metadata());
  found = discover_for(PluginId::Linear);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->metadata.scopes.empty());

  // One overlong scope of 257 bytes fails the discovery; it is not silently dropped.
  Json long_scope = kResource;
  long_scope["scopes_supported"] = {std::string(257, 's')};
  script("", long_scope, server_metadata());
  EXPECT_EQ(discover_for(PluginId::Linear).error(), PluginError::InvalidRequest);

  Json ryze = kResource;
  // The resource has to name the probed host, otherwise the resource check would refuse the
  // document before scopes matter.
  ryze["resource"] = "https://mcp.get-ryze.ai/mcp";
  script(R"(Bearer scope="mcp:everything")", ryze, server_metadata());
  found = discover_for(PluginId::Ryze);
  ASSERT_TRUE(found) << code(found.error());
  // Neither the challenge's "mcp:everything" nor the document's "resource:one" gets through; this
  // plugin's scopes are fixed.
  EXPECT_EQ(found->metadata.scopes, (std::vector<std::string>{"mcp:read", "mcp:write"}));

  Json diruru = kResource;
  diruru["resource"] = "https://mcp.diruru.com/mcp";
  // Of these five entries two survive. The number 4 is skipped without an error, unlike the
  // overlong scope above.
  diruru["scopes_supported"] = {"reports:read", "Make_PURCHASE", "data_sources", "sites:write", 4};
  script("", diruru, server_metadata());
  found = discover_for(PluginId::Diruru);
  ASSERT_TRUE(found) << code(found.error());
  EXPECT_EQ(found->metadata.scopes, (std::vector<std::string>{"reports:read", "sites:write"}));
}

TEST_F(Discover, PluginsWithoutAnHttpsEndpointAreRefusedBeforeAnyRequest) {
  EXPECT_EQ(discover_for(PluginId::X).error(), PluginError::SetupUnavailable);
  EXPECT_EQ(discover_for(PluginId::Unreal).error(), PluginError::InvalidRequest);
  // Covers both calls above: the refusal has to come before the probe is sent.
  EXPECT_TRUE(service_.requests().empty());
}

TEST(ChallengeParameter, OnlyAQuotedParameterGivenOnceInABearerChallengeCounts) {
  struct Case {
    std::string_view header;
    std::optional<std::string> value;
  };
  // Spaces around "=" and commas are accepted, but the scheme is case-sensitive, and an escape, a
  // stray quote or a tab makes the parameter unreadable. A repeated parameter is refused even when
  // both values agree. An empty quoted value is present and empty, which differs from no value.
  const std::vector<Case> cases = {
      {R"(Bearer resource_metadata="https://a.example/m", scope="x y")", "https://a.example/m"},
      {R"(Bearer  error="e" ,  resource_metadata = "v" )", "v"},
      {R"(Bearer resource_metadata=https://a.example/m)", std::nullopt},
      {R"(Bearer resource_metadata="a", resource_metadata="a")", std::nullopt},
      {R"(bearer resource_metadata="a")", std::nullopt},
      {R"(Basic resource_metadata="a")", std::nullopt},
      {R"(Bearer resource_metadata="a\"b")", std::nullopt},
      {R"(Bearer resource_metadata="a"b")", std::nullopt},
      {"Bearer resource_metadata=\"a\tb\"", std::nullopt},
      {R"(Bearer resource_metadata="")", ""},
      {R"(Bearer other="a", resource_metadata)", std::nullopt},
  };
  for (const Case& entry : cases) {
    EXPECT_EQ(challenge_parameter(entry.header, "resource_metadata"), entry.value) << entry.header;
  }
}

// The bad bytes sit in the scope, yet the well-formed resource_metadata is dropped with it: the
// second request goes to the default location, not to /elsewhere, and the scopes come from the
// resource.
TEST_F(Discover, AChallengeWithAByteAboveTildeIsIgnored) {
  script("Bearer resource_metadata=\"https://mcp.linear.app/elsewhere\", scope=\"caf\xc3\xa9\"", kResource,
         server_metadata());
  const auto found = discover_for(PluginId::Linear);
  ASSERT_TRUE(found) << code(found.error());
  EXPECT_EQ(found->metadata.scopes, (std::vector<std::string>{"resource:one"}));
  EXPECT_EQ(targets().at(1), "mcp.linear.app/.well-known/oauth-protected-resource/mcp");
}

}  // namespace
}  // namespace vz::plugins::oauth
