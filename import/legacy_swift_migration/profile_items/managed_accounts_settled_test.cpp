// Whether the migration's managed accounts have settled, as the terminal
// start asks it, over a real journal file in a temporary data folder.

#include "import/legacy_swift_migration/profile_items/managed_accounts_settled.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "import/legacy_swift_migration/legacy_swift_migration_test_support.hpp"

namespace vz::import::legacy_swift_migration::testing {
namespace {

// Puts a real service and journal file behind the class under test; the flag reaches the migration
// fixture through the constructor.
class AccountsSettled : public ::testing::Test, public MigrationFixture {
 protected:
  explicit AccountsSettled(bool enabled = true) : MigrationFixture(enabled) {}

  // Builds a new port for each question, so an answer can depend only on the service and its
  // journal.
  bool settled() {
    MigrationAccountsSettled port(service_, pool_);
    return vz::testing::run_to_completion(io_, port.settled());
  }

  // The service keeps the journal it read last: a new one reads the file.
  void reopen() {
    service_ = LegacySwiftMigration::create({.app_data = app_data_,
                                             .enabled = true,
                                             .source = dir_ / "mac",
                                             .executor = io_.get_executor(),
                                             .clock = clock_,
                                             .preferences = nullptr,
                                             .arms = arms_,
                                             .owner = {}});
  }

  core::BlockingPool pool_{1};
};

// `TEST_F` constructs its fixture without arguments, so the disabled case needs a class of its
// own.
class DisabledAccountsSettled : public AccountsSettled {
 protected:
  DisabledAccountsSettled() : AccountsSettled(false) {}
};

TEST_F(AccountsSettled, FollowTheJournalsManagedAccountsRecord) {
  EXPECT_FALSE(settled()) << "no journal yet";
  // Lists final states as true and unfinished, waiting, blocked or failed ones as false; a new
  // status should be added here with its answer.
  const std::pair<ItemStatus, bool> cases[] = {
      {ItemStatus::Migrated, true},         {ItemStatus::Partial, true},  {ItemStatus::NotPresent, true},
      {ItemStatus::Skipped, true},          {ItemStatus::Pending, false}, {ItemStatus::Running, false},
      {ItemStatus::WaitingForSignIn, false}, {ItemStatus::Blocked, false}, {ItemStatus::Failed, false},
  };
  for (const auto& [status, expected] : cases) {
    // The order matters: the record is written to disk first, then the service is replaced, or the
    // answer could come from the journal of the previous round.
    Journal journal = Journal::fresh();
    journal.items[MigrationItem::ManagedAccounts].status = status;
    seed(journal);
    reopen();
    EXPECT_EQ(settled(), expected) << name(status);
  }
  // The temporary stream closes at the end of this statement, so the unfinished object is on disk
  // before the service is reopened.
  std::ofstream(journal_file(), std::ios::trunc) << "{";
  reopen();
  EXPECT_FALSE(settled()) << "a damaged journal";
}

// No journal is written here either, the state that answers no when the migration is enabled, so
// the yes comes from the switch alone.
TEST_F(DisabledAccountsSettled, AreSettledWhileTheMigrationIsOff) { EXPECT_TRUE(settled()); }

}  // namespace
}  // namespace vz::import::legacy_swift_migration::testing
