/*
 * Runs read() against real files, links and a pipe in a temporary folder, first for the size bound
 * and then for one refusal after another, each with its exact error.
 */
#include "platform/voice/voice_context_files.hpp"

#include <filesystem>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::platform::voice_context_files {
namespace {

namespace fs = std::filesystem;
using vz::testing::error_of;

TEST(VoiceContextFiles, ReadsARegularFileBelowTheBaseWithinItsBound) {
  vz::testing::TempDir dir;
  dir.write("a/b/file.txt", "hello");
  // "hello" has 5 bytes, so a bound of 5 is just enough and 4 is one too few.
  auto bytes = read(dir.path(), "a/b/file.txt", 5);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, "hello");
  EXPECT_EQ(error_of(read(dir.path(), "a/b/file.txt", 4)), ReadError::TooLarge);
}

TEST(VoiceContextFiles, RefusesLinksSpecialFilesAndOddPaths) {
  vz::testing::TempDir dir;
  const fs::path file = dir.write("real/file.txt", "x");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  fs::create_symlink(file, dir / "real/link.txt");
  ::mkfifo((dir / "real/pipe").c_str(), 0600);
  fs::create_directory_symlink(dir / "real", dir / "base-link");
  // Most targets exist, so it is the path or the kind of entry that causes the refusal:
  // real/../real/file.txt would lead to a readable file, and base-link points to a folder that
  // does contain file.txt. The pipe has no writer, so a blocking open would hang the test here.
  const std::vector<std::tuple<std::string, fs::path, fs::path, ReadError>> cases = {
      {"a linked folder on the way", dir.path(), "linked/file.txt", ReadError::Redirected},
      {"a linked file", dir.path(), "real/link.txt", ReadError::Redirected},
      {"a linked base", dir / "base-link", "file.txt", ReadError::Redirected},
      {"a pipe, without blocking", dir.path(), "real/pipe", ReadError::NotRegularFile},
      {"a folder", dir.path(), "real", ReadError::NotRegularFile},
      {"a file on the way", dir.path(), "real/file.txt/x", ReadError::NotRegularFile},
      {"missing", dir.path(), "real/none.txt", ReadError::NotFound},
      {"a parent component", dir.path(), "real/../real/file.txt", ReadError::InvalidPath},
      {"a dot component", dir.path(), "./real/file.txt", ReadError::InvalidPath},
      {"an absolute path", dir.path(), file, ReadError::InvalidPath},
      {"a relative base", "relative", "file.txt", ReadError::InvalidPath},
      {"nothing", dir.path(), "", ReadError::InvalidPath},
  };
  for (const auto& [name, base, relative, error] : cases) {
    // The bound of 100 is far above the one byte in the file, so TooLarge can't hide the expected
    // error.
    EXPECT_EQ(error_of(read(base, relative, 100)), error) << name;
  }
}

}  // namespace
}  // namespace vz::platform::voice_context_files
