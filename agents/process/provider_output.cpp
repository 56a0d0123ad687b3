#include "agents/process/provider_output.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

#include "libs/core/text/encoding.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::agents {
namespace {

// Bytes that end a run of plain string content: the closing quote, an
// escape and the control characters, which a string must escape.
constexpr std::array<bool, 256> kStringStops = [] {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 0x20; ++c) stops[static_cast<std::size_t>(c)] = true;
  stops[static_cast<unsigned char>('"')] = true;
  stops[static_cast<unsigned char>('\\')] = true;
  return stops;
}();

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Eight bytes at a time: whether any of them is a string stop. Each test is
// exact for "any": a byte below 0x20, or one equal to the quote or the
// backslash (a zero byte after the exclusive or).
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
constexpr std::uint64_t any_below(std::uint64_t word, std::uint8_t bound) {
  return (word - kOnes * bound) & ~word & kHighBits;
}
constexpr std::uint64_t any_equal(std::uint64_t word, char c) {
  const std::uint64_t matched = word ^ (kOnes * static_cast<unsigned char>(c));
  return (matched - kOnes) & ~matched & kHighBits;
}
bool string_stop_among(const char* at) {
  std::uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  return (any_below(word, 0x20) | any_equal(word, '"') | any_equal(word, '\\')) != 0;
}

// Whether a line of valid UTF-8 is exactly one JSON value, in one pass that
// builds nothing. It answers as nlohmann's strict reader (the one the
// stream parsers use) does, quirks included: a UTF-8 byte order mark may
// open the line, a NUL byte where a token may begin ends the input, and a
// number must be finite as a double.
class FrameCheck {
 public:
  explicit FrameCheck(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  bool accept() {
    if (at_ != end_ && static_cast<unsigned char>(*at_) == 0xEF) {
      if (end_ - at_ < 3 || static_cast<unsigned char>(at_[1]) != 0xBB || static_cast<unsigned char>(at_[2]) != 0xBF) {
        return false;
      }
      at_ += 3;
    }
    std::vector<char> open;  // the closers of the arrays and objects around
    for (;;) {
      const Value read = value(open);
      if (read == Value::Refused) return false;
      if (read == Value::Opened) continue;  // its first element comes next
      // After a value: close what ends here, then the next element or the end.
      bool next = false;
      while (!next) {
        skip_white_space();
        if (open.empty()) return at_ == end_ || *at_ == '\0';
        if (at_ == end_) return false;
        if (*at_ == ',') {
          ++at_;
          if (open.back() == '}' && !member_name()) return false;
          next = true;
        } else if (*at_ == open.back()) {
          ++at_;
          open.pop_back();
        } else {
          return false;
        }
      }
    }
  }

 private:
  enum class Value : std::uint8_t { Refused, Read, Opened };

  void skip_white_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  // One value, or the opening of an array or object that is not empty: its
  // closer goes on `open` (and an object's first name is read), so nesting
  // of any depth needs no recursion.
  Value value(std::vector<char>& open) {
    skip_white_space();
    if (at_ == end_) return Value::Refused;
    bool read = false;
    switch (*at_) {
      case '{':
        ++at_;
        skip_white_space();
        if (at_ != end_ && *at_ == '}') {
          ++at_;
          return Value::Read;
        }
        open.push_back('}');
        return member_name() ? Value::Opened : Value::Refused;
      case '[':
        ++at_;
        skip_white_space();
        if (at_ != end_ && *at_ == ']') {
          ++at_;
          return Value::Read;
        }
        open.push_back(']');
        return Value::Opened;
      case '"':
        read = string();
        break;
      case 't':
        read = literal("true");
        break;
      case 'f':
        read = literal("false");
        break;
      case 'n':
        read = literal("null");
        break;
      default:
        read = (*at_ == '-' || is_digit(*at_)) && number();
        break;
    }
    return read ? Value::Read : Value::Refused;
  }

  // A member's name and its colon.
  bool member_name() {
    skip_white_space();
    if (at_ == end_ || *at_ != '"' || !string()) return false;
    skip_white_space();
    if (at_ == end_ || *at_ != ':') return false;
    ++at_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  int hex4() {
    const int code = core::hex_quad_value(std::string_view(at_, static_cast<std::size_t>(end_ - at_)));
    if (code >= 0) at_ += 4;
    return code;
  }

  // At the opening quote. The line is valid UTF-8 already, so only the
  // quote, escapes and control characters need a look.
  bool string() {
    ++at_;
    for (;;) {
      while (end_ - at_ >= 8 && !string_stop_among(at_)) at_ += 8;
      while (at_ != end_ && !kStringStops[static_cast<unsigned char>(*at_)]) ++at_;
      if (at_ == end_) return false;
      const char c = *at_++;
      if (c == '"') return true;
      if (c != '\\' || at_ == end_) return false;
      switch (*at_++) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u': {
          const int code = hex4();
          if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
            at_ += 2;
            const int low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) return false;
          }
          break;
        }
        default:
          return false;
      }
    }
  }

  void skip_digits() {
    while (at_ != end_ && is_digit(*at_)) ++at_;
  }

  bool number() {
    const char* const start = at_;
    if (*at_ == '-') ++at_;
    if (at_ == end_ || !is_digit(*at_)) return false;
    if (*at_ == '0') {
      ++at_;
    } else {
      skip_digits();
    }
    bool fraction_or_exponent = false;
    if (at_ != end_ && *at_ == '.') {
      ++at_;
      if (at_ == end_ || !is_digit(*at_)) return false;
      skip_digits();
      fraction_or_exponent = true;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      ++at_;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (at_ == end_ || !is_digit(*at_)) return false;
      skip_digits();
      fraction_or_exponent = true;
    }
    // An integer too large for 64 bits is read as a double, which must not
    // overflow; one of 300 digits or fewer never does.
    if (!fraction_or_exponent && at_ - start <= 300) return true;
    return !overflows_double(start, at_);
  }

  // A well-formed number whose double is infinite (an underflow is not: it
  // reads as zero or a subnormal).
  static bool overflows_double(const char* start, const char* end) {
    double parsed = 0;
    const auto [stop, error] = std::from_chars(start, end, parsed);
    if (error != std::errc::result_out_of_range) return false;
    // Out of range either way: the decimal exponent's sign tells which.
    const char* at = *start == '-' ? start + 1 : start;
    while (at != end && *at == '0') ++at;
    const char* digits = at;
    while (at != end && is_digit(*at)) ++at;
    std::int64_t magnitude = at - digits;  // where the first nonzero digit stands
    bool nonzero = magnitude > 0;
    if (at != end && *at == '.') {
      ++at;
      const char* fraction = at;
      while (at != end && *at == '0') ++at;
      if (!nonzero) magnitude = -(at - fraction);
      nonzero = nonzero || (at != end && is_digit(*at));
      while (at != end && is_digit(*at)) ++at;
    }
    if (!nonzero) return false;  // zero, whatever its exponent
    if (at != end && (*at == 'e' || *at == 'E')) {
      ++at;
      const bool negative = *at == '-';
      if (*at == '+' || *at == '-') ++at;
      std::int64_t exponent = 0;
      for (; at != end; ++at) exponent = std::min<std::int64_t>(exponent * 10 + (*at - '0'), 1'000'000'000);
      magnitude += negative ? -exponent : exponent;
    }
    return magnitude > 0;
  }

  const char* at_;
  const char* end_;
};

}  // namespace

