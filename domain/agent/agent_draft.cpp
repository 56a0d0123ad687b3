#include "domain/agent/agent_draft.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "libs/core/text/encoding.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::domain {
namespace {

using Failure = std::unexpected<DraftFailure>;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool plain_string_char(char c) { return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20; }

// The scans below look for a few bytes among long plain runs (an answer is
// mostly string text), eight bytes at a time. Each mask sets the high bit
// of the matching bytes; bytes past the first match may be flagged wrongly
// by a borrow, so only the first flagged byte is used.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

std::uint64_t bytes_equal(std::uint64_t word, char byte) {
  const std::uint64_t x = word ^ (kOnes * static_cast<unsigned char>(byte));
  return (x - kOnes) & ~x & kHighs;
}

std::uint64_t bytes_below_space(std::uint64_t word) { return (word - kOnes * 0x20) & ~word & kHighs; }

std::size_t first_flagged(std::uint64_t mask) {
  if constexpr (std::endian::native == std::endian::little) return std::countr_zero(mask) / 8;
  return std::countl_zero(mask) / 8;
}

// The offset of the first byte at or after `from` that `stops` flags in a
// word and `stop` accepts alone, or the text's size.
template <class WordStops, class ByteStop>
std::size_t find_stop(std::string_view text, std::size_t from, WordStops stops, ByteStop stop) {
  std::size_t at = from;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    if (const std::uint64_t mask = stops(word); mask != 0) return at + first_flagged(mask);
  }
  while (at < text.size() && !stop(text[at])) ++at;
  return at;
}

// The end of a plain run inside a string: a quote, a backslash or a raw
// control character.
std::size_t plain_run_end(std::string_view text, std::size_t from) {
  return find_stop(
      text, from,
      [](std::uint64_t word) { return bytes_equal(word, '"') | bytes_equal(word, '\\') | bytes_below_space(word); },
      [](char c) { return !plain_string_char(c); });
}

// What each one-letter escape stands for; 0 where a letter is none. An
// answer's text holds an escape every few dozen bytes.
constexpr std::array<char, 256> kSimpleEscapes = [] {
  std::array<char, 256> table{};
  constexpr std::string_view kFrom = "\"\\/bfnrt";
  constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
  for (std::size_t i = 0; i < kFrom.size(); ++i) table[static_cast<unsigned char>(kFrom[i])] = kTo[i];
  return table;
}();

JsonValue value_of(JsonValue::Kind kind, bool boolean = false) {
  JsonValue value;
  value.kind = kind;
  value.boolean = boolean;
  return value;
}

// The recursive reader over one slice; counts every value of the document.
class JsonParser {
 public:
  explicit JsonParser(std::string_view slice) : text_(slice) {}

  std::expected<JsonValue, DraftFailure> parse_document() {
    auto value = parse_value(0);
    if (!value) return value;
    skip_space();
    if (pos_ != text_.size()) return Failure(DraftFailure::Malformed);
    return value;
  }

 private:
  std::expected<JsonValue, DraftFailure> parse_value(std::size_t depth) {
    if (depth > kDraftJsonMaxDepth) return Failure(DraftFailure::TooDeep);
    if (++values_ > kDraftJsonMaxValues) return Failure(DraftFailure::TooLarge);
    skip_space();
    if (pos_ == text_.size()) return Failure(DraftFailure::Malformed);
    const char c = text_[pos_];
    if (c == '"') {
      auto text = parse_string();
      if (!text) return Failure(text.error());
      JsonValue value = value_of(JsonValue::Kind::String);
      value.text = std::move(*text);
      return value;
    }
    if (c == '-' || is_digit(c)) return parse_number();
    if (c == '[') return parse_array(depth + 1);
    if (c == '{') return parse_object(depth + 1);
    if (c == 't') return parse_literal("true", value_of(JsonValue::Kind::Boolean, true));
    if (c == 'f') return parse_literal("false", value_of(JsonValue::Kind::Boolean));
    if (c == 'n') return parse_literal("null", JsonValue{});
    return Failure(DraftFailure::Malformed);
  }

