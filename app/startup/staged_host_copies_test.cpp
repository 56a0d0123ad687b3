/*
 * Checks which folder names count as versions, and then which version folders the sweep deletes
 * from a real temporary directory. The fixture fills that directory, and the sweep receives it
 * together with the names still in use. Results are judged by the returned count, the entries left
 * on disk and the captured log.
 */
#include "terminals/commands/staged_host_copies.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "app/test_support/fake_app_handle.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::terminals {
namespace {

// With a suffix of 58 letters the name has 6 + 58 = 64 characters and passes; one more letter
// makes 65 and fails.
TEST(StagedHostCopies, VersionFolderNames) {
  const std::pair<std::string, bool> cases[] = {
      {"1.2.3", true},
      {"10.0.42", true},
      {"1.2.3-beta.1", true},
      {"1.2.3+build.7", true},
      {"1.2.3-rc+x", true},
      {"1.2", false},
      {"x1.2.3", false},
      {"1.2.3.4", false},
      {"1..3", false},
      {"1.2.3-", false},
      {"1.2.3-b_1", false},
      {"1.2.3-bèta", false},
      {"", false},
      {".2.3", false},
      {"1.2.3 ", false},
      {"1.2.3-" + std::string(58, 'a'), true},
      {"1.2.3-" + std::string(59, 'a'), false},
  };
  for (const auto& [name, eligible] : cases) EXPECT_EQ(is_version_folder_name(name), eligible) << name;
}

class StagedCopySweep : public ::testing::Test {
 protected:
  // Returns the folder so that a caller can nest a directory in it or point a link at it.
  std::filesystem::path version(const std::string& name, std::initializer_list<std::string> files) {
    const auto folder = dir_ / name;
    std::filesystem::create_directories(folder);
    for (const auto& file : files) std::ofstream(folder / file) << "x";
    return folder;
  }
  vz::testing::TempDir dir_;
};

TEST_F(StagedCopySweep, RemovesOnlyCopiesOfVersionsNothingUses) {
  version("1.2.3", {"velmora-pty-host"});
  version("1.2.4-beta.1", {"velmora-pty-host", "velmora-pty-host.5f2a.tmp"});
  version("1.0.0", {});
  version("2.0.0", {"velmora-pty-host"});  // this build
  version("1.9.0", {"velmora-pty-host"});  // a live older host runs from it
  // A file other than the host and its temporary copy keeps 1.3.0, and a subdirectory keeps 1.4.0,
  // although neither name is passed as in use.
  version("1.3.0", {"velmora-pty-host", "notes.txt"});
  std::filesystem::create_directories(version("1.4.0", {"velmora-pty-host"}) / "sub");
  version("1.2", {"velmora-pty-host"});
  version("x1.2.3", {"velmora-pty-host"});
  // 1.5.0 is removed in its own right, which leaves the link 1.6.0 dangling; is_symlink below
  // still holds because it looks at the link itself.
  std::filesystem::create_directory_symlink(version("1.5.0", {"velmora-pty-host"}), dir_ / "1.6.0");
  std::ofstream(dir_ / "1.7.0") << "a file";

  app::testing::LogCapture log;
  EXPECT_EQ(remove_staged_host_copies(dir_.path(), {"2.0.0", "1.9.0"}), 4u);  // 1.2.3, 1.2.4-beta.1, 1.0.0, 1.5.0
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"2.0.0", "1.9.0", "1.3.0", "1.4.0", "1.2", "x1.2.3", "1.6.0", "1.7.0"}));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "1.6.0")) << "a link is never followed or removed";
  EXPECT_TRUE(log.contains("event=terminal_host.staged_copies_removed removed=4"));

  EXPECT_EQ(remove_staged_host_copies(dir_.path(), {"2.0.0", "1.9.0"}), 0u);
  EXPECT_EQ(log.count("staged_copies_removed"), 1u) << "nothing removed, nothing logged";
  EXPECT_EQ(remove_staged_host_copies(dir_ / "missing", {}), 0u);
}

}  // namespace
}  // namespace vz::terminals
