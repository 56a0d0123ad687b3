// The request side of the loopback listener: the head parser, the query
// reader and the random tokens.

#include <algorithm>
#include <array>
#include <cstdint>

#include <openssl/crypto.h>

#include "account/browser_sign_in/auth_loopback.hpp"
#include "account/sign_in/sign_in_text.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/core/text/percent_encoding.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::account {
namespace {

// Indexed by the value of `LoopbackRejection`, so the order must match the enum: RequestIo is 0
// and ConnectionTimeout is 12.
constexpr std::array<std::string_view, 13> kRejectionTexts = {
    "request_io",           "request_syntax",   "request_too_large",  "request_body",  "request_method",
    "request_version",      "request_host",     "request_framing",    "callback_path", "callback_query",
    "callback_correlation", "callback_payload", "connection_timeout",
};

// Keys are compared after decoding and with their case, so "st%61te" counts as "state" while
// "State" is unknown.
constexpr std::array<std::string_view, 4> kQueryKeys = {"state", "error", "desktopCode", "corlith_nonce"};

// The characters HTTP allows in a header name. A space is not among them, so "Host : x" is refused
// rather than read as Host.
bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The cast matters where char is signed: a byte such as 0xC3 would be negative and fail the first
// test. Control characters, a lone CR or LF among them, are refused.
bool value_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x80 || (byte >= 0x21 && byte <= 0x7E) || c == ' ' || c == '\t';
}

std::string_view strip_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // Text of blanks alone ends here; going on would call substr with npos, which throws.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Wants exactly two spaces and three non-empty parts: in "GET /callback HTTP/1.1" they are at 3
// and 13. The byte check comes first, so a head split by bare LF or CR fails here instead of
// yielding a strange target.
bool parse_request_line(std::string_view line, LoopbackRequest& request) {
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return false;
  }
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return false;
  const auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) return false;
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, second - first - 1);
  request.version = line.substr(second + 1);
  return !request.method.empty() && !request.target.empty() && !request.version.empty();
}

bool parse_header_line(std::string_view line, LoopbackRequest& request) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = line.substr(colon + 1);
  for (const char c : name) {
    if (!token_char(c)) return false;
  }
  for (const char c : value) {
    if (!value_char(c)) return false;
  }
  // A repeated name adds a value instead of replacing the first, which lets the caller see and
  // refuse two Host headers.
  request.headers[ascii_lower(name)].emplace_back(strip_blanks(value));
  return true;
}

}  // namespace

std::string_view rejection_text(LoopbackRejection rejection) {
  return kRejectionTexts.at(static_cast<std::size_t>(rejection));
}

// Takes one CRLF-ended line per round, the last one running to the end of `head`. A final CRLF
// left in place would make an empty last line, which has no colon and fails the whole head.
std::optional<LoopbackRequest> parse_request(std::string_view head) {
  LoopbackRequest request;
  bool first = true;
  while (true) {
    const auto end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    const bool ok = first ? parse_request_line(line, request) : parse_header_line(line, request);
    if (!ok) return std::nullopt;
    first = false;
    if (end == std::string_view::npos) return request;
    head.remove_prefix(end + 2);
  }
}

std::optional<std::string> percent_decode_component(std::string_view text) {
  // No "+" stands for a space here, and only an escape may give a byte
  // above 0x7F.
  const bool plain = std::ranges::none_of(text, [](char c) { return c == '+' || static_cast<unsigned char>(c) > 0x7F; });
  if (!plain) return std::nullopt;
  std::optional<std::string> decoded = core::percent_decode(text);
  // UTF-8 is checked on the whole result, since one character may span several escapes: "%C3%A9"
  // is valid, "%C3" alone is not.
  if (!decoded || !core::is_valid_utf8(*decoded)) return std::nullopt;
  return decoded;
}

// Splits at "&" and "=" before decoding, so an escaped "%26" or "%3D" stays inside its value. An
// empty query, or one ending in "&", leaves a piece without "=" and gives none.
std::optional<LoopbackQuery> parse_query_multimap(std::string_view query) {
  LoopbackQuery pairs;
  while (true) {
    const auto end = query.find('&');
    const std::string_view piece = query.substr(0, end);
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    auto key = percent_decode_component(piece.substr(0, equals));
    auto value = percent_decode_component(piece.substr(equals + 1));
    if (!key || !value || key->empty() || value->empty()) return std::nullopt;
    if (std::find(kQueryKeys.begin(), kQueryKeys.end(), *key) == kQueryKeys.end()) return std::nullopt;
    // Repeats are kept rather than refused here; whoever uses the map must check that a key has
    // just one value.
    pairs[std::move(*key)].push_back(std::move(*value));
    if (end == std::string_view::npos) return pairs;
    query.remove_prefix(end + 1);
  }
}

std::optional<core::SecretText> random_token() {
  std::array<std::uint8_t, 32> bytes{};
  const bool filled = core::fill_random(bytes).has_value();
  std::optional<core::SecretText> token;
  if (filled) token = core::SecretText(core::base64url_encode(bytes));
  // Wipes the raw bytes on success and failure alike; unlike a plain memset, this call is not
  // dropped as a dead store.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  // 32 bytes are 256 bits, which at 6 bits a character need 43 characters without padding. Any
  // other text gives none instead of a malformed token.
  if (token && !base64url_text(token->reveal(), 43)) token.reset();
  return token;
}

}  // namespace vz::account
