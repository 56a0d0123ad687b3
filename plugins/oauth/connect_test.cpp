// The OAuth sign-in end to end. A scripted browser on this machine takes the
// authorization address the sign-in opens and answers on the redirect
// listener over real loopback sockets, idle preconnections included, while
// the manual clock stands still. Token and registration endpoints are
// scripted vendors behind the real guarded transport; the full sign-in runs
// against the official MCP SDK's authorization server
// (tests/support/mcp/oauth_server.mjs).

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/values/pkce.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/text/web_url.hpp"
#include "plugins/http/plugin_http.hpp"
#include "plugins/oauth/connect.hpp"
#include "plugins/oauth/google_settings.hpp"
#include "plugins/oauth/token_request.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_hosted_service.hpp"
#include "tests/support/loopback_browser.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/public_names.hpp"
#include "tests/support/reporting_server.hpp"
#include "tests/support/sdk_authorization_server.hpp"
#include "tests/support/test_authority.hpp"

namespace vz::plugins::oauth {
namespace {

using core::Json;
using testing::FakeHostedService;
using testing::LoopbackAnswer;
using testing::ScriptedBrowser;

// The transport's resolver knows these names and the test certificate authority is created for
// them, so a test that reaches a further vendor host needs it added here first.
const std::vector<std::string> kSignInHosts = {"oauth2.googleapis.com", "accounts.google.com", "mcp.linear.app",
                                               "auth.example.com"};

// The query pairs of an address, decoded.
std::map<std::string, std::string> query_of(const std::string& address) {
  // An address that does not parse or has no query gives an empty map, and `emplace` keeps the
  // first value of a repeated name. Callers read with `operator[]`, so a missing parameter shows
  // up as an empty string and not as an error.
  std::map<std::string, std::string> pairs;
  const std::optional<core::WebUrl> url = core::parse_web_url(address);
  if (!url || !url->query) return pairs;
  for (auto& [name, value] : core::decode_form(*url->query)) pairs.emplace(name, value);
  return pairs;
}

// The query goes in as it stands, so callers percent-encode reserved characters themselves, as the
// `iss` values below do, and can send malformed or repeated pairs on purpose.
std::string callback(const std::string& query) { return "/callback?" + query; }

// The developer token is fixed because most tests only vary the client. An empty `secret` is still
// put in the map as a field; the sign-in then treats the client as public and sends no secret.
setup::SetupFields google_fields(std::string client_id, std::string secret) {
  setup::SetupFields fields;
  fields.emplace("client_id", core::SecretText(std::move(client_id)));
  fields.emplace("client_secret", core::SecretText(std::move(secret)));
  fields.emplace("developer_token", core::SecretText("dev-token"));
  return fields;
}

// Ends in the suffix that the Google Ads form requires, so the id passes the checks made before
// the browser opens: 7 bytes plus the 27 of the suffix, 34 in all.
const std::string kGoogleClient = "123-abc" + std::string(kGoogleOAuth.client_id_suffix);

using Connected = std::expected<OAuthGrant, PluginError>;

// Joins a real `PluginHttp` to scripted endpoints. The resolver, the TLS port and the trusted
// authority are all replaced, so requests to the vendor hosts arrive at `service_`, or at
// whichever port `use_port` names. `run` drives one sign-in to its end while the browser script
// plays the user and records the listener's answers, which the test reads back through `statuses`
// and `last`. Time moves only when a test advances `clock_`.
class Connect : public ::testing::Test {
 protected:
  // Port 0 stands for the fixture's own `service_`. The body runs after all members are
  // constructed, so `service_.port()` can be read here.
  explicit Connect(std::uint16_t tls_port = 0) { use_port(tls_port ? tls_port : service_.port()); }