  std::expected<JsonValue, DraftFailure> parse_literal(std::string_view word, JsonValue value) {
    if (text_.substr(pos_, word.size()) != word) return Failure(DraftFailure::Malformed);
    pos_ += word.size();
    return value;
  }

  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return pos_ > start;
  }

  std::expected<JsonValue, DraftFailure> parse_number() {
    if (text_[pos_] == '-') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;  // a digit after a leading zero fails in the caller
    } else if (!digits()) {
      return Failure(DraftFailure::Malformed);
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) return Failure(DraftFailure::Malformed);
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return Failure(DraftFailure::Malformed);
    }
    return value_of(JsonValue::Kind::Number);
  }

  // `depth` counts the containers open once this one is.
  std::expected<JsonValue, DraftFailure> parse_array(std::size_t depth) {
    if (depth > kDraftJsonMaxDepth) return Failure(DraftFailure::TooDeep);
    ++pos_;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return value_of(JsonValue::Kind::Array);
    }
    for (;;) {
      auto element = parse_value(depth);
      if (!element) return element;
      skip_space();
      if (pos_ == text_.size()) return Failure(DraftFailure::Malformed);
      const char c = text_[pos_++];
      if (c == ']') return value_of(JsonValue::Kind::Array);
      if (c != ',') return Failure(DraftFailure::Malformed);
    }
  }

  std::expected<JsonValue, DraftFailure> parse_object(std::size_t depth) {
    if (depth > kDraftJsonMaxDepth) return Failure(DraftFailure::TooDeep);
    ++pos_;
    JsonValue object = value_of(JsonValue::Kind::Object);
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return object;
    }
    for (;;) {
      if (auto member = parse_member(depth, object.members); !member) return Failure(member.error());
      skip_space();
      if (pos_ == text_.size()) return Failure(DraftFailure::Malformed);
      const char c = text_[pos_++];
      if (c == '}') return object;
      if (c != ',') return Failure(DraftFailure::Malformed);
      if (object.members.size() >= kDraftJsonMaxMembers) return Failure(DraftFailure::TooLarge);
    }
  }

  std::expected<void, DraftFailure> parse_member(std::size_t depth, JsonMembers& members) {
    skip_space();
    if (pos_ == text_.size() || text_[pos_] != '"') return Failure(DraftFailure::Malformed);
    auto key = parse_string();
    if (!key) return Failure(key.error());
    const bool repeated = std::ranges::any_of(members, [&](const JsonMember& m) { return m.key == *key; });
    if (repeated) return Failure(DraftFailure::UnexpectedShape);
    skip_space();
    if (pos_ == text_.size() || text_[pos_] != ':') return Failure(DraftFailure::Malformed);
    ++pos_;
    auto value = parse_value(depth);
    if (!value) return Failure(value.error());
    members.push_back(JsonMember{std::move(*key), std::move(*value)});
    return {};
  }

  std::expected<std::string, DraftFailure> parse_string() {
    ++pos_;
    std::string out;
    for (;;) {
      // Plain characters are copied a run at a time.
      const std::size_t run_start = pos_;
      pos_ = plain_run_end(text_, pos_);
      if (out.size() + (pos_ - run_start) > kDraftJsonMaxStringBytes) return Failure(DraftFailure::TooLarge);
      out.append(text_.substr(run_start, pos_ - run_start));
      if (pos_ == text_.size()) return Failure(DraftFailure::Malformed);
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') return Failure(DraftFailure::Malformed);  // a raw control character
      if (auto escaped = parse_escape(out); !escaped) return Failure(escaped.error());
      if (out.size() > kDraftJsonMaxStringBytes) return Failure(DraftFailure::TooLarge);
    }
  }

  std::expected<void, DraftFailure> parse_escape(std::string& out) {
    if (pos_ == text_.size()) return Failure(DraftFailure::Malformed);
    const char c = text_[pos_++];
    if (const char plain = kSimpleEscapes[static_cast<unsigned char>(c)]; plain != 0) {
      out.push_back(plain);
      return {};
    }
    if (c != 'u') return Failure(DraftFailure::Malformed);
    auto scalar = parse_hex_quad();
    if (!scalar) return Failure(scalar.error());
    if (*scalar >= 0xDC00 && *scalar <= 0xDFFF) return Failure(DraftFailure::Malformed);
    if (*scalar >= 0xD800 && *scalar <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") return Failure(DraftFailure::Malformed);
      pos_ += 2;
      auto low = parse_hex_quad();
      if (!low) return Failure(low.error());
      if (*low < 0xDC00 || *low > 0xDFFF) return Failure(DraftFailure::Malformed);
      *scalar = 0x10000 + ((*scalar - 0xD800) << 10) + (*low - 0xDC00);
    }
    core::append_utf8(out, *scalar);
    return {};
  }

  std::expected<char32_t, DraftFailure> parse_hex_quad() {
    const int value = core::hex_quad_value(text_.substr(pos_));
    if (value < 0) return Failure(DraftFailure::Malformed);
    pos_ += 4;
    return static_cast<char32_t>(value);
  }

  void skip_space() {
    while (pos_ < text_.size() && is_json_space(text_[pos_])) ++pos_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t values_ = 0;
};

