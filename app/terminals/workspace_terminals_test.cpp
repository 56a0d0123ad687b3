// The shared steps of launches into a workspace: the per-root admission
// and the resolution of local and SSH workspaces.

#include "terminals/commands/workspace_terminals.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/terminals/terminal_commands_test_fixture.hpp"
#include "persistence/ssh_workspace.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/commands/workspace_resolution.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "tests/support/error_of.hpp"

namespace vz::app::terminal_commands::testing {
namespace {

using WorkspaceResolution = TerminalCommandsTest;

TEST_F(WorkspaceResolution, StartsIntoOneFolderAreAdmittedOneAtATime) {
  WorkspaceTerminals& starts = *services_->terminals->workspace_terminals;
  boost::asio::io_context io;
  auto admitting = [&]() {
    return admit_manual_workspace_launch(services_->persistence, services_->folders.home, starts, workspace_);
  };
  auto first = vz::testing::run_to_completion(io, admitting());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value()) << "a local workspace holds its root's lock";

  bool second_admitted = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto second = co_await admitting();
        second_admitted = second.has_value() && second->has_value();
      },
      boost::asio::detached);
  // The other folder's admission does not wait for this one.
  std::filesystem::create_directories(services_->folders.home / "other");
  auto other = vz::testing::run_to_completion(
      io,
      persistence::add_workspace(services_->persistence, services_->folders.home / "other", services_->folders.home));
  ASSERT_TRUE(other.has_value());
  auto elsewhere = vz::testing::run_to_completion(
      io, admit_manual_workspace_launch(services_->persistence, services_->folders.home, starts, other->summary.id));
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_TRUE(elsewhere->has_value());
  EXPECT_FALSE(second_admitted) << "the same root waits for the first admission";
  first->reset();
  io.restart();
  io.run();
  EXPECT_TRUE(second_admitted);
}

TEST_F(WorkspaceResolution, AnSshWorkspaceStartsInTheTemporaryFolderAndIsRemembered) {
  persistence::SshWorkspace remote{.host = "build.example",
                                   .username = "ann",
                                   .folder = "~/app",
                                   .port = 22,
                                   .identity_file = std::nullopt,
                                   .agents = {"claude"}};
  auto enrolled = vz::testing::run_to_completion(persistence::add_ssh_workspace(services_->persistence, remote));
  ASSERT_TRUE(enrolled.has_value());
  WorkspaceTerminals& starts = *services_->terminals->workspace_terminals;
  const char* saved = std::getenv("TMPDIR");
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const std::optional<std::string>& temporary :
       {std::optional<std::string>("/var/tmp"), std::optional<std::string>()}) {
    if (temporary) {
      setenv("TMPDIR", temporary->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    auto root = vz::testing::run_to_completion(
        resolve_terminal_workspace(services_->persistence, services_->folders.home, starts, enrolled->id));
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(*root, std::filesystem::path(temporary.value_or("/tmp")));
  }
  if (previous) setenv("TMPDIR", previous->c_str(), 1);
  EXPECT_EQ(starts.ssh_workspace(enrolled->id), remote);
  EXPECT_EQ(starts.ssh_workspace(workspace_), std::nullopt);

  auto admission = vz::testing::run_to_completion(
      admit_manual_workspace_launch(services_->persistence, services_->folders.home, starts, enrolled->id));
  ASSERT_TRUE(admission.has_value());
  EXPECT_FALSE(admission->has_value()) << "an SSH workspace has no manual worktrees";
  // Its terminals run over ssh: app/ssh/ssh_workspace_terminals_test.cpp.
}

}  // namespace
}  // namespace vz::app::terminal_commands::testing
