/*
 * Maps the JSON of the workspace and terminal file requests to their structs, one constant codec
 * record per struct. The two custom codecs at the top handle members whose type has its own reader
 * and writer, and the records that need them name them as a field's third argument. The describe
 * lines at the end attach the records to the types declared in the header.
 */
#include "terminals/workspaces/workspace_requests.hpp"

#include "libs/core/json/json_codec.hpp"

namespace vz::terminals::workspaces {
namespace {

namespace codec = core::codec;

// Since arrays are accepted, the order of the fields in each record is part of the wire format;
// swapping two would read an array's values into the wrong members.
constexpr codec::Policy kStrict{.positional = codec::Positional::Allowed};

constexpr auto kWorkspaceOwner = codec::custom<domain::TerminalOwner>(
    [](const core::Json& value, const std::string& path) { return domain::read_terminal_owner(value, path); },
    [](const domain::TerminalOwner& owner) { return domain::to_json(owner); });

constexpr auto kImageFormat = codec::custom<TerminalImageFormat>(
    [](const core::Json& value, const std::string& path) { return read_terminal_image_format(value, path); },
    [](const TerminalImageFormat& format) { return core::Json(format_name(format)); });

constexpr auto kAddWorkspace = codec::record<AddWorkspaceRequest>(
    "AddWorkspaceRequest", kStrict,
    codec::field("supportedSchemaVersion", &AddWorkspaceRequest::supported_schema_version));

// As an array, an identifier followed by 2 and 1 gives `to_index` 2 and schema version 1. Both are
// numbers, so a swapped order could go unnoticed. The index is not compared with the length of the
// list here.
constexpr auto kMoveWorkspace = codec::record<MoveWorkspaceRequest>(
    "MoveWorkspaceRequest", kStrict, codec::field("workspaceId", &MoveWorkspaceRequest::workspace_id),
    codec::field("toIndex", &MoveWorkspaceRequest::to_index),
    codec::field("supportedSchemaVersion", &MoveWorkspaceRequest::supported_schema_version));

// The name is taken as sent; this record sets no rule on its length or on empty text.
constexpr auto kRenameWorkspace = codec::record<RenameWorkspaceRequest>(
    "RenameWorkspaceRequest", kStrict, codec::field("workspaceId", &RenameWorkspaceRequest::workspace_id),
    codec::field("name", &RenameWorkspaceRequest::name),
    codec::field("supportedSchemaVersion", &RenameWorkspaceRequest::supported_schema_version));

constexpr auto kSetWorkspacePinned = codec::record<SetWorkspacePinnedRequest>(
    "SetWorkspacePinnedRequest", kStrict, codec::field("workspaceId", &SetWorkspacePinnedRequest::workspace_id),
    codec::field("pinned", &SetWorkspacePinnedRequest::pinned),
    codec::field("supportedSchemaVersion", &SetWorkspacePinnedRequest::supported_schema_version));

constexpr auto kWorkspaceFolder = codec::record<WorkspaceFolderRequest>(
    "WorkspaceFolderRequest", kStrict, codec::field("workspaceId", &WorkspaceFolderRequest::workspace_id),
    codec::field("supportedSchemaVersion", &WorkspaceFolderRequest::supported_schema_version));

// Neither this record nor the next has a schema version, so a request that sends one is refused
// for an unknown member.
constexpr auto kDropPaths = codec::record<InsertTerminalDropPathsRequest>(
    "InsertTerminalDropPathsRequest", kStrict, codec::field("sessionId", &InsertTerminalDropPathsRequest::session_id),
    codec::field("owner", &InsertTerminalDropPathsRequest::owner, kWorkspaceOwner),
    codec::field("paths", &InsertTerminalDropPathsRequest::paths));

// The image stays base64 text at this point. The struct's Png default never stands in for a format
// left out, because the member is required.
constexpr auto kClipboardImage = codec::record<StageTerminalClipboardImageRequest>(
    "StageTerminalClipboardImageRequest", kStrict,
    codec::field("sessionId", &StageTerminalClipboardImageRequest::session_id),
    codec::field("owner", &StageTerminalClipboardImageRequest::owner, kWorkspaceOwner),
    codec::field("format", &StageTerminalClipboardImageRequest::format, kImageFormat),
    codec::field("bytesBase64", &StageTerminalClipboardImageRequest::bytes_base64));

}  // namespace

// These stand outside the unnamed namespace, next to the types they describe. A new request needs
// its record above, its declaration in the header and a line here.
VZ_DESCRIBE(kAddWorkspace)
VZ_DESCRIBE(kMoveWorkspace)
VZ_DESCRIBE(kRenameWorkspace)
VZ_DESCRIBE(kSetWorkspacePinned)
VZ_DESCRIBE(kWorkspaceFolder)
VZ_DESCRIBE(kDropPaths)
VZ_DESCRIBE(kClipboardImage)

}  // namespace vz::terminals::workspaces
