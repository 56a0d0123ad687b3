/*
 * Runs the client against a scripted HTTPS service on this machine and checks both the requests
 * that arrive and the outcome each answer leads to. The fixture owns the test authority, the
 * service, the client and the event loop; `run` drives one coroutine to its end, so the tests read
 * as plain sequential code. Account read failures reach `reports_` through the reporter, and
 * `reports()` hands them over and empties the list. Most tests are tables: script an answer for a
 * path, make the call, compare the outcome under the row's name.
 */
#include "account/hosted_service/velmora_auth_api.hpp"

#include <mutex>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "account/hosted_service/hosted_service.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/json/json.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/fake_hosted_service.hpp"
#include "tests/support/fake_sign_in.hpp"

namespace vz::account::hosted_client_test {
namespace {

using namespace std::chrono_literals;
using vz::testing::error_of;
using vz::testing::FakeHostedService;
using Answer = FakeHostedService::Answer;

const std::string kNonce(43, 'N');
// The redirect has a port and a query of its own, so a browser URL that fails to encode ":", "?"
// or "=" shows up in the comparison.
const std::string kRedirect = "http://127.0.0.1:49152/callback?corlith_nonce=" + kNonce;
// Holds both "-" and "_", the two base64url characters that are neither letters nor digits.
const std::string kState = "s0-_STATEstateSTATEstateSTATEstateSTATE0123";  // 43
// 32 letters and 32 digits make 64 lower-case hex characters, the shape the client insists on.
const std::string kExchangeCode = std::string(32, 'c') + std::string(32, '0');
// 36 characters, containing each of the four punctuation marks a fingerprint may have.
const std::string kFingerprint = "install-0123456789.abcdef:ABCDEF_xyz";
const std::string kLoginSession(64, 'a');
const std::string kUser = R"({"id":"user-1","email":"ada@example.com"})";

// The result of `create` is used unchecked, so the text must be one the value type takes. That
// type takes more than the client sends: a 31-character fingerprint can be made here, and its
// refusal later is the client's own.
InstallationFingerprint fingerprint(std::string text = kFingerprint) {
  return *InstallationFingerprint::create(core::SecretText(std::move(text)));
}
SignInState sign_in_state(std::string text = kState) { return *SignInState::create(core::SecretText(std::move(text))); }
AuthorizationCode code(std::string text = kExchangeCode) {
  return *AuthorizationCode::create(core::SecretText(std::move(text)));
}

// The two tokens pass through the JSON writer and may hold quotes or backslashes. `expires` is
// pasted in as raw JSON, so a test can give any literal.
std::string tokens(std::string access = "access-1", std::string refresh = "refresh-1", std::string expires = "3600") {
  return R"({"accessToken":)" + core::write_json(core::Json(access)) + R"(,"encryptedRefreshToken":)" +
         core::write_json(core::Json(refresh)) + R"(,"expiresIn":)" + expires + "}";
}
// All three arguments are pasted in unescaped. That allows "-1" as a life, but a session with a
// quote in it would break the document.
std::string login_init_answer(std::string session = kLoginSession, std::string expires = "600",
                              std::string success = "true") {
  return R"({"success":)" + success + R"(,"loginSession":")" + session + R"(","expiresIn":)" + expires + "}";
}
// The default tokens are built anew at each call; a test replaces just the half it wants to spoil.
std::string exchange_answer(std::string tokens_json = tokens(), std::string user = kUser) {
  return R"({"success":true,"user":)" + user + R"(,"tokens":)" + tokens_json + "}";
}
// Names no content type, whereas `problem` does. With status 200 that difference alone turns a
// good body into a refused one.
Answer json(std::string body, unsigned status = 200) { return {.status = status, .body = std::move(body)}; }
Answer problem(std::string body, unsigned status) {
  return {.status = status, .headers = {{"content-type", "application/problem+json"}}, .body = std::move(body)};
}

// One row's outcome: its failure, or a value where none is expected.
template <typename T, typename E>
void expect_outcome(const std::expected<T, E>& result, const std::optional<E>& expected, const std::string& row) {
  // An empty `expected` stands for success, so one table can hold good and bad rows.
  if (!expected) {
    EXPECT_TRUE(result.has_value()) << row;
  } else if (result.has_value()) {
    // A non-fatal failure, so the rows after this one still run and are reported under their own
    // names.
    ADD_FAILURE() << row << ": a value where a failure was expected";
  } else {
    EXPECT_EQ(result.error(), *expected) << row;
  }
}

// Every test gets its own service, loop and client, so scripted answers, counted requests and
// collected reports do not carry over from one test to the next.
class VelmoraAuthApiTest : public ::testing::Test {
 protected:
  // `trusted`: the client trusts the authority of the service's certificate.
  VelmoraAuthApi make_api(std::chrono::milliseconds total = 20s, bool trusted = true) {
    auto client = build_client(
        {.app_version = "0.3.4", .total_timeout = total, .extra_trust_pem = trusted ? authority_.authority_pem : ""},
        pool_);
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions return without a value and
    // cannot be used in a function that returns one.
    EXPECT_TRUE(client);
    // Only the first origin is ever contacted. The web origin is a made-up host that appears in
    // the browser URL and receives no request.
    return VelmoraAuthApi(std::move(*client), *parse_origin(service_.origin()),
                          *parse_origin("https://velmora.example/"), [this](const AuthReadFailure& failure) {
                            // The lock pairs with the one in `reports()`. The reporter captures
                            // the fixture, so a client made here must not outlive it.
                            std::lock_guard lock(mutex_);
                            reports_.push_back(failure);
                          });
  }
  // Results without a default value travel through an optional.
  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    // The awaitable is passed as a parameter and not captured, so it is stored in the coroutine's
    // frame and does not depend on the lambda object staying alive.
    auto held = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    // The wrapper always co_returns a value, so the optional is filled once the loop has run to
    // completion.
    return std::move(*vz::testing::run_to_completion(io_, held(std::move(operation))));
  }
  std::vector<AuthReadFailure> reports() {
    std::lock_guard lock(mutex_);
    // Taking the list also clears it, so a row sees just the reports made since the previous call.
    return std::exchange(reports_, {});
  }