  // Replaces the transport as a whole. `connect` is handed a reference to `*http_`, so call this
  // before a sign-in starts and not while one is running. When creation fails `http_` keeps what
  // it held before.
  void use_port(std::uint16_t tls_port) {
    auto made = PluginHttp::create_for_tests(runtime_.blocking(), clock_,
                                             {.resolver = std::make_shared<testing::PublicNames>(kSignInHosts),
                                              .tls_port = tls_port,
                                              .extra_trust_pem = authority_.authority_pem});
    if (made) http_ = std::move(*made);
  }

  Connected run(ClientSource source, ScriptedBrowser& browser, PluginId plugin = PluginId::GoogleAds) {
    // The coroutine refers to `browser`, `clock_` and `*http_`, so this method must not return
    // before the future has finished.
    auto future =
        testing::start_future(runtime_.executor(), connect(plugin, std::move(source), {*http_, browser, clock_}));
    // These 60 seconds are real time, while the sign-in's own deadline follows the manual clock
    // and cannot pass by itself. If the wait runs out, moving the clock 301 seconds, one past
    // `kRedirectWait`, expires the sign-in so that `get` below can return instead of hanging the
    // test run.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "connect did not return";
      clock_.advance(std::chrono::seconds(301));
    }
    return future.get();
  }

