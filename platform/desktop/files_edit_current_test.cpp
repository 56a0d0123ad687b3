/*
 * Runs EditParent against real files in a temporary folder, so links, pipes and mode bits behave
 * as the operating system makes them. Each test starts from a new folder in which "doc.txt" holds
 * "old", and opens its own handle where it needs one. Refusals are compared by exact error value,
 * and failed replaces are also checked for what they leave on disk.
 */
#include "platform/desktop/files_edit_current.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::platform {
namespace {

using vz::testing::error_of;
using vz::testing::read_file;

class EditParents : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder's own path may run through a link, which open would refuse, so it is
    // resolved first.
    folder_ = std::filesystem::canonical(dir_.path());
    dir_.write("doc.txt", "old");
  }

  EditParent parent() const { return EditParent::open(folder_).value(); }

  // Matches the prefix alone, so a leftover with a malformed suffix is found too.
  bool temporary_left() const {
    for (const auto& item : std::filesystem::directory_iterator(folder_)) {
      if (item.path().filename().string().starts_with(kSaveTemporaryPrefix)) return true;
    }
    return false;
  }

  vz::testing::TempDir dir_;
  std::filesystem::path folder_;
};

TEST_F(EditParents, TheFolderIsReachedOnlyThroughPlainNamesAndNoLink) {
  std::filesystem::create_directory(folder_ / "real");
  std::filesystem::create_directory_symlink(folder_ / "real", folder_ / "link");
  EXPECT_TRUE(EditParent::open(folder_ / "real").has_value());
  EXPECT_EQ(error_of(EditParent::open(folder_ / "link")), EditParentError::UnsafePath);
  // The path keeps its ".." because joining does not normalise it; collapsed, it would name the
  // test folder and open.
  EXPECT_EQ(error_of(EditParent::open(folder_ / "link" / "..")), EditParentError::UnsafePath);
  EXPECT_EQ(error_of(EditParent::open("relative/folder")), EditParentError::UnsafePath);
  EXPECT_EQ(error_of(EditParent::open(folder_ / "doc.txt")), EditParentError::UnsafePath);
  EXPECT_EQ(error_of(EditParent::open(folder_ / "missing")), EditParentError::System);
}

TEST_F(EditParents, TargetsAreSingleNamesReadWithoutFollowingOrWaiting) {
  std::filesystem::create_symlink(folder_ / "doc.txt", folder_ / "to_doc");
  ASSERT_EQ(::mkfifo((folder_ / "pipe").c_str(), 0600), 0);
  const EditParent folder = parent();
  // The cap is inclusive: the three bytes of "old" pass at 3 and fail at 2.
  EXPECT_EQ(core::to_string(folder.read("doc.txt", 3).value()), "old");
  EXPECT_EQ(error_of(folder.read("doc.txt", 2)), EditParentError::TooLarge);
  EXPECT_EQ(error_of(folder.read("to_doc", 10)), EditParentError::UnsafePath);
  // A blocking read-only open of a pipe waits for a writer, so a regression here would hang
  // instead of failing.
  EXPECT_EQ(error_of(folder.read("pipe", 10)), EditParentError::NotRegular) << "no writer needed";
  for (const char* name : {"", ".", "..", "a/doc.txt"}) {
    EXPECT_EQ(error_of(folder.open_target(name)), EditParentError::UnsafePath) << name;
  }
}

TEST_F(EditParents, AReplaceGoesThroughOnlyOverTheExpectedContent) {
  const EditParent folder = parent();
  // The set-group-ID bit is put on so that the mode check after the successful replace can show it
  // gone.
  ASSERT_EQ(::chmod((folder_ / "doc.txt").c_str(), 02664), 0);
  EXPECT_EQ(error_of(folder.replace("doc.txt", core::as_bytes("new"), core::as_bytes("other"), 100)),
            EditParentError::Changed)
      << "the temporary file was written and synced before the comparison";
  EXPECT_EQ(read_file(folder_ / "doc.txt"), "old");
  EXPECT_FALSE(temporary_left());

  ASSERT_TRUE(folder.replace("doc.txt", core::as_bytes("new"), core::as_bytes("old"), 100).has_value());
  EXPECT_EQ(read_file(folder_ / "doc.txt"), "new");
  struct stat info {};
  ASSERT_EQ(::stat((folder_ / "doc.txt").c_str(), &info), 0);
  // The mask keeps the set-id and sticky bits, so a surviving one would show as 02664.
  EXPECT_EQ(info.st_mode & 07777, 0664u);
  EXPECT_FALSE(temporary_left());

  ASSERT_EQ(::chmod((folder_ / "doc.txt").c_str(), 0444), 0);
  // The expected content matches here, so only the missing write bits can cause the refusal. A
  // rename needs write permission on the folder, not on the file, and would not fail by itself.
  EXPECT_EQ(error_of(folder.replace("doc.txt", core::as_bytes("x"), core::as_bytes("new"), 100)),
            EditParentError::ReadOnly);
  std::filesystem::create_directory(folder_ / "sub");
  EXPECT_EQ(error_of(folder.replace("sub", core::as_bytes("x"), core::as_bytes(""), 100)), EditParentError::NotRegular);
  EXPECT_FALSE(temporary_left());
}

}  // namespace
}  // namespace vz::platform
