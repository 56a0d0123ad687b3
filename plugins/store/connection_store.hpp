#pragma once

// The durable record of every account's plugin connections: one document in
// the credential vault item "plugin-connections-v1", read once and then kept
// in memory. Records change only by compare-and-swap on their revision.
// A vault that cannot be used at all (no Secret Service, or one that stays
// locked) fails every operation with StoreUnavailable, and the first such
// failure logs "plugins.credential_store_unavailable" naming the store.
//
// Every operation holds the store's one asynchronous lock from before the
// first vault read until after its last write, so operations run strictly
// one at a time. Callers that do slow work between a read and a write pass
// the revision they read to `replace`. Operations may be awaited from any
// executor. Shared by the plugin service and its users; it lives as long as
// the last of them.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "libs/core/async/async_mutex.hpp"
#include "libs/core/uuid.hpp"
#include "platform/vault/credential_vault.hpp"
#include "platform/vault/secret_service_session.hpp"
#include "plugins/catalog/plugin_error.hpp"
#include "plugins/store/connection_document.hpp"

namespace vz::core {
class BlockingPool;
class Clock;
}  // namespace vz::core

namespace vz::plugins {

// The vault of the store: the desktop vault of the data folder, or, when it
// cannot be opened, a vault that stores nothing (one warning
// "plugins.credential_vault_unavailable" says why). Never fails.
std::shared_ptr<platform::CredentialVault> open_connection_vault(const std::filesystem::path& data_folder,
                                                                 std::shared_ptr<const core::Clock> clock,
                                                                 core::BlockingPool& pool,
                                                                 platform::SecretServiceEndpoint endpoint = {});

class ConnectionStore {
 public:
  explicit ConnectionStore(std::shared_ptr<platform::CredentialVault> vault);
  ConnectionStore(const ConnectionStore&) = delete;
  ConnectionStore& operator=(const ConnectionStore&) = delete;

  // Whether the records can be read: they are loaded if they were not.
  boost::asio::awaitable<std::expected<void, PluginError>> readable();

  // A copy of the owner's records, disabled ones too; empty when it has none.
  boost::asio::awaitable<std::expected<OwnerRecords, PluginError>> records(std::string owner);

  // Makes `record` the owner's connection to `plugin` when `expected` is the
  // revision of the record there now, or none when there is none; else
  // `Cancelled` and nothing changes.
  boost::asio::awaitable<std::expected<void, PluginError>> replace(std::string owner, PluginId plugin, Record record,
                                                                   std::optional<core::Uuid> expected);

  // Removes the owner's connection in two writes: first the record is marked
  // disabled under a fresh revision (in memory even when writing fails),
  // then it is dropped. Nothing to remove is success.
  boost::asio::awaitable<std::expected<void, PluginError>> disconnect(std::string owner, PluginId plugin);

 private:
  boost::asio::awaitable<std::expected<void, PluginError>> load();
  boost::asio::awaitable<std::expected<void, PluginError>> persist(const ConnectionDocument& document);
  // The failure of a vault operation: StoreUnavailable when the store
  // cannot be used (said once in the log for the store's life), else
  // VaultFailed.
  PluginError vault_failure(core::PlatformError error);

  std::shared_ptr<platform::CredentialVault> vault_;
  core::AsyncMutex mutex_;
  std::optional<ConnectionDocument> document_;  // guarded by mutex_
  bool unavailable_logged_ = false;             // guarded by mutex_
};

}  // namespace vz::plugins
