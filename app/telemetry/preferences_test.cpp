/*
 * Checks the preferences file from both sides: which texts are accepted, the exact bytes written,
 * and what loading and persisting do when the file system gets in the way. The file tests work in
 * a temporary directory and compare file contents directly, not through the loader.
 */
#include "app/telemetry/preferences.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vz::app::telemetry {
namespace {

TEST(TelemetryPreferencesFile, ReadingForms) {
  // An empty expected value means the text must be refused.
  struct Case {
    std::string text;
    std::optional<TelemetryPreferences> expected;
  };
  // The refused forms cover a missing, extra or repeated member, a string or number in place of a
  // boolean, arrays of the wrong length, other JSON values, and text after the document.
  const std::vector<Case> cases = {
      {R"({"diagnostics":true,"analytics":false})", TelemetryPreferences{true, false}},
      {R"(  {"analytics":true, "diagnostics":false}
)",
       TelemetryPreferences{false, true}},
      {"[true,false]", TelemetryPreferences{true, false}},
      {" [false, true] ", TelemetryPreferences{false, true}},
      {R"({"diagnostics":true})", std::nullopt},
      {R"({"diagnostics":true,"analytics":false,"extra":1})", std::nullopt},
      {R"({"diagnostics":true,"analytics":false,"analytics":true})", std::nullopt},
      {R"({"diagnostics":"true","analytics":false})", std::nullopt},
      {"[true]", std::nullopt},
      {"[true,false,true]", std::nullopt},
      {"[1,0]", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {R"({"diagnostics":true,"analytics":false}x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = parse_preferences(c.text);
    EXPECT_EQ(read.has_value(), c.expected.has_value()) << c.text;
    // Dereferencing needs both sides to hold a value; a mismatch has already been reported by the
    // check above.
    if (read && c.expected) {
      EXPECT_EQ(*read, *c.expected) << c.text;
    }
  }
}

TEST(TelemetryPreferencesFile, WrittenCompactlyInOrder) {
  EXPECT_EQ(write_preferences({true, false}), R"({"diagnostics":true,"analytics":false})");
  EXPECT_EQ(write_preferences({false, true}), R"({"diagnostics":false,"analytics":true})");
}

TEST(TelemetryPreferencesFile, LoadOutcomes) {
  vz::testing::TempDir dir;
  EXPECT_EQ(load_preferences(dir / "missing.json"), (TelemetryPreferences{true, true}));
  EXPECT_EQ(load_preferences(dir.write("a.json", "[true,false]")), (TelemetryPreferences{true, false}));
  // One unknown member invalidates the whole file, so even two stored true values load as off.
  EXPECT_EQ(load_preferences(dir.write("b.json", R"({"diagnostics":true,"analytics":true,"x":1})")),
            (TelemetryPreferences{false, false}));
  // A directory exists but cannot be read as a file, which tells an unreadable path apart from a
  // missing one.
  std::filesystem::create_directory(dir / "folder.json");
  EXPECT_EQ(load_preferences(dir / "folder.json"), (TelemetryPreferences{false, false}));
}

TEST(TelemetryPreferencesFile, PersistReplacesTheFileOwnerOnly) {
  vz::testing::TempDir dir;
  std::filesystem::path path = dir / "data/app/telemetry-preferences.json";
  ASSERT_TRUE(persist_preferences(path, {true, true}).has_value());
  // The first call has to create data/app and the second replaces an existing file; their values
  // differ, so the content check shows which write won.
  ASSERT_TRUE(persist_preferences(path, {false, true}).has_value());
  EXPECT_EQ(vz::testing::read_file(path), R"({"diagnostics":false,"analytics":true})");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions, read and write for the owner.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(path.parent_path()), std::filesystem::directory_iterator()), 1);
}

TEST(TelemetryPreferencesFile, PersistFailureLeavesTheOldFile) {
  vz::testing::TempDir dir;
  EXPECT_FALSE(persist_preferences("telemetry-preferences.json", {true, true}).has_value());
  // The folder cannot be made: a file stands where it should be.
  dir.write("blocked", "x");
  // A regular file named "blocked" makes create_directories fail, so the error comes back before
  // anything is written.
  EXPECT_FALSE(persist_preferences(dir / "blocked/telemetry-preferences.json", {true, true}).has_value());
  EXPECT_EQ(vz::testing::read_file(dir / "blocked"), "x");
}

}  // namespace
}  // namespace vz::app::telemetry
