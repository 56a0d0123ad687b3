/*
 * Exercises `harden_private_path` on real entries in a temporary tree, covering the modes it sets,
 * the paths it refuses and the spellings it accepts. Most refusals are checked twice: once for the
 * error returned, and once by reading the mode back to show that the entry was left as it was. The
 * fixture's helpers create entries with a chosen mode and turn a call into its error.
 */
#include "libs/core/files/private_path.hpp"

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/other_user.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::core {
namespace {

namespace fs = std::filesystem;

class PrivatePath : public ::testing::Test {
 protected:
  // A folder (or file) under the temporary tree with the given mode.
  fs::path folder(const std::string& name, mode_t mode) {
    auto path = dir_ / name;
    // The mode is set by a separate chmod because the umask would trim one given at creation.
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
    return path;
  }
  fs::path file(const std::string& name, mode_t mode) {
    auto path = dir_.write(name, "private");
    ::chmod(path.c_str(), mode);
    return path;
  }
  // Reads the entry itself, not a link's target. The mask keeps the setuid, setgid and sticky
  // bits, so a leftover special bit makes a comparison with 0700 or 0600 fail.
  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }
  static PlatformError error_of(const fs::path& path, PathKind kind, MissingPolicy missing = MissingPolicy::Refuse) {
    auto result = harden_private_path(path, kind, missing);
    EXPECT_FALSE(result) << path;
    // An unexpected success yields an error that `harden_private_path` does not return, so the
    // caller's comparison fails as well.
    return result ? PlatformError::ShortcutConflict : result.error();
  }

  vz::testing::TempDir dir_;
};

TEST_F(PrivatePath, FixesModesOfOwnedFoldersAndFiles) {
  struct Case {
    PathKind kind;
    mode_t before;
    mode_t after;
  };
  // Mode 0000 shows that the object need not be readable to be fixed, and 02770 and 04755 show
  // that the setgid and setuid bits are cleared along with the rest.
  const Case cases[] = {
      {PathKind::Directory, 0755, 0700}, {PathKind::Directory, 0000, 0700}, {PathKind::Directory, 02770, 0700},
      {PathKind::File, 0644, 0600},      {PathKind::File, 0000, 0600},      {PathKind::File, 04755, 0600},
  };
  int index = 0;
  for (const Case& c : cases) {
    std::string name = "entry" + std::to_string(index++);
    auto path = c.kind == PathKind::Directory ? folder(name, c.before) : file(name, c.before);
    EXPECT_TRUE(harden_private_path(path, c.kind, MissingPolicy::Refuse)) << name;
    EXPECT_EQ(mode_of(path), c.after) << name;
  }
}

TEST_F(PrivatePath, UnacceptablePathTextIsAnInvalidRequest) {
  // The length of 13 is given because a plain literal would end at the NUL: 9 characters, the NUL,
  // then 3 more.
  const std::string cases[] = {"", "relative/folder", std::string("/tmp/with\0nul", 13)};
  for (const std::string& text : cases) {
    // Allow makes no difference here, since the text is judged before anything is looked up.
    for (auto missing : {MissingPolicy::Refuse, MissingPolicy::Allow}) {
      EXPECT_EQ(error_of(fs::path(text), PathKind::Directory, missing), PlatformError::InvalidRequest) << text;
    }
  }
}

TEST_F(PrivatePath, MissingPathSucceedsOnlyWhenAllowedAndCreatesNothing) {
  auto missing = dir_ / "not-there";
  EXPECT_TRUE(harden_private_path(missing, PathKind::Directory, MissingPolicy::Allow));
  EXPECT_TRUE(harden_private_path(missing, PathKind::File, MissingPolicy::Allow));
  // symlink_status does not follow links, so a link left at the path would be noticed too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
  EXPECT_EQ(error_of(missing, PathKind::Directory), PlatformError::OperationFailed);
  EXPECT_EQ(error_of(missing, PathKind::File), PlatformError::OperationFailed);

  // A dangling link is something, not nothing.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  for (auto kind : {PathKind::Directory, PathKind::File}) {
    // The two kinds fail at different points. O_DIRECTORY makes the open itself fail on the link,
    // while for a file the open succeeds on the link and the type check refuses it.
    EXPECT_EQ(error_of(dir_ / "dangling", kind, MissingPolicy::Allow), PlatformError::OperationFailed);
  }
}

TEST_F(PrivatePath, WrongKindsFailAndKeepTheirModes) {
  auto a_folder = folder("folder", 0755);
  auto a_file = file("file", 0644);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  EXPECT_EQ(error_of(a_file, PathKind::Directory), PlatformError::OperationFailed);
  EXPECT_EQ(error_of(a_folder, PathKind::File), PlatformError::OperationFailed);
  // O_PATH opens the FIFO without waiting for a writer, so this cannot hang.
  EXPECT_EQ(error_of(dir_ / "fifo", PathKind::File), PlatformError::OperationFailed);
  EXPECT_EQ(mode_of(a_folder), 0755u);
  EXPECT_EQ(mode_of(a_file), 0644u);
  EXPECT_EQ(mode_of(dir_ / "fifo"), 0644u);
}

