#include "app/commands/command_requests.hpp"

#include <array>
#include <utility>

#include "libs/core/json_codec.hpp"

namespace vz::app::commands {
namespace {

namespace codec = core::codec;

constexpr std::array<std::pair<ChatAttachmentPickKind, std::string_view>, 2> kPickKinds = {{
    {ChatAttachmentPickKind::Files, "files"},
    {ChatAttachmentPickKind::Folder, "folder"},
}};

constexpr std::array<std::string_view, 2> kOriginKinds = {"terminal", "workspace"};

constexpr auto kOwner = codec::custom<domain::TerminalOwner>(
    [](const core::Json& value, const std::string& path) { return domain::read_terminal_owner(value, path); },
    [](const domain::TerminalOwner& owner) { return domain::to_json(owner); });

// Objects only: every member of the kind is required and no other accepted.
constexpr auto kOrigin =
    codec::internal("FileLinkOrigin", &FileLinkOrigin::value, "kind", kOriginKinds,
                    codec::record<FileLinkOrigin::Terminal>(
                        "FileLinkOrigin", codec::field("sessionId", &FileLinkOrigin::Terminal::session_id),
                        codec::field("owner", &FileLinkOrigin::Terminal::owner, kOwner)),
                    codec::record<FileLinkOrigin::Workspace>(
                        "FileLinkOrigin", codec::field("workspaceId", &FileLinkOrigin::Workspace::workspace_id)));

}  // namespace

std::expected<ChatAttachmentPickKind, core::JsonError> read_chat_attachment_pick_kind(const core::Json& value,
                                                                                      const std::string& path) {
  return core::read_enum<ChatAttachmentPickKind>(value, kPickKinds, path);
}

std::expected<FileLinkOrigin, core::JsonError> read_file_link_origin(const core::Json& value, const std::string& path) {
  return kOrigin.read(value, path);
}

core::Json to_json(const FileLinkOrigin& origin) { return kOrigin.write(origin); }

}  // namespace vz::app::commands
