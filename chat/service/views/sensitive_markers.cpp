#include "chat/service/views/sensitive_markers.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "libs/core/credential_shapes.hpp"

namespace vz::chat {
namespace {

// The fixed markers, by their last character: the scan stops only at those
// characters and compares the text that ends there.
constexpr std::array<std::string_view, 4> kEndingInColon = {"authorization:", "set-cookie:", "cookie:", "api-key:"};
constexpr std::array<std::string_view, 4> kEndingInEquals = {"api_key=", "password=", "token=", "secret="};
constexpr std::array<std::string_view, 5> kEndingInUnderscore = {"github_pat_", "ghp_", "gho_", "ghs_", "sk_live_"};
constexpr std::array<std::string_view, 6> kEndingInDash = {
    "-----begin private key-----",
    "-----begin rsa private key-----",
    "-----begin ec private key-----",
    "sk-live-",
    "sk-proj-",
    "sk-ant-",
};

constexpr std::string_view kArmorBegin = "-----begin ";
constexpr std::string_view kBearer = "bearer";
constexpr std::size_t kBearerTokenMinimum = 20;

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `text` at `at` reads `word` (lower case) once A-Z are lowered.
bool reads_at(std::string_view text, std::size_t at, std::string_view word) {
  if (at > text.size() || text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

template <std::size_t N>
bool marker_ends_at(std::string_view text, std::size_t end, const std::array<std::string_view, N>& markers) {
  for (std::string_view marker : markers) {
    if (end >= marker.size() && reads_at(text, end - marker.size(), marker)) return true;
  }
  return false;
}

// The line around `at`, judged whole by the shared armour rule, so that
// OpenSSH, encrypted and other private-key blocks count too.
bool armor_line_at(std::string_view text, std::size_t at) {
  const std::size_t line_start = text.rfind('\n', at);
  const std::size_t from = line_start == std::string_view::npos ? 0 : line_start + 1;
  const std::size_t line_end = text.find('\n', at);
  const std::size_t to = line_end == std::string_view::npos ? text.size() : line_end;
  return core::is_private_key_armor(text.substr(from, to - from));
}

bool bearer_counts(std::string_view text, std::size_t at) {
  if (at > 0 && credential_alnum(text[at - 1])) return false;
  std::size_t i = at + kBearer.size();
  const std::size_t blanks = i;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i == blanks) return false;
  const std::size_t token = i;
  while (i < text.size() && credential_token_char(text[i])) ++i;
  return i - token >= kBearerTokenMinimum;
}

// The characters where a marker ends, and the first of "bearer": every
// other byte is passed over, eight at a time where none of them is one.
enum Stop : std::uint8_t { kNoStop, kColon, kEquals, kUnderscore, kDash, kB };

constexpr std::array<std::uint8_t, 256> kStops = [] {
  std::array<std::uint8_t, 256> stops{};
  stops[static_cast<unsigned char>(':')] = kColon;
  stops[static_cast<unsigned char>('=')] = kEquals;
  stops[static_cast<unsigned char>('_')] = kUnderscore;
  stops[static_cast<unsigned char>('-')] = kDash;
  stops[static_cast<unsigned char>('b')] = kB;
  stops[static_cast<unsigned char>('B')] = kB;
  return stops;
}();

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

constexpr std::uint64_t any_equal(std::uint64_t word, std::uint8_t c) {
  const std::uint64_t matched = word ^ (kOnes * c);
  return (matched - kOnes) & ~matched & kHighBits;
}

// Whether the eight bytes at `at` may hold a stop. With the 0x20 bit set in
// every byte, "B" reads as "b" and "_" as DEL; the few other bytes that then
// match (CR, DEL and two control characters) only cost a closer look.
bool may_stop(const char* at) {
  std::uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  word |= kOnes * 0x20;
  return (any_equal(word, ':') | any_equal(word, '=') | any_equal(word, '-') | any_equal(word, 0x7F) |
          any_equal(word, 'b')) != 0;
}

// One pass over the text for the fixed markers, the armour lines and the
// bearer tokens, compared case-insensitively in place.
bool has_marker(std::string_view text, std::size_t start) {
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size; ++i) {
    while (size - i >= 8 && !may_stop(text.data() + i)) i += 8;
    if (i == size) break;
    switch (kStops[static_cast<unsigned char>(text[i])]) {
      case kNoStop:
        break;
      case kColon:
        if (marker_ends_at(text, i + 1, kEndingInColon)) return true;
        break;
      case kEquals:
        if (marker_ends_at(text, i + 1, kEndingInEquals)) return true;
        break;
      case kUnderscore:
        if (marker_ends_at(text, i + 1, kEndingInUnderscore)) return true;
        break;
      case kDash:
        if (marker_ends_at(text, i + 1, kEndingInDash)) return true;
        // The fifth dash of "-----begin ".
        if (i >= 4 && reads_at(text, i - 4, kArmorBegin) && armor_line_at(text, i - 4)) return true;
        break;
      case kB:
        if (i >= start && reads_at(text, i, kBearer) && bearer_counts(text, i)) return true;
        break;
    }
  }
  return false;
}

}  // namespace

bool credential_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool credential_token_char(char c) {
  switch (c) {
    case '+':
    case '-':
    case '.':
    case '/':
    case '=':
    case '_':
    case '~':
      return true;
    default:
      return credential_alnum(c);
  }
}

std::string lowered_ascii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

bool scan_sensitive_markers(std::string_view text, std::size_t start) {
  return has_marker(text, start) || core::contains_aws_access_key_id(text, start);
}

std::string redact_sensitive_text(std::string_view text, std::string_view replacement) {
  return std::string(scan_sensitive_markers(text, 0) ? replacement : text);
}

}  // namespace vz::chat
