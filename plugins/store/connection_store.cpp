/*
 * Keeps the connection document in memory, loads it from the vault on first use and writes it back
 * whole on each change. The operations that take an owner, and readable(), first lock mutex_ and
 * then call load(); load() and persist() take no lock themselves and count on the caller holding
 * it. replace() writes a changed copy and adopts it once the vault has it, so a failed write
 * leaves memory as it was. disconnect() departs from this: it marks the record in memory before
 * writing.
 */
#include "plugins/store/connection_store.hpp"

#include <utility>

#include "libs/core/log.hpp"
#include "platform/vault/credential_vault_linux.hpp"

namespace vz::plugins {

using platform::CredentialItem;

// A failed open is logged, not returned: the caller gets a fallback vault and needs no error path
// of its own.
std::shared_ptr<platform::CredentialVault> open_connection_vault(const std::filesystem::path& data_folder,
                                                                 std::shared_ptr<const core::Clock> clock,
                                                                 core::BlockingPool& pool,
                                                                 platform::SecretServiceEndpoint endpoint) {
  auto vault = platform::NativeCredentialVault::open(data_folder, std::move(clock), pool, std::move(endpoint));
  if (vault) return *vault;
  core::log_warn("plugins.credential_vault_unavailable", {{"error", core::message(vault.error())}});
  return std::make_shared<platform::FallbackCredentialVault>();
}

ConnectionStore::ConnectionStore(std::shared_ptr<platform::CredentialVault> vault) : vault_(std::move(vault)) {}

// Only Unavailable becomes StoreUnavailable; other errors become VaultFailed. The warning appears
// once per store, as the flag is not reset after a recovery. Callers hold mutex_, which also
// guards the flag.
PluginError ConnectionStore::vault_failure(core::PlatformError error) {
  if (error != core::PlatformError::Unavailable) return PluginError::VaultFailed;
  if (!unavailable_logged_) {
    unavailable_logged_ = true;
    core::log_warn(
        "plugins.credential_store_unavailable",
        {{"store", "org.freedesktop.secrets"}, {"item", platform::item_name(CredentialItem::PluginConnections)}});
  }
  return PluginError::StoreUnavailable;
}

boost::asio::awaitable<std::expected<void, PluginError>> ConnectionStore::load() {
  // document_ is set only on success, so a failed load is tried again by the next call.
  if (document_) co_return std::expected<void, PluginError>{};
  auto item = co_await vault_->retrieve(CredentialItem::PluginConnections);
  if (!item) co_return std::unexpected(vault_failure(item.error()));
  // The outer result is the vault's answer, the inner one whether the item exists. No item means a
  // first use: an empty document in memory, with nothing written.
  if (!*item) {
    document_.emplace();
    co_return std::expected<void, PluginError>{};
  }
  // The bytes are wiped when the item goes, on every path.
  platform::SecretBytes text = std::move(**item);
  auto document = read_document(core::as_text(text.view()));
  // The operations stop on this error before they reach persist(), so an unreadable document is
  // not overwritten.
  if (!document) co_return std::unexpected(PluginError::VaultFailed);
  document_ = std::move(*document);
  co_return std::expected<void, PluginError>{};
}

boost::asio::awaitable<std::expected<void, PluginError>> ConnectionStore::persist(const ConnectionDocument& document) {
  if (!validate_document(document)) co_return std::unexpected(PluginError::VaultFailed);
  core::SecretText text = write_document(document);
  // The size is known only once the text is built. Exactly 65,536 bytes still passes.
  if (text.size() > kMaxConnectionDocumentBytes) co_return std::unexpected(PluginError::VaultFailed);
  auto stored = co_await vault_->store(CredentialItem::PluginConnections, platform::SecretBytes(text.reveal()));
  if (!stored) co_return std::unexpected(vault_failure(stored.error()));
  co_return std::expected<void, PluginError>{};
}

boost::asio::awaitable<std::expected<void, PluginError>> ConnectionStore::readable() {
  auto guard = co_await mutex_.lock();
  co_return co_await load();
}

boost::asio::awaitable<std::expected<OwnerRecords, PluginError>> ConnectionStore::records(std::string owner) {
  // The guard lives until the coroutine ends, across every co_await, so no other operation comes
  // between the load and the copy.
  auto guard = co_await mutex_.lock();
  if (auto loaded = co_await load(); !loaded) co_return std::unexpected(loaded.error());
  const auto found = document_->accounts.find(owner);
  if (found == document_->accounts.end()) co_return OwnerRecords{};
  co_return found->second;
}

boost::asio::awaitable<std::expected<void, PluginError>> ConnectionStore::replace(std::string owner, PluginId plugin,
                                                                                  Record record,
                                                                                  std::optional<core::Uuid> expected) {
  auto guard = co_await mutex_.lock();
  if (auto loaded = co_await load(); !loaded) co_return loaded;
  std::optional<core::Uuid> current;
  if (const auto owner_at = document_->accounts.find(owner); owner_at != document_->accounts.end()) {
    if (const auto at = owner_at->second.find(plugin); at != owner_at->second.end()) current = at->second.revision;
  }
  // Compare-and-swap: an empty expected means that no record may exist yet. If the caller saw
  // revision A and the record now has B, the result is Cancelled and nothing is written.
  if (current != expected) co_return std::unexpected(PluginError::Cancelled);
  ConnectionDocument changed = *document_;
  // The new record brings its own revision. One that reused the old value would let an outdated
  // compare succeed later.
  changed.accounts[owner].insert_or_assign(plugin, std::move(record));
  if (auto written = co_await persist(changed); !written) co_return written;
  document_ = std::move(changed);
  co_return std::expected<void, PluginError>{};
}

boost::asio::awaitable<std::expected<void, PluginError>> ConnectionStore::disconnect(std::string owner,
                                                                                     PluginId plugin) {
  auto guard = co_await mutex_.lock();
  if (auto loaded = co_await load(); !loaded) co_return loaded;
  const auto owner_at = document_->accounts.find(owner);
  // Nothing to disconnect counts as success, so a repeated call does no harm.
  if (owner_at == document_->accounts.end()) co_return std::expected<void, PluginError>{};
  const auto at = owner_at->second.find(plugin);
  if (at == owner_at->second.end()) co_return std::expected<void, PluginError>{};
  // The mark stays in memory whatever the writes do: a compare-and-swap on
  // the old revision fails from now on.
  at->second.disabled = true;
  at->second.revision = core::Uuid::v4();
  // The first write stores the disabled mark. If the second one fails, the vault holds a disabled
  // record, not a live one, and calling again retries the removal.
  if (auto written = co_await persist(*document_); !written) co_return written;
  ConnectionDocument changed = *document_;
  // Erases from a copy, so memory keeps the marked record until the removal is stored. The owner
  // stays, perhaps with an empty map, which validate_document accepts.
  changed.accounts[owner].erase(plugin);
  if (auto written = co_await persist(changed); !written) co_return written;
  document_ = std::move(changed);
  co_return std::expected<void, PluginError>{};
}

}  // namespace vz::plugins