  void record(LoopbackAnswer answer) {
    // The browser script adds answers while the test body may be reading them, so each access in
    // these helpers takes the lock and hands out copies.
    const std::scoped_lock lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  std::vector<unsigned> statuses() {
    const std::scoped_lock lock(mutex_);
    std::vector<unsigned> seen;
    for (const LoopbackAnswer& answer : answers_) seen.push_back(answer.status);
    return seen;
  }
  // Needs at least one recorded answer, since `back` on an empty vector is undefined.
  LoopbackAnswer last() {
    const std::scoped_lock lock(mutex_);
    return answers_.back();
  }

  // The lifetime of 600 seconds is what the `expires_at` check of the Google Ads test counts from.
  void answer_tokens() {
    service_.answer(
        "POST", "/token",
        {.body = R"({"access_token":"access-1","token_type":"Bearer","expires_in":600,"refresh_token":"refresh-1"})"});
  }

  // Declaration order matters. `service_` is built from `authority_`, and `http_` from `runtime_`
  // and `clock_`. Members are destroyed in reverse, so the transport goes before the runtime and
  // clock it was created with.
  testing::TestAuthority authority_ = testing::TestAuthority::create(kSignInHosts);
  FakeHostedService service_{authority_};
  core::ManualClock clock_;
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  std::unique_ptr<PluginHttp> http_;
  std::mutex mutex_;
  std::vector<LoopbackAnswer> answers_;
};

TEST_F(Connect, AGoogleAdsSignInWaitsThroughRefusedRedirectsAndExchangesTheCode) {
  answer_tokens();
  ScriptedBrowser browser([this](const std::string& address) {
    auto query = query_of(address);
    const std::uint16_t port = testing::port_of(query["redirect_uri"]);
    const std::string state = query["state"];
    std::string off = state;
    // Changes only the last character, to 'A' or, if it already is 'A', to 'B'. The wrong state
    // therefore has the right length and differs in one byte, which a check of length or prefix
    // alone would let through.
    off.back() = off.back() == 'A' ? 'B' : 'A';
    // Both connections are opened first, send nothing and stay open until the script ends. A
    // listener that served one connection at a time would be stuck on them and never reach the
    // requests below.
    testing::IdleConnection first(port);
    testing::IdleConnection second(port);
    // In order: a path that is not the callback (404), a POST to the callback (404), a repeated
    // `state` (400), a wrong state (400), an `iss` that differs from the issuer only by a trailing
    // slash (400), an error under a wrong state (400), and the valid redirect (200). The sixth
    // shows that `error` counts only with the right state; otherwise a forged request could cancel
    // the sign-in.
    for (const std::string& request : {
             testing::browser_get(port, "/favicon.ico"),
             testing::browser_post(port, "/callback", "code=c&state=" + state),
             testing::browser_get(port, callback("state=" + state + "&state=" + state + "&code=c")),
             testing::browser_get(port, callback("state=" + off + "&code=c")),
             testing::browser_get(port,
                                  callback("state=" + state + "&iss=https%3A%2F%2Faccounts.google.com%2F&code=c")),
             testing::browser_get(port, callback("state=" + off + "&error=access_denied")),
             testing::browser_get(port,
                                  callback("code=the+code&state=" + state + "&iss=https%3A%2F%2Faccounts.google.com")),
         }) {
      record(testing::loopback_exchange(port, request));
    }
  });
  const Connected grant = run(google_fields(kGoogleClient, "s3cret"), browser);
  // The grant can be ready before the script has recorded the last answer, so the browser is
  // finished before `statuses` is read.
  browser.finish();

  ASSERT_TRUE(grant) << code(grant.error());
  EXPECT_EQ(statuses(), (std::vector<unsigned>{404, 404, 400, 400, 400, 400, 200}));
  EXPECT_NE(last().body.find("Authorization received."), std::string::npos);
  EXPECT_EQ(grant->access, "access-1");
  ASSERT_TRUE(grant->refresh);
  EXPECT_EQ(*grant->refresh, "refresh-1");
  EXPECT_EQ(grant->client_id, kGoogleClient);
  EXPECT_EQ(grant->client_auth_method, "client_secret_post");
  EXPECT_EQ(grant->token_url, "https://oauth2.googleapis.com/token");
  EXPECT_FALSE(grant->resource);
  ASSERT_TRUE(grant->developer_token);
  EXPECT_EQ(*grant->developer_token, "dev-token");
  // The token lives 600 seconds; the 10 seconds of slack cover the time between the exchange and
  // this line.
  EXPECT_GE(grant->expires_at, now() + 590);

  const std::string opened = browser.addresses().at(0);
  auto sent = query_of(opened);
  const auto exchange = service_.requests().at(0);
  auto pairs = core::decode_form(exchange.body);
  // Checks the form by position, so a changed order of fields fails as well. The callback carried
  // `the+code`, which has to arrive here as "the code": decoded once from the redirect and encoded
  // again for the token request.
  ASSERT_EQ(pairs.size(), 6u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"code", "the code"}));
  // OAuth requires the exchange to repeat the redirect address of the authorization request, port
  // included.
  EXPECT_EQ(pairs[2].second, sent["redirect_uri"]);
  EXPECT_EQ(pairs[3].first, "code_verifier");
  EXPECT_EQ(pairs[5], (std::pair<std::string, std::string>{"client_secret", "s3cret"}));
  // Rebuilds the whole address, which pins the order and encoding of its parameters. Port and
  // state change with each run and are taken from the address that was opened. The challenge is
  // computed from the verifier found in the token request, which proves that the two requests
  // belong to the same PKCE pair.
  const std::string prefix =
      "https://accounts.google.com/o/oauth2/v2/auth?response_type=code&client_id=" + kGoogleClient +
      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(testing::port_of(sent["redirect_uri"])) +
      "%2Fcallback&state=" + sent["state"] + "&code_challenge=" + account::pkce_challenge(pairs[3].second) +
      "&code_challenge_method=S256&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fadwords"
      "&access_type=offline&prompt=consent";
  EXPECT_EQ(opened, prefix);
}

// A refusal under the right state is the user's own decision. It is answered 200 and ends the
// attempt at once, without the clock moving and without a request to the token endpoint.
TEST_F(Connect, ARedirectWithAnErrorEndsTheSignIn) {
  ScriptedBrowser browser([&](const std::string& address) {
    auto query = query_of(address);
    const std::uint16_t port = testing::port_of(query["redirect_uri"]);
    record(testing::loopback_exchange(
        port, testing::browser_get(port, callback("state=" + query["state"] + "&error=access_denied"))));
  });
  const Connected grant = run(google_fields(kGoogleClient, ""), browser);
  browser.finish();
  ASSERT_FALSE(grant);
  EXPECT_EQ(grant.error(), PluginError::Cancelled);
  EXPECT_EQ(statuses(), (std::vector<unsigned>{200}));
  EXPECT_TRUE(service_.requests().empty());
}

