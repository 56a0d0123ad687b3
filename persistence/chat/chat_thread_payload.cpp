#include "persistence/chat/chat_thread_payload.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "domain/chat/chat_payload_visitor.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/json/json_escape.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::persistence {
namespace {

void append_json_string(std::string& out, std::string_view text) {
  if (!core::is_valid_utf8(text)) {
    out += core::write_json(core::Json(std::string(text)));
    return;
  }
  std::array<char, 8> scratch{};
  out.push_back('"');
  for (std::size_t run = 0; run < text.size();) {
    const std::size_t at = core::next_json_escape(text, run);
    out.append(text.data() + run, at - run);
    if (at == text.size()) break;
    out.append(core::json_escape_of(static_cast<unsigned char>(text[at]), scratch));
    run = at + 1;
  }
  out.push_back('"');
}

class StringPayload final : public domain::ChatPayloadVisitor {
 public:
  explicit StringPayload(std::string& out) : out_(out) {}
  bool raw(std::string_view text) override {
    out_.append(text);
    return true;
  }
  bool value(const core::Json& value) override {
    if (value.is_string()) {
      append_json_string(out_, value.get_ref<const std::string&>());
    } else {
      out_ += core::write_json(value);
    }
    return true;
  }
  bool text(std::string_view text) override {
    append_json_string(out_, text);
    return true;
  }

 private:
  std::string& out_;
};

// Room for the transcript's text and the members around it, so that a long
// thread is written without the string moving as it grows.
std::size_t payload_estimate(const domain::ChatThread& thread) {
  std::size_t bytes = 4096;
  for (const domain::ChatItem& item : thread.items) bytes += item.text.size() + 384;
  return bytes;
}

// A cursor over a payload that reads what the payload writer writes and
// nothing else: no white space, members in the writer's order, numbers
// without fraction or exponent. A step that meets anything else answers
// false and the caller leaves that part to the document reader; a false is
// never the verdict on the payload.
class PayloadCursor {
 public:
  PayloadCursor(std::string_view text, std::size_t at) : text_(text), at_(at) {}

  std::string_view text() const { return text_; }
  std::size_t at() const { return at_; }
  void move_to(std::size_t at) { at_ = at; }
  bool at_end() const { return at_ == text_.size(); }
  bool next_is(char c) const { return at_ < text_.size() && text_[at_] == c; }

  bool literal(std::string_view expected) {
    if (text_.substr(at_).starts_with(expected)) {
      at_ += expected.size();
      return true;
    }
    return false;
  }

  // A string as the document reader decodes it: any escape it takes,
  // paired surrogates only, well-formed UTF-8, no raw control character.
  bool string(std::string& out) {
    if (!literal("\"")) return false;
    out.clear();
    for (;;) {
      // The bytes that end a run are those a JSON writer escapes.
      const std::size_t end = core::next_json_escape(text_, at_);
      if (end == text_.size()) return false;
      const std::string_view run = text_.substr(at_, end - at_);
      // Quotes, backslashes and controls are ASCII, so a run ends on a
      // character boundary in any well-formed text.
      if (!core::is_valid_utf8(run)) return false;
      out.append(run);
      at_ = end + 1;
      if (text_[end] == '"') return true;
      if (text_[end] != '\\' || !escape(out)) return false;
    }
  }

  bool optional_string(std::optional<std::string>& out) {
    if (literal("null")) {
      out.reset();
      return true;
    }
    return string(out.emplace());
  }

  bool boolean(bool& out) {
    if (literal("true")) {
      out = true;
      return true;
    }
    if (literal("false")) {
      out = false;
      return true;
    }
    return false;
  }

  bool integer(std::int64_t& out) {
    const std::size_t start = at_;
    if (next_is('-')) ++at_;
    if (!digit_here()) return false;
    if (next_is('0')) {
      ++at_;
    } else {
      while (digit_here()) ++at_;
    }
    // A fraction, an exponent or a leading zero is the document reader's.
    if (next_is('.') || next_is('e') || next_is('E') || digit_here()) return false;
    const auto [end, error] = std::from_chars(text_.data() + start, text_.data() + at_, out);
    return error == std::errc{} && end == text_.data() + at_;
  }

