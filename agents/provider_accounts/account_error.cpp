/*
 * Turns a failure's provider and kind into fixed text: a sentence for the user and a short name
 * for logs. The sentence is chosen in two steps, first the pair for the kind, then the provider's
 * half of it, while the log name depends on the kind alone. The returned views point at string
 * literals, so they stay valid after the error object is gone. A kind outside the enumerators is
 * treated as a storage failure in both texts.
 */
#include "agents/provider_accounts/account_error.hpp"

namespace vz::agents::provider_accounts {
namespace {

// Holds views of string literals, so a copy is cheap and a half may outlive the pair.
struct Sentences {
  std::string_view claude;
  std::string_view codex;
};

// The provider web sites named in the different-account sentences are part
// of the sentence, so they stand here with it.
Sentences sentences(AccountErrorKind kind) {
  // There is no default label, so a compiler can warn when a new kind has no case here.
  switch (kind) {
    case AccountErrorKind::Storage:
      return {"Claude account settings are unavailable. Check local storage.",
              "Codex account settings are unavailable. Check local storage."};
    case AccountErrorKind::AccountUnavailable:
      return {"The selected Claude account is unavailable. Choose a connected account in Settings → Agents.",
              "The selected Codex account is unavailable. Choose a connected account in Settings → Agents."};
    case AccountErrorKind::InvalidRequest:
      return {"The Claude account request is invalid.", "The Codex account request is invalid."};
    case AccountErrorKind::SignInFailed:
      return {"Claude sign-in could not be completed. Try again.", "Codex sign-in could not be completed. Try again."};
    case AccountErrorKind::SignInRequired:
      return {"Sign in to Velmora before managing Claude accounts.",
              "Sign in to Velmora before managing Codex accounts."};
    // Only Claude Code accounts can be busy; the Codex half repeats the storage sentence, so the
    // pair is still complete.
    case AccountErrorKind::AccountBusy:
      return {"Close active Claude chats and terminal sessions before signing out of this account.",
              "Codex account settings are unavailable. Check local storage."};
    case AccountErrorKind::SignInInProgress:
      return {"Another Claude sign-in is still in progress. Finish it in your browser, or try again in a few minutes.",
              "Another Codex sign-in is still in progress. Finish it in your browser, or try again in a few minutes."};
    case AccountErrorKind::DifferentAccount:
      return {"Claude signed in as a different account than this one. Switch to this account at https://claude.ai in "
              "your browser, then reconnect — or use Add account for the other login.",
              "Codex signed in as a different account than this one. Switch to this account at https://chatgpt.com in "
              "your browser, then reconnect — or use Add account for the other login."};
    case AccountErrorKind::SignInCancelled:
      return {"Claude sign-in was cancelled.", "Codex sign-in was cancelled."};
    case AccountErrorKind::KeyringUnavailable:
      return {"Claude Code could not reach the desktop keyring. Start the keyring (Secret Service), then try again.",
              "Codex keeps its sign-in in the desktop keyring, and no keyring answers on this desktop session. Start "
              "the keyring (Secret Service), then try again."};
  }
  // Reached only for a value that is no enumerator. The recursion ends after one step, because the
  // Storage case returns.
  return sentences(AccountErrorKind::Storage);
}

}  // namespace

// Gives the same name for both providers; log_prefix is what tells their events apart. Storage,
// for example, is "storage" for Claude and Codex alike.
std::string_view AccountError::code() const {
  switch (kind) {
    case AccountErrorKind::Storage:
      return "storage";
    case AccountErrorKind::AccountUnavailable:
      return "account_unavailable";
    case AccountErrorKind::InvalidRequest:
      return "invalid_request";
    case AccountErrorKind::SignInFailed:
      return "sign_in_failed";
    case AccountErrorKind::SignInRequired:
      return "sign_in_required";
    case AccountErrorKind::AccountBusy:
      return "account_busy";
    case AccountErrorKind::SignInInProgress:
      return "sign_in_in_progress";
    case AccountErrorKind::DifferentAccount:
      return "different_account";
    case AccountErrorKind::SignInCancelled:
      return "sign_in_cancelled";
    case AccountErrorKind::KeyringUnavailable:
      return "keyring_unavailable";
  }
  return "storage";
}

std::string_view AccountError::message() const {
  const Sentences both = sentences(kind);
  // The pair is a local, but the view returned points at a literal and not into it.
  return provider == AccountProvider::ClaudeCode ? both.claude : both.codex;
}

std::string_view log_prefix(AccountProvider provider) {
  return provider == AccountProvider::ClaudeCode ? "claude_accounts" : "codex_accounts";
}

}  // namespace vz::agents::provider_accounts
