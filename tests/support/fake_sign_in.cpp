/*
 * Plays the server side of a PKCE browser sign-in, answering HTTP requests from state that one
 * mutex guards. A login-init stores a challenge, an exchange must prove knowledge of its verifier
 * before it gets the account and tokens, and each refresh replaces the token pair that the next
 * one must present. The handlers and the accessors share that state, so a test can read it while
 * the service's thread answers. A separate helper serves the sign-in page and the signed-in
 * queries, with no link to that state.
 */
#include "tests/support/fake_sign_in.hpp"

#include <mutex>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "libs/core/crypto.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/text/encoding.hpp"

namespace vz::testing {
namespace {

using Answer = FakeHostedService::Answer;

// Unparsable JSON, a body that is not an object, and a missing or non-string member all read as
// "", so the handlers refuse them by ordinary comparison.
std::string member(const FakeHostedService::Request& request, const char* name) {
  auto body = core::parse_json(request.body);
  if (!body || !body->is_object() || !body->contains(name) || !(*body)[name].is_string()) return {};
  return (*body)[name].get<std::string>();
}

Answer refused(unsigned status, std::string code) {
  return {.status = status, .body = R"({"code":")" + code + R"("})"};
}

// A query parameter of a request target, decoded.
std::string query_value(std::string_view target, std::string_view name) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return {};
  auto found = parsed->params().find(name);
  return found == parsed->params().end() ? std::string() : std::string((*found).value);
}

// The tokens go in unescaped, so they must hold no quotes or backslashes.
std::string tokens_json(const std::string& access, const std::string& refresh) {
  return R"({"accessToken":")" + access + R"(","encryptedRefreshToken":")" + refresh + R"(","expiresIn":3600})";
}

}  // namespace

struct FakeSignIn::State {
  std::string code;
  Account account;
  mutable std::mutex mutex;
  std::string challenge;
  std::string session;
  int sessions = 0;
  int refused_count = 0;
  int refreshes = 0;

  Answer login_init(const FakeHostedService::Request& request) {
    std::lock_guard lock(mutex);
    // Checked before anything is stored: a refused login-init leaves the earlier challenge and
    // session in place.
    if (member(request, "codeChallengeMethod") != "S256") return refused(400, "VAL_VALIDATION_ERROR");
    // There is one pending challenge, so a second login-init makes the first one's verifier
    // useless.
    challenge = member(request, "codeChallenge");
    session = core::sha256_hex("session-" + std::to_string(++sessions));
    return {.body = R"({"success":true,"loginSession":")" + session + R"(","expiresIn":600})"};
  }

  Answer exchange(const FakeHostedService::Request& request) {
    std::lock_guard lock(mutex);
    const std::string verifier = member(request, "codeVerifier");
    // The S256 rule: the unhashed verifier arrives here and its SHA-256, in base64url, must equal
    // the stored challenge. An empty challenge means no login is pending, which counts as a
    // refused verifier too.
    if (challenge.empty() || core::base64url_encode(core::sha256(verifier)) != challenge) {
      ++refused_count;
      return refused(400, "VAL_VALIDATION_ERROR");
    }
    // Tested after the verifier, so a wrong code is not counted and keeps the challenge, and the
    // exchange can be tried again.
    if (member(request, "code") != code) return refused(400, "VAL_VALIDATION_ERROR");
    challenge.clear();  // one exchange per login session
    return {.body = R"({"success":true,"user":)" + account.user_json + R"(,"tokens":)" +
                    tokens_json(account.access_token, account.refresh_token) + "}"};
  }

  Answer refresh(const FakeHostedService::Request& request) {
    std::lock_guard lock(mutex);
    if (member(request, "encryptedRefreshToken") != account.refresh_token) {
      return refused(401, "AUTH_REFRESH_REVOKED");
    }
    // The first refresh makes the count 1 and hands out "access-token-2" and "refresh-token-2",
    // following the default account's first pair. The old refresh token is refused from then on.
    ++refreshes;
    account.access_token = "access-token-" + std::to_string(refreshes + 1);
    account.refresh_token = "refresh-token-" + std::to_string(refreshes + 1);
    return {.body = R"({"success":true,"tokens":)" + tokens_json(account.access_token, account.refresh_token) + "}"};
  }
};

FakeSignIn::FakeSignIn(FakeHostedService& service, std::string code, Account account)
    : state_(std::make_shared<State>()) {
  state_->code = std::move(code);
  state_->account = std::move(account);
  // The handlers hold their own reference to the state, so they stay valid even if the FakeSignIn
  // is destroyed before the service.
  auto state = state_;
  service.on("POST", "/auth/desktop/login-init", [state](const auto& request) { return state->login_init(request); });
  service.on("POST", "/auth/desktop/exchange", [state](const auto& request) { return state->exchange(request); });
  service.on("POST", "/auth/desktop/refresh", [state](const auto& request) { return state->refresh(request); });
}

std::string FakeSignIn::login_session() const {
  std::lock_guard lock(state_->mutex);
  return state_->session;
}

int FakeSignIn::refused_verifiers() const {
  std::lock_guard lock(state_->mutex);
  return state_->refused_count;
}

void serve_sign_in_site(FakeHostedService& service, std::string desktop_code) {
  service.on("GET", "/login/velmora-zenth", [code = std::move(desktop_code)](const FakeHostedService::Request& request) {
    // The callback must already carry a query, since the rest is joined with "&": "cb?x=1" with
    // state "s" and code "c" becomes "cb?x=1&state=s&desktopCode=c".
    const std::string back = query_value(request.target, "redirect_uri") +
                             "&state=" + query_value(request.target, "state") + "&desktopCode=" + code;
    return Answer{.status = 302, .headers = {{"location", back}}, .body = ""};
  });
  // This is the default account's user, whatever Account a FakeSignIn was given.
  service.answer("GET", "/auth/me", {.body = R"({"user":)" + FakeSignInAccount().user_json + "}"});
  service.answer("GET", "/zenth/runtime-config",
                 {.body = R"({"success":true,"data":{"schemaVersion":1,"terminalHost":)"
                          R"({"macos":false,"windows":false,"linux":false}}})"});
}

}  // namespace vz::testing
