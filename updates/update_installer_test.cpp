/*
 * Runs the AppImage and package installers against real files in temporary folders. The AppImage
 * tests look at content, mode, leftovers and what a concurrent reader sees. The package tests
 * start a real child through ChildReaper, with a shell script in pkexec's place that writes down
 * what it was given; the tests read those records after install returns.
 */
#include "updates/update_installer.hpp"

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "tests/support/temp_dir.hpp"
#include "updates/updater_shell.hpp"

namespace vz::updates {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> installer_folder_entries(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename());
  return found;
}

// The mask drops the file type bits and keeps permissions with setuid, setgid and sticky, so the
// result compares directly with 0700.
mode_t installed_mode(const fs::path& path) {
  struct stat facts {};
  EXPECT_EQ(::stat(path.c_str(), &facts), 0) << path;
  return facts.st_mode & 07777;
}

// The old image is 0755 and the result must be 0700, which shows that the mode belongs to the new
// file and is not carried over.
TEST(AppImageInstaller, ReplacesTheImageBesideItselfWithAnExecutableFile) {
  vz::testing::TempDir dir;
  const fs::path image = dir.write("apps/Velmora.AppImage", "#!/bin/sh\necho 1.0.0\n");
  ::chmod(image.c_str(), 0755);
  auto installed = make_appimage_installer(image.string())->install(UpdateRecord{}, "#!/bin/sh\necho 2.0.0\n");
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(*installed, InstallAction::Restart);
  EXPECT_EQ(vz::testing::read_file(image), "#!/bin/sh\necho 2.0.0\n");
  EXPECT_EQ(installed_mode(image), 0700u);
  EXPECT_EQ(installer_folder_entries(dir / "apps"), std::vector<fs::path>{"Velmora.AppImage"}) << "no temporary file is left";
}

TEST(AppImageInstaller, AReaderSeesTheOldImageOrTheNewOneNeverAMix) {
  vz::testing::TempDir dir;
  // 4 MiB of one letter per version: large enough that a reader could catch an in-place overwrite
  // halfway, and a mix of both letters equals neither string.
  const std::string old_bytes(4 << 20, 'o');
  const std::string new_bytes(4 << 20, 'n');
  const fs::path image = dir.write("Velmora.AppImage", old_bytes);
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string seen = vz::testing::read_file(image);
      if (seen != old_bytes && seen != new_bytes) ++mixed;
      ++reads;
    }
  });
  while (reads.load() == 0) std::this_thread::yield();
  // Starts once the reader has finished a first read, so the replacements overlap with reading.
  // Rounds 0 and 2 install the new bytes, 1 and 3 the old ones, hence the old bytes at the end.
  for (int round = 0; round < 4; ++round) {
    const std::string& bytes = round % 2 == 0 ? new_bytes : old_bytes;
    ASSERT_TRUE(make_appimage_installer(image.string())->install(UpdateRecord{}, bytes).has_value());
  }
  done = true;
  // Joining first means the last read is counted before mixed is checked.
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(vz::testing::read_file(image), old_bytes);
}

TEST(AppImageInstaller, RefusesAnImageThatIsNotARegularFileOfThisUserAtAnAbsolutePath) {
  vz::testing::TempDir dir;
  const fs::path real = dir.write("real.AppImage", "old");
  fs::create_symlink(real, dir / "link.AppImage");
  fs::create_directory(dir / "folder.AppImage");
  // Names the existing real file, so it is the relative form that gets refused and not a missing
  // target.
  const fs::path relative = fs::relative(real, fs::current_path());
  std::vector<std::optional<std::string>> refused = {std::nullopt,
                                                     std::string(),
                                                     relative.string(),
                                                     (dir / "link.AppImage").string(),
                                                     (dir / "folder.AppImage").string(),
                                                     (dir / "missing.AppImage").string()};
  const fs::path foreign = dir.write("foreign.AppImage", "old");
  // Giving a file to another user normally takes root. In other runs the foreign case is left out
  // of the list, but its file still exists for the checks below.
  if (::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0) refused.push_back(foreign.string());
  for (const auto& image : refused) {
    EXPECT_FALSE(make_appimage_installer(image)->install(UpdateRecord{}, "new").has_value()) << image.value_or("unset");
  }
  EXPECT_EQ(vz::testing::read_file(real), "old") << "nothing was written through the link";
  EXPECT_EQ(vz::testing::read_file(foreign), "old");
  // The four are real, link, folder and foreign; missing.AppImage was never created. A leftover
  // update file would make five.
  EXPECT_EQ(installer_folder_entries(dir.path()).size(), 4u) << "no temporary file is left";
}

