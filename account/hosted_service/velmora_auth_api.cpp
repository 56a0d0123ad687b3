/*
 * Sends the three desktop sign-in POSTs and turns each answer into a checked value or a single
 * failure. Control runs one way: inputs are checked, a JSON body is built as a secret text, the
 * client fetches, then `sign_in_answer` or `refresh_answer` sorts out transport and status
 * failures and hands on the parsed object for typed reading. The refresh has its own status rule
 * because it must tell Terminal from Retryable, a choice the sign-in failures do not offer.
 * Nothing is remembered between calls, so the caller carries the verifier, the state and the
 * tokens from step to step. The port adapter at the end forwards to a shared const client.
 */
#include "account/hosted_service/velmora_auth_api.hpp"

#include <algorithm>

#include "account/hosted_service/hosted_json.hpp"
#include "account/hosted_service/hosted_service.hpp"
#include "account/values/sign_in_text.hpp"
#include "libs/core/form_encoding.hpp"
#include "libs/core/log.hpp"

namespace vz::account {
namespace {

constexpr std::string_view kLoginInitPath = "/auth/desktop/login-init";
constexpr std::string_view kExchangePath = "/auth/desktop/exchange";
constexpr std::string_view kRefreshPath = "/auth/desktop/refresh";
// Both bounds are inclusive: 32 and 256 characters pass, 31 and 257 are refused.
constexpr std::size_t kMinFingerprintChars = 32;
constexpr std::size_t kMaxFingerprintChars = 256;
constexpr std::size_t kStateChars = 43;
constexpr std::size_t kLoginSessionLength = 64;
// One ceiling for the life of a login session and of a token pair: 86400 is accepted, 86401 is
// refused.
constexpr std::uint64_t kMaxExpiresIn = 86'400;

// The length is exact, not a minimum: 42 or 44 characters are refused. So is a 43-character text
// holding "+" or "=", which the base64url text does not allow.
bool sendable_state(std::string_view state) { return base64url_text(state, kStateChars); }

bool sendable_user_id(std::string_view id) { return domain::valid_required_text(id, SessionTokens::kMaxUserIdChars); }

// --- The sign-in status rule ----------------------------------------------

template <typename T>
using SignInResult = std::expected<T, SignInApiFailure>;

// Classifies a fetch that produced no finished response. A 200 cut off mid-body becomes
// Unavailable, a 200 whose body is too large becomes InvalidResponse, and a 503 is Unavailable
// whatever went wrong with its body.
SignInApiFailure sign_in_failure(const ResponseFailure& failure) {
  // Without a status there was no HTTP answer to judge, so only the trust decision is kept apart
  // from the other transport failures.
  if (!failure.status) {
    return failure.kind == FinishFailure::Untrusted ? SignInApiFailure::Untrusted : SignInApiFailure::Unavailable;
  }
  if (success_status(*failure.status)) {
    return failure.kind == FinishFailure::ReadFailed ? SignInApiFailure::Unavailable
                                                     : SignInApiFailure::InvalidResponse;
  }
  // The status alone decides here, so an error body that could not be read does not hide a 429 or
  // a 503.
  return transient_status(*failure.status) ? SignInApiFailure::Unavailable : SignInApiFailure::InvalidResponse;
}

// The JSON object of a usable answer, or the failure the answer stands for.
// The error body of a refused request is never read.
SignInResult<WipedJson> sign_in_answer(std::expected<FinishedResponse, ResponseFailure> fetched) {
  if (!fetched) return std::unexpected(sign_in_failure(fetched.error()));
  if (!success_status(fetched->status)) {
    // This path returns without parsing, so the body is wiped here before the response is
    // destroyed.
    core::wipe_string(fetched->body);
    return std::unexpected(transient_status(fetched->status) ? SignInApiFailure::Unavailable
                                                             : SignInApiFailure::InvalidResponse);
  }
  // A success status is not enough: an empty body, or one typed as a problem document, yields no
  // object and ends as InvalidResponse even with status 200.
  auto object = answer_object(*fetched);
  if (!object) return std::unexpected(SignInApiFailure::InvalidResponse);
  return std::move(*object);
}

// --- The refresh status rule ----------------------------------------------

RefreshFailure refresh_unfinished(const ResponseFailure& failure) {
  // Runs when the answer's body could not be had, so no service error code is available and status
  // and kind must decide alone.
  if (!failure.status) {
    return failure.kind == FinishFailure::Untrusted ? RefreshFailure::Untrusted : RefreshFailure::Retryable;
  }
  const std::uint16_t status = *failure.status;
  // A 401 is Terminal even when its body was too large to read; it is tested first so that no
  // later row can soften it.
  if (status == 401) return RefreshFailure::Terminal;
  // With the body unread, a 403 is treated like a 403 without a code in `refresh_refused`. A 404
  // is not listed and falls through to Terminal.
  if (transient_status(status) || status == 400 || status == 403 || status == 422) return RefreshFailure::Retryable;
  if (success_status(status)) {
    return failure.kind == FinishFailure::ReadFailed ? RefreshFailure::Retryable : RefreshFailure::Terminal;
  }
  return RefreshFailure::Terminal;
}

// First matching row wins.
RefreshFailure refresh_refused(const FinishedResponse& answer) {
  // The code comes out of the body, so this must run before the caller wipes it. A code in a body
  // typed as plain text does not count: such a 404 stays Terminal.
  const std::optional<ServiceErrorCode> code = error_code(answer);
  const std::uint16_t status = answer.status;
  // These two codes outrank the status. A 503 that says the envelope is invalid is Terminal,
  // although a bare 503 is Retryable.
  if (code == ServiceErrorCode::AuthRefreshRevoked || code == ServiceErrorCode::AuthRefreshEnvelopeInvalid) {
    return RefreshFailure::Terminal;
  }
  // Placed above the transient code row, so a 401 carrying that code is still Terminal.
  if (status == 401) return RefreshFailure::Terminal;
  if (transient_status(status)) return RefreshFailure::Retryable;
  // Only a 403 without a code may be retried here. One with a validation code passes every row
  // below and ends Terminal, while one with the transient code is caught two rows down.
  if (status == 403 && !code) return RefreshFailure::Retryable;
  if (status == 400 || status == 422) return RefreshFailure::Retryable;
  // Rescues statuses that would otherwise be Terminal, for example a 404 carrying the transient
  // code.
  if (code == ServiceErrorCode::AuthRefreshTransient) return RefreshFailure::Retryable;
  return RefreshFailure::Terminal;
}

std::expected<WipedJson, RefreshFailure> refresh_answer(std::expected<FinishedResponse, ResponseFailure> fetched) {
  if (!fetched) return std::unexpected(refresh_unfinished(fetched.error()));
  if (!success_status(fetched->status)) {
    // Classify first, wipe second: the rule reads the error code from the body that the next line
    // clears.
    const RefreshFailure failure = refresh_refused(*fetched);
    core::wipe_string(fetched->body);
    return std::unexpected(failure);
  }
  auto object = answer_object(*fetched);
  // The status already said success, so an unreadable object is not taken for a passing outage and
  // is not offered for retry.
  if (!object) return std::unexpected(RefreshFailure::Terminal);
  return std::move(*object);
}

// --- Answers ----------------------------------------------------------------

// `success` true, as every answer of these endpoints carries it.
bool succeeded(core::JsonObjectReader& reader) { return reader.boolean("success") && reader.ok(); }

// Zero is refused too, so a session or pair that is already over never counts as a good answer.
bool acceptable_expiry(std::uint64_t expires_in) { return expires_in >= 1 && expires_in <= kMaxExpiresIn; }

// The login session of a login-init answer.
std::optional<std::string> login_session_of(const core::Json& answer) {
  core::JsonObjectReader reader(answer);
  const bool success = succeeded(reader);
  std::string session = reader.string("loginSession");
  const std::uint64_t expires_in = reader.unsigned_integer("expiresIn");
  // Members are read first and judged together here: a required member that is absent or of the
  // wrong type, such as an `expiresIn` of -1, makes `finish` fail, while unknown members are let
  // through.
  if (!reader.finish(core::UnknownMembers::Ignore) || !success) return std::nullopt;
  // The session must be exactly 64 lower-case hex digits; one capital "A" among them refuses the
  // whole answer.
  if (!lower_hex_text(session, kLoginSessionLength) || !acceptable_expiry(expires_in)) return std::nullopt;
  return session;
}

// The two tokens of a `SessionTokenWire`, checked, as secret texts.
struct WireTokens {
  core::SecretText access;
  core::SecretText refresh;
};

// Both callers come here only after their own `finish` has accepted the enclosing object; the null
// test covers the pointer itself.
std::optional<WireTokens> tokens_of(const core::Json* tokens) {
  if (tokens == nullptr) return std::nullopt;
  core::JsonObjectReader reader(*tokens);
  // Each token is wrapped as soon as it is read, so the early returns below drop secret texts
  // rather than plain strings.
  WireTokens read{core::SecretText(reader.string("accessToken")),
                  core::SecretText(reader.string("encryptedRefreshToken"))};
  const std::uint64_t expires_in = reader.unsigned_integer("expiresIn");
  // The life is checked and then dropped: neither `WireTokens` nor the pair built from it receives
  // the number.
  if (!reader.finish(core::UnknownMembers::Ignore) || !acceptable_expiry(expires_in)) return std::nullopt;
  // The limits differ by token. An access token of 16384 bytes passes and one of 16385 does not;
  // an empty token or one with a trailing space is refused as well.
  if (!valid_secret_text(read.access.reveal(), SessionTokens::kMaxAccessBytes)) return std::nullopt;
  if (!valid_secret_text(read.refresh.reveal(), SessionTokens::kMaxRefreshBytes)) return std::nullopt;
  return read;
}

// Builds the session from the inside out: user, tokens, pair, then both together. Any step that
// fails discards the whole answer, so a caller never gets a user without tokens.
std::optional<ExchangedSession> exchanged_session_of(const core::Json& answer) {
  core::JsonObjectReader reader(answer);
  const bool success = succeeded(reader);
  const core::Json* user_json = reader.object("user");
  const core::Json* tokens_json = reader.object("tokens");
  if (!reader.finish(core::UnknownMembers::Ignore) || !success) return std::nullopt;
  // The pointer is used without its own null test because `finish` above has already refused an
  // answer that has no user object.
  auto user = domain::read_auth_user(*user_json, "$.user");
  if (!user) return std::nullopt;
  auto tokens = tokens_of(tokens_json);
  if (!tokens) return std::nullopt;
  // The id is taken from the user before the next step moves that user away; swapping the two
  // would read a moved-from value.
  auto pair = SessionTokens::create(user->id, std::move(tokens->access), std::move(tokens->refresh));
  if (!pair) return std::nullopt;
  auto session = ExchangedSession::create(std::move(*pair), std::move(*user));
  if (!session) return std::nullopt;
  return std::move(*session);
}

// The user is not read from a refresh answer; the new pair is filed under the id the caller passed
// in.
std::optional<SessionTokens> refreshed_tokens_of(const core::Json& answer, std::string_view user_id) {
  core::JsonObjectReader reader(answer);
  const bool success = succeeded(reader);
  const core::Json* tokens_json = reader.object("tokens");
  if (!reader.finish(core::UnknownMembers::Ignore) || !success) return std::nullopt;
  auto tokens = tokens_of(tokens_json);
  if (!tokens) return std::nullopt;
  auto pair = SessionTokens::create(std::string(user_id), std::move(tokens->access), std::move(tokens->refresh));
  if (!pair) return std::nullopt;
  return std::move(*pair);
}

}  // namespace

bool sendable_fingerprint(std::string_view fingerprint) {
  // The length test also refuses the empty text, for which `all_of` alone would be true.
  return fingerprint.size() >= kMinFingerprintChars && fingerprint.size() <= kMaxFingerprintChars &&
         std::all_of(fingerprint.begin(), fingerprint.end(),
                     [](char c) { return base64url_char(c) || c == '.' || c == ':'; });
}

std::shared_ptr<const VelmoraAuthApi> VelmoraAuthApi::production(const std::shared_ptr<const HostedService>& service,
                                                                 AuthReadReporter reporter) {
  if (!service) return nullptr;
  // The service is const, so its client and origins are copied; the new object does not keep the
  // service alive.
  return std::make_shared<const VelmoraAuthApi>(service->client, service->api_origin, service->web_origin,
                                                std::move(reporter));
}

VelmoraAuthApi::VelmoraAuthApi(HostedClient client, core::WebUrl api_origin, core::WebUrl web_origin,
                               AuthReadReporter reporter)
    : client_(std::move(client)),
      api_origin_(std::move(api_origin)),
      web_origin_(std::move(web_origin)),
      reporter_(std::move(reporter)) {}

std::expected<AuthBrowserDestination, SignInApiFailure> VelmoraAuthApi::browser_destination(
    std::string_view redirect_uri, std::string_view state, std::string_view login_session) const {
  // The origin's serialized form ends in its "/" path.
  std::string url = web_origin_.serialized.substr(0, web_origin_.serialized.size() - 1);
  url.append(AuthBrowserDestination::kPath).append("?redirect_uri=");
  // Encoding keeps the redirect's own query inside one parameter: its "?" becomes %3F and its "="
  // becomes %3D, so the page still sees three pairs.
  core::append_form_encoded(url, redirect_uri);
  url.append("&state=");
  core::append_form_encoded(url, state);
  url.append("&login_session=");
  core::append_form_encoded(url, login_session);
  auto destination = AuthBrowserDestination::create(url, {web_origin_.host, web_origin_.port});
  // The text holds the state and the login session, so it is wiped before the result is looked at,
  // which covers both outcomes.
  core::wipe_string(url);
  if (!destination) {
    // The user is told only that the service answered unexpectedly; the log
    // says whether the setting itself can never work.
    const bool ip_host = web_origin_.host_is_ipv4 || web_origin_.host.starts_with('[');
    // A host opening with "[" is an IPv6 literal. Only a fixed reason word is logged, not the URL
    // with its state and session.
    core::log_warn("auth.browser_destination_refused",
                   {{"reason", ip_host ? "web_origin_ip_address" : "destination_invalid"}});
    return std::unexpected(SignInApiFailure::InvalidResponse);
  }
  return std::move(*destination);
}

boost::asio::awaitable<std::expected<AuthBrowserDestination, SignInApiFailure>> VelmoraAuthApi::initialize_sign_in(
    const AuthRedirectUri& redirect_uri, const SignInState& state, const InstallationFingerprint& fingerprint,
    const PkceVerifier& verifier) const {
  // The state is checked now although it is used only after the answer; otherwise a login session
  // would be started for an attempt that cannot go on.
  if (!sendable_fingerprint(fingerprint.reveal()) || !sendable_state(state.reveal())) {
    co_return std::unexpected(SignInApiFailure::InvalidResponse);
  }
  const std::string challenge = verifier.challenge();
  // The state is not in this body. It appears only in the browser URL built at the end.
  core::SecretText body = json_string_object({{"redirectUri", redirect_uri.text()},
                                              {"deviceFingerprint", fingerprint.reveal()},
                                              {"codeChallenge", challenge},
                                              {"codeChallengeMethod", PkceVerifier::kMethod}});
  auto fetching =
      client_.fetch(client_.request(platform::HttpMethod::Post, api_origin_, kLoginInitPath, {}, std::move(body)));
  // An awaitable can be moved but not copied, and is awaited once, hence the move.
  auto fetched = co_await std::move(fetching);
  auto answer = sign_in_answer(std::move(fetched));
  if (!answer) co_return std::unexpected(answer.error());
  std::optional<std::string> session = login_session_of(answer->value);
  if (!session) co_return std::unexpected(SignInApiFailure::InvalidResponse);
  co_return browser_destination(redirect_uri.text(), state.reveal(), *session);
}

boost::asio::awaitable<std::expected<ExchangedSession, SignInApiFailure>> VelmoraAuthApi::exchange_code(
    const AuthRedirectUri&, AuthorizationCode code, const InstallationFingerprint& fingerprint,
    const PkceVerifier& verifier) const {
  // Declared outside the block so that the body outlives the code it was made from.
  core::SecretText body;
  {
    // The code leaves this scope only inside the request body, and is
    // wiped here whether or not it is sent.
    const AuthorizationCode taken = std::move(code);
    // The check runs on `taken`, so a refused code is destroyed with the block as well. Upper-case
    // hex is refused, as are 63 or 65 digits.
    if (!sendable_fingerprint(fingerprint.reveal()) || !lower_hex_text(taken.reveal(), kAuthorizationCodeChars)) {
      co_return std::unexpected(SignInApiFailure::InvalidResponse);
    }
    body = json_string_object(
        {{"code", taken.reveal()}, {"deviceFingerprint", fingerprint.reveal()}, {"codeVerifier", verifier.reveal()}});
  }
  auto fetching =
      client_.fetch(client_.request(platform::HttpMethod::Post, api_origin_, kExchangePath, {}, std::move(body)));
  auto fetched = co_await std::move(fetching);
  auto answer = sign_in_answer(std::move(fetched));
  if (!answer) co_return std::unexpected(answer.error());
  std::optional<ExchangedSession> session = exchanged_session_of(answer->value);
  if (!session) co_return std::unexpected(SignInApiFailure::InvalidResponse);
  co_return std::move(*session);
}

boost::asio::awaitable<std::expected<SessionTokens, RefreshFailure>> VelmoraAuthApi::refresh_session(
    std::string user_id, core::SecretText refresh_token, const InstallationFingerprint& fingerprint) const {
  // The user id is not sent, yet it is checked here: if it proved unusable only after the answer,
  // the new pair could not be built and would be lost.
  if (!sendable_fingerprint(fingerprint.reveal()) ||
      !valid_secret_text(refresh_token.reveal(), SessionTokens::kMaxRefreshBytes) || !sendable_user_id(user_id)) {
    co_return std::unexpected(RefreshFailure::Terminal);
  }
  core::SecretText body = json_string_object(
      {{"encryptedRefreshToken", refresh_token.reveal()}, {"deviceFingerprint", fingerprint.reveal()}});
  auto fetching =
      client_.fetch(client_.request(platform::HttpMethod::Post, api_origin_, kRefreshPath, {}, std::move(body)));
  auto fetched = co_await std::move(fetching);
  auto answer = refresh_answer(std::move(fetched));
  if (!answer) co_return std::unexpected(answer.error());
  // `user_id` was taken by value, so it lives in the coroutine frame and is still valid after the
  // wait above.
  std::optional<SessionTokens> tokens = refreshed_tokens_of(answer->value, user_id);
  if (!tokens) co_return std::unexpected(RefreshFailure::Terminal);
  co_return std::move(*tokens);
}

namespace {

// Puts the const client behind the `AuthApi` interface by pure forwarding. Each method is a
// coroutine that reaches `api_` through `this`, so the port must stay alive until a started call
// has finished.
class VelmoraAuthPort final : public AuthApi {
 public:
  explicit VelmoraAuthPort(std::shared_ptr<const VelmoraAuthApi> api) : api_(std::move(api)) {}