  // Past one JSON value of any kind, checked only as far as finding its end
  // needs: whoever reads the value checks it in full.
  bool skip_value() {
    if (next_is('"')) return skip_string();
    if (next_is('{') || next_is('[')) {
      std::size_t depth = 0;
      do {
        if (at_ == text_.size()) return false;
        const char c = text_[at_];
        if (c == '"') {
          if (!skip_string()) return false;
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        ++at_;
      } while (depth > 0);
      return true;
    }
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '}' && text_[at_] != ']') ++at_;
    return at_ > start;
  }

  // A member name without escapes, and its colon.
  bool member_name(std::string_view& out) {
    if (!literal("\"")) return false;
    const std::size_t end = text_.find_first_of("\"\\", at_);
    if (end == std::string_view::npos || text_[end] != '"') return false;
    out = text_.substr(at_, end - at_);
    at_ = end + 1;
    return literal(":");
  }

 private:
  bool digit_here() const { return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; }

  bool skip_string() {
    ++at_;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      if (c == '\\') ++at_;
    }
    return false;
  }

  bool hex4(std::uint32_t& out) {
    const int unit = core::hex_quad_value(text_.substr(at_));
    if (unit < 0) return false;
    at_ += 4;
    out = static_cast<std::uint32_t>(unit);
    return true;
  }

