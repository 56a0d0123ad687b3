#pragma once

// Which provider account a reopened agent pane must run on. A pane that
// resumes a conversation may only run on the account that conversation
// belongs to: the pane's recorded account is imported as the binding of its
// launch session ("terminal:" and the pane id) unless one exists, and the
// session's account is then resolved and must be that same account. When it
// cannot be, the start is refused with a code that says why (not signed in
// here, never carried over from the Mac app, removed) and starts nothing.
//
// Whether the managed accounts of the older Mac application are settled
// (carried, or never to be) decides between "not carried" and "signed out"
// for an account the registry does not know; the migration answers it
// through `ManagedAccountsSettled`, which the composition root hands down.
//
// Any task of the runtime; the registry work runs on the blocking pool.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "domain/agent/agent_engine.hpp"
#include "domain/app_error.hpp"
#include "libs/core/uuid.hpp"

namespace vz::agents::provider_accounts {
class ClaudeAccounts;
class CodexAccounts;
}  // namespace vz::agents::provider_accounts

namespace vz::terminals {

// Whether the older application's managed accounts have settled: yes while
// the migration is not enabled; otherwise whether its journal records the
// managed accounts as done.
class ManagedAccountsSettled {
 public:
  virtual ~ManagedAccountsSettled() = default;
  virtual boost::asio::awaitable<bool> settled() = 0;
};

// The accounts services and the settled flag, as the caller of
// `pin_pane_account` hands them over. A missing service knows no account.
struct AccountsContext {
  std::shared_ptr<const agents::provider_accounts::ClaudeAccounts> claude;
  std::shared_ptr<const agents::provider_accounts::CodexAccounts> codex;
  bool managed_accounts_settled = true;
};

// The refusals, each naming the engine's vendor ("Claude" or "Codex").
enum class PaneAccountRefusal { SignedOut, NotCarried, Removed, ResumeUnavailable };
domain::CommandError pane_account_refusal(PaneAccountRefusal refusal, domain::AgentEngine engine);

// The pinned account's program home; none when the pane runs outside the
// managed accounts; or the refusal. `account_removed` is the hint that an
// account the registry does not know was there once (this application's
// own records): it answers "removed" rather than "not carried".
boost::asio::awaitable<std::expected<std::optional<std::filesystem::path>, domain::CommandError>> pin_pane_account(
    core::Uuid pane, AccountsContext context, domain::AgentEngine engine, std::optional<core::Uuid> account,
    bool account_removed);

}  // namespace vz::terminals