  // The client borrows these references while it runs. Default arguments live until the caller's
  // full expression ends, and `run` returns before that, so they remain valid throughout.
  auto start(const PkceVerifier& verifier, const InstallationFingerprint& print = fingerprint(),
             const SignInState& state = sign_in_state()) {
    return run(api_.initialize_sign_in(redirect_, state, print, verifier));
  }
  // The code is consumed by the call, so each exchange needs a fresh one; the default argument
  // makes it.
  auto exchange(const PkceVerifier& verifier, AuthorizationCode given = code(),
                const InstallationFingerprint& print = fingerprint()) {
    return run(api_.exchange_code(redirect_, std::move(given), print, verifier));
  }
  auto refresh(std::string_view user_id = "user-1", std::string_view token = "refresh-1",
               const InstallationFingerprint& print = fingerprint()) {
    return run(api_.refresh_session(std::string(user_id), core::SecretText(token), print));
  }

  // Declared before the service, which is built from it, and before the client, which trusts its
  // certificate.
  vz::testing::TestAuthority authority_ = vz::testing::TestAuthority::create();
  FakeHostedService service_{authority_};
  core::BlockingPool pool_{2};
  boost::asio::io_context io_;
  std::mutex mutex_;
  std::vector<AuthReadFailure> reports_;
  // Must stay below the authority, service, pool, mutex and report list: members are initialised
  // in declaration order and `make_api` uses or captures them all.
  VelmoraAuthApi api_ = make_api();
  AuthRedirectUri redirect_ = *AuthRedirectUri::create(kRedirect);
  // One verifier per test, so a start and an exchange in the same test belong to the same attempt.
  PkceVerifier verifier_ = *PkceVerifier::generate();
};

// ---------------------------------------------------------------------------
// What is sent.

TEST_F(VelmoraAuthApiTest, EveryCallToAServiceWhoseCertificateIsNotTrustedFailsAsUntrusted) {
  // Answers are scripted for every path so that a call which wrongly got through would be answered
  // and recorded, instead of failing for some other reason.
  service_.answer("POST", "/auth/desktop/login-init", {});
  service_.answer("POST", "/auth/desktop/exchange", {});
  service_.answer("POST", "/auth/desktop/refresh", {});
  service_.answer("GET", "/auth/me", {});
  // Replaces the client with one that was not given the test authority, so the service's
  // certificate leads to no root it knows.
  api_ = make_api(20s, /*trusted=*/false);
  EXPECT_EQ(error_of(start(verifier_)), SignInApiFailure::Untrusted);
  EXPECT_EQ(error_of(exchange(verifier_)), SignInApiFailure::Untrusted);
  EXPECT_EQ(error_of(refresh()), RefreshFailure::Untrusted);
  EXPECT_EQ(error_of(run(api_.profile(core::SecretText("access-1"), fingerprint()))), AuthApiFailure::Untrusted);
  EXPECT_EQ(error_of(run(api_.account(core::SecretText("access-1"), fingerprint()))), AuthApiFailure::Untrusted);
  // The certificate is judged during the TLS handshake, before any HTTP is sent, so no token or
  // code has left the client.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(VelmoraAuthApiTest, TheProductionClientIsTheHostedServicesOrNone) {
  EXPECT_EQ(VelmoraAuthApi::production(nullptr, nullptr), nullptr) << "local mode: no client";
  auto client = build_client({.app_version = "0.3.4", .extra_trust_pem = authority_.authority_pem}, pool_);
  ASSERT_TRUE(client);
  // Assembled by hand the way a running program would hold it, with the API origin pointing at the
  // scripted service.
  const auto hosted = std::make_shared<const HostedService>(
      HostedService{.client = std::move(*client),
                    .api_origin = *parse_origin(service_.origin()),
                    .web_origin = *parse_origin("https://velmora.example/"),
                    .settings = {.api_origin = service_.origin(), .web_origin = "https://velmora.example/"}});
  // The reporter is an empty function. The 503 below is a failure that would be reported, so the
  // call also shows that an empty reporter is not invoked, which would throw.
  const auto api = VelmoraAuthApi::production(hosted, nullptr);
  ASSERT_NE(api, nullptr);
  service_.answer("GET", "/auth/me", json("{}", 503));
  EXPECT_EQ(error_of(run(api->profile(core::SecretText("access-1"), fingerprint()))), AuthApiFailure::Unavailable);
  // Exactly one request: an unavailable service is not asked a second time.
  EXPECT_EQ(service_.requests().size(), 1u);
}

TEST(PkceVerifierTest, AFreshVerifierIs43UrlSafeCharactersWithItsS256Challenge) {
  auto first = PkceVerifier::generate();
  auto second = PkceVerifier::generate();
  ASSERT_TRUE(first && second);
  // A second verifier is drawn for comparison, since the length alone would also hold for a
  // constant.
  EXPECT_EQ(first->reveal().size(), 43u);
  EXPECT_NE(first->reveal(), second->reveal());
  // What `generate` makes must be accepted by `create`, or a verifier could not be rebuilt from
  // its own text.
  EXPECT_TRUE(PkceVerifier::create(core::SecretText(first->reveal())));
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_FALSE(PkceVerifier::create(core::SecretText(std::string(42, 'v'))));
  // 42 characters plus "=" is 43 again, so this row fails on the character and not on the length.
  EXPECT_FALSE(PkceVerifier::create(core::SecretText(std::string(42, 'v') + "=")));
}

TEST_F(VelmoraAuthApiTest, EachOperationSendsExactlyItsBodyAndHeaders) {
  service_.answer("POST", "/auth/desktop/login-init", json(login_init_answer()));
  service_.answer("POST", "/auth/desktop/exchange", json(exchange_answer()));
  service_.answer("POST", "/auth/desktop/refresh", json(R"({"success":true,"tokens":)" + tokens() + "}"));
  service_.answer("GET", "/auth/me", json(R"({"user":)" + kUser + "}"));
  ASSERT_TRUE(start(verifier_));
  ASSERT_TRUE(exchange(verifier_));
  // The token really holds two quotes and a closing backslash. It also has a space inside, which
  // is allowed, unlike one at the end.
  ASSERT_TRUE(refresh("user-1", R"(refresh "quoted"\)"));
  ASSERT_TRUE(run(api_.profile(core::SecretText("access-1"), fingerprint())));
  const auto sent = service_.requests();
  // Fatal on purpose: the checks below index four entries, and going on with fewer would read past
  // the end.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].target, "/auth/desktop/login-init");
  // Compared as text, so the order of the members and the absence of spaces are part of what is
  // pinned, not just the values.
  EXPECT_EQ(sent[0].body, R"({"redirectUri":")" + kRedirect + R"(","deviceFingerprint":")" + kFingerprint +
                              R"(","codeChallenge":")" + verifier_.challenge() + R"(","codeChallengeMethod":"S256"})");
  EXPECT_EQ(sent[1].body, R"({"code":")" + kExchangeCode + R"(","deviceFingerprint":")" + kFingerprint +
                              R"(","codeVerifier":")" + std::string(verifier_.reveal()) + R"("})");
  // Each quote must arrive as \" and the single backslash as \\, which shows the body is escaped
  // and not merely joined together.
  EXPECT_EQ(sent[2].body,
            R"({"encryptedRefreshToken":"refresh \"quoted\"\\","deviceFingerprint":")" + kFingerprint + R"("})");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].method, "POST");
    EXPECT_EQ(sent[i].headers.at("content-type"), "application/json");
    // The first three calls identify themselves through their bodies; just the account read
    // carries a bearer header.
    EXPECT_FALSE(sent[i].headers.contains("authorization")) << sent[i].target;
  }
  EXPECT_EQ(sent[3].method, "GET");
  EXPECT_EQ(sent[3].headers.at("authorization"), "Bearer access-1");
  EXPECT_EQ(sent[3].body, "");
}

