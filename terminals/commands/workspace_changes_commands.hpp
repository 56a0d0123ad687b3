#pragma once

// The changes pane's read commands, `read_workspace_changes` and
// `read_workspace_file_diff`, its wait for the work tree to change,
// `wait_workspace_changes`, and what the git write commands share with them:
// the workspace's root and the tables that turn a git failure into the
// window's error. The reads make no window check of their own (they stand
// among the unchecked reads of the command table); the wait, which starts a
// watch, serves the main window only. A diff's lines reach the
// window with credential text masked; kinds and numbers stay those of the
// real diff.
//
// Checks run in this order, before any database read or git run: the
// schema version, the workspace id, the request's own fields; then the root
// is resolved and the service runs. Any task of the runtime.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/persistence_service.hpp"
#include "terminals/changes/work_tree_watch.hpp"
#include "terminals/changes/workspace_changes_service.hpp"

namespace vz::terminals {

struct TerminalWorkspaceHome;

struct ReadWorkspaceChangesRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid workspace_id;
};

struct ReadWorkspaceFileDiffRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid workspace_id;
  std::string path;
  bool untracked = false;
};

// The longest a wait for the work tree may last.
inline constexpr std::uint64_t kMaxChangesWaitMs = 1'000;

struct WaitWorkspaceChangesRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid workspace_id;
  // The generation the pane has seen: 0 before the first answer.
  std::uint64_t generation = 0;
  std::uint64_t wait_ms = 0;
};

// Exactly their members, or an array of the values in this order.
VZ_DESCRIBED(ReadWorkspaceChangesRequest);
VZ_DESCRIBED(ReadWorkspaceFileDiffRequest);
VZ_DESCRIBED(WaitWorkspaceChangesRequest);

// A read's failure as the window sees it.
domain::CommandError workspace_changes_read_error(changes::GitFailure failure);
// A write's failure as the window sees it; a rejection answers git's
// cleaned text under `git_failed`.
domain::CommandFailure workspace_git_command_error(const changes::WorkspaceChangesError& error);

// The schema version and the workspace id, as every changes command checks
// them first.
std::optional<domain::CommandError> changes_request_refusal(std::uint16_t supported_schema_version,
                                                            const core::Uuid& workspace_id);

// The workspace's canonical local root; an unknown or SSH workspace is the
// registry's invalid request, a vanished folder `workspace_missing`.
boost::asio::awaitable<std::expected<std::string, domain::CommandFailure>> resolve_root(
    persistence::PersistenceService persistence, std::filesystem::path home, core::Uuid workspace_id);

boost::asio::awaitable<std::expected<changes::WorkspaceChangesView, domain::CommandFailure>>
read_workspace_changes_body(std::shared_ptr<persistence::PersistenceService> persistence,
                            std::shared_ptr<TerminalWorkspaceHome> home,
                            std::shared_ptr<changes::WorkspaceChangesService> service,
                            ReadWorkspaceChangesRequest request);

boost::asio::awaitable<std::expected<changes::FileDiffView, domain::CommandFailure>> read_workspace_file_diff_body(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<TerminalWorkspaceHome> home,
    std::shared_ptr<changes::WorkspaceChangesService> service, ReadWorkspaceFileDiffRequest request);

// A long-poll: answers once the work tree's watch has news past
// `generation`, or after `waitMs` (at most 1,000); the first call for a
// workspace starts its watch.
boost::asio::awaitable<std::expected<changes::WorkTreeWatchView, domain::CommandFailure>> wait_workspace_changes_body(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<TerminalWorkspaceHome> home,
    std::shared_ptr<changes::WorkTreeWatches> watches, WaitWorkspaceChangesRequest request);

}  // namespace vz::terminals
