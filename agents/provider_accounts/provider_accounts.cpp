/*
 * Puts the registry operations of one provider behind awaitables. The constructor decides once
 * whether there is a store, and nothing here opens it again later. Each asynchronous operation
 * wraps a single store call in a closure and hands it to on_store, which runs it on the blocking
 * pool and turns a missing store or a thrown exception into the storage error. program_homes makes
 * the same promise about errors, but works on the calling thread.
 */
#include "agents/provider_accounts/provider_accounts.hpp"

#include <string>

#include "agents/provider_accounts/account_bindings.hpp"
#include "libs/core/log.hpp"

namespace vz::agents::provider_accounts {

ProviderAccounts::ProviderAccounts(AccountProvider provider, const std::filesystem::path& app_data,
                                   core::BlockingPool& blocking)
    : provider_(provider), blocking_(&blocking) {
  // A failed open is kept as state and not thrown: store_ stays null, which is what failed() and
  // on_store test.
  auto opened = RegistryStore::open(provider, app_data);
  if (opened) {
    store_ = std::move(*opened);
    return;
  }
  const std::string event = std::string(log_prefix(provider)) + ".registry_unavailable";
  core::log_error(event, {{"error", opened.error().code()}});
}

// The awaitable does nothing until it is awaited and then reads members through this, so the
// manager must outlive the wait. The pool job holds its own reference to the store.
boost::asio::awaitable<std::expected<Snapshot, AccountError>> ProviderAccounts::snapshot() const {
  auto taking = on_store<Snapshot>([](RegistryStore& store) { return store.snapshot(); });
  // A Boost awaitable can only be moved, so the named local has to be given up with std::move to
  // be awaited.
  co_return co_await std::move(taking);
}

boost::asio::awaitable<std::expected<void, AccountError>> ProviderAccounts::set_default(
    std::optional<core::Uuid> account) const {
  auto setting = on_store<void>([account](RegistryStore& store) { return store.set_default(account); });
  co_return co_await std::move(setting);
}

boost::asio::awaitable<std::expected<std::optional<ResolvedAccount>, AccountError>> ProviderAccounts::resolve_account(
    std::string kind, core::Uuid id, bool apply_defaults) const {
  // An empty scope list means that no carried scope can take part in the choice.
  auto resolving = resolve_session(session_key(kind, id), apply_defaults, {});
  co_return co_await std::move(resolving);
}

boost::asio::awaitable<std::expected<std::optional<ResolvedAccount>, AccountError>> ProviderAccounts::resolve_session(
    std::string session, bool apply_defaults, std::vector<std::string> scopes) const {
  // The strings move into the closure, so the job owns what it reads on the pool thread.
  auto resolving = on_store<std::optional<ResolvedAccount>>(
      [session = std::move(session), apply_defaults, scopes = std::move(scopes)](RegistryStore& store) {
        return store.resolve_account(session, apply_defaults, scopes);
      });
  co_return co_await std::move(resolving);
}

boost::asio::awaitable<std::expected<std::optional<Account>, AccountError>> ProviderAccounts::selected_account(
    std::string session, bool apply_defaults, std::vector<std::string> scopes) const {
  auto selecting = on_store<std::optional<Account>>(
      [session = std::move(session), apply_defaults, scopes = std::move(scopes)](RegistryStore& store) {
        return store.selected_account(session, apply_defaults, scopes);
      });
  co_return co_await std::move(selecting);
}

boost::asio::awaitable<std::expected<bool, AccountError>> ProviderAccounts::import_legacy_binding(
    std::string session, std::optional<core::Uuid> account) const {
  auto importing = on_store<bool>([session = std::move(session), account](RegistryStore& store) {
    return store.import_legacy_binding(session, account);
  });
  co_return co_await std::move(importing);
}

boost::asio::awaitable<std::expected<core::Uuid, AccountError>> ClaudeAccounts::connected_account_for_home(
    std::filesystem::path home) const {
  auto looking = on_store<core::Uuid>(
      [home = std::move(home)](RegistryStore& store) { return store.connected_account_for_home(home); });
  co_return co_await std::move(looking);
}

std::expected<std::vector<ProgramHome>, AccountError> ProviderAccounts::program_homes() const {
  if (!store_) return std::unexpected(storage_error(provider_));
  // A throw from the store ends here as the storage error, so callers handle one kind of failure
  // as they do with on_store.
  try {
    return store_->program_homes();
  } catch (...) {
    return std::unexpected(storage_error(provider_));
  }
}

}  // namespace vz::agents::provider_accounts
