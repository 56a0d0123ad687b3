#include "tasks/execution/task_folder.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vz::tasks::execution {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOwnerText = "3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f8";

class TaskFolderTest : public ::testing::Test {
 protected:
  fs::path folder() const { return parent_ / ("task-" + std::string(kOwnerText)); }
  void marker(std::string_view bytes) const {
    fs::create_directories(folder());
    std::ofstream(folder() / kTaskFolderMarker, std::ios::binary) << bytes;
  }
  std::string message_of(const std::expected<fs::path, TaskExecutionError>& result) const {
    EXPECT_FALSE(result.has_value()) << "expected a failure";
    return result.has_value() ? std::string() : result.error().message();
  }

  vz::testing::TempDir temp_;
  fs::path parent_ = temp_ / "source";
  core::Uuid owner_ = *core::Uuid::parse(kOwnerText);
};

TEST_F(TaskFolderTest, ANewOwnerGetsAMarkedFolderThatItFindsAgain) {
  fs::create_directories(parent_ / "inner");
  auto made = create_task_folder(parent_ / "inner" / "..", owner_);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(*made, fs::canonical(parent_) / folder().filename()) << "inside the canonical parent";
  EXPECT_EQ(made->filename().string().size(), 41u);
  EXPECT_EQ(vz::testing::read_file(folder() / kTaskFolderMarker), "3F2A1B4C-5D6E-4F70-8192-A3B4C5D6E7F8");
  std::ofstream(folder() / "work.txt") << "kept";

  auto again = create_task_folder(parent_, owner_);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, *made);
  EXPECT_EQ(vz::testing::read_file(folder() / "work.txt"), "kept");
}

TEST_F(TaskFolderTest, AFolderThatIsNotProvablyOursIsRefused) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no parent", [&] { fs::remove_all(parent_); }, "The task's parent folder is unavailable."},
      {"a parent that is a file",
       [&] {
         fs::remove_all(parent_);
         std::ofstream(parent_) << "file";
       },
       "The task's parent folder is unavailable."},
      {"a folder without a marker", [&] { fs::create_directories(folder()); },
       "Task folder ownership cannot be verified."},
      {"a marker that is a folder", [&] { fs::create_directories(folder() / kTaskFolderMarker); },
       "Task folder ownership cannot be verified."},
      {"a marker that is a link",
       [&] {
         fs::create_directories(folder());
         std::ofstream(temp_ / "elsewhere") << "3F2A1B4C-5D6E-4F70-8192-A3B4C5D6E7F8";
         fs::create_symlink(temp_ / "elsewhere", folder() / kTaskFolderMarker);
       },
       "Task folder ownership cannot be verified."},
      {"a marker of 37 bytes", [&] { marker("3F2A1B4C-5D6E-4F70-8192-A3B4C5D6E7F8\n"); },
       "An unrelated folder occupies the task workspace."},
      {"a marker in lower case", [&] { marker(kOwnerText); }, "An unrelated folder occupies the task workspace."},
      {"a hard-linked marker",
       [&] {
         marker("3F2A1B4C-5D6E-4F70-8192-A3B4C5D6E7F8");
         fs::create_hard_link(folder() / kTaskFolderMarker, temp_ / "second");
       },
       "Task folder ownership changed."},
      {"a link to a folder in its place",
       [&] {
         fs::create_directories(temp_ / "real");
         fs::create_directories(parent_);
         fs::create_directory_symlink(temp_ / "real", folder());
       },
       "The task folder is not a regular directory."},
      {"a file in its place",
       [&] {
         fs::create_directories(parent_);
         std::ofstream(folder()) << "file";
       },
       "The task folder is not a regular directory."},
  };
  for (const Case& c : cases) {
    for (const auto& entry : fs::directory_iterator(temp_.path())) fs::remove_all(entry.path());
    fs::create_directories(parent_);
    c.arrange();
    EXPECT_EQ(message_of(create_task_folder(parent_, owner_)), c.message) << c.what;
  }
}

TEST_F(TaskFolderTest, AFolderThatCannotBeMadeIsReported) {
  // Nothing can be made in /proc, whoever asks.
  EXPECT_EQ(message_of(create_task_folder("/proc", owner_)), "Could not create the task folder.");
}

}  // namespace
}  // namespace vz::tasks::execution
