// Token requests against a scripted token endpoint on this machine (TLS with
// a throw-away authority, reached under a public host name through the real
// transport), and folding token answers into a grant.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/text/encoding.hpp"
#include "platform/network/name_resolver.hpp"
#include "plugins/http/plugin_http.hpp"
#include "plugins/oauth/token_request.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/fake_hosted_service.hpp"
#include "tests/support/public_names.hpp"
#include "tests/support/test_authority.hpp"

namespace vz::plugins::oauth {
namespace {

using testing::FakeHostedService;

// The resolver, the certificate and the token URL all use this one name; they have to agree for
// the TLS connection to succeed.
constexpr const char* kTokenHost = "auth.example.com";

// The old token values are markers that show whether an answer replaced them. The client id
// contains a space so that the tests can see form encoding at work. No value for the secret gives
// a grant without one, whatever the method.
OAuthGrant grant_with(std::optional<std::string> secret, std::string method) {
  OAuthGrant grant;
  grant.access = VaultSecret("old-access");
  grant.refresh = VaultSecret("old-refresh");
  grant.client_id = "my client";
  if (secret) grant.client_secret = VaultSecret(*secret);
  grant.client_auth_method = std::move(method);
  grant.token_url = std::string("https://") + kTokenHost + "/oauth/token";
  grant.resource = "https://mcp.example.com/";
  return grant;
}

// The same two pairs that refreshed_grant sends, written out here so that token_request can be
// tested on its own.
std::vector<FormPair> refresh_pairs() {
  std::vector<FormPair> pairs;
  pairs.push_back({"grant_type", core::SecretText("refresh_token")});
  pairs.push_back({"refresh_token", core::SecretText("old-refresh")});
  return pairs;
}

// Sends single token requests over TLS to a scripted endpoint. No grant is updated here; folding
// answers is tested further down without a network.
class TokenEndpoint : public ::testing::Test {
 protected:
  TokenEndpoint() {
    auto made = PluginHttp::create_for_tests(
        runtime_.blocking(), clock_,
        {.resolver = std::make_shared<vz::testing::PublicNames>(std::vector<std::string>{kTokenHost}),
         .tls_port = service_.port(),
         .extra_trust_pem = authority_.authority_pem});
    if (made) http_ = std::move(*made);
  }

  std::expected<SecretJson, PluginError> request(const OAuthGrant& grant) {
    // Waiting here matters for lifetime too: the coroutine holds a reference to the grant, which
    // has to outlive it.
    return testing::start_future(runtime_.executor(), token_request(*http_, grant, refresh_pairs())).get();
  }