TEST_F(VelmoraAuthApiTest, TheBrowserPageIsTheWebOriginsSignInPageWithThreePairs) {
  service_.answer("POST", "/auth/desktop/login-init", json(login_init_answer()));
  auto page = start(verifier_);
  ASSERT_TRUE(page);
  // The redirect is percent-encoded, while the state arrives unchanged because its "-" and "_"
  // need no encoding.
  EXPECT_EQ(page->text(),
            "https://velmora.example/login/velmora-zenth?redirect_uri=http%3A%2F%2F127.0.0.1%3A49152%2F"
            "callback%3Fcorlith_nonce%3D" +
                kNonce + "&state=" + kState + "&login_session=" + kLoginSession);
  // Closes the loop: the finished page can be matched to the redirect and state the attempt began
  // with.
  EXPECT_TRUE(page->matches_attempt(redirect_, kState));
}

// ---------------------------------------------------------------------------
// PKCE end to end.

TEST_F(VelmoraAuthApiTest, OnlyTheAttemptsVerifierExchangesItsCode) {
  // Takes over answering for the service and keeps the challenge from the start, so that it can
  // hold a later verifier against it.
  vz::testing::FakeSignIn sign_in(service_, kExchangeCode);
  ASSERT_TRUE(start(verifier_));
  auto other = PkceVerifier::generate();
  // A freshly generated verifier is well formed and is therefore sent; the refusal comes from the
  // service, as the counter in the next line confirms.
  EXPECT_EQ(error_of(exchange(*other)), SignInApiFailure::InvalidResponse);
  EXPECT_EQ(sign_in.refused_verifiers(), 1);
  // The same code still works after the refused try, so a wrong verifier did not use it up.
  auto session = exchange(verifier_);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->user().id, "user-1");
  EXPECT_TRUE(session->user().email_verified);
  EXPECT_EQ(session->user().roles, std::vector<std::string>{"admin"});
  EXPECT_EQ(session->tokens().access_token(), "access-token-1");
  // The pair refreshes, once: the old refresh token is then revoked.
  auto renewed = refresh("user-1", "refresh-token-1");
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->user_id(), "user-1");
  EXPECT_EQ(renewed->access_token(), "access-token-2");
  // The first refresh token was spent above. Sending it again is Terminal, whereas the pair that
  // replaced it is untouched.
  EXPECT_EQ(error_of(refresh("user-1", "refresh-token-1")), RefreshFailure::Terminal);
}

