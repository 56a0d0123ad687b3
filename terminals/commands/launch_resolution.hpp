#pragma once

// The two steps every launch into a workspace takes before it starts
// anything: admitting the launch against manual-worktree changes of a local
// workspace, and finding the folder its terminals start in (an SSH
// workspace's description goes to the start flows' SSH table instead).
// Failures are the window-visible `CommandFailure` that the calling command
// answers unchanged. Any task of the runtime.

#include <expected>
#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/persistence_service.hpp"
#include "terminals/commands/workspace_terminals.hpp"
#include "terminals/worktrees/workspace_admission.hpp"

namespace vz::terminals {

// The folder a terminal of the workspace starts in: the canonical root of
// a local workspace, or TMPDIR (else "/tmp") for an SSH workspace, whose
// description is put into `starts`' SSH table.
boost::asio::awaitable<std::expected<std::filesystem::path, domain::CommandFailure>> resolve_terminal_workspace(
    persistence::PersistenceService persistence, std::filesystem::path home, WorkspaceTerminals& starts,
    core::Uuid workspace_id);

// The launch admission of a workspace (worktree_admission.hpp) over the
// program's repository locks that `starts` holds: the held lock of a lane's
// repository, none for any other workspace, or the admission's refusal as
// an "invalid_request" failure with its sentence.
using LaunchAdmission = std::optional<worktrees::WorktreeLocks::Guard>;
boost::asio::awaitable<std::expected<LaunchAdmission, domain::CommandFailure>>
admit_manual_workspace_launch(persistence::PersistenceService persistence, std::filesystem::path home,
                              WorkspaceTerminals& starts, core::Uuid workspace_id);

// admit_manual_workspace_launch behind the admission that chat turn starts
// take. Holds what it needs; the terminal starts outlive it.
class ManualWorkspaceAdmission final : public WorkspaceAdmission {
 public:
  ManualWorkspaceAdmission(persistence::PersistenceService persistence, std::filesystem::path home,
                           std::shared_ptr<WorkspaceTerminals> starts)
      : persistence_(std::move(persistence)), home_(std::move(home)), starts_(std::move(starts)) {}

  boost::asio::awaitable<std::expected<std::unique_ptr<Hold>, domain::CommandFailure>> admit(
      core::Uuid workspace_id) override;

 private:
  persistence::PersistenceService persistence_;
  std::filesystem::path home_;
  std::shared_ptr<WorkspaceTerminals> starts_;
};

}  // namespace vz::terminals
