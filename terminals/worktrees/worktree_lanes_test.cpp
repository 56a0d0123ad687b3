/*
 * Checks the lane helpers at three levels: the list parser and slug rules on plain strings, the
 * lock registry on a hand-driven loop, and root checks and lane statuses against real git
 * repositories in a sandbox. The repository tests share a fixture that opens a database, enrols
 * folders as workspaces and runs each coroutine to its end. The status test builds the lane book
 * and the git worktrees separately, then lets view() join them.
 */
#include "terminals/worktrees/worktree_lanes.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "terminals/git/git.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/git_sandbox.hpp"

namespace vz::terminals::worktrees {
namespace {

namespace fs = std::filesystem;
using persistence::worktrees::ManualLane;
using persistence::worktrees::ManualLaneBook;

// Builds `count` records in git's NUL-separated form. The NULs are appended as characters, because
// inside a plain literal they would end the text early.
std::string records(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "worktree /r/" + std::to_string(i) + '\0' + "HEAD abc" + '\0' + '\0';
  return out;
}

TEST(WorktreeRegistrations, ParsesBranchesLocksAndBounds) {
  using namespace std::string_literals;
  // The "s" suffix keeps the full length; as a plain C string the sample would stop after
  // "ignored". That first field also shows that text before the first "worktree " is skipped.
  const std::string output =
      "ignored\0worktree /r\0HEAD 1\0branch refs/heads/main\0\0"
      "worktree /r/.worktrees/a\0HEAD 2\0detached\0locked\0\0"
      "worktree /r/.worktrees/b\0branch refs/heads/zenth/b\0prunable gitdir file points "
      "to non-existent location\0\0worktree /r/x\0branch refs/tags/v1\0locked reason\0\0"s;
  const auto list = registrations(output);
  ASSERT_TRUE(list.has_value());
  const std::vector<WorktreeRegistration> expected = {{"/r", "main", false},
                                                      {"/r/.worktrees/a", std::nullopt, true},
                                                      {"/r/.worktrees/b", "zenth/b", true},
                                                      {"/r/x", std::nullopt, true}};
  // Covers a plain branch, a detached and locked entry, a prunable one with a reason, and a tag,
  // which isn't taken for a branch.
  EXPECT_EQ(*list, expected);
  // The largest list accepted; one more is the first refused case below.
  EXPECT_TRUE(registrations(records(256)).has_value());
  struct Case {
    std::string name;
    std::string output;
  };
  const Case refused[] = {
      {"257", records(257)}, {"none", ""}, {"only noise", "HEAD 1\0"s}, {"not UTF-8", "worktree /\xff"}};
  // "none" and "only noise" reach the same refusal by ending without an entry, while the bad byte
  // is refused before any field is read.
  for (const Case& c : refused) {
    const auto answer = registrations(c.output);
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error().text(), kNotUpdated.text()) << c.name;
  }
}

TEST(ManualLaneSlugs, Rules) {
  // The lengths 48 here and 49 below sit on either side of the limit.
  for (const std::string& good : {std::string("a"), std::string(48, 'a'), std::string("fix-2-x")}) {
    EXPECT_TRUE(valid_slug(good)) << good;
  }
  for (const std::string& bad : {std::string(), std::string(49, 'a'), std::string("Fix"), std::string("-a"),
                                 std::string("a-"), std::string("a_b"), std::string("a/b")}) {
    EXPECT_FALSE(valid_slug(bad)) << bad;
  }
}

TEST(WorktreeLocks, OneRepositoryAtATimeAndEntriesArePruned) {
  boost::asio::io_context io;
  // Runs what is ready, without waiting for anything.
  const auto settle = [&io] {
    // poll() returns how many handlers ran, so the loop goes on until a pass finds nothing ready.
    while (io.poll() > 0) {
    }
    // An io_context that ran out of work is stopped, and later polls would do nothing without a
    // restart.
    io.restart();
  };
  WorktreeLocks locks;
  WorktreeLocks::Guard first;
  bool second_taken = false;
  bool other_taken = false;
  // The takers are named locals because a lambda coroutine reads its captures through the closure,
  // which must outlive it. `takers` is declared after them and so is destroyed first.
  const auto take_first = [&]() -> boost::asio::awaitable<void> { first = co_await locks.lock("/r/a"); };
  const auto take_second = [&]() -> boost::asio::awaitable<void> {
    auto held = co_await locks.lock("/r/./a/");
    second_taken = true;
  };
  const auto take_other = [&]() -> boost::asio::awaitable<void> {
    auto held = co_await locks.lock("/r/b");
    other_taken = true;
  };
  const auto take_last = [&]() -> boost::asio::awaitable<void> { auto held = co_await locks.lock("/r/c"); };
  core::TaskSet takers(io.get_executor());
  takers.start(take_first(), "first");
  takers.start(take_second(), "second");
  takers.start(take_other(), "other");
  settle();
  EXPECT_TRUE(first.holds());
  EXPECT_FALSE(second_taken);  // the same repository, written differently
  EXPECT_TRUE(other_taken);    // another repository does not wait
  // Assigning an empty guard lets go of "/r/a"; the second taker gets it in the next settle().
  first = WorktreeLocks::Guard();
  settle();
  EXPECT_TRUE(second_taken);
  // This lookup erases the expired entries of "/r/a" and "/r/b" before it adds "/r/c". The new
  // guard ends with its coroutine, but nothing prunes its entry afterwards.
  takers.start(take_last(), "last");
  settle();
  EXPECT_EQ(locks.entries(), 1u);  // only the last one, now free, stays until the next lookup
}

class ManualWorktreeRegistry : public ::testing::Test {
 protected:
  // Opening can fail, so the service is an optional filled here and not in a constructor.
  void SetUp() override {
    auto opened = persistence::PersistenceService::open(sandbox_ / "velmora-zenth.sqlite3", pool_);
    ASSERT_TRUE(opened.has_value());
    service_.emplace(std::move(*opened));
  }
  template <typename T>
  T await(boost::asio::awaitable<T> operation) {
    return vz::testing::run_to_completion(io_, std::move(operation));
  }
  WorktreeContext context() { return {*service_, reaper_.handle(), home_}; }
  // A failed enrolment is reported and gives a default id, so the test goes on and fails at its
  // own checks as well.
  core::Uuid enrol(const fs::path& folder) {
    auto enrolled = await(persistence::add_workspace(*service_, folder, home_));
    EXPECT_TRUE(enrolled.has_value());
    return enrolled ? enrolled->summary.id : core::Uuid{};
  }
  std::string git(const fs::path& folder, const std::string& arguments, int status = 0) {
    return sandbox_.git(folder, arguments, status);
  }

