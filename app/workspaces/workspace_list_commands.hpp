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
//
// The command surface has already refused callers other than the main
// window and read the request. Any task of the runtime.

#include <boost/asio/awaitable.hpp>

#include "app/workspaces/workspace_commands.hpp"
#include "app/workspaces/workspace_requests.hpp"
#include "libs/pty_host/child_reaper.hpp"

namespace vz::core {
class BlockingPool;
}

namespace vz::app::workspaces {

inline constexpr domain::CommandError kWorkspaceIdInvalid{"invalid_request", "The workspace identifier is invalid."};

boost::asio::awaitable<CommandReply> move_workspace(AppServices& services, MoveWorkspaceRequest request);
boost::asio::awaitable<CommandReply> rename_workspace(AppServices& services, RenameWorkspaceRequest request);
boost::asio::awaitable<CommandReply> set_workspace_pinned(AppServices& services, SetWorkspacePinnedRequest request);
boost::asio::awaitable<CommandReply> remove_workspace_from_list(AppServices& services, WorkspaceFolderRequest request);
// The file manager's opener is started by `reaper` and waited for on
// `blocking`.
boost::asio::awaitable<CommandReply> reveal_workspace(AppServices& services, core::BlockingPool& blocking,
                                                      pty::ReaperHandle reaper, WorkspaceFolderRequest request);

}  // namespace vz::app::workspaces
