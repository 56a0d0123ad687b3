#pragma once

// Values that appear inside the requests of several commands and belong to
// the command layer: how an Agent's memory is edited, what an attachment
// picker picks, and where a file link was clicked. The rest of each request
// is read with its command.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "agents/commands/agent_mind_commands.hpp"
#include "chat/commands/files/file_link_commands.hpp"
#include "domain/shell/terminal_owner.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::app::commands {

// How an Agent's memory is edited belongs to the Agent commands.
using agent_commands::AgentMemoryEditKind;
using agent_commands::read_agent_memory_edit_kind;

// Member `kind` of the `pick_chat_attachments` request: "files" or "folder".
enum class ChatAttachmentPickKind : std::uint8_t { Files, Folder };

std::expected<ChatAttachmentPickKind, core::JsonError> read_chat_attachment_pick_kind(const core::Json& value,
                                                                                      const std::string& path = "$");

// Member `origin` of the `resolve_file_link` request belongs to the file
// link command.
using vz::chat_commands::FileLinkOrigin;
using vz::chat_commands::read_file_link_origin;

}  // namespace vz::app::commands
