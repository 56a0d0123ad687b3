/*
 * Posts form-encoded requests to a grant's token endpoint and folds the answers back into the
 * grant. A refresh runs through all of it: refreshed_grant supplies the refresh pairs,
 * token_request adds the client's identity and authentication and sends them, read_answer sorts
 * the reply by status, and update_grant checks the tokens before storing them. Failures travel
 * back as PluginError values, and the first one ends the chain. Nothing is shared between calls,
 * since all state lives in the grant that is passed in.
 */
#include "plugins/oauth/token_request.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include "libs/core/form_encoding.hpp"
#include "libs/core/text/bytes.hpp"
#include "libs/core/text/encoding.hpp"
#include "plugins/http/answer_codecs.hpp"
#include "plugins/http/plugin_http.hpp"

namespace vz::plugins::oauth {
namespace {

using core::Json;

// The basic credential: base64 of the form-encoded id, ":" and secret.
core::SecretText basic_credential(std::string_view client_id, std::string_view secret) {
  core::SecretText joined;
  // Form encoding turns a byte into at most three, so this room suffices and the buffer never
  // grows while it holds the secret. For "my client" and "s3cret pass" it reserves 3 * 20 + 1 = 61
  // bytes and uses 21.
  joined.buffer().reserve(3 * (client_id.size() + secret.size()) + 1);
  // Each half is encoded before joining, so a ":" inside the id becomes %3A and the first plain
  // colon is the separator.
  core::append_form_encoded(joined.buffer(), client_id);
  joined.buffer().push_back(':');
  core::append_form_encoded(joined.buffer(), secret);
  return core::SecretText("Basic " + core::base64_encode(core::to_bytes(joined.reveal())));
}

// Adds the client's authentication to the headers or the pairs.
std::expected<void, PluginError> authenticate(const OAuthGrant& grant, PluginHeaders& headers,
                                              std::vector<FormPair>& pairs) {
  // Comes before the method is looked at: a client without a secret passes with any method, even
  // one that is unknown below.
  if (!grant.client_secret) return {};
  const std::string& method = grant.client_auth_method;
  if (method == "none") return {};
  if (method == "client_secret_basic") {
    headers.insert("authorization", basic_credential(grant.client_id, grant.client_secret->reveal()));
    return {};
  }
  if (method == "client_secret_post") {
    pairs.push_back({"client_secret", *grant.client_secret});
    return {};
  }
  return std::unexpected(PluginError::InvalidRequest);
}

core::SecretText form_body(const std::vector<FormPair>& pairs) {
  std::size_t room = 0;
  // At worst three bytes for each input byte, plus two for "=" and "&".
  for (const FormPair& pair : pairs) room += 3 * (pair.name.size() + pair.value.size()) + 2;
  core::SecretText body;
  body.buffer().reserve(room);  // one buffer, so no unwiped copy is left behind
  for (const FormPair& pair : pairs) {
    // The first pair has written at least its "=", so from the second pair on the body is not
    // empty, even if a name and value were.
    if (!body.empty()) body.buffer().push_back('&');
    core::append_form_encoded(body.buffer(), pair.name);
    body.buffer().push_back('=');
    core::append_form_encoded(body.buffer(), pair.value.reveal());
  }
  return body;
}

std::expected<SecretJson, PluginError> read_answer(const HttpResponse& response) {
  // The status alone decides here; an error member in the body is not read.
  if (response.status == 400 || response.status == 401 || response.status == 403) {
    return std::unexpected(PluginError::AccountRejected);
  }
  if (response.status < 200 || response.status > 299) return std::unexpected(PluginError::Unreachable);
  // Any JSON value passes, an array included. That it must be an object with a usable token is
  // left to update_grant.
  auto parsed = core::parse_json(response.body.reveal());
  if (!parsed) return std::unexpected(PluginError::InvalidResponse);
  return SecretJson(std::move(*parsed));
}

// A token member: 1 to 16,384 bytes without NUL, line feed or carriage return.
bool valid_token(const VaultSecret& token) { return !token.empty() && valid_vault_secret(token.reveal()); }

bool is_bearer(std::string_view type) {
  constexpr std::string_view kBearer = "bearer";
  // Equal lengths keep the index into kBearer within bounds in the loop.
  if (type.size() != kBearer.size()) return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    const char c = type[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kBearer[i]) return false;
  }
  return true;
}

// A token endpoint's answer; its other members are the server's own. A
// token type other than text is taken for Bearer, a refresh token other than
// text is none and a lifetime other than a non-negative integer is the
// default one.
struct TokenAnswer {
  // A value of the wrong type reads as unset instead of failing the record, so update_grant has to
  // test for it.
  Lenient<VaultSecret> access_token;
  Lenient<std::string> token_type;
  Lenient<VaultSecret> refresh_token;
  Lenient<std::uint64_t> expires_in;
};

constexpr auto kTokenAnswer = core::codec::record<TokenAnswer>(
    "TokenAnswer", {.unknown = core::UnknownMembers::Ignore},
    core::codec::field("access_token", &TokenAnswer::access_token, lenient(secret_text())).defaulted(),
    core::codec::field("token_type", &TokenAnswer::token_type, lenient(core::codec::Text{})).defaulted(),
    core::codec::field("refresh_token", &TokenAnswer::refresh_token, lenient(secret_text())).defaulted(),
    core::codec::field("expires_in", &TokenAnswer::expires_in, lenient(core::codec::integer<std::uint64_t>()))
        .defaulted());

}  // namespace

