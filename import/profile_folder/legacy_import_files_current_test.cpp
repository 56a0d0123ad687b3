/*
 * Runs the check, the read and the recovery copy on real files, each test in a temporary folder of
 * its own. The helpers fold the nested results into values that are easy to compare. The read
 * tests alter a file between its check and its read, and the copy tests also list the folder
 * afterwards, to show which names were left behind.
 */
#include "import/profile_folder/legacy_import_files_current.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/other_user.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::import {
namespace {

namespace fs = std::filesystem;

enum class Check { Missing, Opened, Refused };

// The outer result tells a refusal, the optional inside it tells a missing file; both must be
// looked at in that order.
Check check_of(const fs::path& path, std::uint64_t bound) {
  auto checked = preflight_legacy_import_source(path, bound);
  if (!checked) return Check::Refused;
  return *checked ? Check::Opened : Check::Missing;
}

std::expected<std::string, SourceRefused> read_whole(const fs::path& path, std::uint64_t bound = 1'024) {
  auto checked = preflight_legacy_import_source(path, bound);
  // Missing and refused both become an error here, so a comparison with the expected text fails
  // for either.
  if (!checked || !*checked) return std::unexpected(SourceRefused{});
  return NativeLegacyImportSource::read(std::move(**checked), path);
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted before a test compares them.
  std::ranges::sort(names);
  return names;
}

TEST(LegacySourceCheck, OpensOnlyAPrivateSingleRegularFileWithinItsBound) {
  vz::testing::TempDir dir;
  dir.write("plain", "0123456789");
  dir.write("empty", "");
  fs::create_symlink(dir / "plain", dir / "link");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  dir.write("linked", "abc");
  // Both names now have a link count of 2, so the first one, "linked", is refused as well.
  fs::create_hard_link(dir / "linked", dir / "second-name");
  struct Case {
    std::string_view name;
    std::uint64_t bound;
    Check expected;
  };
  // "plain" has 10 bytes, so the bounds 10 and 9 lie on either side of the limit. An empty file
  // with bound 0 is opened, which sets it apart from an absent one.
  const Case cases[] = {
      {"absent", 10, Check::Missing}, {"plain", 10, Check::Opened},  {"plain", 9, Check::Refused},
      {"empty", 0, Check::Opened},    {"link", 10, Check::Refused},  {"folder", 10, Check::Refused},
      {"fifo", 10, Check::Refused},   {"linked", 10, Check::Refused},
  };
  for (const Case& c : cases) EXPECT_EQ(check_of(dir / c.name, c.bound), c.expected) << c.name;
  // Each refusal says why, for the sentence the user is shown.
  const std::pair<std::string_view, SourceRefusal> reasons[] = {{"link", SourceRefusal::Link},
                                                                {"folder", SourceRefusal::NotAFile},
                                                                {"fifo", SourceRefusal::NotAFile},
                                                                {"linked", SourceRefusal::MoreLinks}};
  for (const auto& [name, reason] : reasons) {
    // This compares errors only: a file that was opened holds none and counts as unequal.
    EXPECT_EQ(preflight_legacy_import_source(dir / name, 10), std::unexpected(SourceRefused{reason})) << name;
  }
  EXPECT_EQ(preflight_legacy_import_source(dir / "plain", 9), std::unexpected(SourceRefused{SourceRefusal::TooLarge}));
  EXPECT_EQ(read_whole(dir / "plain"), "0123456789");
  // A size of 0 skips the reading loop and goes straight to the test for the end of the file.
  EXPECT_EQ(read_whole(dir / "empty"), "");
}

TEST(LegacySourceCheck, RefusesAFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  vz::testing::TempDir dir;
  const fs::path path = dir.write("theirs", "x");
  ASSERT_EQ(::chown(path.c_str(), vz::testing::kUnprivilegedId, vz::testing::kUnprivilegedId), 0);
  // Root may read other users' files, so the refusal comes from comparing the owner, not from a
  // failed open.
  EXPECT_EQ(check_of(path, 10), Check::Refused);
}

TEST(LegacySourceRead, RefusesAFileThatChangedAfterItsCheck) {
  struct Case {
    std::string_view what;
    std::function<void(vz::testing::TempDir&, const fs::path&)> change;
  };
  // Growth is found by the read past the checked size, shrinking by an end after 3 of 10 bytes.
  // The replacement has the same 10 bytes and exists beside the source before the rename, so only
  // its inode differs. After a removal the descriptor still reads everything and the last lstat
  // fails.
  const Case cases[] = {
      {"grew", [](auto&, const fs::path& path) { std::ofstream(path, std::ios::app) << "more"; }},
      {"shrank", [](auto&, const fs::path& path) { fs::resize_file(path, 3); }},
      {"was replaced",
       [](vz::testing::TempDir& dir, const fs::path& path) { fs::rename(dir.write("other", "0123456789"), path); }},
      {"was removed", [](auto&, const fs::path& path) { fs::remove(path); }},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, since the change spoils the file for the next one.
    vz::testing::TempDir dir;
    const fs::path path = dir.write("source", "0123456789");
    auto checked = preflight_legacy_import_source(path, 100);
    ASSERT_TRUE(checked && *checked) << c.what;
    c.change(dir, path);
    EXPECT_FALSE(NativeLegacyImportSource::read(std::move(**checked), path).has_value()) << c.what;
  }
}

TEST(LegacyRecoveryCopy, WritesOnceAndNeverReplacesOtherBytes) {
  vz::testing::TempDir dir;
  // A temporary file left by a copy that was cut short stays out of the way.
  dir.write(".legacy-import-00000000-0000-4000-8000-000000000000.tmp", "partial");
  ASSERT_TRUE(persist_legacy_recovery_copy(dir.path(), "agents.json", "[1]").has_value());
  struct stat info {};
  ASSERT_EQ(::stat((dir / "agents.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // One link shows that the temporary name is gone; two would mean it was left behind.
  EXPECT_EQ(info.st_nlink, 1u);
  EXPECT_EQ(read_whole(dir / "agents.json"), "[1]");
  // The same bytes again are done; other bytes are refused and change nothing.
  EXPECT_TRUE(persist_legacy_recovery_copy(dir.path(), "agents.json", "[1]").has_value());
  // "[2]" is as long as "[1]", so only comparing the content can refuse it.
  EXPECT_FALSE(persist_legacy_recovery_copy(dir.path(), "agents.json", "[2]").has_value());
  // One byte longer than the file: the 3 bytes pass the bound of 4 and the comparison then fails.
  EXPECT_FALSE(persist_legacy_recovery_copy(dir.path(), "agents.json", "[1] ").has_value());
  EXPECT_EQ(read_whole(dir / "agents.json"), "[1]");
  // Empty content is still a copy: a file of size 0 must appear under the name.
  EXPECT_TRUE(persist_legacy_recovery_copy(dir.path(), "chats.sqlite3-wal", "").has_value());
  // The old temporary file is still there and no second one has joined it.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".legacy-import-00000000-0000-4000-8000-000000000000.tmp",
                                                            "agents.json", "chats.sqlite3-wal"}));
}

TEST(LegacyRecoveryCopy, RefusesOtherNamesWithoutTouchingTheDisk) {
  vz::testing::TempDir dir;
  // Names are compared byte for byte, so a trailing slash, the empty name and other letter case
  // all fail.
  for (std::string_view name : {"notes.txt", "../agents.json", "agents.json/", "", "AGENTS.JSON"}) {
    EXPECT_FALSE(persist_legacy_recovery_copy(dir.path(), name, "x").has_value()) << name;
  }
  // An empty folder shows that not even a temporary file was made.
  EXPECT_TRUE(names_in(dir.path()).empty());
  // A link in the destination's place is not a copy of these bytes.
  dir.write("elsewhere", "[1]");
  fs::create_symlink(dir / "elsewhere", dir / "routines.json");
  // The link's target holds exactly the wanted bytes, so the refusal is due to the link alone.
  EXPECT_FALSE(persist_legacy_recovery_copy(dir.path(), "routines.json", "[1]").has_value());
}

}  // namespace
}  // namespace vz::import
