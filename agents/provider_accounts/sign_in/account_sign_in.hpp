#pragma once

// The outline every provider's sign-in follows, whatever program does the
// signing in (Claude Code's "auth" sub-commands, Codex's app-server):
//   1. take the manager's sign-in slot without waiting (held: the
//      sign-in-in-progress error);
//   2. choose the pending account (RegistryStore::begin_login: the account
//      given, an abandoned one without an email, or a new one);
//   3. let the provider sign it in and say who signed in;
//   4. when that fails for an account this sign-in chose itself, remove it
//      with its program home again (a removal that fails is only logged,
//      "<provider>_accounts.abandoned_row_kept");
// and hand back the account, the identity and the still-held slot, which
// the command releases once the outcome is recorded.
//
// Any task of the runtime; the registry work runs on the blocking pool.
// Dropping a sign-in in progress (its task cancelled) releases the slot and
// removes nothing.

#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "agents/provider_accounts/provider_accounts.hpp"
#include "agents/provider_accounts/sign_in/claude_identity.hpp"
#include "libs/core/async/async_mutex.hpp"

namespace vz::agents::provider_accounts {

// A held sign-in slot; it keeps the slot's mutex alive.
struct SignInSlot {
  std::shared_ptr<core::AsyncMutex> mutex;
  core::AsyncMutex::Guard guard;

  void release() { guard.release(); }
};

// The manager's slot when nobody holds it.
std::optional<SignInSlot> try_sign_in_slot(const ProviderAccounts& accounts);

struct CompletedSignIn {
  core::Uuid account;
  Identity identity;
  SignInSlot slot;
};

// The provider's part (step 3): signs `pending` in and answers who signed
// in.
using ProviderSignIn = std::function<boost::asio::awaitable<std::expected<Identity, AccountError>>(Account pending)>;

boost::asio::awaitable<std::expected<CompletedSignIn, AccountError>> login_account(const ProviderAccounts& accounts,
                                                                                   std::optional<core::Uuid> account,
                                                                                   ProviderSignIn sign_in);

}  // namespace vz::agents::provider_accounts
