#pragma once

// The commands that arrange the rail's workspace list. None deletes
// anything: a workspace's row, files, sessions and chats stay, and a hidden
// workspace comes back when its folder is added again.
//
//   `move_workspace`, `rename_workspace`, `set_workspace_pinned`: one change
//     of the list under the list lock and one effect of the session; answer
//     the listed workspaces after it, in rail order.
//   `remove_workspace_from_list`: hides a workspace after the user confirms
//     it in a native dialog; true when hidden, false when cancelled. Only the
//     dialog lock is held while the dialog is open.
//   `reveal_workspace`: shows a local workspace's folder in the desktop's
//     file manager; JSON null.
//   `copy_workspace_path`: the text the window puts on the clipboard for a
//     workspace.
//
// The command surface has already refused callers other than the main
// window and read the request. Any task of the runtime.

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/command_caller.hpp"
#include "persistence/workspaces/workspace_registry.hpp"
#include "terminals/workspaces/workspace_commands.hpp"
#include "terminals/workspaces/workspace_requests.hpp"

namespace vz::core {
class BlockingPool;
}

namespace vz::pty {
class ChildReaper;
}

namespace vz::terminals::workspaces {

inline constexpr domain::CommandError kWorkspaceIdInvalid{"invalid_request", "The workspace identifier is invalid."};

// The listed workspaces after a change, in rail order.
using ListReply = std::expected<std::vector<domain::WorkspaceSummary>, domain::CommandFailure>;

boost::asio::awaitable<ListReply> move_workspace(std::shared_ptr<persistence::PersistenceService> persistence,
                                                 std::shared_ptr<WorkspaceDesk> desk,
                                                 std::shared_ptr<const account::SessionLeases> session,
                                                 std::shared_ptr<account::AuthenticatedResources> resources,
                                                 MoveWorkspaceRequest request);
boost::asio::awaitable<ListReply> rename_workspace(std::shared_ptr<persistence::PersistenceService> persistence,
                                                   std::shared_ptr<WorkspaceDesk> desk,
                                                   std::shared_ptr<const account::SessionLeases> session,
                                                   std::shared_ptr<account::AuthenticatedResources> resources,
                                                   RenameWorkspaceRequest request);
boost::asio::awaitable<ListReply> set_workspace_pinned(std::shared_ptr<persistence::PersistenceService> persistence,
                                                       std::shared_ptr<WorkspaceDesk> desk,
                                                       std::shared_ptr<const account::SessionLeases> session,
                                                       std::shared_ptr<account::AuthenticatedResources> resources,
                                                       SetWorkspacePinnedRequest request);
boost::asio::awaitable<std::expected<bool, domain::CommandFailure>> remove_workspace_from_list(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<WorkspaceDesk> desk,
    std::shared_ptr<platform::Dialogs> dialogs, std::shared_ptr<const account::SessionLeases> session,
    std::shared_ptr<account::AuthenticatedResources> resources, WorkspaceFolderRequest request);
// The file manager runs on `blocking`.
boost::asio::awaitable<std::expected<std::monostate, domain::CommandFailure>> reveal_workspace(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<WorkspaceDesk> desk,
    std::shared_ptr<const account::SessionLeases> session, std::shared_ptr<account::AuthenticatedResources> resources,
    std::shared_ptr<core::BlockingPool> blocking, std::shared_ptr<pty::ChildReaper> reaper,
    WorkspaceFolderRequest request);
// The store's copy-path command under one effect of the session.
boost::asio::awaitable<std::expected<std::string, domain::CommandFailure>> copy_workspace_path(
    domain::CommandCaller caller, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<const account::SessionLeases> session, std::shared_ptr<account::AuthenticatedResources> resources,
    persistence::CopyWorkspacePathRequest request);

}  // namespace vz::terminals::workspaces
