#pragma once

// The values the sign-in service passes between its steps. Everything that
// comes from the hosted service, the loopback callback or the stored session
// becomes one of these first; a constructor answers a value that keeps all
// of its rules or refuses with `AuthServiceError::InvalidValue`
// (`InvalidResponse` where only the service's answer is at fault).
//
// Secrets (tokens, the installation fingerprint, the sign-in state and the
// authorization code) live only in `core::SecretText`, whose bytes are
// zeroed whenever it lets go of them: on drop, on replacement and when a
// constructor refuses them. These types have no printable form and no
// implicit copy; `clone()` makes a second secret.
//
// Lengths are UTF-8 bytes unless a rule says characters. A control
// character is a scalar value below 32 or from 127 through 159.
//
// Pure values: no input or output, no locks, no clock; any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "domain/shell/auth_service_error.hpp"
#include "domain/shell/auth_user.hpp"
#include "libs/core/secret_text.hpp"

namespace vz::account {

using domain::AuthServiceError;

// 1 to `max_bytes` bytes with no control character.
bool bounded_secret_text(std::string_view text, std::size_t max_bytes);

// A secret text of 1 to `Rule::kMaxBytes` bytes without control characters.
template <typename Rule>
class SecretValue {
 public:
  static constexpr std::size_t kMaxBytes = Rule::kMaxBytes;

  // Takes the text over; a refused text is wiped before the error returns.
  static std::expected<SecretValue, AuthServiceError> create(core::SecretText text) {
    if (!bounded_secret_text(text.reveal(), kMaxBytes)) {
      text.wipe();
      return std::unexpected(AuthServiceError::InvalidValue);
    }
    return SecretValue(std::move(text));
  }

  SecretValue(SecretValue&&) noexcept = default;
  SecretValue& operator=(SecretValue&&) noexcept = default;
  SecretValue(const SecretValue&) = delete;
  SecretValue& operator=(const SecretValue&) = delete;

  SecretValue clone() const { return SecretValue(core::SecretText(text_)); }
  std::string_view reveal() const { return text_.reveal(); }

  // Bytes compared in constant time for a given length.
  bool same_as(std::string_view other) const;

  // No printable form: a secret never reaches a stream by accident.
  friend std::ostream& operator<<(std::ostream&, const SecretValue&) = delete;

 private:
  explicit SecretValue(core::SecretText text) : text_(std::move(text)) {}
  core::SecretText text_;
};

bool constant_time_equal(std::string_view a, std::string_view b);

template <typename Rule>
bool SecretValue<Rule>::same_as(std::string_view other) const {
  return constant_time_equal(text_.reveal(), other);
}

struct SignInStateRule {
  static constexpr std::size_t kMaxBytes = 4'096;
};
struct AuthorizationCodeRule {
  static constexpr std::size_t kMaxBytes = 16'384;
};
struct InstallationFingerprintRule {
  static constexpr std::size_t kMaxBytes = 512;
};

// The anti-forgery state of one sign-in attempt.
using SignInState = SecretValue<SignInStateRule>;
// The single-use code of the loopback callback.
using AuthorizationCode = SecretValue<AuthorizationCodeRule>;
// The random identifier of this installation.
using InstallationFingerprint = SecretValue<InstallationFingerprintRule>;

// The fingerprint rule for a text that is not taken over.
std::expected<void, AuthServiceError> validate_secret(std::string_view text);

// The token pair of one session and the account it belongs to.
class SessionTokens {
 public:
  static constexpr std::size_t kMaxUserIdChars = 256;
  static constexpr std::size_t kMaxAccessBytes = 16'384;
  static constexpr std::size_t kMaxRefreshBytes = 8'192;
  // Less than the two limits added: the pair travels in one record.
  static constexpr std::size_t kMaxTotalBytes = 20'480;

  // Takes both tokens over; on refusal both are wiped.
  static std::expected<SessionTokens, AuthServiceError> create(std::string user_id, core::SecretText access_token,
                                                               core::SecretText refresh_token);

  SessionTokens(SessionTokens&&) noexcept = default;
  SessionTokens& operator=(SessionTokens&&) noexcept = default;
  SessionTokens(const SessionTokens&) = delete;
  SessionTokens& operator=(const SessionTokens&) = delete;
  SessionTokens clone() const;

  // User id, access token, refresh token, then their total, in that order.
  std::expected<void, AuthServiceError> validate() const;

  const std::string& user_id() const { return user_id_; }
  std::string_view access_token() const { return access_.reveal(); }
  std::string_view refresh_token() const { return refresh_.reveal(); }

  friend std::ostream& operator<<(std::ostream&, const SessionTokens&) = delete;

 private:
  SessionTokens(std::string user_id, core::SecretText access, core::SecretText refresh);
  std::string user_id_;
  core::SecretText access_;
  core::SecretText refresh_;
};

// A signed-in session in the form that is stored and restored.
class ActiveSession {
 public:
  static constexpr std::uint16_t kSchemaVersion = 1;
  static constexpr std::uint64_t kMaxEpoch = UINT64_MAX - 1;

