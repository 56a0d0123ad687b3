/*
 * Checks transcript items and converts them to and from JSON. Each stored type has one codec table
 * that both its writer and its reader use, so the two directions cannot drift apart; validate is a
 * separate step that the readers do not run. An item has a second way out, visit_chat_item_json,
 * which walks the same table piece by piece to spare a copy of the text and has to yield the same
 * bytes as to_json.
 */
#include "domain/chat/chat_item.hpp"

#include <array>
#include <optional>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "domain/chat/payload_members.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::domain {
namespace {

// Serves both the codec and chat_item_kind_name, so a kind added to the enumeration needs its row
// here.
constexpr std::pair<ChatItemKind, std::string_view> kKindNames[] = {
    {ChatItemKind::User, "user"}, {ChatItemKind::Assistant, "assistant"}, {ChatItemKind::Reasoning, "reasoning"},
    {ChatItemKind::Tool, "tool"}, {ChatItemKind::Command, "command"},     {ChatItemKind::Error, "error"},
    {ChatItemKind::Note, "note"},
};

constexpr std::pair<ChatItemStatus, std::string_view> kStatusNames[] = {
    {ChatItemStatus::InProgress, "inProgress"},
    {ChatItemStatus::Completed, "completed"},
    {ChatItemStatus::Failed, "failed"},
};

namespace codec = core::codec;

constexpr auto kKind = codec::enumeration(kKindNames);
constexpr auto kStatus = codec::enumeration(kStatusNames);

constexpr auto kAttachment =
    codec::record<LocalFileAttachment>("struct LocalFileAttachment", codec::field("path", &LocalFileAttachment::path),
                                       codec::field("displayName", &LocalFileAttachment::display_name),
                                       codec::field("isDirectory", &LocalFileAttachment::is_directory),
                                       codec::field("byteSize", &LocalFileAttachment::byte_size));

constexpr auto kItem = codec::record<ChatItem>(
    "struct ChatItem", codec::field("id", &ChatItem::id), codec::field("kind", &ChatItem::kind, kKind),
    codec::field("text", &ChatItem::text), codec::field("title", &ChatItem::title),
    codec::field("detail", &ChatItem::detail), codec::field("toolName", &ChatItem::tool_name),
    codec::field("status", &ChatItem::status, kStatus), codec::field("streaming", &ChatItem::streaming),
    codec::field("exitCode", &ChatItem::exit_code), codec::field("createdAtUnixMs", &ChatItem::created_at_unix_ms),
    codec::field("attachments", &ChatItem::attachments, codec::array_of(codec::nested(kAttachment))));

// nlohmann writes a non-finite cost as null, which is the stored form.
constexpr auto kUsage = codec::record<ChatUsage>("struct ChatUsage", {.positional = codec::Positional::Allowed},
                                                 codec::field("inputTokens", &ChatUsage::input_tokens),
                                                 codec::field("outputTokens", &ChatUsage::output_tokens),
                                                 codec::field("costUsd", &ChatUsage::cost_usd));

// At most `max` scalar values, found without counting past the limit.
bool at_most_scalars(std::string_view text, std::size_t max) {
  // The clip returns the whole text only when it fits: with a limit of 3, "abcd" comes back as 3
  // bytes against 4 and fails.
  return core::clip_scalars(text, max).size() == text.size();
}

// Looser than valid_text: an absent or empty label passes, and so do newlines and other control
// characters except NUL.
bool optional_label_ok(const std::optional<std::string>& text, std::size_t max_chars) {
  if (!text) return true;
  return at_most_scalars(*text, max_chars) && text->find('\0') == std::string::npos;
}

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool attachment_ok(const LocalFileAttachment& attachment) {
  if (!valid_local_absolute_path(attachment.path)) return false;
  if (!valid_text(attachment.display_name, kAttachmentDisplayNameMaxChars)) return false;
  // A folder that carries a size is refused, as is a negative size; zero passes. A file without a
  // size is accepted too.
  if (attachment.byte_size) return *attachment.byte_size >= 0 && !attachment.is_directory;
  return true;
}

}  // namespace

std::string_view chat_item_kind_name(ChatItemKind kind) { return core::enum_name<ChatItemKind>(kind, kKindNames); }

std::string_view chat_item_status_name(ChatItemStatus status) {
  return core::enum_name<ChatItemStatus>(status, kStatusNames);
}

bool valid_text(std::string_view text, std::size_t max_chars) {
  return !text.empty() && at_most_scalars(text, max_chars) && !core::has_control(text);
}

