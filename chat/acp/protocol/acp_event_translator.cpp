/*
 * Turns an agent's updates into chat events one at a time, and holds the helpers that shorten or
 * escape tool text for display. translate picks a handler by the update's kind: prose streams text
 * into an open item, tool_call folds updates into one record per call id, and plan writes a note.
 * The handlers share the turn number, which is part of their item ids, and the ids of the open
 * message and thought, which tool_call resets so that later prose starts a new item. A turn runs
 * from begin_turn through the updates to finish_turn, which closes the prose items and drops the
 * tool call records.
 */
#include "chat/acp/protocol/acp_event_translator.hpp"

#include <cstdio>
#include <limits>

#include "libs/core/text/unicode.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat::acp {
namespace {

using domain::ChatEngineEvent;
using domain::ChatEngineEvents;
using domain::ChatItem;
using domain::ChatItemKind;
using domain::ChatItemStatus;

// Counted in Unicode scalars, not bytes, so 200 accented letters still fit.
constexpr std::size_t kClipChars = 200;

// Stops at the largest value instead of wrapping to 0, which would bring back numbers already used
// in item ids.
std::uint64_t raised(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// Accepts null and non-objects, so lookups can be nested without checks in between. The result
// points into `object` and is valid only as long as that document is. A member that is present but
// JSON null gives a non-null pointer; callers that treat null as absent must test for it.
const core::Json* update_member(const core::Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto found = object->find(key);
  return found == object->end() ? nullptr : &*found;
}

std::optional<std::string> update_text(const core::Json* object, std::string_view key) {
  const core::Json* value = update_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// For members where an empty string means "not given", so that it cannot overwrite a value learned
// earlier.
std::optional<std::string> update_non_empty_text(const core::Json* object, std::string_view key) {
  auto text = update_text(object, key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// True for empty text as well, which approval_detail relies on to pass over a command that joins
// to nothing.
bool only_white_space(std::string_view text) {
  bool blank = true;
  core::for_each_scalar(text, [&](char32_t c) {
    if (!core::is_white_space(c)) blank = false;
  });
  return blank;
}

// Nullopt for an unknown word lets tool_call keep the status it already has.
std::optional<ChatItemStatus> tool_status(std::string_view status) {
  if (status == "pending" || status == "in_progress" || status == "inProgress") return ChatItemStatus::InProgress;
  if (status == "completed") return ChatItemStatus::Completed;
  if (status == "failed") return ChatItemStatus::Failed;
  return std::nullopt;
}

// Skips elements that are not strings: ["ls", "-la", 3] gives "ls -la". The flag, rather than a
// test for empty output, keeps the separator after a leading empty string.
std::string joined_strings(const core::Json& array) {
  std::string out;
  bool first = true;
  for (const auto& element : array) {
    if (!element.is_string()) continue;
    if (!first) out += ' ';
    out += element.get_ref<const std::string&>();
    first = false;
  }
  return out;
}

// The content text of a tool call's "content" array.
std::string tool_content_text(const core::Json& content) {
  std::string out;
  bool first = true;
  // An empty piece still counts as a piece, so a diff without any members adds a bare line break
  // after earlier output.
  auto add_piece = [&](const std::string& piece) {
    if (!first) out += '\n';
    out += piece;
    first = false;
  };
  for (const auto& element : content) {
    if (!element.is_object()) continue;
    auto type = update_text(&element, "type");
    if (type == "diff") {
      std::vector<std::string> lines;
      if (auto path = update_text(&element, "path")) lines.push_back(*path);
      // An empty old text gets no "-" line, while an empty new text below still gives a lone "+".
      if (auto old_text = update_non_empty_text(&element, "oldText")) lines.push_back("-" + *old_text);
      if (auto new_text = update_text(&element, "newText")) lines.push_back("+" + *new_text);
      std::string piece;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) piece += '\n';
        piece += lines[i];
      }
      add_piece(piece);
    } else if (type == "content") {
      auto text = text_from_content_block(update_member(&element, "content"));
      if (text && !text->empty()) add_piece(*text);
    }
  }
  return out;
}

// The order of the keys is the order of preference: with both "file_path" and "url" given, the
// file path wins. A key with an empty or non-string value is passed over.
std::optional<std::string> first_path_like(const core::Json* raw_input) {
  for (std::string_view key : {"path", "file_path", "pattern", "query", "url"}) {
    if (auto text = update_non_empty_text(raw_input, key)) return text;
  }
  return std::nullopt;
}

// Looks at the first location alone; if that has no usable path, later ones are not tried.
std::optional<std::string> first_location_path(const core::Json* locations) {
  if (locations == nullptr || !locations->is_array() || locations->empty()) return std::nullopt;
  return update_non_empty_text(&locations->front(), "path");
}

// Prefers a location to the command, the reverse of approval_detail: an item's line names the file
// touched, while an approval must show what would run. A nullopt leaves the detail of an earlier
// update in place.
std::optional<std::string> tool_detail_of(const core::Json& update) {
  if (auto path = first_location_path(update_member(&update, "locations"))) return path;
  const core::Json* raw_input = update_member(&update, "rawInput");
  if (raw_input == nullptr || !raw_input->is_object()) return std::nullopt;
  const core::Json* command = update_member(raw_input, "command");
  if (command != nullptr && command->is_string() && !command->get_ref<const std::string&>().empty()) {
    return clip(command->get_ref<const std::string&>());
  }
  // An array without any usable string joins to nothing and falls through to the path-like
  // members.
  if (command != nullptr && command->is_array()) {
    std::string joined = joined_strings(*command);
    if (!joined.empty()) return clip(joined);
  }
  if (auto text = first_path_like(raw_input)) return clip(*text);
  return std::nullopt;
}

ChatItem plain_item(std::string id, ChatItemKind kind, std::int64_t now_unix_ms) {
  ChatItem item;
  item.id = std::move(id);
  item.kind = kind;
  item.created_at_unix_ms = now_unix_ms;
  return item;
}

// Tab and line feed stay as they are, since commands may span lines. The rest would be invisible
// or, like the bidirectional controls at 0x202A to 0x202E, could make text display in another
// order than it is stored. The largest value matched has four hexadecimal digits, which bounds the
// escape's length in approval_text.
bool escaped_in_approval(char32_t c) {
  return (c < 0x20 && c != 0x09 && c != 0x0A) || (c >= 0x7F && c <= 0x9F) || c == 0x061C ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

AcpEventTranslator::AcpEventTranslator()
    : AcpEventTranslator([] {
        std::string hex;
        for (char c : core::Uuid::v4().to_string()) {
          if (c != '-') hex += c;
        }
        return hex.substr(0, 8);
      }()) {}

AcpEventTranslator::AcpEventTranslator(std::string id_prefix) : id_prefix_(std::move(id_prefix)) {}

// The item counter is not reset, so numbers go on rising across turns. The tool call records are
// not touched here either; finish_turn clears them.
void AcpEventTranslator::begin_turn() {
  turn_ = raised(turn_);
  message_item_id_.reset();
  thought_item_id_.reset();
  open_items_.clear();
}

// An unknown kind gives no events, so agents may send kinds this code does not handle.
// `current_mode_id` is written only for a usable mode and otherwise keeps the caller's value.
ChatEngineEvents AcpEventTranslator::translate(const core::Json& update, std::int64_t now_unix_ms,
                                               std::optional<std::string>& current_mode_id) {
  auto kind = update_text(&update, "sessionUpdate");
  if (!kind) return {};
  if (*kind == "agent_message_chunk") return prose(update, false, now_unix_ms);
  if (*kind == "agent_thought_chunk") return prose(update, true, now_unix_ms);
  if (*kind == "tool_call" || *kind == "tool_call_update") return tool_call(update, now_unix_ms);
  if (*kind == "plan") return plan(update, now_unix_ms);
  if (*kind == "current_mode_update") {
    if (auto mode = update_non_empty_text(&update, "currentModeId")) current_mode_id = std::move(*mode);
  }
  return {};
}

ChatEngineEvents AcpEventTranslator::prose(const core::Json& update, bool thought, std::int64_t now_unix_ms) {
  auto text = text_from_content_block(update_member(&update, "content"));
  if (!text || text->empty()) return {};
  // A reference to the member itself: the assignment to `open` further down is what records the
  // new item as the current one.
  std::optional<std::string>& open = thought ? thought_item_id_ : message_item_id_;
  // White space is passed on once an item is open, because it may separate words or paragraphs
  // between chunks. Before that it is dropped below, so that a blank chunk does not open an empty
  // item.
  if (open) return {ChatEngineEvent::Delta{*open, std::move(*text)}};
  if (only_white_space(*text)) return {};

  // Messages and thoughts draw from one counter: a message "a1" followed by a thought gives "r2",
  // as in "acp-0a1b2c3d-t1-r2".
  item_counter_ = raised(item_counter_);
  const ChatItemKind kind = thought ? ChatItemKind::Reasoning : ChatItemKind::Assistant;
  std::string id =
      "acp-" + id_prefix_ + "-t" + std::to_string(turn_) + "-" + (thought ? "r" : "a") + std::to_string(item_counter_);
  // Remembered until finish_turn, even after another item becomes current, since superseded items
  // are not closed before the turn ends.
  open_items_.emplace_back(id, kind);
  // Both ids are reset before the new one is stored through `open`; the other order would erase
  // it. Resetting the other kind too makes a message that follows a thought open a new item.
  message_item_id_.reset();
  thought_item_id_.reset();
  open = id;
  ChatItem item = plain_item(id, kind, now_unix_ms);
  item.streaming = true;
  ChatEngineEvents events;
  // The item must come before its delta, which refers to it by id. The item's text is left empty
  // because the delta carries it.
  events.emplace_back(ChatEngineEvent::Item{std::move(item)});
  events.emplace_back(ChatEngineEvent::Delta{std::move(id), std::move(*text)});
  return events;
}

ChatEngineEvents AcpEventTranslator::tool_call(const core::Json& update, std::int64_t now_unix_ms) {
  auto call_id = update_non_empty_text(&update, "toolCallId");
  if (!call_id) return {};
  // Done after the id check, so that a malformed update does not break up the running prose.
  message_item_id_.reset();
  thought_item_id_.reset();
  // Creates the record on first sight, with status InProgress. An update for an unannounced call
  // is therefore handled like an announcement.
  ToolCallState& entry = tool_calls_[*call_id];
  if (auto kind = update_non_empty_text(&update, "kind")) entry.kind = std::move(*kind);
  if (auto title = update_non_empty_text(&update, "title")) entry.title = std::move(*title);
  if (auto status = update_text(&update, "status")) {
    if (auto recognised = tool_status(*status)) entry.status = *recognised;
  }
  // The new content replaces the old text rather than adding to it, so an empty array clears it.
  // Without an array the earlier text stays.
  if (const core::Json* content = update_member(&update, "content"); content != nullptr && content->is_array()) {
    entry.text = keep_tool_text_tail(tool_content_text(*content));
  }
  // Worked out from this update alone: a call first described by its command shows a path once a
  // later update brings a location.
  if (auto detail = tool_detail_of(update)) entry.detail = std::move(*detail);
  // Kept in raw form for announced_tool_call, which supplies them when a permission request leaves
  // them out. JSON null counts as not given.
  if (const core::Json* locations = update_member(&update, "locations");
      locations != nullptr && !locations->is_null()) {
    entry.locations = *locations;
  }
  if (const core::Json* input = update_member(&update, "rawInput"); input != nullptr && !input->is_null()) {
    entry.raw_input = *input;
  }

  // The turn is part of the id: agents may reuse a toolCallId in a later
  // turn, which must not replace the earlier turn's item.
  ChatItem item = plain_item("acp-tool-" + id_prefix_ + "-t" + std::to_string(turn_) + "-" + *call_id,
                             entry.kind == "execute" ? ChatItemKind::Command : ChatItemKind::Tool, now_unix_ms);
  // Copied, not moved: the record must keep its values for the call's next update, which again
  // sends the whole item.
  item.text = entry.text;
  // Falls back from the title to the kind and then to a fixed word, so the title is always set.
  item.title = entry.title ? entry.title : entry.kind ? entry.kind : std::optional<std::string>("Tool");
  item.detail = entry.detail;
  item.tool_name = entry.kind;
  item.status = entry.status;
  item.streaming = false;
  return {ChatEngineEvent::Item{std::move(item)}};
}

// A call announced by its id alone gives an empty object, which differs from the nullopt for an
// unknown call. The result is a copy and outlives the clearing in finish_turn.
std::optional<core::Json> AcpEventTranslator::announced_tool_call(const std::string& call_id) const {
  const auto found = tool_calls_.find(call_id);
  if (found == tool_calls_.end()) return std::nullopt;
  const ToolCallState& entry = found->second;
  core::Json announced = core::Json::object();
  if (entry.kind) announced["kind"] = *entry.kind;
  if (entry.title) announced["title"] = *entry.title;
  if (entry.locations) announced["locations"] = *entry.locations;
  if (entry.raw_input) announced["rawInput"] = *entry.raw_input;
  return announced;
}

// The id holds the turn but no counter, so a later plan in the same turn carries the same id and
// stands for the same item. An empty plan gives no event and leaves the earlier one as it was.
ChatEngineEvents AcpEventTranslator::plan(const core::Json& update, std::int64_t now_unix_ms) {
  const core::Json* entries = update_member(&update, "entries");
  if (entries == nullptr || !entries->is_array() || entries->empty()) return {};
  std::string text = "Plan";
  for (const auto& entry : *entries) {
    auto status = update_text(&entry, "status");
    std::string_view mark = "☐";
    if (status == "completed") {
      mark = "☑";
    } else if (status == "in_progress" || status == "inProgress") {
      mark = "◐";
    }
    // An entry of the wrong shape still gets its line, with an open box and no text, so the number
    // of lines matches the number of entries.
    auto content = update_text(&entry, "content");
    text += '\n';
    text += mark;
    text += ' ';
    text += core::trim_white_space(content ? *content : std::string());
  }
  ChatItem item = plain_item("acp-plan-" + id_prefix_ + "-" + std::to_string(turn_), ChatItemKind::Note, now_unix_ms);
  item.text = std::move(text);
  item.streaming = false;
  return {ChatEngineEvent::Item{std::move(item)}};
}

// Closing items go out in the order they were opened, with Completed last. A second call without
// updates in between gives Completed alone.
ChatEngineEvents AcpEventTranslator::finish_turn(const std::optional<std::string>& stop_reason,
                                                 std::int64_t now_unix_ms) {
  ChatEngineEvents events;
  for (auto& [id, kind] : open_items_) {
    // The id can be moved out because the list is cleared right after the loop.
    ChatItem item = plain_item(std::move(id), kind, now_unix_ms);
    item.streaming = false;
    events.emplace_back(ChatEngineEvent::Item{std::move(item)});
  }
  open_items_.clear();
  message_item_id_.reset();
  thought_item_id_.reset();
  tool_calls_.clear();
  // A missing stop reason compares unequal to the literal and so counts as success.
  events.emplace_back(ChatEngineEvent::Completed{stop_reason != "refusal"});
  return events;
}

std::optional<std::string> text_from_content_block(const core::Json* block) {
  if (update_text(block, "type") != "text") return std::nullopt;
  return update_text(block, "text");
}

// The mark is added on top of the 200 characters, so the result may have 201. Comparing byte sizes
// is enough to tell whether anything was cut.
std::string clip(std::string_view text) {
  std::string out(core::clip_scalars(text, kClipChars));
  if (out.size() < text.size()) out += "…";
  return out;
}

std::string keep_tool_text_tail(std::string text) {
  if (text.size() <= kAcpToolTextMaxBytes) return text;
  // The cut may fall inside a UTF-8 character, so the loop steps over continuation bytes
  // (10xxxxxx). For "é" followed by 65,535 single-byte letters, start is 1, the second byte of
  // "é", and moves to 2. The marker line comes on top of the limit.
  std::size_t start = text.size() - kAcpToolTextMaxBytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  std::string out(kAcpTruncatedMarker);
  out += '\n';
  out.append(text, start);
  return out;
}

std::optional<domain::ChatUsage> usage_from_prompt_response(const core::Json& result) {
  const core::Json* usage = update_member(&result, "usage");
  // Tried only when "usage" is absent; a "usage" of the wrong type hides the one in "_meta".
  if (usage == nullptr) usage = update_member(update_member(&result, "_meta"), "usage");
  if (usage == nullptr || !usage->is_object()) return std::nullopt;
  // The second spelling is used only when the first is absent: a null under the first name counts
  // as 0. Negative and fractional numbers count as 0 too.
  auto count = [&](std::string_view name, std::string_view fallback) -> std::uint64_t {
    const core::Json* value = update_member(usage, name);
    if (value == nullptr) value = update_member(usage, fallback);
    if (value == nullptr) return 0;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
    return 0;
  };
  domain::ChatUsage out;
  out.input_tokens = count("inputTokens", "input_tokens");
  out.output_tokens = count("outputTokens", "output_tokens");
  // Two zeros are reported as no usage, the same as counts that were missing or unusable.
  if (out.input_tokens == 0 && out.output_tokens == 0) return std::nullopt;
  return out;
}

std::string approval_text(std::string_view text) {
  std::string out;
  // Counts characters written, while `offset` counts bytes read; an escape adds its full written
  // length.
  std::size_t written = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    // Tested only while input remains, so text of exactly the limit gets no count line. An escape
    // is written whole even if it passes the limit. The rest is counted in source characters, not
    // in escaped ones.
    if (written >= kAcpApprovalTextMaxChars) {
      const std::size_t rest = core::scalar_count(text.substr(offset));
      out += "\n… " + std::to_string(rest) + " more characters not shown";
      break;
    }
    const core::Utf8Step step = core::decode_utf8(text, offset);
    offset += step.length;
    if (escaped_in_approval(step.scalar)) {
      char escape[16];
      const int length = std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(step.scalar));
      out.append(escape, static_cast<std::size_t>(length));
      written += static_cast<std::size_t>(length);
    } else {
      core::append_utf8(out, step.scalar);
      written += 1;
    }
  }
  return out;
}

// The command comes first because it is what the user is asked to allow. A blank or unusable
// command falls through to the location and then to the path-like members.
std::optional<std::string> approval_detail(const core::Json* locations, const core::Json* raw_input) {
  if (const core::Json* command = update_member(raw_input, "command")) {
    std::optional<std::string> text;
    if (command->is_array()) {
      text = joined_strings(*command);
    } else if (command->is_string()) {
      text = command->get<std::string>();
      // Arguments given apart from a string command are shown with it: "git" with ["push", "-f",
      // 1] becomes "git push -f". For an array command, "args" is not read.
      const core::Json* args = update_member(raw_input, "args");
      if (args != nullptr && args->is_array() && !args->empty()) text->append(" ").append(joined_strings(*args));
    }
    if (text && !only_white_space(*text)) return approval_text(*text);
  }
  if (auto path = first_location_path(locations)) return approval_text(*path);
  if (raw_input != nullptr && raw_input->is_object()) {
    if (auto text = first_path_like(raw_input)) return approval_text(*text);
  }
  return std::nullopt;
}

}  // namespace vz::chat::acp
