#pragma once

// The one failure type of the two provider account managers: a plain kind
// per failure, whose sentence (per provider) is what the user sees. The
// account commands answer a failure with that sentence alone, as a JSON
// string without a code.

#include <cstdint>
#include <string_view>

namespace vz::agents::provider_accounts {

// The providers whose accounts the application keeps side by side.
enum class AccountProvider : std::uint8_t { ClaudeCode, Codex };

enum class AccountErrorKind : std::uint8_t {
  Storage,
  AccountUnavailable,
  InvalidRequest,
  SignInFailed,
  SignInRequired,
  AccountBusy,  // Claude Code only
  SignInInProgress,
  DifferentAccount,
  SignInCancelled,
  KeyringUnavailable,  // Codex only
};

struct AccountError {
  AccountProvider provider = AccountProvider::ClaudeCode;
  AccountErrorKind kind = AccountErrorKind::Storage;

  // Stable snake_case name, for logs.
  std::string_view code() const;
  // The user's sentence.
  std::string_view message() const;

  friend bool operator==(const AccountError&, const AccountError&) = default;
};

inline AccountError storage_error(AccountProvider provider) { return {provider, AccountErrorKind::Storage}; }
inline AccountError unavailable_error(AccountProvider provider) {
  return {provider, AccountErrorKind::AccountUnavailable};
}

// "claude_accounts" or "codex_accounts": the prefix of each provider's log
// events.
std::string_view log_prefix(AccountProvider provider);

}  // namespace vz::agents::provider_accounts
