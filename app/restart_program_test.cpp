/*
 * Checks which program a restart starts and that it really runs, by letting a forked child restart
 * itself while the parent reads its exit status. APPIMAGE steers the choice, and small shell
 * scripts stand in for the image.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app {
namespace {

namespace fs = std::filesystem;

// Runs `restart_process_now` in a child with `image` as its APPIMAGE (none:
// unset); the child's exit status.
int restarted_child(const std::optional<std::string>& image) {
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t child = ::fork();
  if (child == 0) {
    if (image) {
      ::setenv("APPIMAGE", image->c_str(), 1);
    } else {
      ::unsetenv("APPIMAGE");
    }
    // Meant to replace the child's program, so the status the parent collects is that of the
    // program started.
    restart_process_now();
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  // -1 marks a child that did not exit normally, for example one ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RestartProgram, TheRunningAppImageStartsAnew) {
  vz::testing::TempDir dir;
  const fs::path image = dir.write("Velmora.AppImage",
                                   "#!/bin/sh\n"
                                   "printf '%s %s\\n' \"$0\" \"$#\" > \"$(dirname \"$0\")/started\"\n"
                                   "exit 7\n");
  ::chmod(image.c_str(), 0700);
  EXPECT_EQ(restarted_child(image.string()), 7);
  // The script writes its own path and argument count: the full path, with 0 arguments.
  EXPECT_EQ(vz::testing::read_file(dir / "started"), image.string() + " 0\n");
}

TEST(RestartProgram, WithoutAnImageOfThisUserTheInstalledProgramFileStartsAnew) {
  vz::testing::TempDir dir;
  const fs::path image = dir.write("Velmora.AppImage", "#!/bin/sh\nexit 7\n");
  ::chmod(image.c_str(), 0700);
  fs::create_symlink(image, dir / "link.AppImage");
  const fs::path self = fs::canonical("/proc/self/exe");
  // A relative path and a symbolic link are both passed over, even though the link leads to an
  // executable file.
  for (const std::string& refused : {std::string("Velmora.AppImage"), (dir / "link.AppImage").string()}) {
    ::setenv("APPIMAGE", refused.c_str(), 1);
    EXPECT_EQ(restart_program(), self) << refused;
  }
  ::unsetenv("APPIMAGE");
  EXPECT_EQ(restart_program(), self);
}

}  // namespace
}  // namespace vz::app
