/*
 * Wraps a provider's own sign-in in the steps all providers share, with registry work sent through
 * on_store and the provider's function called in between. The slot sits in a local for the whole
 * run, so an early return gives it back by itself. On success it moves into the result, and no
 * other sign-in can take it until the caller lets go.
 */
#include "agents/provider_accounts/sign_in/account_sign_in.hpp"

#include <string>
#include <utility>

#include "libs/core/log.hpp"

namespace vz::agents::provider_accounts {

std::optional<SignInSlot> try_sign_in_slot(const ProviderAccounts& accounts) {
  const std::shared_ptr<core::AsyncMutex>& mutex = accounts.sign_in_slot();
  auto guard = mutex->try_lock();
  if (!guard) return std::nullopt;
  // The guard travels with a shared pointer to its mutex, so the mutex cannot go away while it is
  // locked.
  return SignInSlot{.mutex = mutex, .guard = std::move(*guard)};
}

namespace {

// A pending account this sign-in chose for itself goes again with its
// home; one that cannot go stays (a later sign-in reuses it).
boost::asio::awaitable<void> abandon_pending(const ProviderAccounts& accounts, core::Uuid id) {
  auto removing = accounts.on_store<void>([id](RegistryStore& store) { return store.remove_unconnected(id); });
  auto removed = co_await std::move(removing);
  if (removed) co_return;
  const std::string event = std::string(log_prefix(accounts.provider())) + ".abandoned_row_kept";
  core::log_warn(event, {{"reason", removed.error().message()}});
}

}  // namespace

boost::asio::awaitable<std::expected<CompletedSignIn, AccountError>> login_account(const ProviderAccounts& accounts,
                                                                                   std::optional<core::Uuid> account,
                                                                                   ProviderSignIn sign_in) {
  std::optional<SignInSlot> slot = try_sign_in_slot(accounts);
  if (!slot) co_return std::unexpected(AccountError{accounts.provider(), AccountErrorKind::SignInInProgress});
  auto beginning = accounts.on_store<Account>([account](RegistryStore& store) { return store.begin_login(account); });
  auto pending = co_await std::move(beginning);
  if (!pending) co_return std::unexpected(pending.error());
  // Copied out first, because the account itself is moved into the provider's function on the next
  // line.
  const core::Uuid id = pending->id;
  auto signing_in = sign_in(std::move(*pending));
  auto identity = co_await std::move(signing_in);
  if (!identity) {
    // An account the caller named stays for another try. The removal is awaited with the slot
    // still held, so no other holder of the slot can pick this account meanwhile.
    if (!account) {
      auto abandoning = abandon_pending(accounts, id);
      co_await std::move(abandoning);
    }
    co_return std::unexpected(identity.error());
  }
  co_return CompletedSignIn{.account = id, .identity = std::move(*identity), .slot = std::move(*slot)};
}

}  // namespace vz::agents::provider_accounts
