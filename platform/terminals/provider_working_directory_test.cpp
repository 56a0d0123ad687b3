/*
 * Checks which folders are accepted as working directories, using real folders and links in a
 * temporary directory, and then the component comparison alone on plain path strings.
 */
#include "platform/terminals/provider_working_directory.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vz::platform {
namespace {

TEST(ProviderWorkingDirectory, OnlyAFolderStrictlyInsideTheOwnedRootIsAccepted) {
  vz::testing::TempDir dir;
  std::filesystem::create_directories(dir / "data" / "agent-drafts");
  std::filesystem::create_directories(dir / "elsewhere");
  // One link sits inside the root and leads out, the other sits outside and leads in; acceptance
  // must follow the target, not the place of the link.
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "data" / "outside");
  std::filesystem::create_directory_symlink(dir / "data" / "agent-drafts", dir / "drafts-link");
  dir.write("data/file", "x");
  const auto root = dir / "data";
  struct Case {
    std::filesystem::path folder;
    bool accepted;
  };
  // The last case resolves to the root itself, which is not strictly inside.
  const Case cases[] = {
      {root / "agent-drafts", true},
      {dir / "drafts-link", true},  // a link to a folder inside: its canonical path counts
      {root, false},
      {root / "outside", false},
      {root / "missing", false},
      {root / "file", false},
      {root / "agent-drafts" / "..", false},
  };
  for (const Case& c : cases) {
    auto accepted = ProviderWorkingDirectory::try_from_app_owned_path(root, c.folder);
    EXPECT_EQ(accepted.has_value(), c.accepted) << c.folder;
    if (accepted) {
      // Both accepted cases must yield the same path, so the link's own name does not survive.
      EXPECT_EQ(accepted->path(), std::filesystem::canonical(root / "agent-drafts"));
    }
  }
}

TEST(StrictlyInside, ComparesWholeComponents) {
  EXPECT_TRUE(strictly_inside("/a/b/c", "/a/b"));
  EXPECT_FALSE(strictly_inside("/a/bc", "/a/b"));
  EXPECT_FALSE(strictly_inside("/a/b", "/a/b"));
  EXPECT_FALSE(strictly_inside("/a", "/a/b"));
}

}  // namespace
}  // namespace vz::platform
