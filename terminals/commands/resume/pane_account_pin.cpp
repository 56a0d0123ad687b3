/*
 * Finds the account home a reopened agent pane must run in, or the refusal that explains why it
 * has none. The engine picks the accounts service; the pane's recorded account is then imported as
 * a session binding, and the session is resolved and compared with that account. The import has to
 * come first, since the resolve step reads the binding it leaves. Success has two forms: a path,
 * or an empty optional for a pane that runs outside the managed accounts.
 */
#include "terminals/commands/resume/pane_account_pin.hpp"

#include <string>
#include <utility>

#include "agents/provider_accounts/account_bindings.hpp"
#include "agents/provider_accounts/provider_accounts.hpp"

namespace vz::terminals {
namespace {

using agents::provider_accounts::AccountErrorKind;
using agents::provider_accounts::ProviderAccounts;

constexpr std::string_view kCodexSignedOut =
    "This pane's Codex account isn't signed in here. Sign it in under Settings → Agents, then Retry — the "
    "conversation only runs on that account.";
constexpr std::string_view kClaudeSignedOut =
    "This pane's Claude account isn't signed in here. Sign it in under Settings → Agents, then Retry — the "
    "conversation only runs on that account.";
constexpr std::string_view kCodexNotCarried =
    "This pane's Codex account didn't carry over from the Mac app, so its conversation can't reopen here. Start "
    "fresh to begin a new one.";
constexpr std::string_view kClaudeNotCarried =
    "This pane's Claude account didn't carry over from the Mac app, so its conversation can't reopen here. Start "
    "fresh to begin a new one.";
constexpr std::string_view kCodexRemoved =
    "The Codex account this pane ran on was removed, so its conversation can't reopen here. Start fresh to begin a "
    "new one.";
constexpr std::string_view kClaudeRemoved =
    "The Claude account this pane ran on was removed, so its conversation can't reopen here. Start fresh to begin "
    "a new one.";
constexpr std::string_view kResumeUnavailable =
    "This pane's saved conversation couldn't be read. Close the pane to start fresh.";

using PinResult = std::expected<std::optional<std::filesystem::path>, domain::CommandError>;

std::unexpected<domain::CommandError> pin_refused(PaneAccountRefusal refusal, domain::AgentEngine engine) {
  return std::unexpected(pane_account_refusal(refusal, engine));
}

// What an account the registry does not know means for this pane.
PaneAccountRefusal unknown_account_refusal(bool account_removed, bool settled) {
  // The removal hint outranks the settled flag: a removed account is reported as removed even
  // while the migration is still open. Without the hint, an unsettled migration gives "signed
  // out", because the account may yet arrive.
  if (account_removed) return PaneAccountRefusal::Removed;
  return settled ? PaneAccountRefusal::NotCarried : PaneAccountRefusal::SignedOut;
}

}  // namespace

// The engine only chooses between Codex wording and Claude wording. `ResumeUnavailable` leaves the
// switch for the shared return, whose text names neither, and that is the one refusal the pin
// gives for other engines.
domain::CommandError pane_account_refusal(PaneAccountRefusal refusal, domain::AgentEngine engine) {
  const bool codex = engine == domain::AgentEngine::Codex;
  switch (refusal) {
    case PaneAccountRefusal::SignedOut:
      return {"terminal_account_signed_out", codex ? kCodexSignedOut : kClaudeSignedOut};
    case PaneAccountRefusal::NotCarried:
      return {"terminal_account_not_carried", codex ? kCodexNotCarried : kClaudeNotCarried};
    case PaneAccountRefusal::Removed:
      return {"terminal_account_removed", codex ? kCodexRemoved : kClaudeRemoved};
    case PaneAccountRefusal::ResumeUnavailable:
      break;
  }
  return {"terminal_resume_unavailable", kResumeUnavailable};
}

boost::asio::awaitable<PinResult> pin_pane_account(core::Uuid pane, AccountsContext context, domain::AgentEngine engine,
                                                   std::optional<core::Uuid> account, bool account_removed) {
  // The import takes this key while the resolve call takes "terminal" and the pane separately.
  // Both must name the same session, or the binding just imported would not be the one resolved.
  const std::string scope = agents::provider_accounts::session_key("terminal", pane);
  // Borrowed from `context`, which the coroutine holds by value, so the service stays alive across
  // the awaits below.
  const ProviderAccounts* accounts = nullptr;
  if (engine == domain::AgentEngine::ClaudeCode) {
    accounts = context.claude.get();
  } else if (engine == domain::AgentEngine::Codex) {
    accounts = context.codex.get();
  } else {
    // No accounts service covers this engine. A recorded account therefore cannot be honoured and
    // is refused, while a pane without one starts unpinned.
    if (account) co_return pin_refused(PaneAccountRefusal::ResumeUnavailable, engine);
    co_return PinResult();
  }
  if (accounts == nullptr) {
    // Without the service no account is known here.
    if (account) co_return pin_refused(PaneAccountRefusal::SignedOut, engine);
    // A default-built result is a success holding no path, not an error.
    co_return PinResult();
  }
  auto importing = accounts->import_legacy_binding(scope, account);
  auto imported = co_await std::move(importing);
  if (!imported) {
    // Only `AccountUnavailable` means the registry does not know the account, so only then do the
    // removal hint and the settled flag count. Other failures are answered as signed out.
    if (imported.error().kind != AccountErrorKind::AccountUnavailable) {
      co_return pin_refused(PaneAccountRefusal::SignedOut, engine);
    }
    co_return pin_refused(unknown_account_refusal(account_removed, context.managed_accounts_settled), engine);
  }
  auto resolving = accounts->resolve_account("terminal", pane, true);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return pin_refused(PaneAccountRefusal::SignedOut, engine);
  if (!*resolved) {
    if (account) co_return pin_refused(PaneAccountRefusal::SignedOut, engine);
    co_return PinResult();
  }
  // An existing binding is not replaced by the import, so the session may resolve to a different
  // account than the pane recorded. It may also resolve to one when the pane recorded none; both
  // are refused, so the conversation never starts on an account it does not belong to.
  if (!account || (*resolved)->account != *account) co_return pin_refused(PaneAccountRefusal::SignedOut, engine);
  co_return PinResult((*resolved)->home.path());
}

}  // namespace vz::terminals
