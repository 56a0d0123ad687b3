/*
 * Checks the instance lock against real temporary folders: that one holder excludes the next until
 * its descriptor closes, that a symbolic link is refused, that a read-only file still locks, and
 * that no usable folder gives Unavailable.
 */
#include "app/instance_lock.hpp"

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
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(::fcntl(first.descriptor.get(), F_GETFD) & FD_CLOEXEC, 0) << "children never inherit the lock";

  // flock ties the lock to the open file, not to the process, so a second open within this same
  // test is refused just as another process would be.
  InstanceLock second = acquire_instance_lock(folder);
  EXPECT_EQ(second.outcome, LockOutcome::HeldElsewhere);
  EXPECT_FALSE(second.descriptor.valid());

  first.descriptor.reset();
  EXPECT_EQ(acquire_instance_lock(folder).outcome, LockOutcome::Held) << "the lock goes with its descriptor";
}

TEST(InstanceLock, ALinkIsNeverFollowed) {
  vz::testing::TempDir dir;
  const auto target = dir.write("elsewhere", "untouched");
  std::filesystem::create_directories(dir.path() / "app");
  std::filesystem::create_symlink(target, dir.path() / "app" / kInstanceLockFileName);
  const InstanceLock lock = acquire_instance_lock(dir.path() / "app");
  // O_NOFOLLOW makes both open attempts fail on the link, so no descriptor is left to lock.
  EXPECT_EQ(lock.outcome, LockOutcome::Unavailable);
  EXPECT_EQ(vz::testing::read_file(target), "untouched");
}

TEST(InstanceLock, AReadOnlyLockFileStillCarriesTheLock) {
  vz::testing::TempDir dir;
  const auto file = dir.write(kInstanceLockFileName, "");
  std::filesystem::permissions(file, std::filesystem::perms::owner_read);
  auto locks = [&] {
    InstanceLock lock = acquire_instance_lock(dir.path());
    // The second attempt runs while `lock` is still alive, so HeldElsewhere shows that a real lock
    // is held; it is released when the lambda returns.
    return lock.outcome == LockOutcome::Held && acquire_instance_lock(dir.path()).outcome == LockOutcome::HeldElsewhere;
  };
  if (::geteuid() == 0) {
    // Root opens a read-only file for writing anyway; ask as an account that cannot.
    for (const auto& path : {dir.path(), file}) {
      // Both change owner, so that the owner's read-only bit is what the unprivileged account
      // meets.
      ASSERT_EQ(::chown(path.c_str(), vz::testing::kUnprivilegedId, vz::testing::kUnprivilegedId), 0);
    }
    EXPECT_EQ(vz::testing::check_as_unprivileged(locks), true);
  } else {
    EXPECT_TRUE(locks());
  }
}

TEST(InstanceLock, NoFolderMeansNoLock) {
  EXPECT_EQ(acquire_instance_lock(std::nullopt).outcome, LockOutcome::Unavailable);
  vz::testing::TempDir dir;
  const auto file = dir.write("plain-file", "x");
  // A plain file stands where a parent folder is needed, so create_directories reports an error
  // and no open is tried.
  EXPECT_EQ(acquire_instance_lock(file / "app").outcome, LockOutcome::Unavailable) << "the folder cannot be created";
}

}  // namespace
}  // namespace vz::app
