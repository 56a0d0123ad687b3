/*
 * Parses the head of an HTTP POST from the bytes received so far and answers incomplete, malformed
 * or a filled HookHead. Nothing is judged until the blank line that ends the head has arrived;
 * then the request line gives the route and session id, and the header lines are read one by one.
 * Headers that matter may appear only once, and the required ones are checked after the last line
 * because their order is free. The hook secret is only copied out, so comparing it is left to the
 * caller.
 */
#include "libs/pty_host/protocol/hook_request.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <string_view>

#include "libs/core/text/unicode.hpp"

namespace vz::pty {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, so bytes above 127 must be
           // cast to unsigned first.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::size_t> parse_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Checked after one leading '+' is removed: "+12" gives 12, while "+", "-1", "1 2" and an empty
  // value are refused.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digits are already checked, so what fails here is a number too large for 64 bits.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value > std::numeric_limits<std::size_t>::max()) return std::nullopt;
  return static_cast<std::size_t>(value);
}

// "POST /t/<uuid> HTTP/1.1" or "/u/".
bool parse_request_line(std::string_view line, HookHead& head) {
  constexpr std::string_view kMethod = "POST ";
  constexpr std::string_view kVersion = " HTTP/1.1";
  if (!line.starts_with(kMethod) || !line.ends_with(kVersion)) return false;
  std::string_view path = line.substr(kMethod.size(), line.size() - kMethod.size() - kVersion.size());
  if (path.starts_with("/t/")) {
    head.status_route = false;
  } else if (path.starts_with("/u/")) {
    head.status_route = true;
  } else {
    return false;
  }
  // Both route prefixes are three characters long, so the same cut leaves the id for either.
  auto id = core::Uuid::parse(path.substr(3));
  if (!id) return false;
  head.session_id = *id;
  return true;
}

bool json_media_type(std::string_view value) {
  // Parameters after ';' are ignored, so "application/json; charset=utf-8" passes. Without a ';'
  // the whole value is compared.
  const std::string_view media = trim(value.substr(0, value.find(';')));
  return equals_ignoring_case(media, "application/json");
}

}  // namespace

HookHeadParse parse_hook_head(core::ByteView received, const HookHeadRules& rules) {
  const std::string_view text = core::as_text(received);
  if (text.size() < 4) return HookIncomplete{};
  const std::size_t end = text.find(kHeadEnd);
  if (end == std::string_view::npos) return HookIncomplete{};
  HookHead head;
  // Counts the blank line too: with the end mark at offset 40 the head is 44 bytes long, and the
  // body starts there.
  head.head_len = end + kHeadEnd.size();
  const std::string_view whole = text.substr(0, head.head_len);
  // Only the head must be UTF-8; body bytes that arrived with it are not looked at.
  if (!core::is_valid_utf8(whole)) return HookMalformed{};
  const std::string_view lines = whole.substr(0, end);
  const std::size_t first_end = lines.find("\r\n");
  if (!parse_request_line(lines.substr(0, first_end), head)) return HookMalformed{};
  std::string_view rest = first_end == std::string_view::npos ? std::string_view{} : lines.substr(first_end + 2);
  bool has_length = false;
  bool has_host = false;
  bool has_type = false;
  while (!rest.empty()) {
    const std::size_t line_end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, line_end);
    rest = line_end == std::string_view::npos ? std::string_view{} : rest.substr(line_end + 2);
    const std::size_t colon = line.find(':');
    // A line without a colon is skipped and does not make the request malformed.
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (equals_ignoring_case(name, "content-length")) {
      auto length = parse_length(value);
      // A second length is refused even when it repeats the first, so the body size never depends
      // on which header is believed.
      if (has_length || !length) return HookMalformed{};
      has_length = true;
      head.content_length = *length;
    } else if (equals_ignoring_case(name, "x-velmora-hook")) {
      // An empty value also counts as present, so a second header is refused after it as well.
      if (head.secret) return HookMalformed{};
      head.secret = std::string(value);
    } else if (equals_ignoring_case(name, "transfer-encoding")) {
      // The body is measured by content-length alone, so a request that names any transfer coding
      // is refused.
      return HookMalformed{};
    } else if (rules.host_port && equals_ignoring_case(name, "host")) {
      if (has_host || value != "127.0.0.1:" + std::to_string(*rules.host_port)) return HookMalformed{};
      has_host = true;
    } else if (rules.require_json_content_type && equals_ignoring_case(name, "content-type")) {
      if (has_type || !json_media_type(value)) return HookMalformed{};
      has_type = true;
    }
  }
  // A POST without a body must still say so with a length of 0.
  if (!has_length) return HookMalformed{};
  if (rules.host_port && !has_host) return HookMalformed{};
  if (rules.require_json_content_type && !has_type) return HookMalformed{};
  return head;
}

}  // namespace vz::pty
