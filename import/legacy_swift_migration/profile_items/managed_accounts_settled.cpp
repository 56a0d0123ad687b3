/*
 * Answers whether the managed accounts item has reached a final state, by reading the journal off
 * the caller's executor.
 */
#include "import/legacy_swift_migration/profile_items/managed_accounts_settled.hpp"

#include <utility>

#include "import/legacy_swift_migration/legacy_swift_migration.hpp"

namespace vz::import::legacy_swift_migration {

boost::asio::awaitable<bool> MigrationAccountsSettled::settled() {
  if (!migration_ || !migration_->enabled()) co_return true;
  // The lambda holds its own share of the service, which keeps it alive while the pool reads.
  auto reading = [migration = migration_] {
    auto loaded = migration->load_journal();
    // A failed load and an absent journal both mean not settled.
    if (!loaded || !*loaded) return false;
    switch ((*loaded)->record(MigrationItem::ManagedAccounts).status) {
      case ItemStatus::Migrated:
      case ItemStatus::Partial:
      case ItemStatus::NotPresent:
      case ItemStatus::Skipped:
        return true;
      default:
        return false;
    }
  };
  auto running = core::run_blocking(*blocking_, std::move(reading));
  auto read = co_await std::move(running);
  // A failure of the blocking call itself also answers no.
  co_return read.value_or(false);
}

}  // namespace vz::import::legacy_swift_migration
