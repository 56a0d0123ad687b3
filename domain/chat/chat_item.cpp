#include "domain/chat/chat_item.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "libs/core/unicode.hpp"

namespace vz::domain {
namespace {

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

constexpr std::string_view kUsageMembers[] = {"inputTokens", "outputTokens", "costUsd"};

// At most `max` scalar values, found without counting past the limit.
bool at_most_scalars(std::string_view text, std::size_t max) {
  return core::clip_scalars(text, max).size() == text.size();
}

bool optional_label_ok(const std::optional<std::string>& text, std::size_t max_chars) {
  if (!text) return true;
  return at_most_scalars(*text, max_chars) && text->find('\0') == std::string::npos;
}

core::Json optional_text_json(const std::optional<std::string>& text) {
  return text ? core::Json(*text) : core::Json(nullptr);
}

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool attachment_ok(const LocalFileAttachment& attachment) {
  if (!valid_local_absolute_path(attachment.path)) return false;
  if (!valid_text(attachment.display_name, kAttachmentDisplayNameMaxChars)) return false;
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
  if (path.empty() || path.size() > kLocalPathMaxBytes || core::has_control(path)) return false;
  if (path.front() == '/') return true;
  if (path.size() > 2 && ascii_letter(path[0]) && path[1] == ':' && (path[2] == '/' || path[2] == '\\')) return true;
  return path.starts_with("\\\\");
}

std::expected<void, AppError> ChatItem::validate() const {
  const bool item_ok =
      valid_text(id, kChatItemIdMaxChars) && text.size() <= kChatItemTextMaxBytes &&
      attachments.size() <= kChatItemMaxAttachments && optional_label_ok(title, kChatItemTitleMaxChars) &&
      optional_label_ok(detail, kChatItemDetailMaxChars) && optional_label_ok(tool_name, kChatItemToolNameMaxChars);
  if (!item_ok) return std::unexpected(AppError::invalid_request("A chat transcript item is invalid."));
  for (const auto& attachment : attachments) {
    if (!attachment_ok(attachment)) return std::unexpected(AppError::invalid_request("A chat attachment is invalid."));
  }
  return {};
}

// ---------------------------------------------------------------------------
// JSON

core::Json to_json(ChatItemKind kind) { return core::Json(std::string(chat_item_kind_name(kind))); }

core::Json to_json(ChatItemStatus status) { return core::Json(std::string(chat_item_status_name(status))); }

core::Json to_json(const LocalFileAttachment& attachment) {
  core::Json out = core::Json::object();
  out["path"] = attachment.path;
  out["displayName"] = attachment.display_name;
  out["isDirectory"] = attachment.is_directory;
  out["byteSize"] = attachment.byte_size ? core::Json(*attachment.byte_size) : core::Json(nullptr);
  return out;
}

core::Json to_json(const ChatItem& item) {
  core::Json out = core::Json::object();
  out["id"] = item.id;
  out["kind"] = to_json(item.kind);
  out["text"] = item.text;
  out["title"] = optional_text_json(item.title);
  out["detail"] = optional_text_json(item.detail);
  out["toolName"] = optional_text_json(item.tool_name);
  out["status"] = item.status ? to_json(*item.status) : core::Json(nullptr);
  out["streaming"] = item.streaming;
  out["exitCode"] = item.exit_code ? core::Json(*item.exit_code) : core::Json(nullptr);
  out["createdAtUnixMs"] = item.created_at_unix_ms;
  core::Json attachments = core::Json::array();
  for (const auto& attachment : item.attachments) attachments.push_back(to_json(attachment));
  out["attachments"] = std::move(attachments);
  return out;
}

core::Json to_json(const ChatUsage& usage) {
  core::Json out = core::Json::object();
  out["inputTokens"] = usage.input_tokens;
  out["outputTokens"] = usage.output_tokens;
  // nlohmann writes a non-finite number as null, which is the stored form.
  out["costUsd"] = usage.cost_usd;
  return out;
}

std::expected<ChatItemKind, core::JsonError> read_chat_item_kind(const core::Json& value, const std::string& path) {
  return core::read_enum<ChatItemKind>(value, kKindNames, path);
}

std::expected<ChatItemStatus, core::JsonError> read_chat_item_status(const core::Json& value, const std::string& path) {
  return core::read_enum<ChatItemStatus>(value, kStatusNames, path);
}

std::expected<LocalFileAttachment, core::JsonError> read_local_file_attachment(const core::Json& value,
                                                                               const std::string& path) {
  core::JsonObjectReader reader(value, path, "struct LocalFileAttachment");
  LocalFileAttachment out;
  out.path = reader.string("path");
  out.display_name = reader.string("displayName");
  out.is_directory = reader.boolean("isDirectory");
  out.byte_size = reader.optional_integer_as<std::int64_t>("byteSize");
  if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
  return out;
}

std::expected<ChatItem, core::JsonError> read_chat_item(const core::Json& value, const std::string& path) {
  core::JsonObjectReader reader(value, path, "struct ChatItem");
  ChatItem out;
  out.id = reader.string("id");
  out.kind = reader.enumeration<ChatItemKind>("kind", kKindNames);
  out.text = reader.string("text");
  out.title = reader.optional_string("title");
  out.detail = reader.optional_string("detail");
  out.tool_name = reader.optional_string("toolName");
  out.status = reader.optional_enumeration<ChatItemStatus>("status", kStatusNames);
  out.streaming = reader.boolean("streaming");
  out.exit_code = reader.optional_integer_as<std::int32_t>("exitCode");
  out.created_at_unix_ms = reader.integer_as<std::int64_t>("createdAtUnixMs");
  auto attachments = reader.nested<std::vector<LocalFileAttachment>>(
      "attachments", [](const core::Json& list, const std::string& list_path) {
        return core::read_array<LocalFileAttachment>(list, list_path,
                                                     [](const core::Json& element, const std::string& element_path) {
                                                       return read_local_file_attachment(element, element_path);
                                                     });
      });
  if (attachments) out.attachments = std::move(*attachments);
  if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
  return out;
}

std::expected<ChatUsage, core::JsonError> read_chat_usage(const core::Json& value, const std::string& path) {
  core::JsonObjectReader reader(value, path, "struct ChatUsage", kUsageMembers);
  ChatUsage out;
  out.input_tokens = reader.unsigned_integer("inputTokens");
  out.output_tokens = reader.unsigned_integer("outputTokens");
  out.cost_usd = reader.number("costUsd");
  if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
  return out;
}

}  // namespace vz::domain
