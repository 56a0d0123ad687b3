#pragma once

// The hosted sign-in client: the desktop end of the hosted service's
// sign-in endpoints, behind the sign-in service's hosted-service port
// (its failure and answer types are the port's, auth_ports.hpp).
//
//   initialize_sign_in  POST /auth/desktop/login-init  -> the browser page
//   exchange_code       POST /auth/desktop/exchange    -> user and tokens
//   refresh_session     POST /auth/desktop/refresh     -> a new token pair
//   profile, account    GET  /auth/me (bearer)         -> the account's user
//   runtime_config      GET  /zenth/runtime-config     -> terminal host switches
//
// Every input is checked before anything is sent; a refused input never
// reaches the service. Each call sends one request under the hosted HTTP
// rules (auth_api.hpp), never retries, keeps no state, and classifies the
// answer into a small closed set of failures. The sign-in start carries
// the attempt's PKCE challenge and the exchange its verifier (pkce.hpp).
//
// Secrets: the authorization code is wiped on every path; request bodies
// and the bearer header are secret texts; parsed answers are wiped before
// they are freed; tokens leave only inside `SessionTokens`. Nothing here
// logs; failures of the account reads go to the failure reporter with a
// stage and a status only.
//
// Immutable after construction; any number of calls at once from any task.
// Borrowed arguments must outlive the call.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "account/hosted_service/auth_api.hpp"
#include "account/hosted_service/auth_endpoints.hpp"
#include "account/hosted_service/profile_user_wire.hpp"
#include "account/values/pkce.hpp"
#include "account/values/sign_in_values.hpp"
#include "domain/shell/auth_user.hpp"

namespace vz::account {

struct HostedService;

// What crash telemetry learns of a failed account read.
enum class AuthReadOperation : std::uint8_t { Profile, Account };
enum class AuthReadStage : std::uint8_t { Transport, ResponseRead, HttpStatus, ResponseDecode, ResponseValidation };

struct AuthReadFailure {
  AuthReadOperation operation = AuthReadOperation::Profile;
  AuthReadStage stage = AuthReadStage::Transport;
  std::optional<std::uint16_t> http_status;
  bool transient = false;  // the service was unavailable, not wrong

  friend bool operator==(const AuthReadFailure&, const AuthReadFailure&) = default;
};

// Called on the task of the failed read; must not block.
using AuthReadReporter = std::function<void(const AuthReadFailure&)>;

class VelmoraAuthApi {
 public:
  // The client of the hosted service of this run; none without one (the
  // program then runs on the local session).
  static std::shared_ptr<const VelmoraAuthApi> production(const std::shared_ptr<const HostedService>& service,
                                                          AuthReadReporter reporter);

  // Both origins must be what `parse_origin` accepts.
  VelmoraAuthApi(HostedClient client, core::WebUrl api_origin, core::WebUrl web_origin, AuthReadReporter reporter);

  // Asks for a login session bound to this installation, the attempt's
  // redirect address and its PKCE challenge; answers the browser page.
  boost::asio::awaitable<std::expected<AuthBrowserDestination, SignInApiFailure>> initialize_sign_in(
      const AuthRedirectUri& redirect_uri, const SignInState& state, const InstallationFingerprint& fingerprint,
      const PkceVerifier& verifier) const;

  // Trades the callback's code, with the attempt's verifier, for the user
  // and a token pair. The code is taken over and wiped whatever happens;
  // the redirect address is not sent.
  boost::asio::awaitable<std::expected<ExchangedSession, SignInApiFailure>> exchange_code(
      const AuthRedirectUri& redirect_uri, AuthorizationCode code, const InstallationFingerprint& fingerprint,
      const PkceVerifier& verifier) const;

  // Trades the refresh token for a new pair of the same user.
  boost::asio::awaitable<std::expected<SessionTokens, RefreshFailure>> refresh_session(
      std::string user_id, core::SecretText refresh_token, const InstallationFingerprint& fingerprint) const;

  // The signed-in user, right after a sign-in.
  boost::asio::awaitable<std::expected<domain::AuthUser, AuthApiFailure>> profile(
      core::SecretText access_token, const InstallationFingerprint& fingerprint) const;
  // The same read while a session is kept in step: an unusable user does
  // not fail the read.
  boost::asio::awaitable<std::expected<AccountAnswer, AuthApiFailure>> account(
      core::SecretText access_token, const InstallationFingerprint& fingerprint) const;

  boost::asio::awaitable<std::expected<persistence::TerminalHostSwitches, AuthApiFailure>> runtime_config(
      core::SecretText access_token) const;

 private:
  // The browser page of a started login session, on the web origin.
  std::expected<AuthBrowserDestination, SignInApiFailure> browser_destination(std::string_view redirect_uri,
                                                                              std::string_view state,
                                                                              std::string_view login_session) const;
  boost::asio::awaitable<std::expected<ProfileUserWire, AuthApiFailure>> auth_me(
      core::SecretText access_token, const InstallationFingerprint& fingerprint, AuthReadOperation operation) const;
  void report(const AuthReadFailure& failure) const;

  HostedClient client_;
  core::WebUrl api_origin_;
  core::WebUrl web_origin_;
  AuthReadReporter reporter_;
};

// The client behind the sign-in service's hosted-service port.
std::shared_ptr<AuthApi> auth_api_port(std::shared_ptr<const VelmoraAuthApi> api);

// 32 to 256 characters, each an ASCII letter or digit, "-", ".", ":" or "_":
// the fingerprint the service takes.
bool sendable_fingerprint(std::string_view fingerprint);

}  // namespace vz::account
