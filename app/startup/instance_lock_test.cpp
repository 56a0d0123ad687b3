/*
 * Exercises the lock against real folders and files, all within one process. That works because
 * flock belongs to each separate open of the file, so a second acquire conflicts with the first
 * even in the same program. A returned lock must therefore stay in scope for as long as a test
 * needs it held.
 */
#include "app/startup/instance_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/other_user.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app {
namespace {

TEST(InstanceLock, OneHolderAtATime) {
  vz::testing::TempDir dir;
  const auto folder = dir.path() / "share" / "com.velmora.zenth";
  InstanceLock first = acquire_instance_lock(folder);
  ASSERT_EQ(first.outcome, LockOutcome::Held);
  EXPECT_TRUE(first.descriptor.valid());
  EXPECT_TRUE(std::filesystem::is_directory(folder)) << "missing parents are created";
  struct stat info {};
  ASSERT_EQ(::stat((folder / kInstanceLockFileName).c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions alone to compare.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(::fcntl(first.descriptor.get(), F_GETFD) & FD_CLOEXEC, 0) << "children never inherit the lock";

  InstanceLock second = acquire_instance_lock(folder);
  EXPECT_EQ(second.outcome, LockOutcome::HeldElsewhere);
  EXPECT_FALSE(second.descriptor.valid());

  // Closing the only descriptor releases the lock. The file itself stays, and its presence does
  // not stop the next acquire.
  first.descriptor.reset();
  EXPECT_EQ(acquire_instance_lock(folder).outcome, LockOutcome::Held) << "the lock goes with its descriptor";
}

TEST(InstanceLock, ALinkIsNeverFollowed) {
  vz::testing::TempDir dir;
  const auto target = dir.write("elsewhere", "untouched");
  std::filesystem::create_directories(dir.path() / "app");
  std::filesystem::create_symlink(target, dir.path() / "app" / kInstanceLockFileName);
  const InstanceLock lock = acquire_instance_lock(dir.path() / "app");
  EXPECT_EQ(lock.outcome, LockOutcome::Unavailable);
  // The link's target is neither truncated nor written to.
  EXPECT_EQ(vz::testing::read_file(target), "untouched");
}

TEST(InstanceLock, AReadOnlyLockFileStillCarriesTheLock) {
  vz::testing::TempDir dir;
  const auto file = dir.write(kInstanceLockFileName, "");
  std::filesystem::permissions(file, std::filesystem::perms::owner_read);
  // The inner acquire runs while the outer lock is still alive, so it must find it held elsewhere.
  // Both halves are in one callable so that they can run together under another account.
  auto locks = [&] {
    InstanceLock lock = acquire_instance_lock(dir.path());
    return lock.outcome == LockOutcome::Held && acquire_instance_lock(dir.path()).outcome == LockOutcome::HeldElsewhere;
  };
  if (::geteuid() == 0) {
    // Root opens a read-only file for writing anyway; ask as an account that cannot.
    for (const auto& path : {dir.path(), file}) {
      // The folder changes owner along with the file, because acquiring also has to make the
      // folder private to the account that asks.
      ASSERT_EQ(::chown(path.c_str(), vz::testing::kUnprivilegedId, vz::testing::kUnprivilegedId), 0);
    }
    EXPECT_EQ(vz::testing::check_as_unprivileged(locks), true);
  } else {
    EXPECT_TRUE(locks());
  }
}

TEST(InstanceLock, NoFolderMeansNoLock) {
  EXPECT_EQ(acquire_instance_lock(std::nullopt).unavailable_reason, "no_data_folder");
  vz::testing::TempDir dir;
  const auto file = dir.write("plain-file", "x");
  // A regular file stands where a parent folder is needed, so creating "app" below it fails even
  // for root.
  const InstanceLock lock = acquire_instance_lock(file / "app");
  EXPECT_EQ(lock.outcome, LockOutcome::Unavailable) << "the folder cannot be created";
  EXPECT_EQ(lock.unavailable_reason, "data_folder_unusable");
}

// Anything but a regular file in the lock's place: the start neither waits
// for it nor quietly takes it for a lock, and says why it runs unprotected.
TEST(InstanceLock, AFifoOrAFolderInItsPlaceIsNotALock) {
  vz::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "fifo");
  // Nothing reads this FIFO, so a non-blocking open for writing fails and the read-only attempt
  // succeeds. A folder takes the same path, since it cannot be opened for writing either. Both
  // then fail the check of the file type, which gives them the same reason.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo" / kInstanceLockFileName).c_str(), 0600), 0);
  std::filesystem::create_directories(dir.path() / "folder" / kInstanceLockFileName);
  for (const char* name : {"fifo", "folder"}) {
    const InstanceLock lock = acquire_instance_lock(dir.path() / name);  // a FIFO must not block here
    EXPECT_EQ(lock.outcome, LockOutcome::Unavailable) << name;
    EXPECT_FALSE(lock.descriptor.valid()) << name;
    EXPECT_EQ(lock.unavailable_reason, "lock_file_not_regular") << name;
  }
}

TEST(InstanceLock, TheDataFolderIsOwnerOnlyFromTheStart) {
  vz::testing::TempDir dir;
  // With no mask, permissions come out exactly as requested, so a 0700 result cannot be owed to
  // the umask of whoever runs the test.
  const mode_t old_mask = ::umask(0);
  const auto fresh = dir.path() / "share" / "com.velmora.zenth";
  const InstanceLock created = acquire_instance_lock(fresh);
  const auto existing = dir.path() / "existing";
  std::filesystem::create_directory(existing);
  ::chmod(existing.c_str(), 0755);
  const InstanceLock narrowed = acquire_instance_lock(existing);
  ::umask(old_mask);
  // Checked only after the mask is restored, as a fatal failure leaves the test at once and would
  // keep the mask at 0 for later tests.
  ASSERT_EQ(created.outcome, LockOutcome::Held);
  ASSERT_EQ(narrowed.outcome, LockOutcome::Held);
  // The parent "share" is included: folders created on the way must be private too, not only the
  // last one.
  for (const auto& folder : {fresh.parent_path(), fresh, existing}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
}

}  // namespace
}  // namespace vz::app
