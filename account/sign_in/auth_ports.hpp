#pragma once

// The six ports through which the sign-in service (`AuthService`) reaches
// the world: the hosted sign-in endpoints, the stored session record, the
// loopback callback listener, the user's browser, the wall clock and the
// teardown of the account's work. The service holds each as a shared
// object, so every flow also runs against fakes in tests.
//
// Every asynchronous operation may be awaited from any task of the runtime;
// the service never holds its state lock across one. Arguments passed by
// reference must stay alive until the operation completes: the service
// keeps them in its own frame. Secrets cross these ports only as secret
// texts (`core::SecretText` and the sign-in values).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/browser_sign_in/pkce.hpp"
#include "account/hosted_service/auth_api.hpp"
#include "account/sign_in/sign_in_values.hpp"
#include "account/vault/auth_session_store.hpp"
#include "domain/shell/auth_user.hpp"
#include "libs/core/secret_text.hpp"
#include "persistence/terminals/runtime_config.hpp"

namespace vz::account {

// ---------------------------------------------------------------------------
// Hosted sign-in endpoints.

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

// ---------------------------------------------------------------------------
// The stored session record and the installation fingerprint:
// `AuthSessionStore`, `SessionRecord` and `SessionStoreFailure` are the
// session store's (auth_session_store.hpp).

// ---------------------------------------------------------------------------
// The loopback callback listener of one browser sign-in.

// `Failed` is the unusable callback; `Closed` and `Unavailable` are
// failures of the listener.
enum class SignInAttemptFailure : std::uint8_t {
  Closed,       // ended without a callback: cancelled, expired, already waited on
  Failed,       // the browser reported an error, or the code was not accepted
  Unavailable,  // the listener could not be set up or used
};

// The refused requests of one listener, oldest first ("request_syntax"...).
using SignInRejections = std::vector<std::string>;

// Trades the code of one well-formed callback; true when it was accepted,
// which ends the wait. A refused code is answered as a bad request and the
// wait goes on, so a forged callback cannot end the user's attempt. Checks
// of callbacks that arrive together may run side by side.
using CallbackCodeCheck = std::function<boost::asio::awaitable<bool>(AuthorizationCode)>;

class SignInAttempt {
 public:
  virtual ~SignInAttempt() = default;

  virtual SignInRejections diagnostics() const = 0;
  virtual AuthRedirectUri redirect_uri() const = 0;
  virtual SignInState state() const = 0;
  // The attempt's proof key, made with it and never sent whole but to the
  // code exchange.
  virtual const PkceVerifier& verifier() const = 0;
  // Serves callbacks until `check` accepts a code. Only the first call serves.
  virtual boost::asio::awaitable<std::expected<void, SignInAttemptFailure>> wait_for_callback(
      CallbackCodeCheck check) = 0;
  // Ends a running wait and releases the listener; later calls do nothing.
  virtual boost::asio::awaitable<void> cancel() = 0;
};

class SignInAttemptFactory {
 public:
  virtual ~SignInAttemptFactory() = default;
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<SignInAttempt>, SignInAttemptFailure>> bind() = 0;
};

// ---------------------------------------------------------------------------
// The user's browser.

enum class AccountPage : std::uint8_t { Signup, Terms, Privacy };

enum class SystemBrowserFailure : std::uint8_t { Unavailable };

class SystemBrowser {
 public:
  virtual ~SystemBrowser() = default;
  virtual boost::asio::awaitable<std::expected<void, SystemBrowserFailure>> open(
      const AuthBrowserDestination& destination) = 0;
  virtual boost::asio::awaitable<std::expected<void, SystemBrowserFailure>> open_account_page(AccountPage page) = 0;
};

// ---------------------------------------------------------------------------
// The wall clock of the sign-in deadlines.

enum class ClockFailure : std::uint8_t { Unavailable };

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch.
  virtual std::expected<std::int64_t, ClockFailure> now_unix_ms() const = 0;
  // Completes once the wall clock reaches `deadline`.
  virtual boost::asio::awaitable<std::expected<void, ClockFailure>> sleep_until_unix_ms(
      std::int64_t deadline) const = 0;
};

// ---------------------------------------------------------------------------
// The teardown of the account's work.

// Why the account's work stops; logged as "signed_out".
enum class TeardownScope : std::uint8_t { SignedOut };

enum class TeardownResult : std::uint8_t { Complete, Incomplete };

class AuthTeardown {
 public:
  virtual ~AuthTeardown() = default;
  // May take any time; the sign-in service bounds its wait.
  virtual boost::asio::awaitable<TeardownResult> teardown(TeardownScope scope) = 0;
};

}  // namespace vz::account
