#include "agents/accounts/provider_accounts.hpp"

#include <string>

#include "libs/core/log.hpp"

namespace vz::agents::accounts {

ProviderAccounts::ProviderAccounts(AccountProvider provider, const std::filesystem::path& app_data,
                                   core::BlockingPool& blocking)
    : provider_(provider), blocking_(&blocking) {
  auto opened = RegistryStore::open(provider, app_data);
  if (opened) {
    store_ = std::move(*opened);
    return;
  }
  const std::string event = std::string(log_prefix(provider)) + ".registry_unavailable";
  core::log_error(event, {{"error", opened.error().code()}});
}

boost::asio::awaitable<std::expected<Snapshot, AccountError>> ProviderAccounts::snapshot() const {
  auto taking = on_store<Snapshot>([](RegistryStore& store) { return store.snapshot(); });
  co_return co_await std::move(taking);
}

boost::asio::awaitable<std::expected<void, AccountError>> ProviderAccounts::set_default(
    std::optional<core::Uuid> account) const {
  auto setting = on_store<void>([account](RegistryStore& store) { return store.set_default(account); });
  co_return co_await std::move(setting);
}

std::expected<std::vector<ProgramHome>, AccountError> ProviderAccounts::program_homes() const {
  if (!store_) return std::unexpected(storage_error(provider_));
  try {
    return store_->program_homes();
  } catch (...) {
    return std::unexpected(storage_error(provider_));
  }
}

}  // namespace vz::agents::accounts
