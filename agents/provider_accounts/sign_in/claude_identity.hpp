#pragma once

// Who Claude Code says is signed in, read from what its "auth status" run
// printed: the last line that is one JSON value by itself (log lines may
// come before it), or, when no line is, the text from its first "{" on (an
// object printed over several lines). The value must be an object with
// "loggedIn" true and an "authMethod" other than "none" (else the
// account-unavailable error); the email is "email", or "emailAddress" when
// that is absent, and must be a string of 1-256 bytes without control
// characters; the plan is the first present of "subscriptionType",
// "planType" and "plan" when it is a string (at most 128 bytes, no control
// characters). Any other shape is the sign-in-failed error.
//
// Pure; any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agents/provider_accounts/account_error.hpp"

namespace vz::agents::provider_accounts {

struct Identity {
  std::string email;
  std::optional<std::string> plan;

  friend bool operator==(const Identity&, const Identity&) = default;
};

std::expected<Identity, AccountError> parse_identity(std::string_view text);

}  // namespace vz::agents::provider_accounts
