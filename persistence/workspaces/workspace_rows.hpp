#pragma once

// The rail's view of the workspace registry: listed rows and the summaries
// the window receives (domain::WorkspaceSummary). The listing here is what
// the first-screen load needs (visible rows in rail order, unreadable rows
// skipped and counted); the registry's edits live with the workspace store.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "domain/shell/workspace_summary.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/connection.hpp"

namespace vz::persistence {

// The rail's row types are the domain's (one definition, one JSON form).
using domain::SshWorkspaceView;
using domain::WorkspaceSummary;

// A listed row before its availability is known.
struct ListedWorkspace {
  core::Uuid id;
  std::string display_name;
  std::int64_t created_at_unix_ms = 0;
  std::int64_t last_opened_at_unix_ms = 0;
  bool pinned = false;
  std::optional<SshWorkspaceView> ssh;
  // The canonical folder of a local workspace; none for SSH.
  std::optional<std::filesystem::path> canonical_root;

  // Availability is checked now: a local workspace is available when its
  // folder is a directory (links followed, any error means not); an SSH
  // workspace always is. Touches the file system.
  WorkspaceSummary into_summary() &&;
};

// The visible rows in rail order: pinned first; within each group placed
// rows by rail order, then unplaced ones by creation time, then id. Rows
// whose id or SSH record cannot be read are left out and counted in one
// warning (`workspaces.unreadable_rows_skipped`). SQLite failures are
// AppError::Database.
DbResult<std::vector<ListedWorkspace>> list_workspace_rows(Connection& connection);

std::vector<WorkspaceSummary> into_summaries(std::vector<ListedWorkspace> rows);

}  // namespace vz::persistence
