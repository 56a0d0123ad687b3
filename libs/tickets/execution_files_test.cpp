#include "libs/tickets/execution_files.hpp"

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "libs/tickets/lock_holder_test_support.hpp"
#include "libs/tickets/ticket_test_support.hpp"

namespace vz::tickets {
namespace {

using namespace std::chrono_literals;
using namespace vz::tickets::testing;
using vz::testing::mode_of;

TEST(ExecutionFiles, OwnershipCreatesThePrivateFolderAndLock) {
  TempDir temp;
  auto owner = TicketExecutionFile::open(temp / "Tickets");
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(mode_of(temp / "Tickets"), 0700u);
  EXPECT_EQ(mode_of(temp / "Tickets" / "execution-owner.lock"), 0600u);
  EXPECT_EQ(owner->lock_path(), temp / "Tickets" / "execution-owner.lock");
  // The lock belongs to the open file, so a second ownership in this process fails too.
  EXPECT_EQ(failure(TicketExecutionFile::open(temp / "Tickets")), Error::StoreBusy);
}

TEST(ExecutionFiles, OneProcessOwnsTheFilesAtATime) {
  TempDir temp;
  OtherOwner other(temp.path());
  ASSERT_TRUE(other.owns());
  Result<TicketExecutionFile> refused = std::unexpected(Error::NotFound);
  auto waited = testing::time_of([&] { refused = TicketExecutionFile::open(temp.path()); });
  EXPECT_EQ(failure(refused), Error::StoreBusy);
  EXPECT_LT(waited, 1000ms);  // refused at once, without the writer lock's wait

  other.end();
  auto mine = TicketExecutionFile::open(temp.path());
  ASSERT_TRUE(mine.has_value());
  OtherOwner late(temp.path());
  EXPECT_FALSE(late.owns());
}

TEST(ExecutionFiles, OwnershipWaitsForTheWriterLockOnly) {
  TempDir temp;
  testing::LockHolder writer(temp / "writer.lock", 0ms);
  Result<TicketExecutionFile> refused = std::unexpected(Error::NotFound);
  auto waited =
      testing::time_of([&] { refused = TicketExecutionFile::open(temp.path(), StoreOptions{.lock_timeout = 300ms}); });
  EXPECT_EQ(failure(refused), Error::StoreBusy);
  EXPECT_GE(waited, 300ms);
}

TEST(ExecutionFiles, TheOwnerCanTellItsLockFileWasReplaced) {
  TempDir temp;
  auto owner = TicketExecutionFile::open(temp.path());
  ASSERT_TRUE(owner.has_value());
  auto held = execution::identity_of(*owner);
  auto at_path = execution::identity_at(owner->lock_path());
  ASSERT_TRUE(held.has_value() && at_path.has_value());
  EXPECT_EQ(*held, *at_path);
  EXPECT_EQ(held->links, 1u);

  std::filesystem::rename(owner->lock_path(), temp / "moved.lock");
  EXPECT_EQ(failure(execution::identity_at(owner->lock_path())), Error::PersistenceUnavailable);
  temp.write("execution-owner.lock", "");
  auto replaced = execution::identity_at(owner->lock_path());
  ASSERT_TRUE(replaced.has_value());
  EXPECT_NE(*replaced, *held);

  std::filesystem::remove(owner->lock_path());
  std::filesystem::create_symlink(temp / "moved.lock", owner->lock_path());
  EXPECT_EQ(failure(execution::identity_at(owner->lock_path())), Error::PersistenceUnavailable);
}

TEST(ExecutionFiles, ReadsAndWritesFollowTheFolderRules) {
  TempDir temp;
  auto missing = execution::read(temp.path(), "executions.json");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(execution::write(temp.path(), "{}", "executions.json").has_value());
  EXPECT_EQ(execution::read(temp.path(), "executions.json")->value(), "{}");
  EXPECT_EQ(mode_of(temp / "executions.json"), 0600u);
  temp.write("executions.json", std::string(kFileLimit + 1, ' '));
  EXPECT_EQ(failure(execution::read(temp.path(), "executions.json")), Error::CapacityExceeded);
}

}  // namespace
}  // namespace vz::tickets
