// The shared steps of launches into a workspace: the launch admission
// and the resolution of local and SSH workspaces.

#include "terminals/commands/workspace_terminals.hpp"

#include "app/terminals/terminal_commands_test_fixture.hpp"
#include "libs/core/async/task_set.hpp"
#include "persistence/workspaces/ssh_workspace.hpp"
#include "terminals/commands/launch_resolution.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/worktrees/worktree_admission.hpp"
#include "tests/support/error_of.hpp"

namespace vz::app::terminal_commands::testing {
namespace {

using WorkspaceResolution = TerminalCommandsTest;

// The search goes upward from the given path and stops at the nearest .worktrees folder that has
// something below it.
TEST(LaneRepositoryRoot, IsTheParentOfTheFirstWorktreesFolderOnTheWayUp) {
  struct Case {
    const char* root;
    std::optional<std::string> repository;
  };
  // A path that ends at .worktrees is not inside a lane, so it gives nothing. For nested lanes the
  // inner folder wins, which makes the outer lane the repository. The name must match a whole path
  // component, so .worktreesx does not count.
  const Case cases[] = {
      {"/home/ann/repo", std::nullopt},
      {"/home/ann/repo/.worktrees", std::nullopt},
      {"/home/ann/repo/.worktrees/lane-a", "/home/ann/repo"},
      {"/home/ann/repo/.worktrees/lane-a/", "/home/ann/repo"},
      {"/home/ann/repo/.worktrees/lane-a/src/app", "/home/ann/repo"},
      {"/home/ann/repo/.worktrees/lane-a/.worktrees/inner", "/home/ann/repo/.worktrees/lane-a"},
      {"/.worktrees/x", "/"},
      {"/home/ann/.worktreesx/lane", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto found = lane_repository_root(c.root);
    // Turned into strings so that a failure prints both values and compares the exact spelling,
    // without a trailing slash.
    EXPECT_EQ(found ? std::optional<std::string>(found->string()) : std::nullopt, c.repository) << c.root;
  }
}

// Uses two coroutines that wait on the lock held by a first launch: a second launch into the same
// lane and a lane command on its repository. Releasing the first must let both through.
TEST_F(WorkspaceResolution, LaunchesIntoALaneHoldTheLockItsRepositorysLaneCommandsHold) {
  WorkspaceTerminals& starts = *services_->terminals->workspace_terminals;
  // The folder is created before it is added as a workspace. A failed add returns the nil id after
  // recording the failure, so the helper can still return a value.
  auto enrol = [&](const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    auto added = vz::testing::run_to_completion(
        persistence::add_workspace(services_->persistence, folder, services_->folders.home));
    EXPECT_TRUE(added.has_value());
    return added ? added->summary.id : core::Uuid{};
  };
  const std::filesystem::path repo = services_->folders.home / "repo";
  const core::Uuid lane = enrol(repo / ".worktrees" / "lane-a");
  // This lane sits under a different repository folder and therefore uses a different lock.
  const core::Uuid other_lane = enrol(services_->folders.home / "other" / ".worktrees" / "lane-b");
  boost::asio::io_context io;
  // Each call makes a new admission coroutine, so the same steps can be awaited directly or from
  // inside a waiter.
  auto admitting = [&](core::Uuid workspace) {
    return admit_manual_workspace_launch(services_->persistence, services_->folders.home, starts, workspace);
  };

  auto plain = vz::testing::run_to_completion(io, admitting(workspace_));
  // Two layers are checked throughout: the outer result says whether the launch may go on, the
  // inner optional whether it holds a lock.
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->has_value()) << "a workspace outside any lane holds nothing";
  // The plain admission above is still alive, so this second one finishing shows that launches
  // outside lanes do not block each other.
  auto again = vz::testing::run_to_completion(io, admitting(workspace_));
  ASSERT_TRUE(again.has_value());

  auto first = vz::testing::run_to_completion(io, admitting(lane));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value()) << "a lane holds its repository's lock";
  bool second_admitted = false;
  bool command_locked = false;
  // Stopped before the test ends, whatever it found.
  core::TaskSet waiters(io.get_executor());
  // The values are passed as parameters because a coroutine keeps its parameters in its own frame,
  // while the captures of this temporary lambda would be gone once it resumes. The lock it gains
  // is released when the coroutine ends, which lets the next waiter proceed.
  waiters.start([](auto admit, core::Uuid workspace, bool* admitted) -> boost::asio::awaitable<void> {
    auto second = co_await admit(workspace);
    *admitted = second.has_value() && second->has_value();
  }(admitting, lane, &second_admitted), "second launch");
  // Locks the repository folder, not the lane folder. It can meet the launch's lock only because
  // admission works out the same repository from the lane's path.
  waiters.start([](auto* worktrees, std::filesystem::path folder, bool* locked) -> boost::asio::awaitable<void> {
    auto guard = co_await worktrees->locks().lock(folder);
    *locked = guard.holds();
  }(services_->terminals->manual_worktrees.get(), repo, &command_locked), "lane command");
  // Runs on the same io as the waiters, so they get their turn as well. The two flags being false
  // afterwards then means that they are blocked, not that they never ran.
  auto elsewhere = vz::testing::run_to_completion(io, admitting(other_lane));
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_TRUE(elsewhere->has_value()) << "another repository does not wait";
  EXPECT_FALSE(second_admitted);
  EXPECT_FALSE(command_locked) << "a lane command of the repository waits for the launch";
  // Gives up the first launch's lock, the only thing the waiters are held by.
  first->reset();
  // A stopped io_context returns from run() at once until it is restarted, and the waiters would
  // then not advance.
  io.restart();
  io.run();
  EXPECT_TRUE(second_admitted);
  EXPECT_TRUE(command_locked);

