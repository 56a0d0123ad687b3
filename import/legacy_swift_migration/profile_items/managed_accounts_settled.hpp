#pragma once

// The migration's answer to the terminal start: have the older Mac
// application's managed accounts settled? Yes while the migration is not
// enabled; otherwise yes exactly when the journal loads and records the
// `managedAccounts` item as migrated, partial, not present or skipped (a
// journal that cannot be loaded answers no). The journal is read on the
// blocking pool.

#include <memory>

#include "libs/core/async/blocking_pool.hpp"
#include "terminals/commands/resume/pane_account_pin.hpp"

namespace vz::import::legacy_swift_migration {

class LegacySwiftMigration;

class MigrationAccountsSettled final : public terminals::ManagedAccountsSettled {
 public:
  MigrationAccountsSettled(std::shared_ptr<LegacySwiftMigration> migration, core::BlockingPool& blocking)
      : migration_(std::move(migration)), blocking_(&blocking) {}

  boost::asio::awaitable<bool> settled() override;

 private:
  std::shared_ptr<LegacySwiftMigration> migration_;
  core::BlockingPool* blocking_;
};

}  // namespace vz::import::legacy_swift_migration
