#pragma once

// The transcript of a chat: items, the files attached to a prompt, and token
// and cost amounts.
//
// Items arrive whole from the engine parsers and the chat runs, or grow while
// text streams in (ChatThread::append_delta_at). They are written inside the
// thread's JSON payload, whose SHA-256 is the thread's revision, so the JSON
// forms here are byte-exact: member order, null for an absent optional value
// and the enumeration names below are stored data and never change.
//
// Plain values; any thread may use them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/app_error.hpp"
#include "domain/chat/chat_payload_visitor.hpp"
#include "libs/core/json/json.hpp"

namespace vz::domain {

// Limits of one item.
inline constexpr std::size_t kChatItemIdMaxChars = 256;
inline constexpr std::size_t kChatItemTextMaxBytes = 8u * 1024u * 1024u;
inline constexpr std::size_t kChatItemTitleMaxChars = 512;
inline constexpr std::size_t kChatItemDetailMaxChars = 4096;
inline constexpr std::size_t kChatItemToolNameMaxChars = 512;
inline constexpr std::size_t kChatItemMaxAttachments = 20;
inline constexpr std::size_t kLocalPathMaxBytes = 4096;
inline constexpr std::size_t kAttachmentDisplayNameMaxChars = 255;
inline constexpr std::size_t kChatTitleMaxGraphemes = 160;
inline constexpr std::size_t kChatTitleMaxBytes = 4096;

// What an item is. JSON: "user", "assistant", "reasoning", "tool", "command",
// "error", "note".
enum class ChatItemKind : std::uint8_t {
  User,       // a prompt of the user
  Assistant,  // a reply of the agent; every item made by a streamed text delta
  Reasoning,  // the agent's visible reasoning
  Tool,       // a tool call of the agent
  Command,    // a shell command run by the agent
  Error,      // a failure shown in the transcript
  Note,       // an informational note
};

// Progress of a tool or command item. JSON: "inProgress", "completed", "failed".
enum class ChatItemStatus : std::uint8_t { InProgress, Completed, Failed };

std::string_view chat_item_kind_name(ChatItemKind kind);
std::string_view chat_item_status_name(ChatItemStatus status);

// A file or folder attached to a user's prompt.
struct LocalFileAttachment {
  std::string path;          // absolute local path (valid_local_absolute_path)
  std::string display_name;  // 1 to 255 characters, no control character
  bool is_directory = false;
  std::optional<std::int64_t> byte_size;  // files only, not negative

  friend bool operator==(const LocalFileAttachment&, const LocalFileAttachment&) = default;
};

// One transcript entry. Field order is the JSON member order.
struct ChatItem {
  std::string id;  // unique within the thread; 1 to 256 characters, no control character
  ChatItemKind kind = ChatItemKind::Assistant;
  std::string text;                      // at most 8 MiB, any characters
  std::optional<std::string> title;      // what ran (tool, command); <= 512 characters, no NUL
  std::optional<std::string> detail;     // e.g. a tool's input summary; <= 4,096 characters, no NUL
  std::optional<std::string> tool_name;  // the engine's tool name; plugin redaction keys on it
  std::optional<ChatItemStatus> status;
  bool streaming = false;  // text is still arriving
  std::optional<std::int32_t> exit_code;
  std::int64_t created_at_unix_ms = 0;
  std::vector<LocalFileAttachment> attachments;  // user prompts only; at most 20

  // Checks the limits above; kind, status, streaming flag, exit code and time
  // are not restricted. Fails with "A chat transcript item is invalid." or,
  // for an attachment, "A chat attachment is invalid."
  std::expected<void, AppError> validate() const;

  friend bool operator==(const ChatItem&, const ChatItem&) = default;
};

// Tokens and cost: a thread's totals or one turn's amounts.
struct ChatUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost_usd = 0.0;  // finite and not negative wherever it is stored

  // IEEE comparison of the cost (-0.0 equals 0.0, NaN equals nothing).
  friend bool operator==(const ChatUsage&, const ChatUsage&) = default;
};

// 1 to `max_chars` characters (Unicode scalar values), none a control
// character. The text is taken as it is: nothing is trimmed.
bool valid_text(std::string_view text, std::size_t max_chars);
// 1 to 160 extended grapheme clusters, at most 4,096 bytes, no control character.
bool valid_title(std::string_view title);
// A local path as attachments and places hold it: 1 to 4,096 bytes, no
// control character, and absolute ("/...", "C:/" or "C:\...", or "\\...").
bool valid_local_absolute_path(std::string_view path);

// JSON forms. Readers are strict: unknown and repeated members, values
// outside an enumeration and wrong types are refused; optional members also
// accept null.
core::Json to_json(ChatItemKind kind);
core::Json to_json(ChatItemStatus status);
core::Json to_json(const LocalFileAttachment& attachment);
core::Json to_json(const ChatItem& item);
// The item's JSON in pieces, its text as a string piece of its own (never
// copied into a document). False when the visitor stopped the walk.
bool visit_chat_item_json(const ChatItem& item, ChatPayloadVisitor& visitor);
core::Json to_json(const ChatUsage& usage);  // a non-finite cost is written as null

std::expected<ChatItemKind, core::JsonError> read_chat_item_kind(const core::Json& value,
                                                                 const std::string& path = "$");
std::expected<ChatItemStatus, core::JsonError> read_chat_item_status(const core::Json& value,
                                                                     const std::string& path = "$");
std::expected<LocalFileAttachment, core::JsonError> read_local_file_attachment(const core::Json& value,
                                                                               const std::string& path = "$");
std::expected<ChatItem, core::JsonError> read_chat_item(const core::Json& value, const std::string& path = "$");
// Also accepts the positional form [inputTokens, outputTokens, costUsd].
std::expected<ChatUsage, core::JsonError> read_chat_usage(const core::Json& value, const std::string& path = "$");

}  // namespace vz::domain
