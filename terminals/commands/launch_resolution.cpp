/*
 * Gives a launch its start folder and its admission, each through a coroutine that turns
 * lower-level errors into `CommandFailure`. The folder comes from two lookups in turn, first for
 * an SSH description and then for a local root. Both steps work on the same `WorkspaceTerminals`:
 * one fills its SSH table, the other takes a guard from its worktree locks.
 * `ManualWorkspaceAdmission` puts that second step behind an interface.
 */
#include "terminals/commands/launch_resolution.hpp"

#include <cstdlib>

#include "persistence/workspaces/ssh_workspace.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "terminals/worktrees/worktree_admission.hpp"

namespace vz::terminals {

boost::asio::awaitable<std::expected<std::filesystem::path, domain::CommandFailure>> resolve_terminal_workspace(
    persistence::PersistenceService persistence, std::filesystem::path home, WorkspaceTerminals& starts,
    core::Uuid workspace_id) {
  auto looking = persistence::resolve_ssh_workspace(persistence, workspace_id);
  auto ssh = co_await std::move(looking);
  // A workspace without a row fails this lookup too; the root's resolution
  // below answers it with its own sentence.
  if (ssh && *ssh) {
    // Moves the description out of the lookup's result, so `ssh` must not be read after this line.
    starts.remember_ssh_workspace(workspace_id, std::move(**ssh));
    const char* temporary = std::getenv("TMPDIR");
    co_return std::filesystem::path(temporary != nullptr ? temporary : "/tmp");
  }
  auto resolving = persistence::resolve_workspace_root(persistence, workspace_id, std::move(home));
  auto root = co_await std::move(resolving);
  if (!root) co_return std::unexpected(domain::CommandFailure(root.error()));
  co_return std::move(*root);
}

boost::asio::awaitable<std::expected<LaunchAdmission, domain::CommandFailure>>
admit_manual_workspace_launch(persistence::PersistenceService persistence, std::filesystem::path home,
                              WorkspaceTerminals& starts, core::Uuid workspace_id) {
  auto admitting = admit_launch(std::move(persistence), std::move(home), starts.worktree_locks(), workspace_id);
  auto admitted = co_await std::move(admitting);
  if (!admitted) {
    co_return std::unexpected(
        domain::CommandFailure(domain::CommandError{"invalid_request", admitted.error().text()}));
  }
  co_return std::move(*admitted);
}

namespace {

// Carries the guard behind the plain `Hold` interface; the guard lives exactly as long as the
// caller keeps this object.
struct RootHold final : WorkspaceAdmission::Hold {
  explicit RootHold(worktrees::WorktreeLocks::Guard admission) : admission(std::move(admission)) {}
  worktrees::WorktreeLocks::Guard admission;
};

}  // namespace

boost::asio::awaitable<std::expected<std::unique_ptr<WorkspaceAdmission::Hold>, domain::CommandFailure>>
ManualWorkspaceAdmission::admit(core::Uuid workspace_id) {
  auto admitting = admit_manual_workspace_launch(persistence_, home_, *starts_, workspace_id);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  std::unique_ptr<Hold> hold;
  // A workspace admitted without a guard leaves `hold` null, so null is a success with nothing to
  // hold; a refusal travels as the unexpected value instead.
  if (*admitted) hold = std::make_unique<RootHold>(std::move(**admitted));
  co_return hold;
}

}  // namespace vz::terminals