boost::asio::awaitable<std::expected<SecretJson, PluginError>> token_request(const PluginHttp& http,
                                                                             const OAuthGrant& grant,
                                                                             std::vector<FormPair> pairs) {
  // Added after the caller's pairs and before authentication, so a posted client_secret comes last
  // in the body.
  pairs.push_back({"client_id", core::SecretText(std::string_view(grant.client_id))});
  if (grant.resource) pairs.push_back({"resource", core::SecretText(std::string_view(*grant.resource))});
  PluginHeaders headers;
  headers.insert("content-type", "application/x-www-form-urlencoded");
  // Has to run before form_body, because it may append a pair.
  if (auto authenticated = authenticate(grant, headers, pairs); !authenticated) {
    co_return std::unexpected(authenticated.error());
  }
  // Stays in the coroutine frame while the request is awaited, which keeps the view passed below
  // valid.
  const core::SecretText body = form_body(pairs);
  auto url = secure_url(grant.token_url);
  if (!url) co_return std::unexpected(url.error());
  auto response = co_await http.request(platform::HttpMethod::Post, *url, headers, body.reveal(), Local::Refused);
  if (!response) co_return std::unexpected(response.error());
  co_return read_answer(*response);
}

std::expected<void, PluginError> update_grant(OAuthGrant& grant, const Json& response) {
  if (!response.is_object() || response.empty()) return std::unexpected(PluginError::InvalidResponse);
  auto answer = kTokenAnswer.read(response);
  // This check and the token type check precede the first assignment, so an answer refused by
  // either leaves the grant as it was.
  if (!answer || !answer->access_token || !valid_token(*answer->access_token)) {
    return std::unexpected(PluginError::InvalidResponse);
  }
  if (answer->token_type && !is_bearer(*answer->token_type)) return std::unexpected(PluginError::InvalidResponse);
  grant.access = std::move(*answer->access_token);  // the old token is wiped by the assignment
  // An answer without a refresh token keeps the stored one, which remains the way to renew.
  if (answer->refresh_token) {
    if (!valid_token(*answer->refresh_token)) return std::unexpected(PluginError::InvalidResponse);
    grant.refresh = std::move(*answer->refresh_token);
  }
  // `expires_in` capped at 365 days.
  const std::uint64_t lifetime = std::min(answer->expires_in.value_or(kDefaultTokenLifetime), kMaxTokenLifetime);
  const std::uint64_t at = now();
  // The comparison subtracts because the sum itself could wrap around and make a fresh token look
  // long expired. On overflow the expiry stays at the largest value.
  grant.expires_at = at > std::numeric_limits<std::uint64_t>::max() - lifetime
                         ? std::numeric_limits<std::uint64_t>::max()
                         : at + lifetime;
  return {};
}

// The margin is inclusive: with at = 1000, an expiry of 1060 is due and 1061 is not.
bool due(const OAuthGrant& grant, std::uint64_t at) { return grant.expires_at <= at + kRefreshMarginSeconds; }

bool due(const OAuthGrant& grant) { return due(grant, now()); }

// Works on its own copy of the grant, so a failure returns only the error and a partly updated
// grant is never handed out.
boost::asio::awaitable<std::expected<OAuthGrant, PluginError>> refreshed_grant(const PluginHttp& http,
                                                                               OAuthGrant grant) {
  if (!grant.refresh) co_return std::unexpected(PluginError::AccountRejected);
  std::vector<FormPair> pairs;
  pairs.push_back({"grant_type", core::SecretText(std::string_view("refresh_token"))});
  pairs.push_back({"refresh_token", *grant.refresh});
  // The request refers to this coroutine's own grant, which lives until the await below has
  // finished.
  auto requesting = token_request(http, grant, std::move(pairs));
  auto response = co_await std::move(requesting);
  if (!response) co_return std::unexpected(response.error());
  if (auto applied = update_grant(grant, response->value()); !applied) co_return std::unexpected(applied.error());
  co_return std::move(grant);
}

std::uint64_t now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Without the test, a clock set before 1970 would convert to a huge number and make grants look
  // expired.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace vz::plugins::oauth
