/*
 * Checks the JSON form of the geometries and the store's handling of its file. The parser tests
 * pass text in directly; the store tests use temporary folders and look at what a save leaves
 * there, including the permission bits.
 */
#include "app/shell/window_state.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vz::app::shell {
namespace {

TEST(WindowState, RoundTripsSizePositionAndMaximized) {
  const WindowStates states = {{"main", {140, 90, 1320, 820, false}}, {"other", {-10, 5, 640, 300, true}}};
  EXPECT_EQ(parse_window_states(write_window_states(states)), states);
}

TEST(WindowState, MalformedEntriesAreLeftOut) {
  // Only "good" remains, its extra "visible" being ignored. The others fail on a width of 0, a
  // width above 32767, missing members and a value that is not an object.
  const WindowStates parsed = parse_window_states(R"({
    "good": {"x": 1, "y": 2, "width": 800, "height": 600, "maximized": false, "visible": true},
    "zero": {"x": 1, "y": 2, "width": 0, "height": 600, "maximized": false},
    "huge": {"x": 1, "y": 2, "width": 99999, "height": 600, "maximized": false},
    "partial": {"x": 1, "y": 2},
    "text": "nope"
  })");
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed.at("good"), (WindowGeometry{1, 2, 800, 600, false}));
  EXPECT_TRUE(parse_window_states("[1,2]").empty());
  EXPECT_TRUE(parse_window_states("{").empty());
}

TEST(WindowState, StoreSavesAPrivateFileThatTheNextStartRestores) {
  vz::testing::TempDir dir;
  const auto folder = dir.path() / "com.velmora.zenth";
  {
    WindowStateStore store(folder);
    EXPECT_FALSE(store.restore("main").has_value());
    store.remember("main", {100, 50, 1000, 700, true});
    ASSERT_TRUE(store.save());
  }
  struct stat info {};
  ASSERT_EQ(::stat((folder / kWindowStateFileName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A second store has to read the file again, so the geometry cannot come from the first one's
  // memory.
  WindowStateStore next(folder);
  EXPECT_EQ(next.restore("main"), (WindowGeometry{100, 50, 1000, 700, true}));
}

TEST(WindowState, ADamagedFileStartsFromTheDefinitions) {
  vz::testing::TempDir dir;
  dir.write(std::string(kWindowStateFileName), "{not json");
  WindowStateStore store(dir.path());
  EXPECT_FALSE(store.restore("main").has_value());
  // Without a folder, save answers false before it touches the disk.
  WindowStateStore nowhere(std::nullopt);
  EXPECT_FALSE(nowhere.save());
}

TEST(WindowState, SavingNarrowsAnExistingFolderToItsOwner) {
  vz::testing::TempDir dir;
  const auto folder = dir.path() / "com.velmora.zenth";
  // The mode is set separately with chmod, which the umask does not alter, so the folder starts at
  // exactly 0755 and the change to 0700 must come from the save.
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  WindowStateStore store(folder);
  store.remember("main", {1, 2, 800, 600, false});
  ASSERT_TRUE(store.save());
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace vz::app::shell
