#include "chat/files/files_save.hpp"

#include <stdexcept>
#include <thread>

#include <sys/stat.h>

#include "chat/files/files_test_support.hpp"
#include "chat/files/files_text.hpp"
#include "libs/core/crypto.hpp"

namespace vz::files {
namespace {

using vz::testing::error_of;
using vz::testing::read_file;

class Saves : public files::testing::FilesWorkspace {
 protected:
  // The revision the editor saw when it opened the file.
  std::string revision_of(const FilesEntryTarget& target) {
    auto view = registry_.read_text(workspace_, resource_, target.entry_id);
    EXPECT_TRUE(view.has_value());
    return view ? view->revision : std::string(kRevisionLength, '0');
  }

  // Whatever a save leaves in the folder besides the files it found there.
  std::vector<std::string> leftovers(const std::filesystem::path& folder) const {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
      const std::string name = item.path().filename().string();
      if (name.starts_with(".velmora-save-")) names.push_back(name);
    }
    return names;
  }

  static mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  FilesSaveFence fence_;
};

TEST_F(Saves, AUtf16FileWithCrlfBreaksKeepsBothThroughASave) {
  const std::string original(
      "\xFF\xFE"
      "a\0\r\0\n\0b\0",
      10);
  write("notes.txt", original);
  const FilesEntryTarget target = file("notes.txt");
  const std::string opened = revision_of(target);

  auto saved = target.save_text(fence_, opened, "x\ny\rz");
  ASSERT_TRUE(saved.has_value());
  const std::string expected(
      "\xFF\xFE"
      "x\0\r\0\n\0y\0\r\0\n\0z\0",
      16);
  EXPECT_EQ(read_file(root_ / "notes.txt"), expected);
  EXPECT_EQ(saved->revision, core::sha256_hex(expected));
  EXPECT_EQ(saved->text, "x\ny\nz");
  EXPECT_EQ(saved->encoding, "utf16LE");
  EXPECT_EQ(saved->line_ending, "crlf");

  EXPECT_EQ(error_of(target.save_text(fence_, opened, "again")), FilesRegistryError::RevisionConflict);
  EXPECT_TRUE(target.save_text(fence_, saved->revision, "again").has_value()) << "the saved revision is the next one";
  EXPECT_TRUE(leftovers(root_).empty());
}

TEST_F(Saves, AFileChangedByAnotherProgramAfterItWasOpenedKeepsTheirContent) {
  write("a.txt", "mine\n");
  const FilesEntryTarget target = file("a.txt");
  const std::string opened = revision_of(target);
  write("a.txt", "theirs\n");
  EXPECT_EQ(error_of(target.save_text(fence_, opened, "my edit\n")), FilesRegistryError::RevisionConflict);
  EXPECT_EQ(read_file(root_ / "a.txt"), "theirs\n");
}

TEST_F(Saves, PermissionBitsAreKeptButNotSetIdBitsAndReadOnlyFilesAreRefused) {
  struct Case {
    mode_t before;
    std::optional<mode_t> after;  // none: refused
  };
  const Case cases[] = {{0640, 0640}, {04755, 0755}, {0444, std::nullopt}};
  for (const Case& c : cases) {
    const std::string name = "mode" + std::to_string(c.before);
    write(name, "before\n");
    ASSERT_EQ(::chmod((root_ / name).c_str(), c.before), 0);
    const FilesEntryTarget target = file(name);
    auto saved = target.save_text(fence_, revision_of(target), "after\n");
    if (c.after) {
      ASSERT_TRUE(saved.has_value()) << name;
      EXPECT_EQ(mode_of(root_ / name), *c.after) << name;
      EXPECT_EQ(read_file(root_ / name), "after\n");
    } else {
      EXPECT_EQ(error_of(saved), FilesRegistryError::EditUnsupported) << name;
      EXPECT_EQ(read_file(root_ / name), "before\n");
    }
  }
  EXPECT_TRUE(leftovers(root_).empty());
}

TEST_F(Saves, WhatCannotBeSavedSafelyIsRefusedAndLeavesTheFileAlone) {
  write("mixed.txt", "a\r\nb\n");
  write("real/inside.txt", "x");
  std::filesystem::create_directory_symlink(root_ / "real", root_ / "link");
  write("plain.txt", "x");
  const FilesEntryTarget mixed = file("mixed.txt");
  EXPECT_EQ(error_of(mixed.save_text(fence_, revision_of(mixed), "a\nb\n")), FilesRegistryError::EditUnsupported);
  const FilesEntryTarget linked = file("link/inside.txt");
  EXPECT_TRUE(linked.read_bytes(kMaxTextFileBytes).has_value()) << "readable through the link";
  EXPECT_EQ(error_of(linked.save_text(fence_, revision_of(linked), "y")), FilesRegistryError::Escaped);
  EXPECT_EQ(read_file(root_ / "real" / "inside.txt"), "x");

  const FilesEntryTarget plain = file("plain.txt");
  const std::string revision = revision_of(plain);
  EXPECT_EQ(error_of(plain.save_text(fence_, revision, "esc\x1b")), FilesRegistryError::NotText);
  EXPECT_EQ(error_of(plain.save_text(fence_, revision.substr(1), "y")), FilesRegistryError::TextTooLarge);
  EXPECT_EQ(error_of(plain.save_text(fence_, revision, std::string(kMaxTextFileBytes + 1, 'y'))),
            FilesRegistryError::TextTooLarge);
  FilesEntryTarget folder = plain;
  folder.entry.kind = FilesEntryKind::Directory;
  EXPECT_EQ(error_of(folder.save_text(fence_, revision, "y")), FilesRegistryError::NotRegularFile);
  EXPECT_EQ(read_file(root_ / "plain.txt"), "x");
  EXPECT_TRUE(leftovers(root_).empty());
  EXPECT_TRUE(leftovers(root_ / "real").empty());
}

TEST_F(Saves, TwoSavesFromOneRevisionRunOneAfterTheOther) {
  write("shared.txt", "start\n");
  const FilesEntryTarget target = file("shared.txt");
  const std::string opened = revision_of(target);
  FilesResult<FilesTextView> first = std::unexpected(FilesRegistryError::Io);
  FilesResult<FilesTextView> second = std::unexpected(FilesRegistryError::Io);
  std::thread one([&] { first = target.save_text(fence_, opened, "one\n"); });
  std::thread two([&] { second = target.save_text(fence_, opened, "two\n"); });
  one.join();
  two.join();
  ASSERT_NE(first.has_value(), second.has_value()) << "exactly one wins";
  const FilesResult<FilesTextView>& lost = first ? second : first;
  EXPECT_EQ(lost.error(), FilesRegistryError::RevisionConflict);
  EXPECT_EQ(read_file(root_ / "shared.txt"), first ? "one\n" : "two\n");
}

TEST_F(Saves, ASaveCutShortBreaksTheFenceForEveryLaterSave) {
  write("a.txt", "x");
  const FilesEntryTarget target = file("a.txt");
  auto thrown = fence_.hold([]() -> FilesResult<int> { throw std::runtime_error("cut short"); });
  EXPECT_EQ(error_of(thrown), FilesRegistryError::Io);
  EXPECT_TRUE(fence_.broken());
  EXPECT_EQ(error_of(target.save_text(fence_, revision_of(target), "y")), FilesRegistryError::Io);
  EXPECT_EQ(read_file(root_ / "a.txt"), "x");
}

}  // namespace
}  // namespace vz::files
