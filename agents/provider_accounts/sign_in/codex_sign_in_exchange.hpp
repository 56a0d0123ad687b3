#pragma once

// The rules of a Codex sign-in's talk with its app-server, without the
// talking: `CodexSignIn::sign_in` feeds a `CodexSignInExchange` what the
// app-server answered and what the browser and the wait for the login's
// end came to, and carries out the step it gives back.
//
//   1. The browser sign-in starts with "account/login/start" {"type":
//      "chatgpt"}. Its answer must be an object whose "authUrl" is text
//      that `login_url` accepts; anything else fails the sign-in before a
//      browser opens.
//   2. The accepted address is opened in the browser; a browser that
//      cannot be asked to fails the sign-in.
//   3. The sign-in then waits for the app-server to report the login's end
//      (within 300 seconds of the browser's answer, the caller's wait); an
//      end without success, or none, fails it.
//   4. "account/read" {"refreshToken": true} says who signed in: the text
//      of "/account/email" (required) and of "/account/planType" (anything
//      else there: no plan).
//   5. When the pending account has an email and Codex reports another one
//      (ASCII letter case aside), the home is signed out again with
//      "account/logout" {} and the sign-in fails with the different-account
//      error, whether that sign-out worked or not.
//   6. A request that fails fails the sign-in with its error.
// After its end, the exchange fails anything more.
//
// One exchange per sign-in, owned by its task; not synchronised.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "agents/provider_accounts/account_error.hpp"
#include "agents/provider_accounts/codex_rpc.hpp"
#include "agents/provider_accounts/sign_in/claude_identity.hpp"
#include "libs/core/json/json.hpp"

namespace vz::agents::provider_accounts {

struct CodexSignInStep {
  // Send this request to the app-server; feed `answered` its result.
  struct Request {
    std::string method;
    core::Json params;
  };
  // Ask the browser to open `address`; feed `browsed` whether it could.
  struct Browse {
    std::string address;
  };
  // Wait for the app-server to report the login's end; feed `login_ended`.
  struct AwaitLogin {};
  struct SignedIn {
    Identity identity;
  };
  struct Failed {
    AccountError error;
    // The home may still hold another account's sign-in: the sign-out that
    // followed a different account failed.
    bool left_signed_in = false;
  };
  std::variant<Request, Browse, AwaitLogin, SignedIn, Failed> value;
};

class CodexSignInExchange {
 public:
  // `pending_email`: the email the account being signed in already has.
  CodexSignInExchange(std::optional<std::string> pending_email, CodexSignInHosts hosts);

  CodexSignInStep start();
  // The result of the request the last step asked for.
  CodexSignInStep answered(std::expected<core::Json, AccountError> result);
  CodexSignInStep browsed(bool opened);
  // The login's reported outcome; none: the wait ended without one.
  CodexSignInStep login_ended(std::optional<bool> success);

 private:
  enum class Stage : std::uint8_t { Starting, Browsing, Waiting, Reading, SigningOut, Over };

  CodexSignInStep fail(AccountError error, bool left_signed_in = false);
  CodexSignInStep login_started(const core::Json& result);
  CodexSignInStep account_read(const core::Json& result);

  std::optional<std::string> pending_email_;
  CodexSignInHosts hosts_;
  Stage stage_ = Stage::Starting;
};

}  // namespace vz::agents::provider_accounts
