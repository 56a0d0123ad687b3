#include "app/commands/command_requests.hpp"

#include <array>
#include <utility>

#include "domain/value_json.hpp"

namespace vz::app::commands {
namespace {

constexpr std::array<std::pair<AgentMemoryEditKind, std::string_view>, 2> kEditKinds = {{
    {AgentMemoryEditKind::Structured, "structured"},
    {AgentMemoryEditKind::RawBuilderEdit, "rawBuilderEdit"},
}};

constexpr std::array<std::pair<ChatAttachmentPickKind, std::string_view>, 2> kPickKinds = {{
    {ChatAttachmentPickKind::Files, "files"},
    {ChatAttachmentPickKind::Folder, "folder"},
}};

constexpr std::array<std::string_view, 2> kOriginKinds = {"terminal", "workspace"};

}  // namespace

std::expected<AgentMemoryEditKind, core::JsonError> read_agent_memory_edit_kind(const core::Json& value,
                                                                                const std::string& path) {
  return core::read_enum<AgentMemoryEditKind>(value, kEditKinds, path);
}

std::expected<ChatAttachmentPickKind, core::JsonError> read_chat_attachment_pick_kind(const core::Json& value,
                                                                                      const std::string& path) {
  return core::read_enum<ChatAttachmentPickKind>(value, kPickKinds, path);
}

std::expected<FileLinkOrigin, core::JsonError> read_file_link_origin(const core::Json& value, const std::string& path) {
  // Objects only: the tagged reader's positional form is not one of ours.
  if (!value.is_object()) return std::unexpected(core::JsonError{path, "expected an object"});
  auto index = domain::read_tag(value, "kind", kOriginKinds, path, "FileLinkOrigin");
  if (!index) return std::unexpected(index.error());
  core::JsonObjectReader reader(value, path);
  reader.member("kind");
  FileLinkOrigin origin;
  if (*index == 0) {
    FileLinkOrigin::Terminal terminal{.session_id = domain::uuid_member(reader, "sessionId"), .owner = {}};
    if (auto owner = reader.nested<domain::TerminalOwner>(
            "owner", [](const core::Json& v, const std::string& p) { return domain::read_terminal_owner(v, p); })) {
      terminal.owner = std::move(*owner);
    }
    origin.value = std::move(terminal);
  } else {
    origin.value = FileLinkOrigin::Workspace{.workspace_id = domain::uuid_member(reader, "workspaceId")};
  }
  if (auto finished = reader.finish(core::UnknownMembers::Refuse); !finished) return std::unexpected(finished.error());
  return origin;
}

}  // namespace vz::app::commands