std::uint64_t ProviderOutputEvent::sequence() const {
  return std::visit([](const auto& event) { return event.sequence; }, value);
}

std::variant<std::string, ProviderStreamFailure> decode_output_frame(std::string_view line, bool json_required) {
  if (line.size() > kMaxProviderLineBytes) return ProviderStreamFailure::TooLong;
  if (!core::is_valid_utf8(line)) return ProviderStreamFailure::NotUtf8;
  if (json_required && !FrameCheck(line).accept()) return ProviderStreamFailure::NotJson;
  return std::string(line);
}

OutputLineSplitter::Lines OutputLineSplitter::feed(core::ByteView bytes) {
  Lines result;
  if (failed_) return result;
  pending_.append(core::as_text(bytes));
  std::size_t start = 0;
  for (;;) {
    const std::size_t feed_at = pending_.find('\n', scanned_);
    if (feed_at == std::string::npos) break;
    std::string_view line(pending_.data() + start, feed_at - start);
    scanned_ = feed_at + 1;
    start = scanned_;
    if (line.size() > max_line_) {
      result.failure = ProviderStreamFailure::TooLong;
      break;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto decoded = decode_output_frame(line, json_required_);
    if (auto* failure = std::get_if<ProviderStreamFailure>(&decoded)) {
      result.failure = *failure;
      break;
    }
    result.lines.push_back(std::move(std::get<std::string>(decoded)));
  }
  if (result.failure) {
    failed_ = true;
    pending_.clear();
    return result;
  }
  pending_.erase(0, start);
  scanned_ = pending_.size();
  if (pending_.size() > max_line_) {
    failed_ = true;
    pending_.clear();
    result.failure = ProviderStreamFailure::TooLong;
  }
  return result;
}

OutputLineSplitter::Lines OutputLineSplitter::finish() {
  Lines result;
  if (failed_ || pending_.empty()) return result;
  auto decoded = decode_output_frame(pending_, json_required_);
  if (auto* failure = std::get_if<ProviderStreamFailure>(&decoded)) {
    result.failure = *failure;
  } else {
    result.lines.push_back(std::move(std::get<std::string>(decoded)));
  }
  pending_.clear();
  failed_ = true;
  return result;
}

}  // namespace vz::agents