  // A lane whose folder went away holds nothing: the start's own next step
  // tells that the workspace is gone.
  std::filesystem::remove_all(repo / ".worktrees" / "lane-a");
  auto gone = vz::testing::run_to_completion(io, admitting(lane));
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  // The waiters refer to locals of this test, so they are stopped while those and the io still
  // exist.
  vz::testing::run_to_completion(io, waiters.stop());
}

TEST_F(WorkspaceResolution, AnSshWorkspaceStartsInTheTemporaryFolderAndIsRemembered) {
  const persistence::SshWorkspace remote = ssh_workspace();
  const core::Uuid enrolled = enroll_ssh_workspace();
  WorkspaceTerminals& starts = *services_->terminals->workspace_terminals;
  // Copied into a string before the loop, because the pointer from getenv may no longer be valid
  // once setenv or unsetenv has run.
  const char* saved = std::getenv("TMPDIR");
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  // Covers TMPDIR set and unset: the first gives /var/tmp, the second falls back to /tmp.
  for (const std::optional<std::string>& temporary :
       {std::optional<std::string>("/var/tmp"), std::optional<std::string>()}) {
    if (temporary) {
      setenv("TMPDIR", temporary->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    // An SSH workspace has no local project folder to start in, so resolving it gives the
    // temporary folder. The same call also stores the remote's details in starts, which the checks
    // below read.
    auto root = vz::testing::run_to_completion(
        resolve_terminal_workspace(services_->persistence, services_->folders.home, starts, enrolled));
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(*root, std::filesystem::path(temporary.value_or("/tmp")));
  }
  // The environment belongs to the whole process, so it is put back for later tests. If TMPDIR was
  // unset at first, the last round of the loop has already left it so.
  if (previous) setenv("TMPDIR", previous->c_str(), 1);
  EXPECT_EQ(starts.ssh_workspace(enrolled), remote);
  // A local workspace has no remembered remote, so the lookup tells the two kinds apart.
  EXPECT_EQ(starts.ssh_workspace(workspace_), std::nullopt);

  auto admission = vz::testing::run_to_completion(
      admit_manual_workspace_launch(services_->persistence, services_->folders.home, starts, enrolled));
  // The admission succeeds without a lock, the same result as for a local workspace outside any
  // lane.
  ASSERT_TRUE(admission.has_value());
  EXPECT_FALSE(admission->has_value()) << "an SSH workspace has no manual worktrees";
  // Its terminals run over ssh: app/ssh/ssh_workspace_terminals_test.cpp.
}

}  // namespace
}  // namespace vz::app::terminal_commands::testing
