/*
 * Provides the text and JSON helpers behind the engine events. Labels are built in one pass that
 * collapses blanks and counts characters, and tool_detail feeds them from the first usable member
 * of a tool's input. The member lookups accept null and non-object values and answer with nothing,
 * so callers can chain them unchecked. Item texts are limited in bytes, labels and clipped texts
 * in characters.
 */
#include "domain/chat_engine_event.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "libs/core/text/unicode.hpp"

namespace vz::domain {
namespace {

constexpr std::string_view kEventTextEllipsis = "\u2026";
constexpr std::size_t kToolDetailMaxChars = 200;

// Order is priority: an input with both "url" and "name" is labelled by its url.
constexpr std::array<std::string_view, 10> kToolDetailKeys = {
    "file_path", "path", "pattern", "command", "query", "url", "description", "new_text", "text", "name",
};

bool is_event_text_separator(char32_t scalar) { return core::is_control(scalar) || core::is_white_space(scalar); }

bool is_core_trim(char c) {
  switch (c) {
    case '"':
    case '\'':
    case '(':
    case ')':
    case ',':
    case ';':
    case '<':
    case '>':
    case '[':
    case ']':
    case '`':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> compact_label(std::string_view text, std::size_t max_chars) {
  if (max_chars == 0) return std::nullopt;
  std::string out;
  // A UTF-8 character takes at most four bytes, which bounds the space the label needs.
  out.reserve(std::min(text.size(), max_chars * 4));
  std::size_t chars = 0;
  std::size_t cut_bytes = 0;  // length of the output's first max_chars - 1 characters
  bool pending_space = false;
  bool overflow = false;
  std::size_t offset = 0;
  while (offset < text.size()) {
    char32_t scalar;
    std::size_t length = 1;
    const auto byte = static_cast<unsigned char>(text[offset]);
    if (byte < 0x80) {
      scalar = byte;
    } else {
      const core::Utf8Step step = core::decode_utf8(text, offset);
      scalar = step.scalar;
      length = step.length;
    }
    if (is_event_text_separator(scalar)) {
      // A blank is only remembered here and written before the next visible character. Leading
      // blanks therefore vanish, and trailing ones never count: "abcd   " with a limit of 4 stays
      // "abcd".
      if (!out.empty()) pending_space = true;
    } else {
      const std::size_t needed = chars + (pending_space ? 1 : 0) + 1;
      if (needed > max_chars) {
        overflow = true;
        break;
      }
      if (pending_space) {
        out.push_back(' ');
        if (++chars == max_chars - 1) cut_bytes = out.size();
      }
      out.append(text.substr(offset, length));
      if (++chars == max_chars - 1) cut_bytes = out.size();
      pending_space = false;
    }
    offset += length;
  }
  if (out.empty()) return std::nullopt;
  if (!overflow) return out;
  // Overflow implies at least max_chars - 1 characters were written, so the cut is known. For "ab
  // cdef" with a limit of 4, the output "ab c" is cut to "ab ", loses its space and becomes "ab…".
  // With a limit of 1 the cut stays at 0 and only the ellipsis remains.
  out.resize(cut_bytes);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  out.append(kEventTextEllipsis);
  return out;
}

const core::Json* json_member(const core::Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  for (const auto& entry : object->get_ref<const core::Json::object_t&>()) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

// The view points into the JSON string itself, so it is valid only while that value lives
// unchanged.
std::optional<std::string_view> string_field(const core::Json* object, std::string_view key) {
  const core::Json* value = json_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

std::optional<std::string> tool_detail(const core::Json* input) {
  if (input == nullptr || !input->is_object()) return std::nullopt;
  for (std::string_view key : kToolDetailKeys) {
    const auto value = string_field(input, key);
    if (!value) continue;
    // A blank string gives no label, so the search moves on: {"file_path":"   ","path":"src"}
    // yields "src".
    if (auto label = compact_label(*value, kToolDetailMaxChars)) return label;
  }
  return std::nullopt;
}

std::string clipped_chars(std::string_view text, std::size_t max_chars) {
  return std::string(core::clip_scalars(text, max_chars));
}

std::string clip_item_text(std::string_view text) {
  if (text.size() <= kEngineItemTextMaxBytes) return std::string(text);
  return std::string(core::clip_bytes_utf8(text, kEngineItemTextMaxBytes));
}

ChatItem transcript_item(std::string id, ChatItemKind kind, std::string_view text, std::int64_t created_at_unix_ms) {
  ChatItem item;
  item.id = std::move(id);
  item.kind = kind;
  item.text = clip_item_text(text);
  item.streaming = true;
  item.created_at_unix_ms = created_at_unix_ms;
  return item;
}

// Each end is trimmed on its own, without matching pairs, so inner brackets stay: "a(b)c" is
// unchanged. The trimmed characters are all ASCII, so no multi-byte character is split. The result
// is a view into the argument.
std::string_view token_core(std::string_view text) {
  while (!text.empty() && is_core_trim(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_core_trim(text.back())) text.remove_suffix(1);
  return text;
}

void push_redaction(std::vector<std::string>& notes, std::string_view value) {
  // Only the last note is compared, so a value can recur later: "a", "b", then "a" keeps all
  // three.
  if (!notes.empty() && notes.back() == value) return;
  notes.emplace_back(value);
}

}  // namespace vz::domain
