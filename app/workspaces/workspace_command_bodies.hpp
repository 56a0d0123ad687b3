/*
 * Declares the coroutines behind the workspace commands and ties each request type to the function
 * that parses it. A command's JSON goes through the ArgumentReader of its request type, and the
 * parsed value is then passed to the body with the command scope and a shared pointer to the
 * services. The bodies answer with JSON or a command failure, except for the path copy, which
 * answers with a plain string.
 */
#pragma once

// The catalog's bodies of the workspace list commands and of the commands
// that give files to a terminal, with the readers of their requests (see
// command_entry.hpp for the form). Each body awaits its work, so that the
// services it was lent outlive it.

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_entry.hpp"
#include "app/workspaces/workspace_requests.hpp"
#include "persistence/workspace_registry.hpp"

namespace vz::app::commands {

using WorkspaceReply = std::expected<core::Json, domain::CommandFailure>;

// Picks the reader by request type at compile time. A specialisation must be declared before
// anything instantiates ArgumentReader for its type, so these stand in the same header as the
// bodies that take those types.
template <>
struct ArgumentReader<workspaces::AddWorkspaceRequest>
    : ReadWith<workspaces::AddWorkspaceRequest, workspaces::read_add_workspace_request> {};
template <>
struct ArgumentReader<workspaces::MoveWorkspaceRequest>
    : ReadWith<workspaces::MoveWorkspaceRequest, workspaces::read_move_workspace_request> {};
template <>
struct ArgumentReader<workspaces::RenameWorkspaceRequest>
    : ReadWith<workspaces::RenameWorkspaceRequest, workspaces::read_rename_workspace_request> {};
template <>
struct ArgumentReader<workspaces::SetWorkspacePinnedRequest>
    : ReadWith<workspaces::SetWorkspacePinnedRequest, workspaces::read_set_workspace_pinned_request> {};
// One reader serves two commands, since removing a workspace from the list and revealing it both
// take a WorkspaceFolderRequest. A change to what it accepts changes both.
template <>
struct ArgumentReader<workspaces::WorkspaceFolderRequest>
    : ReadWith<workspaces::WorkspaceFolderRequest, workspaces::read_workspace_folder_request> {};
template <>
struct ArgumentReader<workspaces::InsertTerminalDropPathsRequest>
    : ReadWith<workspaces::InsertTerminalDropPathsRequest, workspaces::read_insert_terminal_drop_paths_request> {};
template <>
struct ArgumentReader<workspaces::StageTerminalClipboardImageRequest>
    : ReadWith<workspaces::StageTerminalClipboardImageRequest,
               workspaces::read_stage_terminal_clipboard_image_request> {};

template <>
struct ArgumentReader<persistence::CopyWorkspacePathRequest> {
  // Written out instead of going through ReadWith: the persistence reader is called with the JSON
  // value alone, so the string argument is left unnamed and unused.
  static std::expected<persistence::CopyWorkspacePathRequest, core::JsonError> read(const core::Json& value,
                                                                                    const std::string&) {
    return persistence::read_copy_workspace_path_request(value);
  }
};

// The services and the request are taken by value so that the suspended coroutine owns them; as
// references they could be gone before it starts. The scope is a reference, so its lifetime is the
// caller's duty.
boost::asio::awaitable<WorkspaceReply> add_workspace_body(CommandScope& scope, std::shared_ptr<AppServices> services,
                                                          workspaces::AddWorkspaceRequest request);
boost::asio::awaitable<WorkspaceReply> move_workspace_body(CommandScope& scope, std::shared_ptr<AppServices> services,
                                                           workspaces::MoveWorkspaceRequest request);
boost::asio::awaitable<WorkspaceReply> rename_workspace_body(CommandScope& scope, std::shared_ptr<AppServices> services,
                                                             workspaces::RenameWorkspaceRequest request);
boost::asio::awaitable<WorkspaceReply> set_workspace_pinned_body(CommandScope& scope,
                                                                 std::shared_ptr<AppServices> services,
                                                                 workspaces::SetWorkspacePinnedRequest request);
// Has the same signature as reveal_workspace_body, so the compiler would not notice if the two
// were swapped where commands are bound to bodies.
boost::asio::awaitable<WorkspaceReply> remove_workspace_from_list_body(CommandScope& scope,
                                                                       std::shared_ptr<AppServices> services,
                                                                       workspaces::WorkspaceFolderRequest request);
boost::asio::awaitable<WorkspaceReply> reveal_workspace_body(CommandScope& scope, std::shared_ptr<AppServices> services,
                                                             workspaces::WorkspaceFolderRequest request);
// The text the window puts on the clipboard for a workspace.
boost::asio::awaitable<std::expected<std::string, domain::CommandFailure>> copy_workspace_path_body(
    CommandScope& scope, std::shared_ptr<AppServices> services, persistence::CopyWorkspacePathRequest request);
boost::asio::awaitable<WorkspaceReply> insert_terminal_drop_paths_body(
    CommandScope& scope, std::shared_ptr<AppServices> services, workspaces::InsertTerminalDropPathsRequest request);
boost::asio::awaitable<WorkspaceReply> stage_terminal_clipboard_image_body(
    CommandScope& scope, std::shared_ptr<AppServices> services, workspaces::StageTerminalClipboardImageRequest request);

}  // namespace vz::app::commands
