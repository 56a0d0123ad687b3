/*
 * Finds the next byte a JSON string must escape and spells its escape. The scan takes whole blocks
 * first, then single bytes for the rest. A caller copies the bytes before the returned position,
 * adds the escape and scans on from the byte after it.
 */
#include "libs/core/json/json_escape.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vz::core {
namespace {

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

#if !defined(__SSE2__)
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Whether any byte of the word is below n (n <= 128), or equal to c.
constexpr std::uint64_t any_below(std::uint64_t word, std::uint8_t n) { return (word - kOnes * n) & ~word & kHighs; }
constexpr std::uint64_t any_equal(std::uint64_t word, std::uint8_t c) {
  const std::uint64_t x = word ^ (kOnes * c);
  // A byte equal to c is 0 after the xor: 0x22 against '"' gives 0x00, then 0xFF, whose high bit
  // stays. The borrow can mark a higher neighbour too, so the result tells that a match exists,
  // not where.
  return (x - kOnes) & ~x & kHighs;
}
#endif

}  // namespace

std::size_t next_json_escape(std::string_view text, std::size_t from) {
  const char* data = text.data();
  const std::size_t n = text.size();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    // Unsigned byte <= 0x1F exactly when min(byte, 0x1F) == byte.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, last_control), bytes);
    const __m128i special =
        _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    const int mask = _mm_movemask_epi8(special);
    // Bit k stands for byte i + k, so i = 16 with mask 0b1000 gives 19.
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#else
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, data + i, sizeof word);
    if ((any_below(word, 0x20) | any_equal(word, '"') | any_equal(word, '\\')) != 0) break;
  }
#endif
  // Scans the tail, and in the eight-byte build also finds the exact byte in the word that stopped
  // the loop.
  for (; i < n; ++i) {
    if (needs_escape(static_cast<unsigned char>(data[i]))) return i;
  }
  return n;
}

std::string_view json_escape_of(unsigned char c, std::array<char, 8>& scratch) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      scratch = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF], 0, 0};
      return {scratch.data(), 6};
    }
  }
}

}  // namespace vz::core
