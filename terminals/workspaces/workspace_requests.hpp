#pragma once

// The requests of the workspace commands and of the commands that give
// files to a terminal, as the front end sends them (the single argument
// `request`). Each is read strictly: every member required, unknown and
// repeated members refused, and the same values also accepted as an array
// in the order declared here. Any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <vector>

#include "domain/shell/terminal_owner.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "terminals/attachments/terminal_image_format.hpp"

namespace vz::terminals::workspaces {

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
  TerminalImageFormat format = TerminalImageFormat::Png;
  std::string bytes_base64;
};

// The records as the front end sends them.
VZ_DESCRIBED(AddWorkspaceRequest);
VZ_DESCRIBED(MoveWorkspaceRequest);
VZ_DESCRIBED(RenameWorkspaceRequest);
VZ_DESCRIBED(SetWorkspacePinnedRequest);
VZ_DESCRIBED(WorkspaceFolderRequest);
VZ_DESCRIBED(InsertTerminalDropPathsRequest);
VZ_DESCRIBED(StageTerminalClipboardImageRequest);

}  // namespace vz::terminals::workspaces
