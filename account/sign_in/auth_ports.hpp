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

#include "account/hosted_service/auth_endpoints.hpp"
#include "account/session/auth_teardown.hpp"
#include "account/values/pkce.hpp"
#include "account/values/sign_in_values.hpp"
#include "account/vault/auth_session_store.hpp"
#include "libs/core/secret_text.hpp"

namespace vz::account {

// ---------------------------------------------------------------------------
// Hosted sign-in endpoints: `AuthApi`, `SignInApiFailure`, `RefreshFailure`
// and `AccountAnswer` are the hosted service's
// (hosted_service/auth_endpoints.hpp).

// ---------------------------------------------------------------------------
// The stored session record and the installation fingerprint:
// `AuthSessionStore`, `SessionRecord` and `SessionStoreFailure` are the
// session store's (vault/auth_session_store.hpp).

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
// The teardown of the account's work: `AuthTeardown`, `TeardownScope` and
// `TeardownResult` are the session's (session/auth_teardown.hpp).

}  // namespace vz::account