// The end (one past the matching "}") of the object opening at `open`,
// found without reading values, so nesting is bounded before parsing.
std::expected<std::size_t, DraftFailure> matching_brace(std::string_view text, std::size_t open) {
  const auto structural = [](std::uint64_t word) {
    return bytes_equal(word, '"') | bytes_equal(word, '{') | bytes_equal(word, '}');
  };
  const auto string_stop = [](std::uint64_t word) { return bytes_equal(word, '"') | bytes_equal(word, '\\'); };
  std::size_t depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    i = find_stop(text, i, structural, [](char c) { return c == '"' || c == '{' || c == '}'; });
    if (i == text.size()) break;
    if (text[i] == '"') {
      // Inside a string a backslash makes the next character plain.
      for (i = find_stop(text, i + 1, string_stop, [](char c) { return c == '"' || c == '\\'; });
           i < text.size() && text[i] == '\\';
           i = find_stop(text, i + 2, string_stop, [](char c) { return c == '"' || c == '\\'; })) {
        if (i + 2 > text.size()) return Failure(DraftFailure::Malformed);
      }
    } else if (text[i] == '{') {
      if (++depth > kDraftJsonMaxDepth) return Failure(DraftFailure::TooDeep);
    } else if (--depth == 0) {
      return i + 1;
    }
  }
  return Failure(DraftFailure::Malformed);
}

bool has_control_except_layout(std::string_view text) {
  // Plain ASCII is passed over a word at a time; what stops the scan (a
  // control, DEL or the lead byte of a longer scalar) is looked at alone. An
  // ill-formed sequence never takes an ASCII byte, so the scalars met are
  // those a decoding from the start meets.
  const auto stops = [](std::uint64_t word) {
    return bytes_below_space(word) | bytes_equal(word, 0x7F) | (word & kHighs);
  };
  const auto stop = [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F;
  };
  for (std::size_t at = find_stop(text, 0, stops, stop); at < text.size(); at = find_stop(text, at, stops, stop)) {
    const core::Utf8Step step = core::decode_utf8(text, at);
    if (core::is_control(step.scalar) && step.scalar != U'\t' && step.scalar != U'\n' && step.scalar != U'\r') {
      return true;
    }
    at += step.length;
  }
  return false;
}