TEST_F(VelmoraAuthApiTest, ASignInPairTravelsOnOneKeptAliveConnection) {
  // Without this the service would not hold connections open and the count at the end would say
  // nothing about the client.
  service_.keep_alive(true);
  vz::testing::FakeSignIn sign_in(service_, kExchangeCode);
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_TRUE(start(verifier_));
    ASSERT_TRUE(exchange(verifier_));
  }
  // Three rounds of one start and one exchange make six requests, all of them over the single
  // connection counted next.
  EXPECT_EQ(service_.requests().size(), 6u);
  EXPECT_EQ(service_.connections(), 1u);
}

// ---------------------------------------------------------------------------
// Inputs refused before anything is sent.

TEST_F(VelmoraAuthApiTest, RefusedInputsNeverReachTheService) {
  // With a 500 for everything, an input that slipped past its check would come back as Unavailable
  // or Retryable, not as the failure expected below.
  service_.answer_everything(json("{}", 500));
  // One character below the range, one above it, and two of the right length with a character
  // outside the set.
  const std::vector<std::string> bad_prints = {std::string(31, 'f'), std::string(257, 'f'), std::string(31, 'f') + "/",
                                               std::string(31, 'f') + " "};
  for (const std::string& print : bad_prints) {
    const auto fp = fingerprint(print);
    EXPECT_EQ(error_of(start(verifier_, fp)), SignInApiFailure::InvalidResponse) << print;
    EXPECT_EQ(error_of(exchange(verifier_, code(), fp)), SignInApiFailure::InvalidResponse) << print;
    // The same fault has a different name here: a refresh that cannot be sent is Terminal, since
    // trying it again would change nothing.
    EXPECT_EQ(error_of(refresh("user-1", "refresh-1", fp)), RefreshFailure::Terminal) << print;
    EXPECT_EQ(error_of(run(api_.profile(core::SecretText("access-1"), fp))), AuthApiFailure::InvalidResponse) << print;
    EXPECT_EQ(error_of(run(api_.account(core::SecretText("access-1"), fp))), AuthApiFailure::InvalidResponse) << print;
  }
  // The last two texts are 43 characters long, so their refusal is due to "+" and "=" and not to
  // the length.
  for (const std::string& state :
       {std::string(42, 's'), std::string(44, 's'), std::string(42, 's') + "+", std::string(42, 's') + "="}) {
    EXPECT_EQ(error_of(start(verifier_, fingerprint(), sign_in_state(state))), SignInApiFailure::InvalidResponse);
  }
  // The first text has the right length but is upper case; the other two are one digit short and
  // one digit over.
  for (const std::string& text : {std::string(64, 'C'), std::string(63, 'c'), std::string(65, 'c')}) {
    EXPECT_EQ(error_of(exchange(verifier_, code(text))), SignInApiFailure::InvalidResponse) << text;
  }
  EXPECT_EQ(error_of(refresh("user-1", "refresh-1 ")), RefreshFailure::Terminal);
  // One byte over 8 KiB, refused even though each character is fine.
  EXPECT_EQ(error_of(refresh("user-1", std::string(8'193, 'r'))), RefreshFailure::Terminal);
  EXPECT_EQ(error_of(refresh("")), RefreshFailure::Terminal);
  EXPECT_EQ(error_of(refresh(" user-1")), RefreshFailure::Terminal);
  // The id follows the session's own rule: not empty, no space in front, and no more than 256
  // characters.
  EXPECT_EQ(error_of(refresh(std::string(257, 'u'))), RefreshFailure::Terminal);
  EXPECT_EQ(error_of(run(api_.profile(core::SecretText(std::string(16'385, 't')), fingerprint()))),
            AuthApiFailure::InvalidResponse);
  // The access token goes into a header, where a line break would end the line early, so control
  // characters must be stopped beforehand.
  EXPECT_EQ(error_of(run(api_.profile(core::SecretText("token\n"), fingerprint()))), AuthApiFailure::InvalidResponse);
  EXPECT_EQ(error_of(run(api_.runtime_config(core::SecretText("")))), AuthApiFailure::InvalidResponse);
  // One check for the whole test: after all the calls above, the service has not seen a single
  // request.
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(reports().empty()) << "refused inputs are not reported";
}

TEST_F(VelmoraAuthApiTest, BoundaryInputsAreSentAsTheyAre) {
  // A 503 makes acceptance visible: Unavailable or Retryable can come only from a request that was
  // sent and answered.
  service_.answer_everything(json("{}", 503));
  // Both ends of the length range, then a text with all four punctuation marks: 9 characters plus
  // 23 nines make 32.
  for (const std::string& print :
       {std::string(32, 'f'), std::string(256, 'F'), std::string("a-b.c:d_e") + std::string(23, '9')}) {
    EXPECT_EQ(error_of(start(verifier_, fingerprint(print))), SignInApiFailure::Unavailable) << print;
  }
  // A user id is counted in characters, as the session keeps it: 256
  // two-byte characters are one id, not a refusal.
  std::string wide;
  // Each of these takes two bytes in UTF-8, so the id is 512 bytes long. A limit counted in bytes
  // would refuse it.
  for (int i = 0; i < 256; ++i) wide += "\u00e9";
  EXPECT_EQ(error_of(refresh(wide)), RefreshFailure::Retryable);
  // Three starts and one refresh, which confirms that none of the four inputs was held back.
  EXPECT_EQ(service_.requests().size(), 4u);
  // The closing quote is part of the search, so a fingerprint sent with anything added to its end
  // would not match.
  EXPECT_NE(service_.requests()[0].body.find(R"("deviceFingerprint":")" + std::string(32, 'f') + "\""),
            std::string::npos);
}

// ---------------------------------------------------------------------------
// Answers of the sign-in start and the code exchange.

TEST_F(VelmoraAuthApiTest, LoginInitAnswersAreClassified) {
  // The rows walk the edges of each rule: lives of 1 and 86400 pass, 0 and 86401 do not. The
  // oversized body declares no length, so its limit has to be noticed while reading. The 400 row
  // carries a refresh code, which must have no effect on a sign-in.
  struct Case {
    std::string name;
    Answer answer;
    // Empty where the answer must be accepted.
    std::optional<SignInApiFailure> expected;
  } cases[] = {
      {"a good answer", json(login_init_answer()), std::nullopt},
      {"the longest life", json(login_init_answer(kLoginSession, "86400")), std::nullopt},
      {"extra members", json(R"({"success":true,"x":[1],"loginSession":")" + kLoginSession + R"(","expiresIn":1})"),
       std::nullopt},
      {"no life", json(login_init_answer(kLoginSession, "0")), SignInApiFailure::InvalidResponse},
      {"too long a life", json(login_init_answer(kLoginSession, "86401")), SignInApiFailure::InvalidResponse},
      {"a negative life", json(login_init_answer(kLoginSession, "-1")), SignInApiFailure::InvalidResponse},
      {"not a success", json(login_init_answer(kLoginSession, "600", "false")), SignInApiFailure::InvalidResponse},
      {"an upper-case session", json(login_init_answer(std::string(63, 'a') + "A")), SignInApiFailure::InvalidResponse},
      {"a short session", json(login_init_answer(std::string(63, 'a'))), SignInApiFailure::InvalidResponse},
      {"two sessions",
       json(R"({"success":true,"loginSession":"a","loginSession":")" + kLoginSession + R"(","expiresIn":1})"),
       SignInApiFailure::InvalidResponse},
      {"typed as a problem", problem(login_init_answer(), 200), SignInApiFailure::InvalidResponse},
      {"an empty body", json(""), SignInApiFailure::InvalidResponse},
      {"busy", json("{}", 503), SignInApiFailure::Unavailable},
      {"too many", json("{}", 429), SignInApiFailure::Unavailable},
      {"timed out", json("{}", 408), SignInApiFailure::Unavailable},
      {"not found", json("{}", 404), SignInApiFailure::InvalidResponse},
      {"refused", json(R"({"code":"AUTH_REFRESH_TRANSIENT"})", 400), SignInApiFailure::InvalidResponse},
      {"broken mid-read",
       {.body = login_init_answer() + std::string(512, ' '), .break_after = 20},
       SignInApiFailure::Unavailable},
      {"oversized", {.body = std::string(262'145, ' '), .declare_length = false}, SignInApiFailure::InvalidResponse},
  };
  for (const Case& c : cases) {
    // Scripting the path again replaces the previous row's answer, so one service serves the whole
    // table.
    service_.answer("POST", "/auth/desktop/login-init", c.answer);
    expect_outcome(start(verifier_), c.expected, c.name);
  }
}

TEST_F(VelmoraAuthApiTest, ExchangeAnswersAreClassified) {
  // Each refused row spoils one thing in an otherwise good answer, so a failure points to one
  // rule. The longest access token, 16384 characters, stands next to the same token with one more.
  struct Case {
    std::string name;
    Answer answer;
    std::optional<SignInApiFailure> expected;
  } cases[] = {
      {"a good answer", json(exchange_answer()), std::nullopt},
      {"the longest access token", json(exchange_answer(tokens(std::string(16'384, 'a'), "r"))), std::nullopt},
      {"an access token too long", json(exchange_answer(tokens(std::string(16'385, 'a'), "r"))),
       SignInApiFailure::InvalidResponse},
      {"a refresh token with a trailing space", json(exchange_answer(tokens("a", "refresh "))),
       SignInApiFailure::InvalidResponse},
      {"a refresh token too long", json(exchange_answer(tokens("a", std::string(8'193, 'r')))),
       SignInApiFailure::InvalidResponse},
      {"an empty access token", json(exchange_answer(tokens("", "r"))), SignInApiFailure::InvalidResponse},
      {"no life", json(exchange_answer(tokens("a", "r", "0"))), SignInApiFailure::InvalidResponse},
      {"too long a life", json(exchange_answer(tokens("a", "r", "86401"))), SignInApiFailure::InvalidResponse},
      {"no user", json(R"({"success":true,"tokens":)" + tokens() + "}"), SignInApiFailure::InvalidResponse},
      {"a user without e-mail", json(exchange_answer(tokens(), R"({"id":"user-1"})")),
       SignInApiFailure::InvalidResponse},
      {"not a success", json(R"({"success":false,"user":)" + kUser + R"(,"tokens":)" + tokens() + "}"),
       SignInApiFailure::InvalidResponse},
      {"busy", json("{}", 503), SignInApiFailure::Unavailable},
      {"too many", json("{}", 429), SignInApiFailure::Unavailable},
      {"not found", json("{}", 404), SignInApiFailure::InvalidResponse},
      {"typed as a problem", problem(exchange_answer(), 200), SignInApiFailure::InvalidResponse},
  };
  for (const Case& c : cases) {
    service_.answer("POST", "/auth/desktop/exchange", c.answer);
    // Each row takes a new code from the helper's default, because the exchange before it consumed
    // its own.
    expect_outcome(exchange(verifier_), c.expected, c.name);
  }
}

// ---------------------------------------------------------------------------
// The refresh status rule, row by row.

TEST_F(VelmoraAuthApiTest, RefreshAnswersAreClassifiedByTheFirstMatchingRow) {
  // Builds a problem document with the given code, the form in which the client recognises a
  // service error code.
  const auto coded = [](unsigned status, std::string code) {
    return problem(R"({"title":"refused","code":")" + code + R"("})", status);
  };
  // Pairs of rows fix the order of the rules: 400 is Retryable bare and Terminal when revoked, 404
  // is Terminal bare and Retryable with the transient code. The 16385-byte error bodies are too
  // large to read, so those rows go by status alone.
  struct Case {
    std::string name;
    Answer answer;
    std::optional<RefreshFailure> expected;
  } cases[] = {
      {"a good answer", json(R"({"success":true,"tokens":)" + tokens() + "}"), std::nullopt},
      {"401 transient", coded(401, "AUTH_REFRESH_TRANSIENT"), RefreshFailure::Terminal},
      {"400 revoked", coded(400, "AUTH_REFRESH_REVOKED"), RefreshFailure::Terminal},
      {"503 envelope invalid", coded(503, "AUTH_REFRESH_ENVELOPE_INVALID"), RefreshFailure::Terminal},
      {"400 bare", json("{}", 400), RefreshFailure::Retryable},
      {"400 validation", coded(400, "VAL_VALIDATION_ERROR"), RefreshFailure::Retryable},
      {"422 bare", json("{}", 422), RefreshFailure::Retryable},
      {"403 bare", json("{}", 403), RefreshFailure::Retryable},
      {"403 validation", coded(403, "VAL_VALIDATION_ERROR"), RefreshFailure::Terminal},
      {"404 transient", coded(404, "AUTH_REFRESH_TRANSIENT"), RefreshFailure::Retryable},
      {"404 bare", json("{}", 404), RefreshFailure::Terminal},
      {"404 transient typed as text",
       {.status = 404, .headers = {{"content-type", "text/plain"}}, .body = R"({"code":"AUTH_REFRESH_TRANSIENT"})"},
       RefreshFailure::Terminal},
      {"429", json("{}", 429), RefreshFailure::Retryable},
      {"500", json("{}", 500), RefreshFailure::Retryable},
      {"302", {.status = 302, .headers = {{"location", "/elsewhere"}}}, RefreshFailure::Terminal},
      {"401 with an oversized body", json(std::string(16'385, ' '), 401), RefreshFailure::Terminal},
      {"403 with an oversized body", json(std::string(16'385, ' '), 403), RefreshFailure::Retryable},
      {"404 with an oversized body", json(std::string(16'385, ' '), 404), RefreshFailure::Terminal},
      {"a 2xx body cut mid-read", {.body = std::string(4'096, ' '), .break_after = 100}, RefreshFailure::Retryable},
      {"a 2xx body past its limit",
       {.body = std::string(262'145, ' '), .declare_length = false},
       RefreshFailure::Terminal},
      {"a 2xx typed as a problem", problem(R"({"success":true,"tokens":)" + tokens() + "}", 200),
       RefreshFailure::Terminal},
      {"a 2xx that is not a success", json(R"({"success":false,"tokens":)" + tokens() + "}"), RefreshFailure::Terminal},
      {"a 2xx with a bad token", json(R"({"success":true,"tokens":)" + tokens("a", "r ") + "}"),
       RefreshFailure::Terminal},
  };
  for (const Case& c : cases) {
    service_.answer("POST", "/auth/desktop/refresh", c.answer);
    auto renewed = refresh();
    expect_outcome(renewed, c.expected, c.name);
    // Checked for good rows only. The answer names no user, so the id must be the one the call was
    // given.
    if (!c.expected && renewed) {
      EXPECT_EQ(renewed->user_id(), "user-1");
      // The refresh token must be the one from the answer.
      EXPECT_EQ(renewed->refresh_token(), "refresh-1");
    }
  }
}

TEST_F(VelmoraAuthApiTest, NoAnswerAtAllIsRetryableForRefreshAndUnavailableForSignIn) {
  // A short total limit, so that four calls to a silent service end in little more than a second.
  api_ = make_api(300ms);
  service_.answer_everything({.hang = true});
  // Silence says nothing about the token itself, so the refresh may be tried again and is not
  // Terminal.
  EXPECT_EQ(error_of(refresh()), RefreshFailure::Retryable);
  EXPECT_EQ(error_of(start(verifier_)), SignInApiFailure::Unavailable);
  EXPECT_EQ(error_of(exchange(verifier_)), SignInApiFailure::Unavailable);
  EXPECT_EQ(error_of(run(api_.profile(core::SecretText("access-1"), fingerprint()))), AuthApiFailure::Unavailable);
  // Four calls failed but a single report exists: the profile read reports, the sign-in calls do
  // not. The status is empty because no answer ever came.
  EXPECT_EQ(reports(),
            (std::vector<AuthReadFailure>{{AuthReadOperation::Profile, AuthReadStage::Transport, {}, true}}));
}

// ---------------------------------------------------------------------------
// The account reads.

std::string me(std::string members) { return R"({"user":{"id":"user-1","email":"ada@example.com")" + members + "}}"; }

// Begins with a comma so that it can follow the members `me` already wrote. A count of 2 gives
// ,"roles":["role-0","role-1"].
std::string roles_of(int count) {
  std::string list;
  for (int i = 0; i < count; ++i) list += (i ? "," : "") + std::string("\"role-") + std::to_string(i) + "\"";
  return R"(,"roles":[)" + list + "]";
}

// One "/auth/me" answer, what the profile read makes of it and what it reports.
struct ProfileCase {
  std::string name;
  Answer answer;
  // What the caller sees; empty for a user that must be accepted.
  std::optional<AuthApiFailure> expected;
  // What the reporter must receive. It is separate from `expected` because a 401 and an inactive
  // account fail the read without being reported.
  std::optional<AuthReadFailure> report;
};

std::vector<ProfileCase> profile_cases() {
  using Report = std::optional<AuthReadFailure>;
  // For bodies of the wrong shape, such as a null where a list belongs. The status stays in the
  // report.
  const auto decode = Report(AuthReadFailure{AuthReadOperation::Profile, AuthReadStage::ResponseDecode, 200, false});
  // For users of the right shape with a value out of bounds, such as 33 roles where 32 pass. This
  // report carries no status.
  const auto validation =
      Report(AuthReadFailure{AuthReadOperation::Profile, AuthReadStage::ResponseValidation, std::nullopt, false});
  // The rows from 429 on set the report's last flag apart: it is true where the outcome is
  // Unavailable and false where the answer itself was wrong. An oversized 503 is reported as a
  // read failure, an ordinary 429 as a status.
  return {
      {"only id and e-mail", json(me("")), std::nullopt, std::nullopt},
      {"extra members everywhere", json(R"({"x":1,"user":{"id":"user-1","email":"ada@example.com","y":{}}})"),
       std::nullopt, std::nullopt},
      {"accountActive null", json(me(R"(,"accountActive":null,"onboardingCompleted":null)")), std::nullopt,
       std::nullopt},
      {"32 roles", json(me(roles_of(32))), std::nullopt, std::nullopt},
      {"role objects", json(me(R"(,"roles":[{"name":"admin","id":null,"description":"d"}])")), std::nullopt,
       std::nullopt},
      {"emailVerified null", json(me(R"(,"emailVerified":null)")), AuthApiFailure::InvalidResponse, decode},
      {"roles null", json(me(R"(,"roles":null)")), AuthApiFailure::InvalidResponse, decode},
      {"a role object without name", json(me(R"(,"roles":[{"id":"r"}])")), AuthApiFailure::InvalidResponse, decode},
      {"a role that is a number", json(me(R"(,"roles":[7])")), AuthApiFailure::InvalidResponse, decode},
      {"no user", json(R"({"profile":{}})"), AuthApiFailure::InvalidResponse, decode},
      {"typed as a problem", problem(me(""), 200), AuthApiFailure::InvalidResponse, decode},
      {"an empty body", json(""), AuthApiFailure::InvalidResponse, decode},
      {"33 roles", json(me(roles_of(33))), AuthApiFailure::InvalidResponse, validation},
      {"a role name of 65 characters", json(me(R"(,"roles":[")" + std::string(65, 'r') + R"("])")),
       AuthApiFailure::InvalidResponse, validation},
      {"a lastLoginAt of 513 bytes", json(me(R"(,"lastLoginAt":")" + std::string(513, '1') + R"(")")),
       AuthApiFailure::InvalidResponse, validation},
      {"a lastLoginAt with a tab", json(me(R"(,"lastLoginAt":"2026\t12")")), AuthApiFailure::InvalidResponse,
       validation},
      {"a role note with a control", json(me(R"(,"roles":[{"name":"a","description":"\u0085"}])")),
       AuthApiFailure::InvalidResponse, validation},
      {"a bad e-mail", json(R"({"user":{"id":"user-1","email":"nobody"}})"), AuthApiFailure::InvalidResponse,
       validation},
      {"accountActive false", json(me(R"(,"accountActive":false)")), AuthApiFailure::Rejected, std::nullopt},
      {"401", json("{}", 401), AuthApiFailure::Unauthorized, std::nullopt},
      {"401 oversized", json(std::string(16'385, ' '), 401), AuthApiFailure::Unauthorized, std::nullopt},
      {"429", json("{}", 429), AuthApiFailure::Unavailable,
       AuthReadFailure{AuthReadOperation::Profile, AuthReadStage::HttpStatus, 429, true}},
      {"403", json("{}", 403), AuthApiFailure::InvalidResponse,
       AuthReadFailure{AuthReadOperation::Profile, AuthReadStage::HttpStatus, 403, false}},
      {"503 oversized", json(std::string(16'385, ' '), 503), AuthApiFailure::Unavailable,
       AuthReadFailure{AuthReadOperation::Profile, AuthReadStage::ResponseRead, 503, true}},
      {"broken mid-read",
       {.body = me("") + std::string(512, ' '), .break_after = 10},
       AuthApiFailure::Unavailable,
       AuthReadFailure{AuthReadOperation::Profile, AuthReadStage::ResponseRead, 200, true}},
      {"gzip",
       {.headers = {{"content-type", "application/json"}, {"content-encoding", "gzip"}}},
       AuthApiFailure::InvalidResponse,
       AuthReadFailure{AuthReadOperation::Profile, AuthReadStage::ResponseRead, 200, false}},
  };
}

TEST_F(VelmoraAuthApiTest, TheProfileReadConvertsTheUserOrSaysWhyNot) {
  for (const ProfileCase& c : profile_cases()) {
    service_.answer("GET", "/auth/me", c.answer);
    expect_outcome(run(api_.profile(core::SecretText("access-1"), fingerprint())), c.expected, c.name);
    // Fetched for every row, including those that expect nothing, so a stray report is charged to
    // the row that caused it.
    const auto sent = reports();
    EXPECT_EQ(sent, c.report ? std::vector<AuthReadFailure>{*c.report} : std::vector<AuthReadFailure>{}) << c.name;
  }
  service_.answer("GET", "/auth/me", json(me("")));
  auto user = run(api_.profile(core::SecretText("access-1"), fingerprint()));
  ASSERT_TRUE(user);
  // With only an id and an e-mail in the answer, the address counts as unverified and the list of
  // roles is empty.
  EXPECT_EQ(*user, *domain::AuthUser::create("user-1", "ada@example.com", false, {}));
}

TEST_F(VelmoraAuthApiTest, TheAccountReadCarriesAFailingUserWithoutFailing) {
  // One role too many: the profile read would fail on this answer, while the account read succeeds
  // and carries the failure inside.
  service_.answer("GET", "/auth/me", json(me(roles_of(33))));
  auto answer = run(api_.account(core::SecretText("access-1"), fingerprint()));
  ASSERT_TRUE(answer);
  EXPECT_EQ(error_of(answer->user), AuthApiFailure::InvalidResponse);
  // The user's own fault is reported under the Profile operation even though the account read was
  // called.
  EXPECT_EQ(reports(), (std::vector<AuthReadFailure>{
                           {AuthReadOperation::Profile, AuthReadStage::ResponseValidation, std::nullopt, false}}));
  service_.answer("GET", "/auth/me", json(me(R"(,"accountActive":false)")));
  answer = run(api_.account(core::SecretText("access-1"), fingerprint()));
  ASSERT_TRUE(answer);
  // A switched-off account is an answer and not a fault, so it arrives as Rejected and the report
  // list stays empty.
  EXPECT_EQ(error_of(answer->user), AuthApiFailure::Rejected);
  EXPECT_TRUE(reports().empty());
  service_.answer("GET", "/auth/me", json("{}", 500));
  // Here the read itself fails, since there is no user to judge, and the report below names the
  // Account operation.
  EXPECT_EQ(error_of(run(api_.account(core::SecretText("access-1"), fingerprint()))), AuthApiFailure::Unavailable);
  EXPECT_EQ(reports(),
            (std::vector<AuthReadFailure>{{AuthReadOperation::Account, AuthReadStage::HttpStatus, 500, true}}));
  service_.answer("GET", "/auth/me", json(me(R"(,"emailVerified":true)")));
  answer = run(api_.account(core::SecretText("access-1"), fingerprint()));
  // Both levels are tested before use: the read may succeed while the user inside it holds a
  // failure.
  ASSERT_TRUE(answer && answer->user);
  EXPECT_TRUE(answer->user->email_verified);
}

// ---------------------------------------------------------------------------
// The runtime configuration.

std::string config(std::string success, std::string schema, std::string host) {
  // The arguments are raw JSON, so a row can pass a negative schema number or a host object that
  // lacks a member.
  return R"({"success":)" + success + R"(,"data":{"schemaVersion":)" + schema + R"(,"terminalHost":)" + host + "}}";
}

TEST_F(VelmoraAuthApiTest, TheRuntimeConfigurationGivesItsThreeSwitches) {
  // A complete and valid set of switches, so that rows using it can fail for their one deviation
  // alone.
  const std::string host = R"({"macos":true,"windows":false,"linux":true})";
  // Schema numbers 2, 70000 and -1 are refused here, and the accepted answer further down has 1. A
  // switch that is left out or null refuses the answer; it is not read as false.
  struct Case {
    std::string name;
    Answer answer;
    std::optional<AuthApiFailure> expected;
  } cases[] = {
      {"schema 2", json(config("true", "2", host)), AuthApiFailure::InvalidResponse},
      {"schema 70000", json(config("true", "70000", host)), AuthApiFailure::InvalidResponse},
      {"schema -1", json(config("true", "-1", host)), AuthApiFailure::InvalidResponse},
      {"not a success", json(config("false", "1", host)), AuthApiFailure::InvalidResponse},
      {"no linux", json(config("true", "1", R"({"macos":true,"windows":false})")), AuthApiFailure::InvalidResponse},
      {"linux null", json(config("true", "1", R"({"macos":true,"windows":false,"linux":null})")),
       AuthApiFailure::InvalidResponse},
      {"typed as a problem", problem(config("true", "1", host), 200), AuthApiFailure::InvalidResponse},
      {"503", json("{}", 503), AuthApiFailure::Unavailable},
      {"404", json("{}", 404), AuthApiFailure::InvalidResponse},
      {"401", json("{}", 401), AuthApiFailure::Unauthorized},
      {"broken mid-read", {.body = config("true", "1", host), .break_after = 10}, AuthApiFailure::Unavailable},
  };
  for (const Case& c : cases) {
    service_.answer("GET", "/zenth/runtime-config", c.answer);
    expect_outcome(run(api_.runtime_config(core::SecretText("access-1"))), c.expected, c.name);
  }
  // Unknown members sit at all three levels, beside `data`, inside it and among the switches, and
  // none of them may disturb the result.
  service_.answer("GET", "/zenth/runtime-config",
                  json(R"({"success":true,"extra":1,"data":{"schemaVersion":1,"more":[],"terminalHost":)"
                       R"({"macos":false,"windows":true,"linux":true,"bsd":false}}})"));
  auto switches = run(api_.runtime_config(core::SecretText("access-1")));
  ASSERT_TRUE(switches);
  // The macOS and Windows values differ from each other, so mixing up those two would be noticed.
  EXPECT_EQ(*switches, (persistence::TerminalHostSwitches{.macos = false, .windows = true, .linux = true}));
  EXPECT_EQ(service_.requests().back().headers.at("authorization"), "Bearer access-1");
  // Covers the failing rows of the table as well, among them the 503 and the broken read that an
  // account read would have reported.
  EXPECT_TRUE(reports().empty()) << "the configuration fetch reports nothing";
}

}  // namespace
}  // namespace vz::account::hosted_client_test
