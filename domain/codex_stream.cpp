/*
 * Filters and parses each output line, then routes it by its "type": item lines go through id
 * assignment to a builder for their kind, while the others yield a cursor, usage or a failure
 * directly, or only change state. The builders are free functions without state. The parser itself
 * keeps just the id counter, the two turn flags and the held error text. Those flags and that text
 * are written while lines are parsed and read by finish, so finish must come after the last line.
 * Input that cannot be used ends in an empty result rather than an exception or an error value.
 */
#include "domain/codex_stream.hpp"

#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/chat/runs/chat_redaction.hpp"
#include "domain/provider_failure.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::domain {
namespace {

using core::Json;

constexpr std::size_t kCodexLabelMaxChars = 512;
// Bounds the whole id, prefix included. With a 42-character turn prefix and ":item:" (6), 208
// characters remain for Codex's own id.
constexpr std::size_t kItemIdMaxChars = 256;
// Models write tool inputs, and now and then repeat a key in one: the last
// one counts, as in common JSON readers, rather than losing the whole line.
constexpr core::JsonLimits kCodexLineLimits{
    .max_bytes = kEngineLineMaxBytes, .max_depth = 256, .duplicates = core::DuplicateMembers::KeepLast};
constexpr std::string_view kCodexTurnFailed = "Codex turn failed";
constexpr std::string_view kCodexStoppedEarly = "Codex stopped before completing its response.";

const Json* codex_member(const Json& object, std::string_view key) { return json_member(&object, key); }

std::optional<std::string_view> codex_string_member(const Json& object, std::string_view key) {
  return string_field(&object, key);
}

// Reads a count leniently: a missing, negative, fractional or non-numeric value gives 0, so a bad
// usage field never costs the event. The unsigned case comes first because counts above the signed
// 64-bit maximum would not survive the signed read.
std::uint64_t token_count(const Json* usage, std::string_view key) {
  const Json* value = json_member(usage, key);
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return 0;
}

// Gives a code only if it is an integer that fits 32 bits. Out-of-range values become "unknown"
// instead of being cut down: 4294967296 would otherwise turn into 0 and look like success.
std::optional<std::int32_t> exit_code_of(const Json& item) {
  const Json* value = codex_member(item, "exit_code");
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // is_number_integer also holds for unsigned values, and reading a huge one as int64 would wrap
  // to a negative number that could pass the range check below.
  if (value->is_number_unsigned()) {
    const auto code = value->get<std::uint64_t>();
    if (code > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(code);
  }
  const auto code = value->get<std::int64_t>();
  if (code < std::numeric_limits<std::int32_t>::min() || code > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(code);
}

// The failure text of "turn.failed" and "error", as a curated sentence or
// sanitized text.
std::string failure_message(const Json& line) {
  std::optional<std::string_view> text = string_field(codex_member(line, "error"), "message");
  // The nested error.message wins. The outer "message" is used when "error" is absent, is not an
  // object or has no string message.
  if (!text) text = codex_string_member(line, "message");
  return provider_error_message(AgentEngine::Codex, text.value_or(kCodexTurnFailed));
}

ChatItem base_item(std::string id, ChatItemKind kind, std::int64_t now) {
  ChatItem item;
  item.id = std::move(id);
  item.kind = kind;
  item.created_at_unix_ms = now;
  return item;
}

std::optional<ChatItem> message_item(const Json& item, std::string id, ChatItemKind kind, bool finished,
                                     std::int64_t now) {
  const auto text = codex_string_member(item, "text");
  // An item without text yet gives no event, so a message first appears with the first line that
  // carries some text.
  if (!text || text->empty()) return std::nullopt;
  ChatItem out = base_item(std::move(id), kind, now);
  out.text = clip_item_text(*text);
  out.streaming = !finished;
  return out;
}

ChatItem command_item(const Json& item, std::string id, bool completed_event, std::int64_t now) {
  ChatItem out = base_item(std::move(id), ChatItemKind::Command, now);
  if (auto output = codex_string_member(item, "aggregated_output")) out.text = clip_item_text(*output);
  if (auto command = codex_string_member(item, "command")) out.title = compact_label(*command, kCodexLabelMaxChars);
  out.exit_code = exit_code_of(item);
  const auto status = codex_string_member(item, "status");
  // A status of "completed" or "failed" ends the command even on an "item.updated" line. An absent
  // status equals neither string.
  const bool finished = completed_event || status == "completed" || status == "failed";
  if (finished) {
    // The exit code alone decides failure. Without a usable one the command counts as Completed,
    // also under status "failed".
    out.status = out.exit_code && *out.exit_code != 0 ? ChatItemStatus::Failed : ChatItemStatus::Completed;
  } else {
    out.status = ChatItemStatus::InProgress;
  }
  out.streaming = !finished;
  return out;
}

std::optional<ChatItem> file_change_item(const Json& item, std::string id, bool finished, std::int64_t now) {
  const Json* changes = codex_member(item, "changes");
  if (changes == nullptr || !changes->is_array()) return std::nullopt;
  // These views point into the parsed line, which must outlive them; the text is copied out below.
  std::vector<std::string_view> paths;
  for (const Json& change : *changes) {
    // Entries without a string path are skipped, so the "N files" detail counts only the paths
    // listed in the text.
    if (auto path = string_field(&change, "path")) paths.push_back(*path);
  }
  if (paths.empty()) return std::nullopt;
  ChatItem out = base_item(std::move(id), ChatItemKind::Tool, now);
  std::string text;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text.append(paths[i]);
  }
  out.text = clip_item_text(text);
  out.title = "Edit";
  // One path is shown by name, several by number. A path of only blanks leaves the detail empty,
  // while the text still holds it unchanged.
  out.detail = paths.size() == 1 ? compact_label(paths.front(), kCodexLabelMaxChars)
                                 : std::optional<std::string>(std::to_string(paths.size()) + " files");
  out.status = finished ? ChatItemStatus::Completed : ChatItemStatus::InProgress;
  out.streaming = !finished;
  return out;
}

std::string tool_label(const Json& item) {
  // A tool name that is blank after compacting becomes "tool"; it does not fall back to the item's
  // type. The type is used only when there is no "tool" string, as for "web_search".
  auto label_or_tool = [](std::string_view text) { return compact_label(text, kCodexLabelMaxChars).value_or("tool"); };
  if (auto tool = codex_string_member(item, "tool")) return label_or_tool(*tool);
  if (auto type = codex_string_member(item, "type")) return label_or_tool(*type);
  return "tool";
}

// A call of the plugin gateway's server under the name Claude Code gives
// it ("mcp__velmora_plugins__agents_list"), so that the chat knows it for
// the gateway's; any other call under its label.
std::string gateway_tool_name(const Json& item, const std::string& label) {
  const auto tool = codex_string_member(item, "tool");
  // The raw name must equal its label: if compacting changed it (" agents_list " to
  // "agents_list"), it is not the exact gateway name and stays without prefix. The length test
  // leaves room for the prefix within the tool name limit.
  if (codex_string_member(item, "server") != kPluginGatewayServer || !tool || *tool != label ||
      label.size() > kChatItemToolNameMaxChars - kPluginGatewayToolPrefix.size()) {
    return label;
  }
  return std::string(kPluginGatewayToolPrefix) + label;
}

// A tool call's result: a plain string, or (as current Codex writes it) an
// MCP result object whose content blocks carry the text.
std::string tool_result_text(const Json& item) {
  const Json* result = codex_member(item, "result");
  if (result == nullptr) return {};
  if (result->is_string()) return clip_item_text(result->get_ref<const std::string&>());
  const Json* content = json_member(result, "content");
  if (content == nullptr || !content->is_array()) return {};
  std::string text;
  // Tracks the first piece separately from the text, since an empty first block must still be
  // followed by a separator: "" and "b" give "\nb".
  bool first = true;
  for (const Json& block : *content) {
    if (string_field(&block, "type") != "text") continue;
    const auto piece = string_field(&block, "text");
    if (!piece) continue;
    if (!first) text.push_back('\n');
    text.append(*piece);
    first = false;
    // Anything past the limit would be clipped anyway, so a long list of blocks is not gathered in
    // full.
    if (text.size() > kEngineItemTextMaxBytes) break;
  }
  return clip_item_text(text);
}

ChatItem tool_call_item(const Json& item, std::string id, bool finished, std::int64_t now) {
  ChatItem out = base_item(std::move(id), ChatItemKind::Tool, now);
  out.text = tool_result_text(item);
  std::string label = tool_label(item);
  out.title = label;
  out.tool_name = gateway_tool_name(item, label);
  // When the gateway's call tool runs another tool, the title shows that inner tool, while
  // tool_name keeps the gateway's.
  if (auto called = gateway_called_tool(*out.tool_name, codex_member(item, "arguments"))) out.title = std::move(called);
  std::optional<std::string> detail;
  if (auto query = codex_string_member(item, "query")) detail = compact_label(*query, kCodexLabelMaxChars);
  // The arguments supply the detail when there is no "query" or it is blank, since a blank one
  // compacts to nothing.
  if (!detail) detail = tool_detail(codex_member(item, "arguments"));
  out.detail = std::move(detail);
  if (finished) {
    // Unlike for commands, the status matters only on the completed line; before that the call
    // stays InProgress whatever it says.
    out.status = codex_string_member(item, "status") == "failed" ? ChatItemStatus::Failed : ChatItemStatus::Completed;
  } else {
    out.status = ChatItemStatus::InProgress;
  }
  out.streaming = !finished;
  return out;
}

}  // namespace

CodexStreamParser::CodexStreamParser() : CodexStreamParser(core::Uuid::v4()) {}

CodexStreamParser::CodexStreamParser(const core::Uuid& turn_id) : id_prefix_("codex-" + turn_id.to_string()) {}

ChatEngineEvents CodexStreamParser::parse_line(std::string_view line, std::int64_t now_unix_ms) {
  ChatEngineEvents out;
  // Measured before trimming, so surrounding white space counts towards the limit, and an
  // oversized line is dropped before any parsing.
  if (line.size() > kEngineLineMaxBytes) return out;
  line = core::trim_white_space(line);
  // Plain text mixed into the output is turned away here without trying the JSON parser.
  if (line.empty() || line.front() != '{') return out;
  auto parsed = core::parse_json(line, kCodexLineLimits);
  if (!parsed || !parsed->is_object()) return out;
  if (auto event = parse_object(*parsed, now_unix_ms)) out.push_back(std::move(*event));
  return out;
}

std::optional<ChatEngineEvent> CodexStreamParser::parse_object(const Json& line, std::int64_t now_unix_ms) {
  const auto type = codex_string_member(line, "type");
  if (!type) return std::nullopt;
  // Any "item." type is accepted, and all but "item.completed" count as progress.
  if (type->starts_with("item.")) {
    const Json* item = codex_member(line, "item");
    if (item == nullptr || !item->is_object()) return std::nullopt;
    return item_event(*item, *type == "item.completed", now_unix_ms);
  }
  if (*type == "thread.started") {
    auto thread_id = codex_string_member(line, "thread_id");
    if (!thread_id) return std::nullopt;
    return ChatEngineEvent::ResumeCursor{std::string(*thread_id)};
  }
  if (*type == "turn.completed") {
    turn_completed_ = true;
    // Codex got past an earlier error, so finish must not report it.
    pending_error_.reset();
    const Json* usage = codex_member(line, "usage");
    // Usage that is not an object is treated as missing: the event is still sent, with zero
    // counts.
    if (usage != nullptr && !usage->is_object()) usage = nullptr;
    return ChatEngineEvent::EngineUsageTotal{
        ChatUsage{token_count(usage, "input_tokens"), token_count(usage, "output_tokens"), 0.0}};
  }
  if (*type == "turn.failed") {
    // The failure goes out right now. The flag stops finish from sending a second one.
    turn_failed_ = true;
    pending_error_.reset();
    return ChatEngineEvent::Failed{failure_message(line)};
  }
  // Gives no event yet; a later error line replaces the text of an earlier one.
  if (*type == "error") pending_error_ = failure_message(line);
  return std::nullopt;
}

// Ids keep one Codex item's identity through its started, updated and
// completed lines. An id too long or with control characters is replaced by
// its digest, which is stable too.
std::string CodexStreamParser::item_id(const Json& item) {
  const auto raw = codex_string_member(item, "id");
  if (!raw) {
    // Stays at the maximum instead of wrapping to 0. Every line without a string id takes a new
    // number, so the started and completed lines of such an item get different ids.
    auto_id_count_ = auto_id_count_ == std::numeric_limits<std::uint64_t>::max() ? auto_id_count_ : auto_id_count_ + 1;
    return id_prefix_ + ":auto:" + std::to_string(auto_id_count_);
  }
  std::string id = id_prefix_ + ":item:";
  const std::size_t prefix_chars = id.size();  // ASCII
  // A text never has more characters than bytes, so the byte count settles short ids. Only longer
  // ones need the character count: 208 two-byte characters are 416 bytes and still fit.
  const bool fits = raw->size() + prefix_chars <= kItemIdMaxChars ||
                    core::clip_scalars(*raw, kItemIdMaxChars - prefix_chars).size() == raw->size();
  if (fits && !core::has_control(*raw)) {
    id.append(*raw);
  } else {
    id.append("sha256-").append(core::sha256_hex(*raw));
  }
  return id;
}

std::optional<ChatEngineEvent> CodexStreamParser::item_event(const Json& item, bool completed_event,
                                                             std::int64_t now_unix_ms) {
  // Taken before the type is checked, so an item that gives no event still uses up a number when
  // it has no id.
  std::string id = item_id(item);
  const auto type = codex_string_member(item, "type");
  if (!type) return std::nullopt;
  std::optional<ChatItem> built;
  if (*type == "agent_message") {
    built = message_item(item, std::move(id), ChatItemKind::Assistant, completed_event, now_unix_ms);
  } else if (*type == "reasoning") {
    built = message_item(item, std::move(id), ChatItemKind::Reasoning, completed_event, now_unix_ms);
  } else if (*type == "command_execution") {
    built = command_item(item, std::move(id), completed_event, now_unix_ms);
  } else if (*type == "file_change") {
    built = file_change_item(item, std::move(id), completed_event, now_unix_ms);
  } else if (*type == "mcp_tool_call" || *type == "web_search") {
    built = tool_call_item(item, std::move(id), completed_event, now_unix_ms);
  }
  if (!built) return std::nullopt;
  return ChatEngineEvent::Item{std::move(*built)};
}

// Picks the outcome by precedence: a failure already sent, then a held error, then a non-zero
// exit, then the completed turn. A non-zero exit therefore fails even a turn that reported
// completion.
ChatEngineEvents CodexStreamParser::finish(std::int32_t exit_code, std::string_view stderr_tail) {
  ChatEngineEvents out;
  if (turn_failed_) {
    out.push_back(ChatEngineEvent::Completed{false});
  } else if (pending_error_) {
    // Comes before the exit code check, so Codex's own error text is preferred to a message
    // derived from the exit.
    out.push_back(ChatEngineEvent::Failed{*pending_error_});
    out.push_back(ChatEngineEvent::Completed{false});
  } else if (exit_code != 0) {
    out.push_back(ChatEngineEvent::Failed{exit_failure_message(AgentEngine::Codex, exit_code, stderr_tail)});
    out.push_back(ChatEngineEvent::Completed{false});
  } else if (turn_completed_) {
    out.push_back(ChatEngineEvent::Completed{true});
  } else {
    // The program exited with 0 but never reported an end. The stderr text is not consulted here.
    out.push_back(ChatEngineEvent::Failed{std::string(kCodexStoppedEarly)});
    out.push_back(ChatEngineEvent::Completed{false});
  }
  return out;
}

}  // namespace vz::domain
