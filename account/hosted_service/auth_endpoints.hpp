#pragma once

// The hosted sign-in and account endpoints as the sign-in service reaches
// them (`AuthApi`, one of its ports: sign_in/auth_ports.hpp), and why a
// call of them failed. `VelmoraAuthApi` serves the port in the program
// (auth_api_port); tests serve it with fakes.
//
// Every operation may be awaited from any task of the runtime. Secrets
// cross it only as secret texts (`core::SecretText` and the sign-in values).

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "account/hosted_service/auth_api.hpp"
#include "account/values/pkce.hpp"
#include "account/values/sign_in_values.hpp"
#include "domain/shell/auth_user.hpp"
#include "libs/core/secret_text.hpp"
#include "persistence/terminals/runtime_config.hpp"

namespace vz::account {

// Why `initialize_sign_in` or `exchange_code` failed.
enum class SignInApiFailure : std::uint8_t {
  Unavailable,      // not reached, or the service said it cannot serve now
  InvalidResponse,  // anything else, inputs refused before sending included
  Untrusted,        // the service's certificate was refused, so nothing was sent
};

// Why `refresh_session` failed: whether the refresh token may still work.
enum class RefreshFailure : std::uint8_t {
  Retryable,  // the service could not be used now; the session may survive
  Terminal,   // the refresh token is revoked or the answer cannot be trusted
  Untrusted,  // the service's certificate was refused; retryable like the first
};

// What the account read answers: the account's user, or why it has none.
struct AccountAnswer {
  std::expected<domain::AuthUser, AuthApiFailure> user;
};

class AuthApi {
 public:
  virtual ~AuthApi() = default;

  // The attempt's proof key goes with it: its challenge to the sign-in
  // start, its verifier to the code exchange.
  virtual boost::asio::awaitable<std::expected<AuthBrowserDestination, SignInApiFailure>> initialize_sign_in(
      const AuthRedirectUri& redirect_uri, const SignInState& state, const InstallationFingerprint& fingerprint,
      const PkceVerifier& verifier) = 0;
  // Takes the code over; the callee wipes it.
  virtual boost::asio::awaitable<std::expected<ExchangedSession, SignInApiFailure>> exchange_code(
      const AuthRedirectUri& redirect_uri, AuthorizationCode code, const InstallationFingerprint& fingerprint,
      const PkceVerifier& verifier) = 0;
  // New tokens for `user_id`.
  virtual boost::asio::awaitable<std::expected<SessionTokens, RefreshFailure>> refresh_session(
      std::string user_id, core::SecretText refresh_token, const InstallationFingerprint& fingerprint) = 0;
  virtual boost::asio::awaitable<std::expected<domain::AuthUser, AuthApiFailure>> profile(
      core::SecretText access_token, const InstallationFingerprint& fingerprint) = 0;
  virtual boost::asio::awaitable<std::expected<AccountAnswer, AuthApiFailure>> account(
      core::SecretText access_token, const InstallationFingerprint& fingerprint) = 0;
  virtual boost::asio::awaitable<std::expected<persistence::TerminalHostSwitches, AuthApiFailure>> runtime_config(
      core::SecretText access_token) = 0;
};

}  // namespace vz::account
