/*
 * Runs the check and the read against real files in a temporary folder. The first two tests go
 * through both steps at once, while the last one calls them separately so that it can alter the
 * file in between.
 */
#include "libs/core/files/private_file.hpp"

#include <filesystem>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::core {
namespace {

namespace fs = std::filesystem;
using vz::testing::error_of;
using vz::testing::TempDir;

// Chains the two steps and keeps their three outcomes apart: an error, nothing for a missing path,
// or the bytes.
std::expected<std::optional<std::string>, PrivateFileError> read_whole(const fs::path& path, std::size_t max) {
  auto source = preflight_private_file(path, max);
  if (!source) return std::unexpected(source.error());
  if (!*source) return std::nullopt;
  auto bytes = read_private_file(**source, path);
  if (!bytes) return std::unexpected(bytes.error());
  return std::move(*bytes);
}

TEST(PrivateFile, ReadsAPlainFileOfOursUpToItsBound) {
  TempDir dir;
  const fs::path file = dir.write("notes.md", "twelve bytes");
  // The text is exactly 12 bytes long, so this also shows that the bound is inclusive.
  EXPECT_EQ(read_whole(file, 12).value(), std::optional<std::string>("twelve bytes"));
  EXPECT_EQ(read_whole(dir / "missing.md", 12).value(), std::nullopt);
  EXPECT_EQ(read_whole(dir / "no-folder/x.md", 12).value(), std::nullopt);
  EXPECT_EQ(error_of(read_whole(file, 11)), PrivateFileError::Refused) << "one byte over the bound";
}

TEST(PrivateFile, RefusesWhatAnotherNameOrLinkCouldStandIn) {
  TempDir dir;
  const fs::path target = dir.write("target.json", "{}");
  fs::create_symlink(target, dir / "link.json");
  // The original name is refused too, because both names share one inode whose link count is now
  // 2.
  const fs::path linked = dir.write("linked.json", "{}");
  fs::create_hard_link(linked, dir / "second.json");
  fs::create_directory(dir / "folder.json");
  for (const char* name : {"link.json", "linked.json", "folder.json"}) {
    EXPECT_EQ(error_of(read_whole(dir / name, 1024)), PrivateFileError::Refused) << name;
  }
}

TEST(PrivateFile, AFileThatChangesAfterTheCheckIsNotTaken) {
  TempDir dir;
  const fs::path file = dir.write("persona.json", "{\"a\":1}");
  auto grown = preflight_private_file(file, 1024);
  ASSERT_TRUE(grown && *grown);
  // The path goes from 7 bytes to 13, so the recorded size no longer holds.
  dir.write("persona.json", "{\"a\":1,\"b\":2}");
  EXPECT_EQ(error_of(read_private_file(**grown, file)), PrivateFileError::Changed);

  auto replaced = preflight_private_file(file, 1024);
  ASSERT_TRUE(replaced && *replaced);
  // This file also has 13 bytes, so the size cannot give the swap away. The handle still reads the
  // old file in full, and the device and inode comparison on the path catches it.
  const fs::path other = dir.write("other.json", "{\"a\":1,\"b\":3}");
  fs::rename(other, file);
  EXPECT_EQ(error_of(read_private_file(**replaced, file)), PrivateFileError::Changed)
      << "the path names another file now";
}

}  // namespace
}  // namespace vz::core
