/*
 * Keeps each credential's bytes in a map behind one mutex, so that storing, reading and removing
 * are plain map operations that finish without suspending.
 */
#pragma once

// The benchmarks' credential vault: items in memory, what the vault's own
// storage would hold. Any thread.

#include <map>
#include <mutex>

#include "platform/vault/credential_vault.hpp"

namespace vz::bench {

class MemoryVault final : public platform::CredentialVault {
 public:
  boost::asio::awaitable<platform::VaultResult> store(platform::CredentialItem item,
                                                      platform::SecretBytes secret) override {
    // Taken when the coroutine is awaited, not when it is called; no `co_await` follows, so the
    // lock is never held across a suspension.
    std::lock_guard lock(mutex_);
    // A second store under the same item replaces the first secret.
    items_[item] = core::Bytes(secret.view().begin(), secret.view().end());
    co_return platform::VaultResult{};
  }
  boost::asio::awaitable<std::expected<std::optional<platform::SecretBytes>, core::PlatformError>> retrieve(
      platform::CredentialItem item) override {
    std::lock_guard lock(mutex_);
    const auto found = items_.find(item);
    // A missing item is a success holding an empty optional, not an error.
    if (found == items_.end()) co_return std::optional<platform::SecretBytes>();
    co_return std::optional(platform::SecretBytes(found->second));
  }
  boost::asio::awaitable<platform::VaultResult> remove(platform::CredentialItem item) override {
    std::lock_guard lock(mutex_);
    // Removing an item that is not there succeeds as well.
    items_.erase(item);
    co_return platform::VaultResult{};
  }

 private:
  std::mutex mutex_;
  std::map<platform::CredentialItem, core::Bytes> items_;
};

}  // namespace vz::bench