  boost::asio::awaitable<std::expected<AuthBrowserDestination, SignInApiFailure>> initialize_sign_in(
      const AuthRedirectUri& redirect_uri, const SignInState& state, const InstallationFingerprint& fingerprint,
      const PkceVerifier& verifier) override {
    co_return co_await api_->initialize_sign_in(redirect_uri, state, fingerprint, verifier);
  }
  boost::asio::awaitable<std::expected<ExchangedSession, SignInApiFailure>> exchange_code(
      const AuthRedirectUri& redirect_uri, AuthorizationCode code, const InstallationFingerprint& fingerprint,
      const PkceVerifier& verifier) override {
    // The code is moved on, so the client's coroutine takes it over and ends its life there.
    co_return co_await api_->exchange_code(redirect_uri, std::move(code), fingerprint, verifier);
  }
  boost::asio::awaitable<std::expected<SessionTokens, RefreshFailure>> refresh_session(
      std::string user_id, core::SecretText refresh_token, const InstallationFingerprint& fingerprint) override {
    co_return co_await api_->refresh_session(user_id, refresh_token, fingerprint);
  }
  boost::asio::awaitable<std::expected<domain::AuthUser, AuthApiFailure>> profile(
      core::SecretText access_token, const InstallationFingerprint& fingerprint) override {
    co_return co_await api_->profile(access_token, fingerprint);
  }
  boost::asio::awaitable<std::expected<AccountAnswer, AuthApiFailure>> account(
      core::SecretText access_token, const InstallationFingerprint& fingerprint) override {
    co_return co_await api_->account(access_token, fingerprint);
  }
  boost::asio::awaitable<std::expected<persistence::TerminalHostSwitches, AuthApiFailure>> runtime_config(
      core::SecretText access_token) override {
    co_return co_await api_->runtime_config(access_token);
  }

 private:
  std::shared_ptr<const VelmoraAuthApi> api_;
};

}  // namespace

std::shared_ptr<AuthApi> auth_api_port(std::shared_ptr<const VelmoraAuthApi> api) {
  // Null in, null out, so the result of `production` can be passed straight in when there is no
  // hosted service.
  if (!api) return nullptr;
  return std::make_shared<VelmoraAuthPort>(std::move(api));
}

}  // namespace vz::account
