/*
 * Checks which program a restart starts, and that it really starts. The first test runs this same
 * test binary as a child process with a chosen APPIMAGE, and the child calls
 * `restart_process_now`. What was started is then judged from outside, by the exit code and by a
 * file that the image script writes. The second test stays in this process and only asks
 * `restart_program` for its choice.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/startup/startup.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRestartChildVariable = "VZ_RESTART_CHILD";

// Runs `restart_process_now` in this test program started again with
// `image` as its APPIMAGE, reaped as every child is; the child's exit code.
int restarted_child(const std::string& image) {
  // The child runs just the RestartsNow test, and the variable set here is what lets that test
  // past its skip.
  vz::testing::ChildProcess child(vz::testing::this_test_program(
      "RestartProgramChild.RestartsNow", {{kRestartChildVariable, "1"}, {"APPIMAGE", image}}));
  EXPECT_TRUE(child.started());
  const auto status = child.wait();
  // A child that was ended by a signal, or that left no code, gives -1. No normal exit status (0
  // to 255) equals it, so it cannot pass for the script's 7.
  return status && !status->signal && status->code ? *status->code : -1;
}

TEST(RestartProgram, TheRunningAppImageStartsAnew) {
  vz::testing::TempDir dir;
  const fs::path image = dir.write("Velmora.AppImage",
                                   "#!/bin/sh\n"
                                   "printf '%s %s\\n' \"$0\" \"$#\" > \"$(dirname \"$0\")/started\"\n"
                                   "exit 7\n");
  ::chmod(image.c_str(), 0700);
  EXPECT_EQ(restarted_child(image.string()), 7);
  // The script writes its own path and its argument count, so " 0" shows that no arguments were
  // handed on.
  EXPECT_EQ(vz::testing::read_file(dir / "started"), image.string() + " 0\n");
}

TEST(RestartProgram, WithoutAnImageOfThisUserTheInstalledProgramFileStartsAnew) {
  vz::testing::TempDir dir;
  const fs::path image = dir.write("Velmora.AppImage", "#!/bin/sh\nexit 7\n");
  ::chmod(image.c_str(), 0700);
  fs::create_symlink(image, dir / "link.AppImage");
  const fs::path self = fs::canonical("/proc/self/exe");
  // The first value is a relative path; the second is absolute but a symbolic link, even though it
  // leads to an executable script of this user. Both must fall back to this test binary.
  for (const std::string& refused : {std::string("Velmora.AppImage"), (dir / "link.AppImage").string()}) {
    ::setenv("APPIMAGE", refused.c_str(), 1);
    EXPECT_EQ(restart_program(), self) << refused;
  }
  ::unsetenv("APPIMAGE");
  EXPECT_EQ(restart_program(), self);
}

TEST(RestartProgramChild, RestartsNow) {
  // In an ordinary run of all tests the variable is unset. Without this skip the test program
  // would restart itself in the middle of the run.
  if (std::getenv(kRestartChildVariable) == nullptr) GTEST_SKIP() << "started only by RestartProgram";
  restart_process_now();
}

}  // namespace
}  // namespace vz::app
