#include "persistence/chat_thread_payload.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "domain/chat/chat_payload_visitor.hpp"
#include "libs/core/json.hpp"
#include "libs/core/unicode.hpp"

namespace vz::persistence {
namespace {

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The next byte at or after `from` that needs an escape, or `n`.
std::size_t next_escape(const char* data, std::size_t from, std::size_t n) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    // An unsigned byte is at most 0x1F exactly when min(byte, 0x1F) is it.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, last_control), bytes);
    const __m128i special =
        _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n; ++i) {
    if (needs_escape(static_cast<unsigned char>(data[i]))) return i;
  }
  return n;
}

// The escape the JSON writer uses for a byte below 0x20, '"' or '\\'.
void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      const std::array<char, 6> escape{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape.data(), escape.size());
    }
  }
}

void append_json_string(std::string& out, std::string_view text) {
  if (!core::is_valid_utf8(text)) {
    out += core::write_json(core::Json(std::string(text)));
    return;
  }
  out.push_back('"');
  for (std::size_t run = 0; run < text.size();) {
    const std::size_t at = next_escape(text.data(), run, text.size());
    out.append(text.data() + run, at - run);
    if (at == text.size()) break;
    append_escape(out, static_cast<unsigned char>(text[at]));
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

}  // namespace

std::string chat_thread_payload(const domain::ChatThread& thread) {
  std::string out;
  out.reserve(payload_estimate(thread));
  StringPayload writer(out);
  (void)domain::visit_chat_thread_json(thread, writer);
  return out;
}

}  // namespace vz::persistence