// A stand-in for pkexec that records its arguments one per line, the mode
// and bytes of the file it was handed, and exits with the status in the
// file "status" beside it (0 when absent).
class PackageInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The empty for loop leaves the last argument, the package path, in "last". Mode and bytes
    // must be recorded while the script runs, because the copy is gone by the time install
    // returns.
    pkexec_ = dir_.write("tools/pkexec",
                         "#!/bin/sh\n"
                         "here=$(dirname \"$0\")\n"
                         "printf '%s\\n' \"$@\" > \"$here/args\"\n"
                         "for last; do :; done\n"
                         "stat -c %a \"$last\" > \"$here/mode\"\n"
                         "cat \"$last\" > \"$here/bytes\"\n"
                         "[ -f \"$here/status\" ] && exit \"$(cat \"$here/status\")\"\n"
                         "exit 0\n");
    ::chmod(pkexec_.c_str(), 0755);
    fs::create_directory(dir_ / "tmp");
  }
  InstallResult install(PackageKind kind, std::string_view bytes) {
    return make_package_installer({.kind = kind, .reaper = reaper_.handle(), .pkexec = pkexec_,
                                   .temporary_folder = dir_ / "tmp"})
        ->install(UpdateRecord{}, bytes);
  }
  std::string recorded(std::string_view name) const { return vz::testing::read_file(dir_ / "tools" / name); }

  core::SystemClock clock_;
  // Built from clock_, so it must stay declared after it: members are constructed in this order
  // and destroyed in reverse.
  pty::ChildReaper reaper_{clock_};
  vz::testing::TempDir dir_;
  fs::path pkexec_;
};

TEST_F(PackageInstall, HandsAPrivateCopyToTheSystemInstallerThroughPkexecWithFixedArguments) {
  struct Case {
    PackageKind kind;
    std::string installer;
    std::string option;
    std::string name;
  };
  for (const Case& c : {Case{PackageKind::Deb, "/usr/bin/dpkg", "-i", "update.deb"},
                        Case{PackageKind::Rpm, "/usr/bin/rpm", "-U", "update.rpm"}}) {
    // The content holds shell syntax, so any evaluation on the way would change the recorded
    // bytes.
    auto installed = install(c.kind, "package bytes; $(touch nothing) `x`");
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(*installed, InstallAction::Restart);
    const std::string args = recorded("args");
    // Stops before the random end of the folder name; the file name after it is checked
    // separately.
    const std::string prefix = c.installer + "\n" + c.option + "\n" + (dir_ / "tmp").string() + "/velmora-update-";
    EXPECT_EQ(args.substr(0, prefix.size()), prefix) << args;
    EXPECT_TRUE(args.ends_with("/" + c.name + "\n")) << args;
    // One newline per argument: program, option and path, and nothing more.
    EXPECT_EQ(std::count(args.begin(), args.end(), '\n'), 3) << args;
    EXPECT_EQ(recorded("bytes"), "package bytes; $(touch nothing) `x`");
    EXPECT_EQ(recorded("mode"), "600\n");
    EXPECT_TRUE(installer_folder_entries(dir_ / "tmp").empty()) << "the copy goes once the installer has ended";
  }
}

TEST_F(PackageInstall, AFailedInstallerOrAMissingPkexecIsAFailure) {
  // Makes the script exit with 1, which covers a child that ran and failed. The second half covers
  // a program that does not exist; in both cases the copy must be gone.
  dir_.write("tools/status", "1");
  EXPECT_FALSE(install(PackageKind::Deb, "bytes").has_value());
  EXPECT_TRUE(installer_folder_entries(dir_ / "tmp").empty());
  pkexec_ = dir_ / "tools/no-such-pkexec";
  EXPECT_FALSE(install(PackageKind::Rpm, "bytes").has_value());
  EXPECT_TRUE(installer_folder_entries(dir_ / "tmp").empty());
}

}  // namespace
}  // namespace vz::updates
