// The surfaces' profile folders on a real file system: the root's checks,
// the start-up sweep of what an earlier run left, and fresh folders.

#include "app/shell/browser_surface_profiles.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/test_support/fake_app_handle.hpp"
#include "app/test_support/pinned_folder.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::shell::browser_surface {
namespace {

namespace fs = std::filesystem;

// Names of the direct children only; a set makes the comparison independent of the listing order.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// A folder (with something inside) last changed an hour ago.
void make_old_folder(const fs::path& folder) {
  fs::create_directories(folder / "cache");
  // Set last, because creating "cache" inside the folder updates its change time to now, and the
  // sweep would then pass it over.
  fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

TEST(ProfileRoot, OnlyAnAbsoluteExistingFolderServes) {
  vz::testing::TempDir dir;
  const fs::path file = dir / "a-file";
  { std::ofstream(file) << "x"; }
  // One case for each refusal: empty, relative, a plain file, and a path that does not exist.
  for (const fs::path& refused : {fs::path(), fs::path("relative/profiles"), file, dir / "missing"}) {
    EXPECT_FALSE(ProfileRoot::open(refused).has_value()) << refused;
  }
  EXPECT_TRUE(ProfileRoot::open(dir.path()).has_value());
}

TEST(ProfileRoot, TheSweepRemovesOnlyOldProfileFolders) {
  vz::testing::TempDir dir;
  const fs::path root = dir.path();
  for (int i = 0; i < 64; ++i) make_old_folder(root / ("remote-ephemeral-" + std::to_string(100'000 + i)));
  // Named as an interrupted sweep would have left it; it must go too.
  make_old_folder(root / "remote-ephemeral-stale-0123456789abcdef0123456789abcdef");
  fs::create_directories(root / "remote-ephemeral-future");
  // Has the right prefix but is newer than the start of the sweep, so it stays.
  fs::last_write_time(root / "remote-ephemeral-future", fs::file_time_type::clock::now() + std::chrono::hours(1));
  // Sixteen characters, without the closing hyphen of the prefix, so old as it is, it does not
  // count as a profile.
  make_old_folder(root / "remote-ephemeral");
  make_old_folder(root / "other-folder");
  { std::ofstream(root / "remote-ephemeral-file01") << "x"; }
  // `dir` and `root` are the same folder, so this one is listed below as well. Being old, it would
  // not be spared by its age if the link were followed.
  make_old_folder(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", root / "remote-ephemeral-link01");

  std::optional<ProfileRoot> opened = ProfileRoot::open(root);
  ASSERT_TRUE(opened);
  // The deletion runs on another thread; without waiting, renamed folders could still show up in
  // the listing.
  opened->finish_sweep();
  // Of the 71 entries, 65 go (the 64 profiles and the stale one) and these 6 stay.
  EXPECT_EQ(names_in(root),
            (std::set<std::string>{"elsewhere", "other-folder", "remote-ephemeral", "remote-ephemeral-file01",
                                   "remote-ephemeral-future", "remote-ephemeral-link01"}));
  EXPECT_TRUE(fs::exists(dir / "elsewhere")) << "a link is not followed";
}

TEST(SurfaceProfile, EachOpenGetsAPrivateFolderThatGoesWithIt) {
  vz::testing::TempDir dir;
  std::unique_ptr<SurfaceProfile> first = fresh_surface_profile(dir.path());
  std::unique_ptr<SurfaceProfile> second = fresh_surface_profile(dir.path());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->folder(), second->folder());
  const std::string name = first->folder().filename();
  // The prefix has 17 characters and the random part 6.
  ASSERT_EQ(name.size(), 23u);
  EXPECT_TRUE(name.starts_with("remote-ephemeral-"));
  for (char c : name.substr(17)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
  struct stat info {};
  ASSERT_EQ(::stat(first->folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  const fs::path folder = first->folder();
  { std::ofstream(folder / "cookies") << "a=1"; }
  first.reset();
  EXPECT_FALSE(fs::exists(folder));
  // The queue belongs to the whole process, so this also relies on other tests leaving it empty.
  EXPECT_TRUE(deferred_profile_removals().empty());
  EXPECT_FALSE(fresh_surface_profile(dir / "missing")) << "no folder under a root that is not there";
}

TEST(SurfaceProfile, DeletionsThatFailWaitInAQueueOfAtMost64) {
  vz::testing::TempDir dir;
  testing::LogCapture logs;
  std::vector<std::unique_ptr<testing::PinnedFolder>> pins;
  std::vector<fs::path> folders;
  // Runs from 0 to 64, which makes 65 profiles, one more than the queue holds. Each is dropped at
  // the end of its round while pinned, so its deletion fails there.
  for (std::size_t i = 0; i <= kMaxDeferredProfileRemovals; ++i) {
    std::unique_ptr<SurfaceProfile> profile = fresh_surface_profile(dir.path());
    ASSERT_TRUE(profile);
    pins.push_back(std::make_unique<testing::PinnedFolder>(profile->folder()));
    if (!pins.back()->pinned()) GTEST_SKIP() << "this file system cannot keep a folder from being deleted";
    folders.push_back(profile->folder());
  }
  // All 65 are logged, as the destructor warns before the queue's limit is applied.
  EXPECT_EQ(logs.count("browser.profile_cleanup_deferred"), kMaxDeferredProfileRemovals + 1);
  const std::vector<fs::path> queued(folders.begin(), folders.begin() + kMaxDeferredProfileRemovals);
  EXPECT_EQ(deferred_profile_removals(), queued) << "the 65th is only logged";

  retry_deferred_profile_removals();
  // Compares the order too: the retry puts failed paths back in the order it took them.
  EXPECT_EQ(deferred_profile_removals(), queued) << "what still cannot go waits for the next retry";

  // Releases the folders, so the second retry can delete them.
  pins.clear();
  retry_deferred_profile_removals();
  EXPECT_TRUE(deferred_profile_removals().empty());
  for (const fs::path& folder : queued) EXPECT_FALSE(fs::exists(folder)) << folder;
  EXPECT_TRUE(fs::exists(folders.back())) << "the forgotten one keeps its name for the next start's sweep";
  // The retry deletes and queues directly, without going through the destructor that logs, so the
  // count stays at 65.
  EXPECT_EQ(logs.count("browser.profile_cleanup_deferred"), kMaxDeferredProfileRemovals + 1) << "a retry logs nothing";
}

}  // namespace
}  // namespace vz::app::shell::browser_surface
