#pragma once

// The requests of the workspace commands and of the commands that give
// files to a terminal, as the front end sends them (the single argument
// `request`). Each is read strictly: every member required, unknown and
// repeated members refused, and the same values also accepted as an array
// in the order declared here. Any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "domain/shell/terminal_owner.hpp"
#include "libs/core/json.hpp"
#include "libs/core/uuid.hpp"
#include "terminals/attachments/terminal_image_format.hpp"

namespace vz::app::workspaces {

struct AddWorkspaceRequest {
  std::uint16_t supported_schema_version = 0;
};

struct MoveWorkspaceRequest {
  core::Uuid workspace_id;
  std::uint32_t to_index = 0;
  std::uint16_t supported_schema_version = 0;
};

struct RenameWorkspaceRequest {
  core::Uuid workspace_id;
  std::string name;
  std::uint16_t supported_schema_version = 0;
};

struct SetWorkspacePinnedRequest {
  core::Uuid workspace_id;
  bool pinned = false;
  std::uint16_t supported_schema_version = 0;
};

// `remove_workspace_from_list` and `reveal_workspace`.
struct WorkspaceFolderRequest {
  core::Uuid workspace_id;
  std::uint16_t supported_schema_version = 0;
};

struct InsertTerminalDropPathsRequest {
  core::Uuid session_id;
  domain::TerminalOwner owner;
  std::vector<std::string> paths;
};

struct StageTerminalClipboardImageRequest {
  core::Uuid session_id;
  domain::TerminalOwner owner;
  terminals::TerminalImageFormat format = terminals::TerminalImageFormat::Png;
  std::string bytes_base64;
};

std::expected<AddWorkspaceRequest, core::JsonError> read_add_workspace_request(const core::Json& value,
                                                                               const std::string& path = "$");
std::expected<MoveWorkspaceRequest, core::JsonError> read_move_workspace_request(const core::Json& value,
                                                                                 const std::string& path = "$");
std::expected<RenameWorkspaceRequest, core::JsonError> read_rename_workspace_request(const core::Json& value,
                                                                                     const std::string& path = "$");
std::expected<SetWorkspacePinnedRequest, core::JsonError> read_set_workspace_pinned_request(
    const core::Json& value, const std::string& path = "$");
std::expected<WorkspaceFolderRequest, core::JsonError> read_workspace_folder_request(const core::Json& value,
                                                                                     const std::string& path = "$");
std::expected<InsertTerminalDropPathsRequest, core::JsonError> read_insert_terminal_drop_paths_request(
    const core::Json& value, const std::string& path = "$");
std::expected<StageTerminalClipboardImageRequest, core::JsonError> read_stage_terminal_clipboard_image_request(
    const core::Json& value, const std::string& path = "$");

}  // namespace vz::app::workspaces