  // Declared before service_, which is constructed from it.
  testing::TestAuthority authority_ = testing::TestAuthority::create({kTokenHost});
  FakeHostedService service_{authority_};
  // Drives the transport only. Token expiry is measured with now(), which reads the system clock
  // and is unaffected by this one.
  core::ManualClock clock_{1'767'225'600'000};
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  std::unique_ptr<PluginHttp> http_;
};

// The caller's pairs come first, then client_id and resource. The space in "my client" is sent as
// "+", and the colon and slashes of the resource are percent-encoded.
constexpr std::string_view kPairs =
    "grant_type=refresh_token&refresh_token=old-refresh&client_id=my+client&resource=https%3A%2F%2Fmcp.example.com%2F";

TEST_F(TokenEndpoint, TheClientAuthenticatesAsItsMethodSays) {
  struct Case {
    const char* what;
    std::optional<std::string> secret;
    std::string method;
    std::string body;
    std::optional<std::string> authorization;
  };
  // A secret travels in one place only: the basic case leaves the body unchanged, and the post
  // case sends no authorization header. An unsupported method passes when there is no secret to
  // present; with a secret it is refused, as the next test shows.
  const std::vector<Case> cases = {
      {"basic", "s3cret pass", "client_secret_basic", std::string(kPairs),
       "Basic " + core::base64_encode(core::to_bytes("my+client:s3cret+pass"))},
      {"post", "s3cret pass", "client_secret_post", std::string(kPairs) + "&client_secret=s3cret+pass", std::nullopt},
      {"none sends no secret", "s3cret", "none", std::string(kPairs), std::nullopt},
      {"no secret, any method", std::nullopt, "private_key_jwt", std::string(kPairs), std::nullopt},
  };
  service_.answer("POST", "/oauth/token", {.body = R"({"access_token":"new","token_type":"Bearer"})"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The service keeps its record across the loop, so each round compares against the count
    // before it.
    const std::size_t before = service_.requests().size();
    auto answer = request(grant_with(c.secret, c.method));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value().at("access_token"), "new");
    // Held in a local because sent refers into it.
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& sent = requests.back();
    EXPECT_EQ(sent.body, c.body);
    EXPECT_EQ(sent.headers.at("content-type"), "application/x-www-form-urlencoded");
    const auto authorization = sent.headers.find("authorization");
    // A missing header becomes an empty optional, so the cases without an expected value also
    // prove that none was sent.
    EXPECT_EQ(authorization == sent.headers.end() ? std::nullopt : std::optional(authorization->second),
              c.authorization);
  }
}

TEST_F(TokenEndpoint, RefusedRequestsAreNeverSent) {
  // The refusal needs the secret: the same method without one is accepted in the test above.
  EXPECT_EQ(request(grant_with("s", "private_key_jwt")).error(), PluginError::InvalidRequest);
  OAuthGrant plain = grant_with(std::nullopt, "none");
  plain.token_url = std::string("http://") + kTokenHost + "/oauth/token";
  EXPECT_EQ(request(plain).error(), PluginError::InvalidRequest);
  // Both refusals came before anything reached the endpoint.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(TokenEndpoint, TheAnswerStatusDecidesTheFailure) {
  struct Case {
    unsigned status;
    std::string content_type;
    std::string body;
    std::optional<PluginError> error;
  };
  // A redirect counts as Unreachable like a server error. The HTML page fails because its body is
  // not JSON, since the content type is not consulted, and 201 shows that success is not limited
  // to 200.
  const std::vector<Case> cases = {
      {400, "application/json", R"({"error":"invalid_grant"})", PluginError::AccountRejected},
      {401, "application/json", "{}", PluginError::AccountRejected},
      {403, "application/json", "{}", PluginError::AccountRejected},
      {500, "application/json", "{}", PluginError::Unreachable},
      {302, "text/html", "", PluginError::Unreachable},
      {200, "text/html", "<html>sign in</html>", PluginError::InvalidResponse},
      {201, "application/json", R"({"access_token":"a"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    service_.answer("POST", "/oauth/token",
                    {.status = c.status, .headers = {{"content-type", c.content_type}}, .body = c.body});
    auto answer = request(grant_with(std::nullopt, "none"));
    // Success maps to an empty optional, matching the cases that expect no error.
    EXPECT_EQ(answer ? std::nullopt : std::optional(answer.error()), c.error);
  }
}

// Each case folds one answer into a fresh grant and then checks access token, refresh token and
// expiry together, so a change made by a refused answer shows up as well.
TEST(UpdateGrant, TakesTheTokensAndTheirLifetime) {
  struct Case {
    const char* what;
    std::string response;
    bool succeeds;
    std::string access;
    std::string refresh;
    // Compared only when the case succeeds; the zeros in the failing cases have no meaning.
    std::uint64_t lifetime;
  };
  // The longest token accepted; one of the cases adds a single byte to go over the limit.
  const std::string big(16384, 't');
  // Only a non-negative integer counts as a lifetime. 1e3 is a floating-point number to the
  // parser, so it gives the default 3600 and not 1000, and "60" as text does the same. Zero is a
  // valid lifetime and is kept.
  const std::vector<Case> cases = {
      {"bearer in any case", R"({"access_token":"a1","token_type":"BeArEr","expires_in":60})", true, "a1",
       "old-refresh", 60},
      {"no refresh token keeps the old", R"({"access_token":"a1"})", true, "a1", "old-refresh", 3600},
      {"a new refresh token", R"({"access_token":"a1","refresh_token":"r2","expires_in":0})", true, "a1", "r2", 0},
      {"a numeric token type is ignored", R"({"access_token":"a1","token_type":7})", true, "a1", "old-refresh", 3600},
      {"negative lifetime", R"({"access_token":"a1","expires_in":-5})", true, "a1", "old-refresh", 3600},
      {"fractional lifetime", R"({"access_token":"a1","expires_in":12.5})", true, "a1", "old-refresh", 3600},
      {"exponent lifetime", R"({"access_token":"a1","expires_in":1e3})", true, "a1", "old-refresh", 3600},
      {"textual lifetime", R"({"access_token":"a1","expires_in":"60"})", true, "a1", "old-refresh", 3600},
      {"capped lifetime", R"({"access_token":"a1","expires_in":100000000})", true, "a1", "old-refresh", 31536000},
      {"16,384-byte token", R"({"access_token":")" + big + R"("})", true, big, "old-refresh", 3600},
      {"mac token type", R"({"access_token":"a1","token_type":"mac"})", false, "old-access", "old-refresh", 0},
      {"16,385-byte token", R"({"access_token":")" + big + R"(t"})", false, "old-access", "old-refresh", 0},
      {"token with a line feed", R"({"access_token":"a\nb"})", false, "old-access", "old-refresh", 0},
      {"empty access token", R"({"access_token":""})", false, "old-access", "old-refresh", 0},
      {"no access token", R"({"token_type":"bearer"})", false, "old-access", "old-refresh", 0},
      {"empty object", "{}", false, "old-access", "old-refresh", 0},
      {"an array", "[1]", false, "old-access", "old-refresh", 0},
      // The access token was already replaced when the refresh token fails.
      {"empty refresh token", R"({"access_token":"a1","refresh_token":""})", false, "a1", "old-refresh", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OAuthGrant grant = grant_with(std::nullopt, "none");
    // A marker no successful case would produce, so finding it again proves the expiry was not
    // touched.
    grant.expires_at = 7;
    // update_grant reads the clock somewhere between this reading and the one after it. With a
    // lifetime of 60 the expiry must lie from before + 60 to after + 60, which holds even if a
    // second passes in between.
    const std::uint64_t before = now();
    const auto result = update_grant(grant, *core::parse_json(c.response));
    const std::uint64_t after = now();
    EXPECT_EQ(result.has_value(), c.succeeds);
    if (!result) {
      EXPECT_EQ(result.error(), PluginError::InvalidResponse);
    }
    EXPECT_EQ(grant.access, c.access);
    // The old refresh token survives both an answer without one and an answer with an empty one.
    EXPECT_EQ(*grant.refresh, c.refresh);
    if (c.succeeds) {
      EXPECT_GE(grant.expires_at, before + c.lifetime);
      EXPECT_LE(grant.expires_at, after + c.lifetime);
    } else {
      EXPECT_EQ(grant.expires_at, 7u);
    }
  }
}

TEST(Due, AGrantIsDueFromAMinuteBeforeItExpires) {
  // A fixed time passed in explicitly, which keeps the edge exact and independent of the real
  // clock.
  constexpr std::uint64_t kAt = 1'800'000'000;
  const struct {
    std::uint64_t expires_at;
    bool due;
  } cases[] = {
      {kAt + 61, false}, {kAt + 60, true}, {kAt, true}, {kAt - 1, true}, {0, true},
  };
  for (const auto& c : cases) {
    OAuthGrant grant;
    grant.expires_at = c.expires_at;
    EXPECT_EQ(due(grant, kAt), c.due) << c.expires_at;
  }
}

TEST(Now, ReadsTheWallClockInSeconds) {
  // Taken before now() is called, so now() may be equal or later, and the upper check allows one
  // tick of the second in between.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(static_cast<std::int64_t>(now()) - seconds, 1);
  EXPECT_GE(static_cast<std::int64_t>(now()), seconds);
}

}  // namespace
}  // namespace vz::plugins::oauth
