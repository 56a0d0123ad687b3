/*
 * Runs the opener path against real child processes, with small shell scripts in a temporary
 * folder in place of the desktop's opener. The scripts leave their arguments in a file, so a test
 * can check both the returned error and whether the opener ran at all. Each test gets its own
 * folder and reaper.
 */
#include "platform/desktop/reveal_directory.hpp"

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::platform {
namespace {

namespace fs = std::filesystem;
using core::PlatformError;

// A stand-in for xdg-open that records its arguments, one per line, and
// exits with the status in the file "status" beside it (0 when absent).
class RevealDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    // The argument count goes on the first line and the arguments follow, so a single argument
    // "/t/x" is recorded as "1\n/t/x\n". Both files are found through $0, which is why the tests
    // pass the script's full path.
    opener_ = dir_.write("tools/opener",
                         "#!/bin/sh\n"
                         "here=$(dirname \"$0\")\n"
                         "printf '%s\\n' \"$#\" \"$@\" > \"$here/args\"\n"
                         "[ -f \"$here/status\" ] && exit \"$(cat \"$here/status\")\"\n"
                         "exit 0\n");
    ::chmod(opener_.c_str(), 0755);
  }
  std::string recorded() const { return vz::testing::read_file(dir_ / "tools/args"); }

  core::SystemClock clock_;
  // Built from `clock_`, so it must be declared after it; members are destroyed in reverse order,
  // and the reaper goes first.
  pty::ChildReaper reaper_{clock_};
  vz::testing::TempDir dir_;
  fs::path opener_;
};

TEST_F(RevealDirectory, PassesTheCanonicalFolderAsTheOnlyArgument) {
  // The folder's name looks like an option and it is reached through a link, so one run shows both
  // that the link is resolved and that the argument starts with the absolute path.
  fs::create_directories(dir_ / "-n");
  fs::create_directory_symlink(dir_ / "-n", dir_ / "link");
  ASSERT_TRUE(reveal_directory_with(reaper_.handle(), dir_ / "link", opener_.string()).has_value());
  EXPECT_EQ(recorded(), "1\n" + (dir_ / "-n").string() + "\n");
}

TEST_F(RevealDirectory, RefusesWhatIsNotAFolder) {
  fs::path file = dir_.write("plain.txt", "x");
  for (const fs::path& path : {file, dir_ / "missing", fs::path()}) {
    auto result = reveal_directory_with(reaper_.handle(), path, opener_.string());
    ASSERT_FALSE(result.has_value()) << path;
    EXPECT_EQ(result.error(), PlatformError::InvalidRequest);
  }
  EXPECT_EQ(recorded(), "");  // the opener never ran
}

TEST_F(RevealDirectory, OpenerOutcomes) {
  auto missing = reveal_directory_with(reaper_.handle(), dir_.path(), "vz-no-such-opener-program");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), PlatformError::Unavailable);

  // The script exits with 3 from here on, so the start succeeds and only the exit status makes the
  // call fail.
  dir_.write("tools/status", "3");
  auto failed = reveal_directory_with(reaper_.handle(), dir_.path(), opener_.string());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), PlatformError::OperationFailed);

  // $$ is the script's own process id: it ends by a signal and not by an exit code, which takes
  // the other half of the status check.
  fs::path killer = dir_.write("tools/killer", "#!/bin/sh\nkill -TERM $$\n");
  ::chmod(killer.c_str(), 0755);
  auto signalled = reveal_directory_with(reaper_.handle(), dir_.path(), killer.string());
  ASSERT_FALSE(signalled.has_value());
  EXPECT_EQ(signalled.error(), PlatformError::OperationFailed);
}

TEST_F(RevealDirectory, NoOpenerStartsOnceTheReaperHasShutDown) {
  core::SystemClock clock;
  pty::ReaperHandle gone;
  {
    pty::ChildReaper reaper(clock);
    // The handle outlives its reaper, which is destroyed at the end of this block; starting
    // through it must then be refused, not crash or hang.
    gone = reaper.handle();
  }
  auto refused = reveal_directory_with(gone, dir_.path(), opener_.string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), PlatformError::Unavailable);
  EXPECT_EQ(recorded(), "");
}

}  // namespace
}  // namespace vz::platform