  // Schema version 1, then `validate`; a refusal drops (and wipes) all of it.
  static std::expected<ActiveSession, AuthServiceError> create(std::uint64_t epoch, domain::AuthUser user,
                                                               SessionTokens tokens,
                                                               InstallationFingerprint fingerprint);
  // The same from a stored record, whose schema version is checked too.
  static std::expected<ActiveSession, AuthServiceError> restore(std::uint16_t schema_version, std::uint64_t epoch,
                                                                domain::AuthUser user, SessionTokens tokens,
                                                                InstallationFingerprint fingerprint);

  ActiveSession(ActiveSession&&) noexcept = default;
  ActiveSession& operator=(ActiveSession&&) noexcept = default;
  ActiveSession clone() const;

  // Schema version and epoch, the user (id, e-mail, name, roles), the token
  // pair, the pair's user against the user, then the fingerprint.
  std::expected<void, AuthServiceError> validate() const;

  const domain::AuthUser& user() const { return user_; }
  const SessionTokens& tokens() const { return tokens_; }
  const InstallationFingerprint& installation_fingerprint() const { return fingerprint_; }
  std::uint64_t epoch() const { return epoch_; }
  std::uint16_t schema_version() const { return schema_version_; }

 private:
  ActiveSession(std::uint16_t schema_version, std::uint64_t epoch, domain::AuthUser user, SessionTokens tokens,
                InstallationFingerprint fingerprint);
  domain::AuthUser user_;
  SessionTokens tokens_;
  InstallationFingerprint fingerprint_;
  std::uint64_t epoch_;
  std::uint16_t schema_version_;
};

// What a successful code exchange answers.
class ExchangedSession {
 public:
  // InvalidValue when the pair breaks its rules; InvalidResponse when the
  // user does, or when the pair names another user: the answer does not
  // hang together. A refusal wipes the tokens.
  static std::expected<ExchangedSession, AuthServiceError> create(SessionTokens tokens, domain::AuthUser user);

  const SessionTokens& tokens() const { return tokens_; }
  const domain::AuthUser& user() const { return user_; }
  // The parts, for the session the sign-in installs.
  SessionTokens take_tokens() && { return std::move(tokens_); }
  domain::AuthUser take_user() && { return std::move(user_); }

 private:
  ExchangedSession(SessionTokens tokens, domain::AuthUser user) : tokens_(std::move(tokens)), user_(std::move(user)) {}
  SessionTokens tokens_;
  domain::AuthUser user_;
};

// The loopback address the browser returns to:
// "http://127.0.0.1:<port of 1024 or more>/callback?corlith_nonce=<43>".
class AuthRedirectUri {
 public:
  static constexpr std::size_t kMaxBytes = 16'384;

  static std::expected<AuthRedirectUri, AuthServiceError> create(std::string_view url);

  // The serialized form, as the service and the browser see it.
  const std::string& text() const { return text_; }
  std::string_view host() const { return "127.0.0.1"; }
  std::uint16_t port() const { return port_; }

  friend bool operator==(const AuthRedirectUri&, const AuthRedirectUri&) = default;

 private:
  AuthRedirectUri(std::string text, std::uint16_t port) : text_(std::move(text)), port_(port) {}
  std::string text_;
  std::uint16_t port_;
};

// The web site's host and port (none: https's own) that a browser sign-in
// page must be on: the configured web origin's.
struct WebSiteHost {
  std::string host;
  std::optional<std::uint16_t> port;
};

// The page in the user's browser where one sign-in attempt begins.
class AuthBrowserDestination {
 public:
  static constexpr std::size_t kMaxBytes = 16'384;
  static constexpr std::string_view kPath = "/login/velmora-zenth";

  static std::expected<AuthBrowserDestination, AuthServiceError> create(std::string_view url,
                                                                        const WebSiteHost& web_site);

  // Whether the page was made for this attempt: its query decodes to
  // exactly "redirect_uri" (byte-equal to the attempt's address), "state"
  // (byte-equal to the attempt's state) and "login_session". Never fails.
  bool matches_attempt(const AuthRedirectUri& redirect_uri, std::string_view state) const;

  const std::string& text() const { return text_; }

 private:
  explicit AuthBrowserDestination(std::string text, std::size_t query_at)
      : text_(std::move(text)), query_at_(query_at) {}
  std::string text_;
  std::size_t query_at_;  // where the raw query starts in text_
};

// The identity of a session at one moment.
struct SessionSlot {
  std::string user_id;
  core::SecretText installation_fingerprint;
  std::uint64_t session_epoch = 0;
  std::uint64_t credential_generation = 0;

  friend bool operator==(const SessionSlot& a, const SessionSlot& b);
  friend std::ostream& operator<<(std::ostream&, const SessionSlot&) = delete;
};

// The session while the program holds it (in memory only).
struct RuntimeSession {
  domain::AuthUser user;
  SessionTokens tokens;
  InstallationFingerprint installation_fingerprint;
  // 1 when installed, one more for each committed token refresh.
  std::uint64_t credential_generation = 1;

  // The stored form of the session at `epoch`, from copies.
  std::expected<ActiveSession, AuthServiceError> active_record(std::uint64_t epoch) const;
  SessionSlot slot(std::uint64_t epoch) const;
};

}  // namespace vz::account
