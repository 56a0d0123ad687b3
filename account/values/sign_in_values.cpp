/*
 * Checks and builds the values of a sign-in: token pairs, stored and runtime sessions, and the two
 * addresses the browser visits. A factory validates before it hands a value out, so a refusal
 * comes back as an error instead of a half-valid object. The session checks nest, a stored session
 * validating its user, tokens and fingerprint together. The browser page's check runs the redirect
 * address's check on a decoded parameter, and matching a page to an attempt decodes the stored
 * query again.
 */
#include "account/values/sign_in_values.hpp"

#include <openssl/crypto.h>

#include "account/values/sign_in_text.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/text/web_url.hpp"
#include "libs/core/try.hpp"

namespace vz::account {
namespace {

constexpr std::string_view kCallbackPath = "/callback";
constexpr std::string_view kNonceName = "corlith_nonce";
// Also the length required of the state in the browser page's query, so a change here moves both
// rules.
constexpr std::size_t kNonceChars = 43;
constexpr std::size_t kLoginSessionChars = 64;

bool session_user_id(std::string_view id) {
  return domain::valid_required_text(id, SessionTokens::kMaxUserIdChars);
}

std::expected<void, AuthServiceError> invalid() { return std::unexpected(AuthServiceError::InvalidValue); }

// Decoded queries hold the attempt's state: wiped before they are freed.
struct WipedPairs {
  core::FormPairs pairs;
  ~WipedPairs() {
    for (auto& [name, value] : pairs) {
      core::wipe_string(name);
      core::wipe_string(value);
    }
  }
};

}  // namespace

bool bounded_secret_text(std::string_view text, std::size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && !core::has_control(text);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The length test can end early, so timing hides the contents but not the length. Two empty
  // texts are equal without a call, which keeps the possibly null pointers of empty views away
  // from CRYPTO_memcmp.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

std::expected<void, AuthServiceError> validate_secret(std::string_view text) {
  if (!bounded_secret_text(text, InstallationFingerprintRule::kMaxBytes)) return invalid();
  return {};
}

// --- SessionTokens ----------------------------------------------------------

SessionTokens::SessionTokens(std::string user_id, core::SecretText access, core::SecretText refresh)
    : user_id_(std::move(user_id)), access_(std::move(access)), refresh_(std::move(refresh)) {}

std::expected<SessionTokens, AuthServiceError> SessionTokens::create(std::string user_id,
                                                                     core::SecretText access_token,
                                                                     core::SecretText refresh_token) {
  // Built before it is checked, so that it already owns both secrets when validation fails and the
  // early return destroys them with it.
  SessionTokens tokens(std::move(user_id), std::move(access_token), std::move(refresh_token));
  VZ_TRY(tokens.validate());  // both wiped on drop
  return tokens;
}

SessionTokens SessionTokens::clone() const { return SessionTokens(user_id_, access_, refresh_); }

std::expected<void, AuthServiceError> SessionTokens::validate() const {
  if (!session_user_id(user_id_)) return invalid();
  if (!bounded_secret_text(access_.reveal(), kMaxAccessBytes)) return invalid();
  if (!bounded_secret_text(refresh_.reveal(), kMaxRefreshBytes)) return invalid();
  // Both sizes are bounded by now, so the sum cannot overflow. 16,384 + 4,096 = 20,480 passes;
  // 16,384 + 4,097 is refused although each token is within its own limit.
  if (access_.size() + refresh_.size() > kMaxTotalBytes) return invalid();
  return {};
}

// --- ActiveSession ------------------------------------------------------------

ActiveSession::ActiveSession(std::uint16_t schema_version, std::uint64_t epoch, domain::AuthUser user,
                             SessionTokens tokens, InstallationFingerprint fingerprint)
    : user_(std::move(user)),
      tokens_(std::move(tokens)),
      fingerprint_(std::move(fingerprint)),
      epoch_(epoch),
      schema_version_(schema_version) {}

std::expected<ActiveSession, AuthServiceError> ActiveSession::create(std::uint64_t epoch, domain::AuthUser user,
                                                                     SessionTokens tokens,
                                                                     InstallationFingerprint fingerprint) {
  return restore(kSchemaVersion, epoch, std::move(user), std::move(tokens), std::move(fingerprint));
}

std::expected<ActiveSession, AuthServiceError> ActiveSession::restore(std::uint16_t schema_version,
                                                                      std::uint64_t epoch, domain::AuthUser user,
                                                                      SessionTokens tokens,
                                                                      InstallationFingerprint fingerprint) {
  ActiveSession session(schema_version, epoch, std::move(user), std::move(tokens), std::move(fingerprint));
  VZ_TRY(session.validate());
  return session;
}

ActiveSession ActiveSession::clone() const {
  return ActiveSession(schema_version_, epoch_, user_, tokens_.clone(), fingerprint_.clone());
}

std::expected<void, AuthServiceError> ActiveSession::validate() const {
  // Zero is no valid epoch, and the upper bound leaves out UINT64_MAX, so one more than an
  // accepted epoch still fits the type.
  if (schema_version_ != kSchemaVersion || epoch_ == 0 || epoch_ > kMaxEpoch) return invalid();
  // The user's own sentences are not wanted here: any failure is one kind.
  if (!user_.validate()) return invalid();
  if (auto valid = tokens_.validate(); !valid) return valid;
  if (tokens_.user_id() != user_.id) return invalid();
  return validate_secret(fingerprint_.reveal());
}

// --- ExchangedSession -------------------------------------------------------

std::expected<ExchangedSession, AuthServiceError> ExchangedSession::create(SessionTokens tokens,
                                                                           domain::AuthUser user) {
  // Checked first, so a bad pair answers InvalidValue even when the user is bad too.
  VZ_TRY(tokens.validate());
  if (!user.validate() || tokens.user_id() != user.id) return std::unexpected(AuthServiceError::InvalidResponse);
  return ExchangedSession(std::move(tokens), std::move(user));
}

// --- AuthRedirectUri --------------------------------------------------------

std::expected<AuthRedirectUri, AuthServiceError> AuthRedirectUri::create(std::string_view text) {
  const auto refused = std::unexpected(AuthServiceError::InvalidValue);
  std::optional<core::WebUrl> url = core::parse_web_url(text);
  if (!url || url->serialized.size() > kMaxBytes) return refused;
  // Exact comparison also serves an upper-case scheme, because the parser has already lower-cased
  // it.
  if (url->scheme != "http" || !url->host_is_ipv4 || url->host != "127.0.0.1") return refused;
  // Port 80 is http's default and so leaves no port: refused as absent.
  if (!url->port || *url->port < 1024) return refused;
  if (url->path != kCallbackPath || url->has_user || url->has_password || url->has_fragment) return refused;
  if (!url->query) return refused;
  const std::string_view query = *url->query;
  const std::string prefix = std::string(kNonceName) + "=";
  // Tested on the raw query, before decoding: exactly 43 alphabet characters must follow the
  // prefix, which leaves no room for an escape, a "+" or a second parameter. A trailing "&" makes
  // 44 and is refused, though decoding would drop it.
  if (!query.starts_with(prefix) || !base64url_text(query.substr(prefix.size()), kNonceChars)) return refused;
  const core::FormPairs pairs = core::decode_form(query);
  if (pairs.size() != 1 || pairs[0].first != kNonceName || !base64url_text(pairs[0].second, kNonceChars)) {
    return refused;
  }
  return AuthRedirectUri(std::move(url->serialized), *url->port);
}

// --- AuthBrowserDestination -------------------------------------------------

namespace {

bool destination_query(std::string_view query) {
  const WipedPairs decoded{core::decode_form(query)};
  const core::FormPairs& pairs = decoded.pairs;
  // The size is tested first because the indexing relies on it. Names are matched by position, so
  // the same parameters in another order are refused.
  if (pairs.size() != 3 || pairs[0].first != "redirect_uri" || pairs[1].first != "state" ||
      pairs[2].first != "login_session") {
    return false;
  }
  // The redirect address is built only to learn whether it is acceptable. One that is valid but
  // written differently passes here and can still fail matches_attempt, which compares text.
  return base64url_text(pairs[1].second, kNonceChars) && lower_hex_text(pairs[2].second, kLoginSessionChars) &&
         AuthRedirectUri::create(pairs[0].second).has_value();
}

}  // namespace

std::expected<AuthBrowserDestination, AuthServiceError> AuthBrowserDestination::create(std::string_view text,
                                                                                      const WebSiteHost& web_site) {
  const auto refused = std::unexpected(AuthServiceError::InvalidValue);
  std::optional<core::WebUrl> url = core::parse_web_url(text);
  if (!url || url->serialized.size() > kMaxBytes) return refused;
  // A site configured without a port matches both no port and an explicit 443, which the parser
  // drops as https's default. An IPv4 address is refused even when it is the configured host.
  if (url->scheme != "https" || url->host_is_ipv4 || url->host != web_site.host || url->port != web_site.port) {
    return refused;
  }
  if (url->path != kPath || url->has_user || url->has_password || url->has_fragment || !url->query) return refused;
  if (!destination_query(*url->query)) return refused;
  // With fragments refused, the query is the tail of the serialized text: 200 bytes in all with a
  // 156-byte query put its start at 44. Taken before the text is moved out.
  const std::size_t query_at = url->serialized.size() - url->query->size();
  return AuthBrowserDestination(std::move(url->serialized), query_at);
}

bool AuthBrowserDestination::matches_attempt(const AuthRedirectUri& redirect_uri, std::string_view state) const {
  // Reads the query through a view, so no extra string holding the state is made here.
  const WipedPairs decoded{core::decode_form(std::string_view(text_).substr(query_at_))};
  const core::FormPairs& pairs = decoded.pairs;
  // Only the name of the login session is compared; its value was checked for form when the page
  // was created.
  return pairs.size() == 3 && pairs[0].first == "redirect_uri" && pairs[0].second == redirect_uri.text() &&
         pairs[1].first == "state" && constant_time_equal(pairs[1].second, state) &&
         pairs[2].first == "login_session";
}

// --- Sessions in memory -----------------------------------------------------

bool operator==(const SessionSlot& a, const SessionSlot& b) {
  return a.session_epoch == b.session_epoch && a.credential_generation == b.credential_generation &&
         a.user_id == b.user_id && constant_time_equal(a.installation_fingerprint.reveal(),
                                                       b.installation_fingerprint.reveal());
}

std::expected<ActiveSession, AuthServiceError> RuntimeSession::active_record(std::uint64_t epoch) const {
  // Goes through the factory, so an epoch of 0 fails here with InvalidValue. The credential
  // generation has no place in the stored form and is left behind.
  return ActiveSession::create(epoch, user, tokens.clone(), installation_fingerprint.clone());
}

SessionSlot RuntimeSession::slot(std::uint64_t epoch) const {
  // Unlike active_record, this validates nothing and takes the epoch as given.
  return SessionSlot{.user_id = user.id,
                     .installation_fingerprint = core::SecretText(installation_fingerprint.reveal()),
                     .session_epoch = epoch,
                     .credential_generation = credential_generation};
}

}  // namespace vz::account
