/*
 * Turns the JSON arguments of the workspace and terminal-file commands into typed request structs,
 * or into a core::JsonError when the input does not fit. Each struct has one constexpr record that
 * pairs JSON member names with struct members, and each public reader passes its value and path to
 * the matching record. The records sit in an unnamed namespace, so callers reach them through the
 * readers alone. The tables are constant, so no call leaves state behind for the next.
 */
#include "app/workspaces/workspace_requests.hpp"

#include "libs/core/json_codec.hpp"

namespace vz::app::workspaces {
namespace {

namespace codec = core::codec;

// Because positional input is allowed, the order of the field calls in the records below matters
// as much as the names. Keep it equal to the member order of the structs, or array input lands in
// the wrong members.
constexpr codec::Policy kStrict{.positional = codec::Positional::Allowed};

// Fits the domain's own owner functions into a record field: the first lambda reads, the second
// writes. The path is handed on to the reader. The JSON form of an owner is therefore decided in
// domain, not here.
constexpr auto kWorkspaceOwner = codec::custom<domain::TerminalOwner>(
    [](const core::Json& value, const std::string& path) { return domain::read_terminal_owner(value, path); },
    [](const domain::TerminalOwner& owner) { return domain::to_json(owner); });

// Same adapter for the image format; on the way out the format becomes a JSON value holding its
// format_name.
constexpr auto kImageFormat = codec::custom<terminals::TerminalImageFormat>(
    [](const core::Json& value, const std::string& path) { return terminals::read_terminal_image_format(value, path); },
    [](const terminals::TerminalImageFormat& format) { return core::Json(terminals::format_name(format)); });

constexpr auto kAddWorkspace = codec::record<AddWorkspaceRequest>(
    "AddWorkspaceRequest", kStrict,
    codec::field("supportedSchemaVersion", &AddWorkspaceRequest::supported_schema_version));

// As an array, [id, 2, 1] gives workspace_id = id, to_index = 2 and supported_schema_version = 1.
// The record checks no upper limit for toIndex against the number of workspaces.
constexpr auto kMoveWorkspace = codec::record<MoveWorkspaceRequest>(
    "MoveWorkspaceRequest", kStrict, codec::field("workspaceId", &MoveWorkspaceRequest::workspace_id),
    codec::field("toIndex", &MoveWorkspaceRequest::to_index),
    codec::field("supportedSchemaVersion", &MoveWorkspaceRequest::supported_schema_version));

constexpr auto kRenameWorkspace = codec::record<RenameWorkspaceRequest>(
    "RenameWorkspaceRequest", kStrict, codec::field("workspaceId", &RenameWorkspaceRequest::workspace_id),
    codec::field("name", &RenameWorkspaceRequest::name),
    codec::field("supportedSchemaVersion", &RenameWorkspaceRequest::supported_schema_version));

constexpr auto kSetWorkspacePinned = codec::record<SetWorkspacePinnedRequest>(
    "SetWorkspacePinnedRequest", kStrict, codec::field("workspaceId", &SetWorkspacePinnedRequest::workspace_id),
    codec::field("pinned", &SetWorkspacePinnedRequest::pinned),
    codec::field("supportedSchemaVersion", &SetWorkspacePinnedRequest::supported_schema_version));

// Two commands share this record, so a member added here becomes required for both.
constexpr auto kWorkspaceFolder = codec::record<WorkspaceFolderRequest>(
    "WorkspaceFolderRequest", kStrict, codec::field("workspaceId", &WorkspaceFolderRequest::workspace_id),
    codec::field("supportedSchemaVersion", &WorkspaceFolderRequest::supported_schema_version));

// This record and the next have no supportedSchemaVersion, so a caller that sends one is refused
// for an unknown member. The owner field names its codec explicitly as the third argument.
constexpr auto kDropPaths = codec::record<InsertTerminalDropPathsRequest>(
    "InsertTerminalDropPathsRequest", kStrict, codec::field("sessionId", &InsertTerminalDropPathsRequest::session_id),
    codec::field("owner", &InsertTerminalDropPathsRequest::owner, kWorkspaceOwner),
    codec::field("paths", &InsertTerminalDropPathsRequest::paths));

// The image stays base64 text in bytes_base64; nothing is decoded at this stage. The struct's
// initial Png is no fallback, since a request without a format is refused.
constexpr auto kClipboardImage = codec::record<StageTerminalClipboardImageRequest>(
    "StageTerminalClipboardImageRequest", kStrict,
    codec::field("sessionId", &StageTerminalClipboardImageRequest::session_id),
    codec::field("owner", &StageTerminalClipboardImageRequest::owner, kWorkspaceOwner),
    codec::field("format", &StageTerminalClipboardImageRequest::format, kImageFormat),
    codec::field("bytesBase64", &StageTerminalClipboardImageRequest::bytes_base64));

}  // namespace

std::expected<AddWorkspaceRequest, core::JsonError> read_add_workspace_request(const core::Json& value,
                                                                               const std::string& path) {
  return kAddWorkspace.read(value, path);
}
std::expected<MoveWorkspaceRequest, core::JsonError> read_move_workspace_request(const core::Json& value,
                                                                                 const std::string& path) {
  return kMoveWorkspace.read(value, path);
}
std::expected<RenameWorkspaceRequest, core::JsonError> read_rename_workspace_request(const core::Json& value,
                                                                                     const std::string& path) {
  return kRenameWorkspace.read(value, path);
}
std::expected<SetWorkspacePinnedRequest, core::JsonError> read_set_workspace_pinned_request(const core::Json& value,
                                                                                            const std::string& path) {
  return kSetWorkspacePinned.read(value, path);
}
std::expected<WorkspaceFolderRequest, core::JsonError> read_workspace_folder_request(const core::Json& value,
                                                                                     const std::string& path) {
  return kWorkspaceFolder.read(value, path);
}
std::expected<InsertTerminalDropPathsRequest, core::JsonError> read_insert_terminal_drop_paths_request(
    const core::Json& value, const std::string& path) {
  return kDropPaths.read(value, path);
}
std::expected<StageTerminalClipboardImageRequest, core::JsonError> read_stage_terminal_clipboard_image_request(
    const core::Json& value, const std::string& path) {
  return kClipboardImage.read(value, path);
}

}  // namespace vz::app::workspaces