bool valid_title(std::string_view title) {
  // Bytes first: the grapheme count of a long text is the costly check.
  if (title.empty() || title.size() > kChatTitleMaxBytes || core::has_control(title)) return false;
  return core::grapheme_count(title) <= kChatTitleMaxGraphemes;
}

bool valid_local_absolute_path(std::string_view path) {
  // The empty case has to be ruled out first, since front() needs a character.
  if (path.empty() || path.size() > kLocalPathMaxBytes || core::has_control(path)) return false;
  if (path.front() == '/') return true;
  // The length test guards path[2]. "C:/" passes, while "C:" and "C:notes" are refused because no
  // separator follows the colon.
  if (path.size() > 2 && ascii_letter(path[0]) && path[1] == ':' && (path[2] == '/' || path[2] == '\\')) return true;
  // Only the two leading backslashes of a network path are checked, not that a server or share
  // follows.
  return path.starts_with("\\\\");
}

std::expected<void, AppError> ChatItem::validate() const {
  // The id and the labels are limited in characters but the text in bytes, so a text of up to 8
  // MiB is not scanned. A failure here is reported ahead of a bad attachment and does not tell
  // which limit was broken.
  const bool item_ok =
      valid_text(id, kChatItemIdMaxChars) && text.size() <= kChatItemTextMaxBytes &&
      attachments.size() <= kChatItemMaxAttachments && optional_label_ok(title, kChatItemTitleMaxChars) &&
      optional_label_ok(detail, kChatItemDetailMaxChars) && optional_label_ok(tool_name, kChatItemToolNameMaxChars);
  if (!item_ok) return std::unexpected(AppError::invalid_request("A chat transcript item is invalid."));
  // The count was checked above, so at most 20 attachments are looked at, and the first bad one
  // ends the check.
  for (const auto& attachment : attachments) {
    if (!attachment_ok(attachment)) return std::unexpected(AppError::invalid_request("A chat attachment is invalid."));
  }
  return {};
}

// ---------------------------------------------------------------------------
// JSON

core::Json to_json(ChatItemKind kind) { return kKind.write(kind); }

core::Json to_json(ChatItemStatus status) { return kStatus.write(status); }

core::Json to_json(const LocalFileAttachment& attachment) { return kAttachment.write(attachment); }

core::Json to_json(const ChatItem& item) { return kItem.write(item); }

// The callback takes over two members and leaves the others to the general walk by returning
// nullopt. A bool means the member has been dealt with, and false passes on that the visitor
// stopped.
bool visit_chat_item_json(const ChatItem& item, ChatPayloadVisitor& visitor) {
  return payload::visit_members(kItem, item, visitor, [&](const auto& field, auto& names) -> std::optional<bool> {
    // Pointers to members of different types cannot be compared, hence the if constexpr. The id
    // has the same type as the text, so the pointer itself must be compared as well.
    if constexpr (std::is_same_v<decltype(field.member), std::string ChatItem::*>) {
      if (field.member == &ChatItem::text) return names(field.name) && visitor.text(item.*field.member);
    }
    // Most items have no attachments: their empty list is written as its
    // codec writes it, without making a value for each of thousands.
    if constexpr (std::is_same_v<decltype(field.member), std::vector<LocalFileAttachment> ChatItem::*>) {
      // No other member has this type, so the type alone picks out the attachments. A list with
      // entries falls through to nullopt.
      if (item.attachments.empty()) return names(field.name) && visitor.raw("[]");
    }
    return std::nullopt;
  });
}

core::Json to_json(const ChatUsage& usage) { return kUsage.write(usage); }

std::expected<ChatItemKind, core::JsonError> read_chat_item_kind(const core::Json& value, const std::string& path) {
  return kKind.read(value, path);
}

std::expected<ChatItemStatus, core::JsonError> read_chat_item_status(const core::Json& value, const std::string& path) {
  return kStatus.read(value, path);
}

std::expected<LocalFileAttachment, core::JsonError> read_local_file_attachment(const core::Json& value,
                                                                               const std::string& path) {
  return kAttachment.read(value, path);
}

std::expected<ChatItem, core::JsonError> read_chat_item(const core::Json& value, const std::string& path) {
  // The limits of validate are not applied here, so a caller that needs them has to check the item
  // after reading it.
  return kItem.read(value, path);
}

std::expected<ChatUsage, core::JsonError> read_chat_usage(const core::Json& value, const std::string& path) {
  return kUsage.read(value, path);
}

}  // namespace vz::domain
