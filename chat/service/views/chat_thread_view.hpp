#pragma once

// The forms in which one chat leaves the core: `ChatThreadView` with its
// `ChatItemView`s and `ChatAttachmentView`s.
//
// A view shows what the window and the companion may see and nothing more:
//   - never the places, resume cursor, hand-off and builder flags, engine
//     totals, task workspace, attachment paths or stored item ids;
//   - items under presentation ids ("item-" and 32 hex digits of a SHA-256
//     of the thread id and the item id), stable across projections and
//     distinct between chats;
//   - tool and command items only as "Operation: <label>\nStatus: <word>"
//     (their raw input and output stay in the core);
//   - an error item's text only when it is a curated diagnostic;
//   - plan text with credential-shaped content replaced.
// A thread whose payload or view would pass 16 MiB of JSON is refused as
// read-only; both sizes are counted by the writers that make the reply, so
// the counted size and the reply agree byte for byte.
//
// Plain values and pure functions; any thread may call them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/attachments/chat_attachment_store.hpp"
#include "chat/service/views/chat_provider_view.hpp"
#include "domain/chat/chat_application_error.hpp"
#include "domain/chat/chat_thread.hpp"
#include "domain/chat/runs/tool_approval.hpp"

namespace vz::core {
class JsonSink;
}

namespace vz::chat {

using core::JsonSink;

inline constexpr std::uint64_t kChatViewByteLimit = 16u * 1024u * 1024u;
inline constexpr std::uint16_t kChatViewSchemaVersion = 1;
inline constexpr std::string_view kUncuratedProviderError = "The provider could not complete this turn.";

struct ChatItemView {
  std::string id;  // presentation id, never the stored one
  domain::ChatItemKind kind = domain::ChatItemKind::Assistant;
  std::string text;
  std::optional<std::string> title;
  std::optional<std::string> detail;
  std::optional<domain::ChatItemStatus> status;  // null when the item has none
  bool streaming = false;
  std::optional<std::int32_t> exit_code;
  std::int64_t created_at_unix_ms = 0;
  std::vector<ChatAttachmentView> attachments;
  // A live run's tool call whose approval dialog is open; written
  // ("waitingForApproval": true) only when set.
  bool waiting_for_approval = false;

  friend bool operator==(const ChatItemView&, const ChatItemView&) = default;
};

struct ChatThreadView {
  std::string revision;
  core::Uuid id;
  std::optional<core::Uuid> profile_id;
  std::uint64_t place_count = 0;
  std::optional<core::Uuid> routine_id;
  ChatProviderView provider = ChatProviderView::Claude;
  std::optional<double> tab_order;  // written as null when not finite
  std::string title;
  std::optional<domain::ChatTitleOrigin> title_origin;
  std::vector<ChatItemView> items;
  domain::ChatRunMode mode = domain::ChatRunMode::AcceptEdits;
  bool plan = false;
  std::vector<domain::ChatPlan> plans;  // markdown redacted
  std::optional<core::Uuid> active_plan_id;
  std::optional<std::string> model;
  std::vector<domain::ChatProviderOptionSelection> provider_options;
  domain::ChatThreadStatus status = domain::ChatThreadStatus::Idle;
  domain::ChatUsage usage;
  std::optional<core::Uuid> workspace_id;
  bool pinned = false;
  std::optional<domain::PendingToolApproval> pending_approval;  // live runs only
  std::int64_t created_at_unix_ms = 0;
  std::int64_t updated_at_unix_ms = 0;

  friend bool operator==(const ChatThreadView&, const ChatThreadView&) = default;
};

// "item-" and the first 32 hex digits of SHA-256(thread id bytes, item id).
std::string presentation_item_id(const core::Uuid& thread_id, std::string_view item_id);
// A version-5-shaped UUID from SHA-256(thread id bytes, item id, the
// attachment's position as 8 little-endian bytes, its stored path).
core::Uuid attachment_resource_id(const core::Uuid& thread_id, std::string_view item_id, std::uint64_t position,
                                  std::string_view path);

ChatItemView project_item(const domain::ChatThread& thread, const domain::ChatItem& item);

inline constexpr std::string_view kWaitingForApproval = "Waiting for your approval";
// Shows a tool item in progress as waiting for the user's answer in an
// approval dialog: "Operation: <label>\nStatus: Waiting for your approval"
// and `waiting_for_approval` set. Any other item stays as it is.
void show_waiting_for_approval(ChatItemView& view);

// The thread's view with its freshly computed revision.
std::expected<ChatThreadView, domain::ChatApplicationError> project_thread(const domain::ChatThread& thread);
// chat_thread_view_json of project_thread(thread) byte for byte, or its
// error: the view written once, straight from the thread (no view is
// built), and measured as it is written.
std::expected<std::string, domain::ChatApplicationError> project_thread_json(const domain::ChatThread& thread);
// The view with a revision already known. Not found for an engine that
// cannot chat; read-only when the payload or the view passes 16 MiB.
std::expected<ChatThreadView, domain::ChatApplicationError> project_thread_with_revision(
    const domain::ChatThread& thread, std::string revision);
// The same view of a thread the caller gives up, its items' texts moved
// into the view rather than copied.
std::expected<ChatThreadView, domain::ChatApplicationError> project_thread_with_revision(domain::ChatThread&& thread,
                                                                                         std::string revision);

// Room for the thread's view as written, so that a long chat's text is not
// moved as it grows.
std::size_t thread_view_estimate(const domain::ChatThread& thread);
// write_chat_thread_view of project_thread_with_revision(thread, revision)
// byte for byte into `sink`, or its error: the view written once, straight
// from the thread (no view is built), and measured as it is written.
// `payload_bytes`, when given, is the length of the thread's JSON form as
// the caller knows it (its last store wrote that form), measured in place
// of the payload. After a failure the sink holds part of a view.
std::expected<void, domain::ChatApplicationError> write_thread_with_revision(const domain::ChatThread& thread,
                                                                             std::string revision,
                                                                             std::optional<std::uint64_t> payload_bytes,
                                                                             JsonSink& sink);

// JSON writers: every member always written, in the order of the structs.
bool write_chat_attachment_view(const ChatAttachmentView& view, JsonSink& sink);
bool write_chat_item_view(const ChatItemView& view, JsonSink& sink);
bool write_chat_thread_view(const ChatThreadView& view, JsonSink& sink);
std::string chat_thread_view_json(const ChatThreadView& view);
std::string chat_item_view_json(const ChatItemView& view);

// A byte range [start, end) of a text.
struct TextRange {
  std::size_t start = 0;
  std::size_t end = 0;
};
// The text with each range, in ascending order, replaced by `replacement`;
// a range that starts before the end of the previous one is skipped. Range
// ends lie on character boundaries within the text (the caller's duty).
std::string without_ranges(std::string_view text, std::span<const TextRange> ranges, std::string_view replacement);

}  // namespace vz::chat