std::optional<std::string_view> first_named_line(std::string_view name) {
  for (std::string_view line : core::split_lines(name)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::trim_white_space(line);
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

const JsonValue* object_member(const JsonMembers& members, std::string_view key) {
  auto value = field(members, key);
  return value && (*value)->kind == JsonValue::Kind::Object ? *value : nullptr;
}

}  // namespace

std::expected<JsonMembers, DraftFailure> parse_object(std::string_view text) {
  if (text.size() > kDraftAnswerMaxBytes) return Failure(DraftFailure::TooLarge);
  const std::size_t open = text.find('{');
  if (open == std::string_view::npos) return Failure(DraftFailure::Malformed);
  auto end = matching_brace(text, open);
  if (!end) return Failure(end.error());
  auto value = JsonParser(text.substr(open, *end - open)).parse_document();
  if (!value) return Failure(value.error());
  return std::move(value->members);
}

std::expected<const JsonValue*, DraftFailure> field(const JsonMembers& members, std::string_view key) {
  const auto found = std::ranges::find(members, key, &JsonMember::key);
  if (found == members.end()) return Failure(DraftFailure::UnexpectedShape);
  return &found->value;
}

std::expected<std::string, DraftFailure> string_field(const JsonMembers& members, std::string_view key) {
  auto value = field(members, key);
  if (!value || (*value)->kind != JsonValue::Kind::String) return Failure(DraftFailure::UnexpectedShape);
  return (*value)->text;
}

std::expected<void, DraftFailure> require_exact_keys(const JsonMembers& members,
                                                     std::initializer_list<std::string_view> keys) {
  if (members.size() != keys.size()) return Failure(DraftFailure::UnexpectedShape);
  for (const JsonMember& member : members) {
    if (std::ranges::find(keys, std::string_view(member.key)) == keys.end()) {
      return Failure(DraftFailure::UnexpectedShape);
    }
  }
  return {};
}

std::expected<AgentDraft, DraftFailure> normalized_draft(std::string_view name, std::string_view brief) {
  if (name.size() > kDraftNameMaxBytes || brief.size() > kDraftBriefMaxBytes) {
    return Failure(DraftFailure::TooLarge);
  }
  const auto line = first_named_line(name);
  const std::string_view trimmed_brief = core::trim_white_space(brief);
  if (!line || trimmed_brief.empty()) return Failure(DraftFailure::Malformed);
  if (core::has_control(*line) || has_control_except_layout(trimmed_brief)) {
    return Failure(DraftFailure::Malformed);
  }
  // The brief has no leading white space left, so trimming both ends after
  // the cut only removes trailing white space.
  return AgentDraft{
      .name = std::string(truncate_graphemes(*line, kDraftNameMaxGraphemes)),
      .brief = std::string(core::trim_white_space(truncate_graphemes(trimmed_brief, kDraftBriefMaxGraphemes))),
  };
}

std::string_view truncate_graphemes(std::string_view text, std::size_t limit) {
  // Between two ASCII characters there is a cluster boundary unless they
  // are CR LF, and no ASCII character joins the cluster before it, so a cut
  // that falls inside leading ASCII text needs no segmentation.
  std::size_t at = 0;
  for (std::size_t clusters = 0; clusters < limit && at < text.size(); ++clusters) {
    if (static_cast<unsigned char>(text[at]) >= 0x80) return core::clip_graphemes(text, limit);
    at += text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
  }
  if (at == text.size()) return text;
  if (static_cast<unsigned char>(text[at]) >= 0x80) return core::clip_graphemes(text, limit);
  return text.substr(0, at);
}

std::expected<void, DraftFailure> validate_opaque_id(std::string_view text) {
  const auto allowed = [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
  };
  if (text.empty() || text.size() > kOpaqueIdMaxBytes || !std::ranges::all_of(text, allowed)) {
    return Failure(DraftFailure::UnexpectedShape);
  }
  return {};
}

std::optional<std::string> hosted_row_hint(std::string_view body) {
  const auto members = parse_object(body);
  if (!members) return std::nullopt;
  return hosted_row_hint(*members);
}

std::optional<std::string> hosted_row_hint(const JsonMembers& members) {
  const JsonValue* data = object_member(members, "data");
  const JsonValue* agent = data ? object_member(data->members, "agent") : nullptr;
  if (agent == nullptr) return std::nullopt;
  auto id = string_field(agent->members, "id");
  if (!id || !validate_opaque_id(*id)) return std::nullopt;
  return std::move(*id);
}

}  // namespace vz::domain
