#pragma once

// The changes pane's seven write commands: stage, stage all, unstage,
// discard, commit, pull and push. Each answers the workspace's changes view
// read again after the write, so the pane redraws from the reply.
//
// The command table refuses a caller other than the main window before a
// body runs. A body then checks, in this order and before any database
// read or git run: the schema version, the workspace id, its own fields
// (the path list, or the commit message); then it resolves the root and
// runs the service's write. Any task of the runtime.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/persistence_service.hpp"
#include "terminals/changes/workspace_changes_service.hpp"

namespace vz::terminals {

struct TerminalWorkspaceHome;

struct StageWorkspaceChangesRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid workspace_id;
  std::vector<std::string> paths;
};

struct UnstageWorkspaceChangesRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid workspace_id;
  std::vector<std::string> paths;
};

struct DiscardWorkspaceChangesRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid workspace_id;
  std::vector<std::string> paths;
};

struct StageAllWorkspaceChangesRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid workspace_id;
};

struct PullWorkspaceChangesRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid workspace_id;
};

struct PushWorkspaceChangesRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid workspace_id;
};

struct CommitWorkspaceChangesRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid workspace_id;
  std::string message;
  bool stage_all = false;
};

// Exactly their members, or an array of the values in this order.
VZ_DESCRIBED(StageWorkspaceChangesRequest);
VZ_DESCRIBED(UnstageWorkspaceChangesRequest);
VZ_DESCRIBED(DiscardWorkspaceChangesRequest);
VZ_DESCRIBED(StageAllWorkspaceChangesRequest);
VZ_DESCRIBED(PullWorkspaceChangesRequest);
VZ_DESCRIBED(PushWorkspaceChangesRequest);
VZ_DESCRIBED(CommitWorkspaceChangesRequest);

using WorkspaceGitReply = std::expected<changes::WorkspaceChangesView, domain::CommandFailure>;

boost::asio::awaitable<WorkspaceGitReply> stage_workspace_changes_body(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<TerminalWorkspaceHome> home,
    std::shared_ptr<changes::WorkspaceChangesService> service, StageWorkspaceChangesRequest request);
boost::asio::awaitable<WorkspaceGitReply> stage_all_workspace_changes_body(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<TerminalWorkspaceHome> home,
    std::shared_ptr<changes::WorkspaceChangesService> service, StageAllWorkspaceChangesRequest request);
boost::asio::awaitable<WorkspaceGitReply> unstage_workspace_changes_body(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<TerminalWorkspaceHome> home,
    std::shared_ptr<changes::WorkspaceChangesService> service, UnstageWorkspaceChangesRequest request);
boost::asio::awaitable<WorkspaceGitReply> discard_workspace_changes_body(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<TerminalWorkspaceHome> home,
    std::shared_ptr<changes::WorkspaceChangesService> service, DiscardWorkspaceChangesRequest request);
boost::asio::awaitable<WorkspaceGitReply> commit_workspace_changes_body(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<TerminalWorkspaceHome> home,
    std::shared_ptr<changes::WorkspaceChangesService> service, CommitWorkspaceChangesRequest request);
boost::asio::awaitable<WorkspaceGitReply> pull_workspace_changes_body(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<TerminalWorkspaceHome> home,
    std::shared_ptr<changes::WorkspaceChangesService> service, PullWorkspaceChangesRequest request);
boost::asio::awaitable<WorkspaceGitReply> push_workspace_changes_body(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<TerminalWorkspaceHome> home,
    std::shared_ptr<changes::WorkspaceChangesService> service, PushWorkspaceChangesRequest request);

}  // namespace vz::terminals