TEST_F(PrivatePath, FinalSymbolicLinksFailAndTheirTargetsStayUntouched) {
  auto real_folder = folder("real-folder", 0755);
  auto real_file = file("real-file", 0644);
  fs::create_directory_symlink(real_folder, dir_ / "folder-link");
  fs::create_symlink(real_file, dir_ / "file-link");
  EXPECT_EQ(error_of(dir_ / "folder-link", PathKind::Directory), PlatformError::OperationFailed);
  // A trailing separator must not make the link count as the folder behind it.
  EXPECT_EQ(error_of(fs::path((dir_ / "folder-link").string() + "/"), PathKind::Directory),
            PlatformError::OperationFailed);
  EXPECT_EQ(error_of(dir_ / "file-link", PathKind::File), PlatformError::OperationFailed);
  // The targets would have become 0700 and 0600 had either link been followed.
  EXPECT_EQ(mode_of(real_folder), 0755u);
  EXPECT_EQ(mode_of(real_file), 0644u);
}

TEST_F(PrivatePath, LinksAndDotDotInParentComponentsFail) {
  auto child = folder("real/child", 0755);
  auto child_file = file("real/child.txt", 0644);
  fs::create_directory_symlink(dir_ / "real", dir_ / "alias");
  // O_NOFOLLOW guards just the last component, so this open succeeds. The refusal comes from
  // comparing paths: the handle's real path has `real` where the given one has `alias`.
  EXPECT_EQ(error_of(dir_ / "alias" / "child", PathKind::Directory), PlatformError::OperationFailed);
  EXPECT_EQ(error_of(dir_ / "alias" / "child.txt", PathKind::File), PlatformError::OperationFailed);
  // No link is involved here; the given path has two more components, `real` and `..`, than the
  // real one.
  EXPECT_EQ(error_of(dir_ / "real" / ".." / "real" / "child", PathKind::Directory), PlatformError::OperationFailed);
  EXPECT_EQ(mode_of(child), 0755u);
  EXPECT_EQ(mode_of(child_file), 0644u);
}

TEST_F(PrivatePath, EquivalentSpellingsOfTheSamePathAreAccepted) {
  folder("a/b", 0755);
  file("a/f", 0644);
  const std::string base = dir_.path().string();
  // Repeated slashes, "." components and a trailing slash all vanish when the path is split, so
  // each spelling gives the same components as the real path.
  const std::string folders[] = {"/" + base + "//a///b", base + "/a/./b", base + "/a/b/", base + "/./a/b/."};
  // The mode goes back to 0755 on each round; otherwise the first spelling's success would hide a
  // later one that changed nothing.
  for (const std::string& spelling : folders) {
    ::chmod((dir_ / "a/b").c_str(), 0755);
    EXPECT_TRUE(harden_private_path(spelling, PathKind::Directory, MissingPolicy::Refuse)) << spelling;
    EXPECT_EQ(mode_of(dir_ / "a/b"), 0700u) << spelling;
  }
  EXPECT_TRUE(harden_private_path(base + "//a/./f", PathKind::File, MissingPolicy::Refuse));
  EXPECT_EQ(mode_of(dir_ / "a/f"), 0600u);
}

TEST_F(PrivatePath, AFileWithASecondHardLinkFailsButAFoldersLinkCountIsNotExamined) {
  auto shared = file("shared", 0644);
  fs::create_hard_link(shared, dir_ / "second-name");
  EXPECT_EQ(error_of(shared, PathKind::File), PlatformError::OperationFailed);
  EXPECT_EQ(mode_of(shared), 0644u);

  // Subfolders raise a folder's link count on common file systems, so holding folders to a count
  // of 1 would refuse ordinary ones.
  auto parent = folder("parent", 0755);
  folder("parent/one", 0755);
  folder("parent/two", 0755);  // the parent now has a link count of 4
  EXPECT_TRUE(harden_private_path(parent, PathKind::Directory, MissingPolicy::Refuse));
  EXPECT_EQ(mode_of(parent), 0700u);
}

TEST_F(PrivatePath, EntriesOwnedByAnotherUserFailAndKeepTheirModes) {
  // Root is needed to give entries away, and it also makes the test stricter: root could change
  // these modes, so finding them unchanged shows that the owner check stopped the call, not a lack
  // of permission.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "changing an owner needs root";
  }
  auto foreign_folder = folder("foreign-folder", 0755);
  auto foreign_file = file("foreign-file", 0644);
  ASSERT_EQ(::chown(foreign_folder.c_str(), vz::testing::kUnprivilegedId, vz::testing::kUnprivilegedId), 0);
  ASSERT_EQ(::chown(foreign_file.c_str(), vz::testing::kUnprivilegedId, vz::testing::kUnprivilegedId), 0);
  EXPECT_EQ(error_of(foreign_folder, PathKind::Directory), PlatformError::OperationFailed);
  EXPECT_EQ(error_of(foreign_file, PathKind::File), PlatformError::OperationFailed);
  EXPECT_EQ(mode_of(foreign_folder), 0755u);
  EXPECT_EQ(mode_of(foreign_file), 0644u);
}

}  // namespace
}  // namespace vz::core