  // The order matters: home_ is made from sandbox_ and reaper_ from clock_. Destruction runs
  // backwards, so the service goes before the pool it was opened with, and the sandbox goes last.
  vz::testing::GitSandbox sandbox_;
  const fs::path home_ = sandbox_ / "home";
  core::BlockingPool pool_{2};
  core::SystemClock clock_;
  pty::ChildReaper reaper_{clock_};
  boost::asio::io_context io_;
  std::optional<persistence::PersistenceService> service_;
};

TEST_F(ManualWorktreeRegistry, RootForRefusesWhatIsNotARepositoryRoot) {
  const fs::path repo = sandbox_.repository("repo");
  const core::Uuid id = enrol(repo);
  // The good case first, so that the refusals below are known to come from the folder and not from
  // the setup.
  auto root = await(root_for(context(), id));
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(tasks::execution::git::same_path(*root, repo));

  fs::create_directories(repo / "pkg" / "inner");
  EXPECT_EQ(await(root_for(context(), enrol(repo / "pkg"))).error().text(), kNotUpdated.text());  // no .git of its own
  fs::create_directories(sandbox_ / "plain");
  EXPECT_EQ(await(root_for(context(), enrol(sandbox_ / "plain"))).error().text(), kNotUpdated.text());

  // A linked worktree's `.git` is a file.
  git(repo, "worktree add -q -b side " + (sandbox_ / "side").string());
  EXPECT_EQ(await(root_for(context(), enrol(sandbox_ / "side"))).error().text(), kRedirected.text());

  // A folder nested in a repository with a `.git` folder of its own that is no repository.
  fs::create_directories(repo / "nested" / ".git");
  // Git finds no repository in the empty `.git`, goes on upwards and names `repo`, which isn't the
  // enrolled folder.
  EXPECT_EQ(await(root_for(context(), enrol(repo / "nested"))).error().text(), kNestedFolder.text());
  // An id that was never enrolled has no root to resolve.
  EXPECT_EQ(await(root_for(context(), core::Uuid::v4())).error().text(), kNotUpdated.text());
}

TEST_F(ManualWorktreeRegistry, ViewDerivesStatusesAndExternalCount) {
  const fs::path repo = sandbox_.repository("repo");
  const core::Uuid id = enrol(repo);
  auto empty = await(view(context(), "user-1", id, repo));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(to_json(*empty), R"({"schemaVersion":1,"lanes":[],"externalCount":0})");

  // Cuts the line break off the 40-digit commit id.
  const std::string base = sandbox_.git(repo, "rev-parse HEAD").substr(0, 40);
  const core::Uuid lane_workspace = core::Uuid::v4();
  auto lane = [&](std::string slug, std::optional<core::Uuid> workspace = std::nullopt) {
    return ManualLane{core::Uuid::v4(), std::move(slug), base, workspace};
  };
  ManualLaneBook book;
  // One lane per status, with "locked" reached in two ways. "moved" has a workspace, so its branch
  // alone can make it "changed".
  book.lanes = {lane("ready", lane_workspace),
                lane("recover"),
                lane("moved", lane_workspace),
                lane("held"),
                lane("pruned"),
                lane("gone")};
  ASSERT_TRUE(await(persistence::worktrees::save_manual_lanes(*service_, "user-1", id, book)).has_value());
  // "gone" is left out: the book knows it and git doesn't.
  for (const std::string slug : {"ready", "recover", "moved", "held", "pruned"}) {
    git(repo, "worktree add -q -b zenth/" + slug + " .worktrees/" + slug);
  }
  git(repo / ".worktrees" / "moved", "switch -q -c elsewhere");
  git(repo, "worktree lock .worktrees/held");
  // Deleting the folder by hand leaves git's registration in place, marked prunable, which view()
  // shows as "locked".
  fs::remove_all(repo / ".worktrees" / "pruned");
  git(repo, "worktree add -q -b outside1 " + (sandbox_ / "outside1").string());
  git(repo, "worktree add -q --detach " + (sandbox_ / "outside2").string());

  auto shown = await(view(context(), "user-1", id, repo));
  ASSERT_TRUE(shown.has_value());
  std::vector<std::string> statuses;
  for (const ManualLaneView& entry : shown->lanes) statuses.push_back(entry.slug + ":" + entry.status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"ready:ready", "recover:recoveryRequired", "moved:changed",
                                                "held:locked", "pruned:locked", "gone:missing"}));
  // Git lists 8: the main worktree, five lanes and two outside. 8 - 5 - 1 = 2; "gone" isn't listed
  // and so isn't subtracted.
  EXPECT_EQ(shown->external_count, 2u);
  EXPECT_EQ(shown->lanes[0].branch, "zenth/ready");

  // Another owner's book is not this one.
  EXPECT_TRUE(await(view(context(), "user-2", id, repo)).value().lanes.empty());
}

TEST_F(ManualWorktreeRegistry, LanePathRefusesLinks) {
  const fs::path repo = sandbox_.repository("repo");
  EXPECT_EQ(lane_path(repo, "a").error().text(), kNotUpdated.text());  // no `.worktrees` yet: nothing is made
  EXPECT_FALSE(fs::exists(repo / ".worktrees"));
  fs::create_directories(sandbox_ / "elsewhere");
  // The link is tried first as the parent folder, then as the lane's own folder.
  fs::create_symlink(sandbox_ / "elsewhere", repo / ".worktrees");
  EXPECT_EQ(lane_path(repo, "a").error().text(), kNotUpdated.text());
  fs::remove(repo / ".worktrees");
  fs::create_directories(repo / ".worktrees");
  fs::create_symlink(sandbox_ / "elsewhere", repo / ".worktrees" / "a");
  EXPECT_EQ(lane_path(repo, "a").error().text(), kNotUpdated.text());
  // Lane "b" has no folder yet and is still accepted, even with a refused neighbour.
  EXPECT_EQ(lane_path(repo, "b").value(), repo / ".worktrees" / "b");
}

}  // namespace
}  // namespace vz::terminals::worktrees