// A callback that cannot finish the sign-in is answered 400 and the listener
// goes on waiting; when the deadline passes the sign-in ends with the
// latest refusal instead of a bare expiry.
TEST_F(Connect, ARefusedCallbackLeavesTheSignInWaitingAndTheDeadlineNamesTheRefusal) {
  // With this answer a code that reaches the token endpoint ends as `AccountRejected`. The cases
  // that expect `InvalidRequest` therefore also show that their callback was turned down before
  // any exchange.
  service_.answer("POST", "/token", {.status = 400, .body = R"({"error":"invalid_grant"})"});
  struct Case {
    std::string target;  // after "/callback?state=<state>", or a whole target of its own
    bool whole;
    PluginError error;
  };
  // No code at all; a code of 8,193 bytes, one over `kMaxCodeBytes`; a target whose percent escape
  // is invalid, so it cannot be read as a URL; and a well-formed code that the vendor refuses.
  const std::vector<Case> cases = {
      {"", false, PluginError::InvalidRequest},
      {"&code=" + std::string(8'193, 'c'), false, PluginError::InvalidRequest},
      {"/%zz", true, PluginError::InvalidRequest},
      {"&code=forged", false, PluginError::AccountRejected},  // the token endpoint refuses the code
  };
  for (const Case& entry : cases) {
    // Each round compares only its own answers. The browser of the round before has finished by
    // now, so nothing else is writing to the vector.
    answers_.clear();
    // Set after the answer is recorded, so waiting on it guarantees that `statuses` has the entry.
    std::promise<void> answered;
    ScriptedBrowser browser([&](const std::string& address) {
      auto query = query_of(address);
      const std::uint16_t port = testing::port_of(query["redirect_uri"]);
      const std::string target = entry.whole ? entry.target : callback("state=" + query["state"] + entry.target);
      record(testing::loopback_exchange(port, testing::browser_get(port, target)));
      answered.set_value();
    });
    // Started directly and not through `run`, because the test has to look at the pending sign-in
    // and move the clock before it ends.
    auto future = testing::start_future(
        runtime_.executor(), connect(PluginId::GoogleAds, google_fields(kGoogleClient, ""), {*http_, browser, clock_}));
    // Only the start of the target labels a failure, since one of them is over 8,000 bytes long.
    const std::string what = entry.target.substr(0, 20);
    ASSERT_EQ(answered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready) << what;
    EXPECT_EQ(statuses(), (std::vector<unsigned>{400})) << what;
    // The 200 milliseconds are real time: had the 400 ended the sign-in, the future would be ready
    // by now.
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << what;
    // The clock has not moved since the start, so one step of the full 300 seconds reaches the
    // deadline. The error must then be that of the refused callback; without one it would be
    // `Cancelled`.
    clock_.advance(kRedirectWait);
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << what;
    const Connected grant = future.get();
    ASSERT_FALSE(grant) << what;
    EXPECT_EQ(grant.error(), entry.error) << what;
    browser.finish();
  }
}

// Neither another local user who read the authorization address nor a
// forged code ends the user's attempt: the user's own redirect still wins.
TEST_F(Connect, ACallbackOfAnotherUserOrAForgedCodeDoesNotEndTheSignIn) {
  // Decides by the code in the form body, where the space of "the code" is written as `+`. Every
  // other code is refused, so the forged one costs a real exchange before the valid one succeeds.
  service_.on("POST", "/token", [](const FakeHostedService::Request& request) {
    if (request.body.find("code=the+code") == std::string::npos) {
      return FakeHostedService::Answer{.status = 400, .body = R"({"error":"invalid_grant"})"};
    }
    return FakeHostedService::Answer{
        .body = R"({"access_token":"access-1","token_type":"Bearer","expires_in":600,"refresh_token":"refresh-1"})"};
  });
  bool other_user = false;
  ScriptedBrowser browser([&](const std::string& address) {
    auto query = query_of(address);
    const std::uint16_t port = testing::port_of(query["redirect_uri"]);
    const std::string state = query["state"];
    // Sends a callback with the correct state as a different user. The result is empty where the
    // machine cannot make such a request, and the test then goes on without this part.
    auto stolen = testing::exchange_as_unprivileged(
        port, testing::browser_get(port, callback("state=" + state + "&code=stolen")));
    other_user = stolen.has_value();
    // Not an HTTP status but a marker: 0 when the connection gave no bytes back, 1 when it gave
    // any. The listener is expected to send another user nothing at all, not even a 400.
    if (stolen) record({.status = stolen->answer.empty() ? 0u : 1u, .head = {}, .body = {}});
    record(testing::loopback_exchange(port, testing::browser_get(port, callback("state=" + state + "&code=forged"))));
    record(testing::loopback_exchange(port, testing::browser_get(port, callback("state=" + state + "&code=the+code"))));
  });
  const Connected grant = run(google_fields(kGoogleClient, ""), browser);
  browser.finish();
  ASSERT_TRUE(grant) << code(grant.error());
  EXPECT_EQ(grant->access, "access-1");
  if (other_user) {
    EXPECT_EQ(statuses(), (std::vector<unsigned>{0, 400, 200}));
  } else {
    EXPECT_EQ(statuses(), (std::vector<unsigned>{400, 200}));
  }
  const auto requests = service_.requests();
  // Two exchanges, although up to three callbacks were sent: the stolen code never reached the
  // token endpoint, and the forged one went there before the valid one.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("code=forged"), std::string::npos);
  EXPECT_NE(requests[1].body.find("code=the+code"), std::string::npos);
}

TEST_F(Connect, WithoutAClientSecretTheGoogleClientIsPublic) {
  answer_tokens();
  ScriptedBrowser browser([this](const std::string& address) {
    auto query = query_of(address);
    const std::uint16_t port = testing::port_of(query["redirect_uri"]);
    record(testing::loopback_exchange(port, testing::browser_get(port, callback("code=c&state=" + query["state"]))));
  });
  const Connected grant = run(google_fields(kGoogleClient, ""), browser);
  ASSERT_TRUE(grant) << code(grant.error());
  EXPECT_EQ(grant->client_auth_method, "none");
  EXPECT_FALSE(grant->client_secret);
  // The parameter has to be missing altogether; an empty `client_secret=` would fail here too.
  EXPECT_EQ(service_.requests().at(0).body.find("client_secret"), std::string::npos);
}

TEST_F(Connect, BadGoogleAdsFieldsAreRefusedBeforeTheBrowserOpens) {
  ScriptedBrowser browser([](const std::string&) {});
  const std::string suffix(kGoogleOAuth.client_id_suffix);
  // A foreign suffix; the right suffix without its first character; and an id with the right
  // suffix that is too long. The last is 1 + 485 + 27 = 513 bytes, one over
  // `kMaxGoogleClientIdBytes`, so its length is the only thing wrong with it.
  for (const std::string& client_id : {std::string("123-abc.apps.example.com"), suffix.substr(1),
                                       "x" + std::string(513 - suffix.size() - 1, 'x') + suffix}) {
    EXPECT_EQ(run(google_fields(client_id, ""), browser).error(), PluginError::InvalidRequest) << client_id;
  }
  setup::SetupFields no_token = google_fields(kGoogleClient, "");
  // The field stays present but empty, which must be refused just like a bad client id.
  no_token["developer_token"] = core::SecretText("");
  EXPECT_EQ(run(std::move(no_token), browser).error(), PluginError::InvalidRequest);
  // One browser serves all four attempts, so this single check covers each of them.
  EXPECT_TRUE(browser.addresses().empty());
}

TEST_F(Connect, WithoutARedirectTheSignInIsCancelledAfter300Seconds) {
  std::promise<void> opened;
  ScriptedBrowser browser([&opened](const std::string&) { opened.set_value(); });
  auto future = testing::start_future(
      runtime_.executor(), connect(PluginId::GoogleAds, google_fields(kGoogleClient, ""), {*http_, browser, clock_}));
  opened.get_future().wait();
  // The browser opening does not prove that the sign-in is already waiting on the clock. If the
  // clock moved first, the 300 seconds could be counted from the later time and the steps below
  // would not reach the deadline. Polls for up to 500 times 10 milliseconds, about 5 seconds.
  for (int i = 0; i < 500 && clock_.pending_waits() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Tests both sides of the limit: still pending at 299 seconds, over at exactly 300. No callback
  // was refused, so the result is `Cancelled`.
  clock_.advance(std::chrono::seconds(299));
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(future.get().error(), PluginError::Cancelled);
}

TEST(GoogleSettings, TheBuiltInValuesHaveTheirDocumentedLengthsAndAreSecureUrls) {
  EXPECT_EQ(kGoogleOAuth.authorization_endpoint.size(), 44u);
  EXPECT_EQ(kGoogleOAuth.token_endpoint.size(), 35u);
  EXPECT_EQ(kGoogleOAuth.ads_scope.size(), 39u);
  EXPECT_EQ(kGoogleOAuth.issuer.size(), 27u);
  EXPECT_EQ(kGoogleOAuth.client_id_suffix.size(), 27u);
  for (std::string_view url : {kGoogleOAuth.authorization_endpoint, kGoogleOAuth.token_endpoint, kGoogleOAuth.issuer}) {
    EXPECT_TRUE(secure_url(url)) << url;
  }
}

TEST(AuthorizationUrl, ParametersFollowAnExistingQueryAndScopesShareOneParameter) {
  // The query the endpoint already has must come through byte for byte, so `a%20b` keeps its
  // `%20`, while the appended parameters are form-encoded and write a space as `+`. That is why
  // the two scopes, one of them containing a space, come out as `read+write+all`.
  Authorization authorization{*secure_url("https://auth.example.com/authorize?tenant=a%20b"),
                              "client",
                              "http://127.0.0.1:1/callback",
                              "state",
                              "challenge",
                              {"read", "write all"},
                              "https://mcp.example.com/mcp",
                              false};
  EXPECT_EQ(
      authorization_url(authorization),
      "https://auth.example.com/authorize?tenant=a%20b&response_type=code&client_id=client&redirect_uri=http%3A%2F%2F"
      "127.0.0.1%3A1%2Fcallback&state=state&code_challenge=challenge&code_challenge_method=S256&scope=read+write+all"
      "&resource=https%3A%2F%2Fmcp.example.com%2Fmcp");
  // Without a query of its own the endpoint gets `?` before the first parameter instead of `&`,
  // and an empty scope list leaves the parameter out rather than sending it empty.
  authorization.endpoint = *secure_url("https://auth.example.com/authorize");
  authorization.scopes.clear();
  authorization.resource.reset();
  EXPECT_TRUE(authorization_url(authorization).starts_with("https://auth.example.com/authorize?response_type=code&"));
  EXPECT_EQ(authorization_url(authorization).find("scope="), std::string::npos);
}

// Discovery of a scripted Linear server whose authorization server offers
// registration at "/register".
class ConnectRegistered : public Connect {
 protected:
  // Scripts the discovery steps: the server's 401, the resource metadata that names the
  // authorization server, and that server's metadata. The base constructor has already pointed the
  // transport at `service_`, so one service answers for both hosts and the path alone tells the
  // documents apart.
  ConnectRegistered() {
    service_.answer("POST", "/mcp", {.status = 401, .body = "{}"});
    service_.answer(
        "GET", "/.well-known/oauth-protected-resource/mcp",
        {.body = R"({"resource":"https://mcp.linear.app/mcp","authorization_servers":["https://auth.example.com"]})"});
    service_.answer(
        "GET", "/.well-known/oauth-authorization-server",
        {.body =
             R"({"issuer":"https://auth.example.com","authorization_endpoint":"https://auth.example.com/authorize",)"
             R"("token_endpoint":"https://auth.example.com/token","registration_endpoint":"https://auth.example.com/register",)"
             R"("code_challenge_methods_supported":["S256"]})"});
  }
};

TEST_F(ConnectRegistered, TheRegistrationAnswerDecidesTheClientOrEndsTheSignIn) {
  // `SetupUnavailable` has two sources here, an unusable authentication method and a browser that
  // fails to open. The error alone cannot tell them apart, so `accepted` records whether the
  // sign-in got as far as the browser.
  struct Case {
    FakeHostedService::Answer answer;
    PluginError error;  // SetupUnavailable from the refusing browser: the client was accepted
    bool accepted;
  };
  // A missing or null method counts as "none", so the client is accepted without a secret. With
  // `client_secret_post` an empty secret string is accepted, but the number 7 reads as no secret
  // and the client is refused. `private_key_jwt` is refused even with a secret. An unusable id
  // gives `InvalidResponse`, and the statuses 401 and 500 keep their own errors.
  const std::vector<Case> cases = {
      {{.status = 201, .body = R"({"client_id":"c1"})"}, PluginError::SetupUnavailable, true},
      {{.status = 201,
        .body = R"({"client_id":"c1","client_secret":"","token_endpoint_auth_method":"client_secret_post"})"},
       PluginError::SetupUnavailable,
       true},
      {{.status = 201, .body = R"({"client_id":"c1","token_endpoint_auth_method":"client_secret_basic"})"},
       PluginError::SetupUnavailable,
       false},
      {{.status = 201,
        .body = R"({"client_id":"c1","client_secret":"s","token_endpoint_auth_method":"private_key_jwt"})"},
       PluginError::SetupUnavailable,
       false},
      // Other members of a wrong type read as absent.
      {{.status = 201, .body = R"({"client_id":"c1","client_secret":7,"token_endpoint_auth_method":null})"},
       PluginError::SetupUnavailable,
       true},
      {{.status = 201,
        .body = R"({"client_id":"c1","client_secret":7,"token_endpoint_auth_method":"client_secret_post"})"},
       PluginError::SetupUnavailable,
       false},
      {{.status = 201, .body = R"({"client_id":""})"}, PluginError::InvalidResponse, false},
      {{.status = 201, .body = R"({"client_id":7})"}, PluginError::InvalidResponse, false},
      {{.status = 201, .body = R"({"client_secret":"s"})"}, PluginError::InvalidResponse, false},
      {{.status = 201, .body = R"(["c1"])"}, PluginError::InvalidResponse, false},
      {{.status = 201, .body = "not json"}, PluginError::InvalidResponse, false},
      {{.status = 401, .body = "{}"}, PluginError::AccountRejected, false},
      {{.status = 500, .body = "{}"}, PluginError::Unreachable, false},
  };
  for (const Case& entry : cases) {
    service_.answer("POST", "/register", entry.answer);
    ScriptedBrowser browser([](const std::string&) {});
    // Opening the browser fails, yet the address is still recorded. An accepted client thus ends
    // at once instead of waiting for a redirect that never comes.
    browser.fail();
    EXPECT_EQ(run(Discovered{}, browser, PluginId::Linear).error(), entry.error) << entry.answer.body;
    EXPECT_EQ(browser.addresses().size(), entry.accepted ? 1u : 0u) << entry.answer.body;
  }
  // The service has seen the discovery requests of every round as well, so only the registrations
  // are compared.
  for (const auto& request : service_.requests()) {
    if (request.target != "/register") continue;
    // The listener's port differs from round to round and is read out of the body; everything else
    // is compared byte for byte. The request asks for the method "none" each time, so any other
    // method comes from the server's answer.
    const std::uint16_t port = testing::port_of(Json::parse(request.body).at("redirect_uris").at(0).get<std::string>());
    EXPECT_EQ(request.body, R"({"client_name":"Velmora","grant_types":["authorization_code","refresh_token"],)"
                            R"("redirect_uris":["http://127.0.0.1:)" +
                                std::to_string(port) +
                                R"(/callback"],"response_types":["code"],"token_endpoint_auth_method":"none"})");
  }
}

TEST_F(ConnectRegistered, AServerWithoutRegistrationIsUnavailable) {
  // Replaces the fixture's metadata with the same document minus `registration_endpoint`. With no
  // way to get a client id, the sign-in must stop before the browser opens.
  service_.answer(
      "GET", "/.well-known/oauth-authorization-server",
      {.body = R"({"issuer":"https://auth.example.com","authorization_endpoint":"https://auth.example.com/authorize",)"
               R"("token_endpoint":"https://auth.example.com/token","code_challenge_methods_supported":["S256"]})"});
  ScriptedBrowser browser([](const std::string&) {});
  EXPECT_EQ(run(Discovered{}, browser, PluginId::Linear).error(), PluginError::SetupUnavailable);
  EXPECT_TRUE(browser.addresses().empty());
}

TEST_F(Connect, AFullSignInAgainstTheSdkAuthorizationServerGivesAGrantForTheResource) {
  testing::SdkAuthorizationServer server(authority_, VZ_NODE_PROGRAM, VZ_OAUTH_SERVER_SCRIPT);
  ASSERT_NE(server.port(), 0);
  // Points the transport at the SDK server instead of `service_`. Its certificate comes from the
  // same `authority_`, so the trust settings stay valid, and discovery, registration and exchange
  // all go to this server.
  use_port(server.port());
  ScriptedBrowser browser([&](const std::string& address) {
    // Takes the browser's part at the authorization server and returns the redirect address it
    // gives. Only that address's port and path are used afterwards, against the sign-in's own
    // listener.
    const std::string redirect = testing::authorization_redirect(address, server.port(), authority_.authority_pem);
    const std::uint16_t port = testing::port_of(redirect);
    testing::IdleConnection first(port);
    testing::IdleConnection second(port);
    record(testing::loopback_exchange(port, testing::browser_get(port, "/favicon.ico")));
    record(testing::loopback_exchange(port, testing::browser_get(port, testing::path_of(redirect))));
  });
  const Connected grant = run(Discovered{}, browser, PluginId::Linear);
  browser.finish();

  ASSERT_TRUE(grant) << code(grant.error());
  EXPECT_EQ(statuses(), (std::vector<unsigned>{404, 200}));
  EXPECT_EQ(grant->resource, "https://mcp.linear.app/mcp");
  EXPECT_EQ(grant->token_url, "https://auth.example.com/token");
  EXPECT_EQ(grant->client_auth_method, "none");
  EXPECT_FALSE(grant->access.empty());
  EXPECT_TRUE(grant->refresh);
  // Leaves room for the time the test takes while still requiring that nearly an hour of lifetime
  // was carried into the grant.
  EXPECT_GE(grant->expires_at, now() + 3'500);
  // The server reports what it received, in the order registration, authorization, exchange. The
  // resource has to appear in both of the last two, and the registered id has to be the one stored
  // in the grant.
  const std::vector<Json> events = server.events(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].at("registered").at("client_id"), grant->client_id);
  EXPECT_EQ(events[1].at("authorize").at("scopes"), Json({"read", "write"}));
  EXPECT_EQ(events[1].at("authorize").at("resource"), "https://mcp.linear.app/mcp");
  EXPECT_EQ(events[2].at("exchange").at("resource"), "https://mcp.linear.app/mcp");
}

}  // namespace
}  // namespace vz::plugins::oauth
