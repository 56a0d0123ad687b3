#pragma once

// The account managers of the two providers whose accounts the application
// keeps: `CodexAccounts` and `ClaudeAccounts` (which adds the lease gate).
// Each owns its registry store and the sign-in slot that admits one
// sign-in or sign-out of its provider at a time; copies share all of it.
//
// A registry that cannot be opened (a damaged document, one over 4 MiB or
// one a newer build wrote, an unusable folder) does not stop start-up: the
// manager is built failed, says so once in the log
// ("claude_accounts.registry_unavailable", "codex_accounts.…"), and every
// operation on it, launches included, answers the storage error. The stored
// row is left exactly as it is.
//
// Construction blocks (files and SQLite). The asynchronous operations run
// their registry work on the blocking pool and may be awaited on any
// executor; `program_homes` blocks.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/provider_accounts/account_error.hpp"
#include "agents/provider_accounts/account_leases.hpp"
#include "agents/provider_accounts/registry_store.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/blocking_pool.hpp"

namespace vz::agents::provider_accounts {

class ProviderAccounts {
 public:
  AccountProvider provider() const { return provider_; }
  // The registry could not be opened: every operation answers the storage
  // error.
  bool failed() const { return store_ == nullptr; }
  // The store (null when failed), for the operations that later features
  // add on it.
  const std::shared_ptr<RegistryStore>& store() const { return store_; }
  // One holder at a time; always taken without waiting.
  const std::shared_ptr<core::AsyncMutex>& sign_in_slot() const { return sign_in_slot_; }

  boost::asio::awaitable<std::expected<Snapshot, AccountError>> snapshot() const;
  boost::asio::awaitable<std::expected<void, AccountError>> set_default(std::optional<core::Uuid> account) const;

  // The account of the launch session "<kind>:<id>" (account_bindings.hpp),
  // without carried scopes; its first resolution records its binding.
  boost::asio::awaitable<std::expected<std::optional<ResolvedAccount>, AccountError>> resolve_account(
      std::string kind, core::Uuid id, bool apply_defaults) const;
  // The same for any session and scopes.
  boost::asio::awaitable<std::expected<std::optional<ResolvedAccount>, AccountError>> resolve_session(
      std::string session, bool apply_defaults, std::vector<std::string> scopes) const;
  // The account that choice would name now; records nothing.
  boost::asio::awaitable<std::expected<std::optional<Account>, AccountError>> selected_account(
      std::string session, bool apply_defaults, std::vector<std::string> scopes) const;
  // A session's binding carried over from the older application.
  boost::asio::awaitable<std::expected<bool, AccountError>> import_legacy_binding(
      std::string session, std::optional<core::Uuid> account) const;

  // Every account's program home that exists on disk, in registry order
  // (the folders that hold the provider's sign-in, settings and
  // transcripts for that account). Blocking.
  std::expected<std::vector<ProgramHome>, AccountError> program_homes() const;

  // Runs `body(store)` on the blocking pool; the storage error when the
  // manager failed or the body threw.
  template <typename T, typename Body>
  boost::asio::awaitable<std::expected<T, AccountError>> on_store(Body body) const {
    if (!store_) co_return std::unexpected(storage_error(provider_));
    auto running = core::run_blocking(*blocking_, [store = store_, body = std::move(body)] { return body(*store); });
    auto ran = co_await std::move(running);
    if (!ran) co_return std::unexpected(storage_error(provider_));
    co_return std::move(*ran);
  }

 protected:
  ProviderAccounts(AccountProvider provider, const std::filesystem::path& app_data, core::BlockingPool& blocking);

 private:
  AccountProvider provider_;
  core::BlockingPool* blocking_;
  std::shared_ptr<RegistryStore> store_;
  std::shared_ptr<core::AsyncMutex> sign_in_slot_ = std::make_shared<core::AsyncMutex>();
};

class CodexAccounts final : public ProviderAccounts {
 public:
  // Opens "CodexAccounts" in `app_data`. Blocking; never fails.
  CodexAccounts(const std::filesystem::path& app_data, core::BlockingPool& blocking)
      : ProviderAccounts(AccountProvider::Codex, app_data, blocking) {}
};

class ClaudeAccounts final : public ProviderAccounts {
 public:
  // Opens "ClaudeAccounts" in `app_data`. Blocking; never fails.
  ClaudeAccounts(const std::filesystem::path& app_data, core::BlockingPool& blocking)
      : ProviderAccounts(AccountProvider::ClaudeCode, app_data, blocking) {}

  // The per-account lease gate, shared by every copy.
  Leases& leases() const { return *leases_; }

  // The connected account that owns the program home `home`.
  boost::asio::awaitable<std::expected<core::Uuid, AccountError>> connected_account_for_home(
      std::filesystem::path home) const;

 private:
  std::shared_ptr<Leases> leases_ = std::make_shared<Leases>();
};

}  // namespace vz::agents::provider_accounts
