#include "agents/usage/parsers/json_member_scan.hpp"

#include <array>
#include <cstddef>

#include "libs/core/text/encoding.hpp"

namespace vz::agents::agent_usage {
namespace {

// Bounds under the strict reader's own (64 levels of nesting), past which
// the scan leaves the text to it.
constexpr std::size_t kMaxDepth = 32;
constexpr std::size_t kMaxOpenNames = 256;     // names of the open objects, kept for the repeat check
constexpr std::size_t kMaxObjectMembers = 64;  // the repeat check compares each name with every other
constexpr std::size_t kMaxNumberDigits = 18;   // any such integer fits in 64 bits
constexpr int kUnwanted = -2;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

class MemberScan {
 public:
  MemberScan(std::string_view text, std::span<const WantedMember> wanted, std::span<ScannedValue> found)
      : text_(text), wanted_(wanted), found_(found) {}

  bool run() {
    for (ScannedValue& value : found_) value = ScannedValue{};
    skip_space();
    if (peek() != '{' || !object(WantedMember::kTopLevel, 1)) return false;
    skip_space();
    return at_ == text_.size();
  }

 private:
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  void skip_space() {
    while (at_ < text_.size() && is_space(text_[at_])) ++at_;
  }

  // The value at `at_`, which stands at `node` of the wanted table (or at
  // no wanted path).
  bool value(int node, std::size_t depth);
  bool object(int node, std::size_t depth);
  bool array(std::size_t depth);
  // A string from its opening quote; `content` is what lies between the
  // quotes, `escaped` whether it holds an escape.
  bool string(std::string_view& content, bool& escaped);
  bool escape();
  bool number();
  bool literal(std::string_view word);
  bool name(std::size_t first_name);
  int child(int node, std::string_view name) const;
  void put(int node, ScannedValue::Kind kind, std::string_view content = {}) {
    if (node >= 0) found_[static_cast<std::size_t>(node)] = ScannedValue{kind, content};
  }

  std::string_view text_;
  std::span<const WantedMember> wanted_;
  std::span<ScannedValue> found_;
  std::size_t at_ = 0;
  std::array<std::string_view, kMaxOpenNames> names_{};
  std::size_t open_names_ = 0;
};

bool MemberScan::value(int node, std::size_t depth) {
  using Kind = ScannedValue::Kind;
  const std::size_t start = at_;
  switch (peek()) {
    case '{':
      put(node, Kind::Object);
      return object(node, depth + 1);
    case '[':
      put(node, Kind::Array);
      return array(depth + 1);
    case '"': {
      std::string_view content;
      bool escaped = false;
      if (!string(content, escaped) || (escaped && node >= 0)) return false;
      put(node, Kind::String, content);
      return true;
    }
    case 't':
      put(node, Kind::Boolean);
      return literal("true");
    case 'f':
      put(node, Kind::Boolean);
      return literal("false");
    case 'n':
      put(node, Kind::Null);
      return literal("null");
    default:
      if (!number()) return false;
      put(node, Kind::Number, text_.substr(start, at_ - start));
      return true;
  }
}

bool MemberScan::object(int node, std::size_t depth) {
  if (depth > kMaxDepth) return false;
  ++at_;
  skip_space();
  const std::size_t first_name = open_names_;
  if (peek() == '}') {
    ++at_;
    return true;
  }
  for (;;) {
    if (!name(first_name)) return false;
    skip_space();
    if (peek() != ':') return false;
    ++at_;
    skip_space();
    if (!value(child(node, names_[open_names_ - 1]), depth)) return false;
    skip_space();
    const char next = peek();
    ++at_;
    if (next == '}') break;
    if (next != ',') return false;
    skip_space();
  }
  open_names_ = first_name;
  return true;
}

bool MemberScan::array(std::size_t depth) {
  if (depth > kMaxDepth) return false;
  ++at_;
  skip_space();
  if (peek() == ']') {
    ++at_;
    return true;
  }
  for (;;) {
    if (!value(kUnwanted, depth)) return false;
    skip_space();
    const char next = peek();
    ++at_;
    if (next == ']') return true;
    if (next != ',') return false;
    skip_space();
  }
}

// A member's name, checked against the names before it in its object.
bool MemberScan::name(std::size_t first_name) {
  std::string_view content;
  bool escaped = false;
  if (peek() != '"' || !string(content, escaped) || escaped) return false;
  if (open_names_ == kMaxOpenNames || open_names_ - first_name == kMaxObjectMembers) return false;
  for (std::size_t i = first_name; i < open_names_; ++i) {
    if (names_[i] == content) return false;
  }
  names_[open_names_++] = content;
  return true;
}

int MemberScan::child(int node, std::string_view name) const {
  if (node == kUnwanted) return kUnwanted;
  for (std::size_t i = 0; i < wanted_.size(); ++i) {
    if (wanted_[i].parent == node && wanted_[i].name == name) return static_cast<int>(i);
  }
  return kUnwanted;
}

bool MemberScan::string(std::string_view& content, bool& escaped) {
  const std::size_t start = ++at_;
  for (;;) {
    if (at_ >= text_.size()) return false;
    const auto byte = static_cast<unsigned char>(text_[at_]);
    if (byte == '"') break;
    if (byte < 0x20) return false;
    if (byte == '\\') {
      escaped = true;
      if (!escape()) return false;
    } else {
      ++at_;
    }
  }
  content = text_.substr(start, at_ - start);
  ++at_;
  return true;
}

// An escape from its backslash. An escaped surrogate is left to the strict
// reader, which pairs them.
bool MemberScan::escape() {
  ++at_;
  const char kind = peek();
  ++at_;
  switch (kind) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    case 'u':
      break;
    default:
      return false;
  }
  const int unit = core::hex_quad_value(text_.substr(at_));
  if (unit < 0) return false;
  at_ += 4;
  return unit < 0xD800 || unit > 0xDFFF;
}

// A number without an exponent and with at most kMaxNumberDigits digits
// before its point, each of which the strict reader reads as a finite value.
bool MemberScan::number() {
  if (peek() == '-') ++at_;
  const std::size_t digits = at_;
  if (peek() == '0') {
    ++at_;
  } else {
    while (is_digit(peek())) ++at_;
  }
  if (at_ == digits || at_ - digits > kMaxNumberDigits) return false;
  if (peek() == '.') {
    ++at_;
    const std::size_t fraction = at_;
    while (is_digit(peek())) ++at_;
    if (at_ == fraction) return false;
  }
  return peek() != 'e' && peek() != 'E';
}

bool MemberScan::literal(std::string_view word) {
  if (text_.substr(at_, word.size()) != word) return false;
  at_ += word.size();
  return true;
}

}  // namespace

bool scan_members(std::string_view text, std::span<const WantedMember> wanted, std::span<ScannedValue> found) {
  return MemberScan(text, wanted, found).run();
}

}  // namespace vz::agents::agent_usage