  // After the backslash.
  bool escape(std::string& out) {
    if (at_ == text_.size()) return false;
    const char c = text_[at_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    std::uint32_t unit = 0;
    if (!hex4(unit) || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      std::uint32_t low = 0;
      if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    core::append_utf8(out, static_cast<char32_t>(unit));
    return true;
  }

  std::string_view text_;
  std::size_t at_;
};

constexpr std::array kItemKinds = {
    domain::ChatItemKind::User, domain::ChatItemKind::Assistant, domain::ChatItemKind::Reasoning,
    domain::ChatItemKind::Tool, domain::ChatItemKind::Command,   domain::ChatItemKind::Error,
    domain::ChatItemKind::Note,
};
constexpr std::array kItemStatuses = {
    domain::ChatItemStatus::InProgress,
    domain::ChatItemStatus::Completed,
    domain::ChatItemStatus::Failed,
};

// The writer's form of one transcript item without attachments.
class ItemReader {
 public:
  explicit ItemReader(PayloadCursor& cursor) : cursor_(cursor) {}

  bool read(domain::ChatItem& item) {
    PayloadCursor& in = cursor_;
    std::int64_t exit_code = 0;
    const bool read = in.literal("{\"id\":") && in.string(item.id) && in.literal(",\"kind\":") && kind(item.kind) &&
                      in.literal(",\"text\":") && in.string(item.text) && in.literal(",\"title\":") &&
                      in.optional_string(item.title) && in.literal(",\"detail\":") && in.optional_string(item.detail) &&
                      in.literal(",\"toolName\":") && in.optional_string(item.tool_name) &&
                      in.literal(",\"status\":") && status(item.status) && in.literal(",\"streaming\":") &&
                      in.boolean(item.streaming) && in.literal(",\"exitCode\":");
    if (!read) return false;
    if (in.literal("null")) {
      item.exit_code.reset();
    } else {
      if (!in.integer(exit_code) || exit_code < std::numeric_limits<std::int32_t>::min() ||
          exit_code > std::numeric_limits<std::int32_t>::max()) {
        return false;
      }
      item.exit_code = static_cast<std::int32_t>(exit_code);
    }
    return in.literal(",\"createdAtUnixMs\":") && in.integer(item.created_at_unix_ms) &&
           in.literal(",\"attachments\":[]}");
  }

 private:
  bool kind(domain::ChatItemKind& out) {
    if (!cursor_.string(name_)) return false;
    for (const domain::ChatItemKind kind : kItemKinds) {
      if (domain::chat_item_kind_name(kind) == name_) {
        out = kind;
        return true;
      }
    }
    return false;
  }

  bool status(std::optional<domain::ChatItemStatus>& out) {
    if (cursor_.literal("null")) {
      out.reset();
      return true;
    }
    if (!cursor_.string(name_)) return false;
    for (const domain::ChatItemStatus status : kItemStatuses) {
      if (domain::chat_item_status_name(status) == name_) {
        out = status;
        return true;
      }
    }
    return false;
  }

  PayloadCursor& cursor_;
  std::string name_;
};

// Containers around an item in a payload: the thread and its transcript.
constexpr std::size_t kItemDepth = 2;

// One item through the document reader, as the whole payload's reader
// would read it where it stands.
bool read_item_as_document(std::string_view text, const core::JsonLimits& limits, domain::ChatItem& item) {
  const auto json = core::parse_json(
      text,
      {.max_bytes = limits.max_bytes, .max_depth = limits.max_depth - kItemDepth, .duplicates = limits.duplicates});
  if (!json) return false;
  auto read = domain::read_chat_item(*json);
  if (!read) return false;
  item = std::move(*read);
  return true;
}

// The transcript from just after its "[" to its "]", left there.
bool read_items(PayloadCursor& in, const core::JsonLimits& limits, std::vector<domain::ChatItem>& items) {
  if (in.next_is(']')) return true;
  ItemReader reader(in);
  for (;;) {
    const std::size_t start = in.at();
    domain::ChatItem& item = items.emplace_back();
    if (!reader.read(item)) {
      // Another form (attachments, an older writer): the document reader's.
      in.move_to(start);
      if (!in.skip_value() || !read_item_as_document(in.text().substr(start, in.at() - start), limits, item)) {
        return false;
      }
    }
    if (in.next_is(']')) return true;
    if (!in.literal(",")) return false;
  }
}

// Room for the items of a payload, guessed from its size, so that a long
// transcript is not moved as it grows; past the bound it grows as usual.
constexpr std::size_t kItemsReservedAtMost = 16'384;
std::size_t item_estimate(std::size_t payload_bytes) {
  return std::min<std::size_t>(payload_bytes / 256 + 1, kItemsReservedAtMost);
}

// The thread when the payload is in the writer's form with its transcript
// at the top level; none for anything else.
std::optional<domain::ChatThread> read_written_payload(std::string_view payload, const core::JsonLimits& limits) {
  if (payload.size() > limits.max_bytes || limits.max_depth < kItemDepth + 2) return std::nullopt;
  PayloadCursor in(payload, 0);
  if (!in.literal("{")) return std::nullopt;
  std::vector<domain::ChatItem> items;
  std::size_t items_start = 0;
  std::size_t items_end = 0;
  bool items_seen = false;
  if (!in.next_is('}')) {
    for (;;) {
      std::string_view name;
      if (!in.member_name(name)) return std::nullopt;
      if (name == "items") {
        if (items_seen || !in.literal("[")) return std::nullopt;
        items_seen = true;
        items_start = in.at();
        items.reserve(item_estimate(payload.size()));
        if (!read_items(in, limits, items)) return std::nullopt;
        items_end = in.at();
        in.literal("]");
      } else if (!in.skip_value()) {
        return std::nullopt;
      }
      if (in.next_is('}')) break;
      if (!in.literal(",")) return std::nullopt;
    }
  }
  if (!in.literal("}") || !in.at_end() || !items_seen) return std::nullopt;
  // The members around the transcript, with an empty one in its place,
  // through the document reader: small, and read exactly as before.
  std::string around;
  around.reserve(payload.size() - (items_end - items_start));
  around.append(payload.substr(0, items_start)).append(payload.substr(items_end));
  auto thread = domain::parse_chat_thread_json(around, limits);
  if (!thread) return std::nullopt;
  thread->items = std::move(items);
  return std::move(*thread);
}

}  // namespace

std::string chat_thread_payload(const domain::ChatThread& thread) {
  std::string out;
  out.reserve(payload_estimate(thread));
  StringPayload writer(out);
  (void)domain::visit_chat_thread_json(thread, writer);
  return out;
}

std::expected<domain::ChatThread, core::JsonError> read_chat_thread_payload(std::string_view payload,
                                                                            core::JsonLimits limits) {
  if (std::optional<domain::ChatThread> thread = read_written_payload(payload, limits)) return std::move(*thread);
  return domain::parse_chat_thread_json(payload, limits);
}

}  // namespace vz::persistence
