#include "terminals/changes/work_tree_watch.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "libs/core/async/keep_end.hpp"
#include "libs/core/clock.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/git_sandbox.hpp"

namespace vz::terminals::changes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const core::Uuid kWatched = core::Uuid::v4();

// Real repositories and the kernel's own notices; the watches' waits and
// idle ends run on a manual clock, git's runs on the real one.
class WorkTreeWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = sandbox_.repository("repo");
    write(repo_ / ".gitignore", "build/\n");
    write(repo_ / "src/a/one.txt", "one\n");
    write(repo_ / "build/out.o", "o\n");
    sandbox_.git(repo_, "add -A");
    sandbox_.git(repo_, "commit -q -m files");
  }

  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  // The watch's answer once it has news past `seen` (the test fails when
  // none comes).
  WorkTreeWatchView wait(std::uint64_t seen, const fs::path& root) {
    std::optional<WorkTreeWatchView> answer;
    boost::asio::co_spawn(io_, core::keep_end(watches_.wait(kWatched, root, seen, 1h), &answer),
                          [](std::exception_ptr) {});
    EXPECT_TRUE(vz::testing::pump_until(io_, [&] { return answer.has_value(); })) << "no news past " << seen;
    return answer.value_or(WorkTreeWatchView{});
  }
  WorkTreeWatchView wait(std::uint64_t seen) { return wait(seen, repo_); }

  // The generation now, after the watch has taken what the kernel queued.
  std::uint64_t now() {
    settle();
    std::optional<WorkTreeWatchView> answer;
    boost::asio::co_spawn(io_, core::keep_end(watches_.wait(kWatched, repo_, 0, 0ms), &answer),
                          [](std::exception_ptr) {});
    EXPECT_TRUE(vz::testing::pump_until(io_, [&] { return answer.has_value(); }));
    return answer.value_or(WorkTreeWatchView{}).generation;
  }

  // The kernel queues a notice before the write returns: running what is
  // ready hands it to the watch.
  void settle() {
    io_.restart();
    for (int round = 0; round < 20; ++round) io_.poll();
  }

  // Waits until the watch is at `generation` or past it.
  std::uint64_t reach(std::uint64_t generation) {
    std::uint64_t seen = now();
    while (seen < generation) seen = wait(seen).generation;
    return seen;
  }

  vz::testing::GitSandbox sandbox_;
  fs::path repo_;
  // Outlives the pool and the reaper, which may still hand it a walk's or a
  // git run's end as the test closes.
  boost::asio::io_context io_;
  core::SystemClock system_;
  core::ManualClock clock_;
  pty::ChildReaper reaper_{system_};
  core::BlockingPool blocking_{2};
  WorkspaceChangesService service_ = WorkspaceChangesService::native(reaper_.handle(), sandbox_ / "git-writes");
  WorkTreeWatches watches_{io_.get_executor(), clock_, blocking_, service_};
};

TEST_F(WorkTreeWatchTest, FilesWrittenMadeAndRemovedRaiseTheGeneration) {
  EXPECT_EQ(wait(0), (WorkTreeWatchView{.generation = 1, .watching = true}));
  write(repo_ / "src/a/two.txt", "two\n");
  const std::uint64_t written = wait(1).generation;
  EXPECT_GT(written, 1u);
  const std::uint64_t before = now();
  fs::remove(repo_ / "src/a/one.txt");
  EXPECT_GT(wait(before).generation, before);

  // A folder made after the start is watched too: its making is news, and
  // so is its watch's start (what was written in it before).
  const std::uint64_t unmade = now();
  fs::create_directories(repo_ / "src/fresh");
  const std::uint64_t made = reach(unmade + 2);
  write(repo_ / "src/fresh/three.txt", "three\n");
  EXPECT_GT(wait(made).generation, made);
}

TEST_F(WorkTreeWatchTest, IgnoredFoldersAndGitsInsidesAreNotNewsButItsIndexIs) {
  ASSERT_TRUE(wait(0).watching);
  const std::uint64_t start = now();
  write(repo_ / "build/out.o", "changed\n");
  write(repo_ / "build/deeper/more.o", "more\n");
  write(repo_ / ".git/scratch", "x\n");
  EXPECT_EQ(now(), start);

  // A folder git ignores, made after the start, is asked about and left out.
  fs::create_directories(repo_ / "src/a/build");
  const std::uint64_t asked = reach(start + 2);
  write(repo_ / "src/a/build/x.o", "x\n");
  EXPECT_EQ(now(), asked) << "src/a/build is ignored by build/";

  // Staging rewrites the index: git's own change is news.
  write(repo_ / "src/a/one.txt", "changed\n");
  const std::uint64_t edited = reach(asked + 1);
  sandbox_.git(repo_, "add src/a/one.txt");
  EXPECT_GT(wait(edited).generation, edited);
}

TEST_F(WorkTreeWatchTest, AMovedFolderIsWatchedWhereItWentOnceSetUpAgain) {
  ASSERT_TRUE(wait(0).watching);
  fs::rename(repo_ / "src/a", repo_ / "src/b");
  const std::uint64_t moved = wait(1).generation;
  // It sets itself up again a moment later, and says so.
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return clock_.pending_waits() > 0; }));
  clock_.advance(kWatchIdleCheck);
  const std::uint64_t again = wait(moved).generation;
  write(repo_ / "src/b/one.txt", "edited\n");
  EXPECT_GT(wait(again).generation, again);
}

TEST_F(WorkTreeWatchTest, ATreeTooLargeOrNoRepositoryIsNotWatched) {
  for (std::size_t i = 0; i < kMaxWatchedFolders; ++i) fs::create_directories(repo_ / "many" / std::to_string(i));
  EXPECT_EQ(wait(0), (WorkTreeWatchView{.generation = 1, .watching = false}));

  const fs::path plain = sandbox_ / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(wait(0, plain), (WorkTreeWatchView{.generation = 1, .watching = false}))
      << "a folder of its own is watched anew";
}

TEST_F(WorkTreeWatchTest, AWatchNobodyWaitsOnEndsAndAFreshOneStartsOnTheNextWait) {
  ASSERT_TRUE(wait(0).watching);
  write(repo_ / "src/a/two.txt", "two\n");
  ASSERT_GT(wait(1).generation, 1u);
  clock_.advance(kWatchIdle - 1s);
  settle();
  EXPECT_EQ(watches_.kept(), 1u);
  clock_.advance(2s);
  EXPECT_TRUE(vz::testing::pump_until(io_, [&] { return watches_.kept() == 0; }));
  EXPECT_EQ(wait(5), (WorkTreeWatchView{.generation = 1, .watching = true})) << "a new watch, from its start";
}

TEST(WorkTreeWatchListing, IgnoredFoldersAreTheEntriesEndingInASlash) {
  using namespace std::string_literals;
  EXPECT_EQ(ignored_folders("build/\0a.log\0node_modules/\0deep/er/\0/\0"s),
            (std::vector<std::string>{"build", "node_modules", "deep/er"}));
  EXPECT_EQ(ignored_folders(""), std::vector<std::string>{});
}

}  // namespace
}  // namespace vz::terminals::changes
