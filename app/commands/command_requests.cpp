/*
 * Turns a JSON value into a pick kind by looking it up in one small name table, passing the
 * caller's path along to the shared enum reader.
 */
#include "app/commands/command_requests.hpp"

#include <array>
#include <utility>

#include "libs/core/json/json_codec.hpp"

namespace vz::app::commands {
namespace {

namespace codec = core::codec;

// The array size is written out, so a further kind needs both a row and a larger count.
constexpr std::array<std::pair<ChatAttachmentPickKind, std::string_view>, 2> kPickKinds = {{
    {ChatAttachmentPickKind::Files, "files"},
    {ChatAttachmentPickKind::Folder, "folder"},
}};

}  // namespace

std::expected<ChatAttachmentPickKind, core::JsonError> read_chat_attachment_pick_kind(const core::Json& value,
                                                                                      const std::string& path) {
  return core::read_enum<ChatAttachmentPickKind>(value, kPickKinds, path);
}

}  // namespace vz::app::commands
