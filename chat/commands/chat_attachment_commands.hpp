#pragma once

// The window's commands that stage the files and folders going with a chat
// message before it is sent, and take one off again:
//
//   pick_chat_attachments           the native file or folder picker
//   stage_chat_blob                 content the window holds (a paste)
//   stage_dropped_chat_attachments  what the user dropped on the window
//   release_chat_attachment         one staged attachment withdrawn
//
// Every body checks the schema version (named `schemaVersion` here) and
// the chat's id, begins one effect of the signed-in session (the picker
// only once its dialog has closed), checks that the chat is a local Claude
// Code or Codex conversation, sweeps stale snapshots and runs the store's
// work on the blocking pool. The caller check (main window only) is the
// dispatcher's. Bodies run as tasks of the shared runtime.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/session/signed_in_session.hpp"
#include "chat/commands/chat_view_shapes.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"
#include "platform/desktop/picker_gate.hpp"

namespace vz::core {
class BlockingPool;
}
namespace vz::chat {
class ChatService;
class NativeFileDrop;
}  // namespace vz::chat
namespace vz::platform {
class Dialogs;
}

namespace vz::chat_commands {

// JSON: "files", "folder".
enum class ChatAttachmentPickKind : std::uint8_t { Files, Folder };

struct PickChatAttachmentsRequest {
  std::uint16_t schema_version = 1;
  core::Uuid thread_id;
  ChatAttachmentPickKind kind = ChatAttachmentPickKind::Files;
};

struct StageChatBlobRequest {
  std::uint16_t schema_version = 1;
  core::Uuid thread_id;
  std::string display_name;
  std::string mime_type;
  std::string data_base64;
};

struct StageDroppedChatAttachmentsRequest {
  std::uint16_t schema_version = 1;
  core::Uuid thread_id;
  std::vector<std::string> paths;
};

struct ReleaseChatAttachmentRequest {
  std::uint16_t schema_version = 1;
  core::Uuid thread_id;
  core::Uuid resource_id;
};

VZ_DESCRIBED(PickChatAttachmentsRequest);
VZ_DESCRIBED(StageChatBlobRequest);
VZ_DESCRIBED(StageDroppedChatAttachmentsRequest);
VZ_DESCRIBED(ReleaseChatAttachmentRequest);

using ChatAttachmentsReply = std::expected<std::vector<ChatAttachmentShape>, domain::CommandFailure>;

// The dialog answers on the main thread; the body waits for it holding the
// application's picker gate but no effect, so an open picker never holds up a sign-out.
boost::asio::awaitable<ChatAttachmentsReply> pick_chat_attachments_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    std::shared_ptr<core::BlockingPool> pool, std::shared_ptr<platform::Dialogs> dialogs,
    std::shared_ptr<platform::PickerGate> gate, PickChatAttachmentsRequest request);
boost::asio::awaitable<std::expected<ChatAttachmentShape, domain::CommandFailure>> stage_chat_blob_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    std::shared_ptr<core::BlockingPool> pool, StageChatBlobRequest request);
// The window's drop event and this command reach the core in either order:
// a drop not recorded yet is waited for, up to 250 ms on the chat's clock.
boost::asio::awaitable<ChatAttachmentsReply> stage_dropped_chat_attachments_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    std::shared_ptr<core::BlockingPool> pool, std::shared_ptr<chat::NativeFileDrop> drops,
    StageDroppedChatAttachmentsRequest request);
boost::asio::awaitable<std::expected<void, domain::CommandFailure>> release_chat_attachment_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    std::shared_ptr<core::BlockingPool> pool, ReleaseChatAttachmentRequest request);

}  // namespace vz::chat_commands
