#include "domain/message_sanitizer.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "domain/chat_engine_event.hpp"
#include "libs/core/credential_shapes.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::domain {
namespace {

// --- Character classes -------------------------------------------------------

char sanitizer_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool sanitizer_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = sanitizer_ascii_lower(c);
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool contains_any(std::string_view haystack, std::span<const std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return contains(haystack, n); });
}

bool starts_with_any(std::string_view text, std::span<const std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

// Zero-width and bidirectional format characters that can hide or reorder text.
bool invisible_format(char32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

// --- Tables ------------------------------------------------------------------

// Words that assign a credential; the rest of their line is dropped.
constexpr std::array<std::string_view, 44> kCredentialAssignments = {
    "authorization:",
    "authorization=",
    "proxy-authorization:",
    "proxy-authorization=",
    "cookie:",
    "cookie=",
    "set-cookie:",
    "set-cookie=",
    "x-api-key:",
    "x-api-key=",
    "api-key:",
    "api-key=",
    "api_key:",
    "api_key=",
    "apikey:",
    "apikey=",
    "access-token:",
    "access-token=",
    "access_token:",
    "access_token=",
    "refresh-token:",
    "refresh-token=",
    "refresh_token:",
    "refresh_token=",
    "id-token:",
    "id-token=",
    "id_token:",
    "id_token=",
    "token:",
    "token=",
    "password:",
    "password=",
    "passwd:",
    "passwd=",
    "secret:",
    "secret=",
    "client-secret:",
    "client-secret=",
    "client_secret:",
    "client_secret=",
    "credential:",
    "credential=",
    "credentials:",
    "credentials=",
};

constexpr std::array<std::string_view, 8> kCredentialHeaderWords = {
    "cookie",        "cookies",         "headers",          "set-cookie",
    "authorization", "request-headers", "response-headers", "proxy-authorization",
};

constexpr std::array<std::string_view, 18> kPayloadAssignments = {
    "payload:",       "payload=",       "raw-payload:",  "raw-payload=",  "raw_payload:",   "raw_payload=",
    "request-body:",  "request-body=",  "request_body:", "request_body=", "response-body:", "response-body=",
    "response_body:", "response_body=", "body:",         "body=",         "headers:",       "headers=",
};

constexpr std::array<std::string_view, 5> kAddressSchemes = {"http://", "https://", "file://", "ftp://", "www."};
constexpr std::array<std::string_view, 5> kPathStarts = {"/", "~/", "./", "../", "\\\\"};

// --- Cleaning ----------------------------------------------------------------

constexpr char32_t kEsc = 0x1B;
constexpr char32_t kBel = 0x07;

// Drops escape sequences, control characters (tab, line feed and carriage
// return stay) and invisible format characters. Ill-formed bytes become U+FFFD.
std::string clean_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  auto next = [&](std::size_t at) { return core::decode_utf8(text, at); };
  while (i < text.size()) {
    const core::Utf8Step step = next(i);
    const char32_t c = step.scalar;
    if (c == kEsc) {
      i += step.length;
      if (i >= text.size()) break;
      const core::Utf8Step introducer = next(i);
      i += introducer.length;
      if (introducer.scalar == U'[') {
        // Control sequence: up to and including the final byte @ to ~.
        while (i < text.size()) {
          const core::Utf8Step s = next(i);
          i += s.length;
          if (s.scalar >= 0x40 && s.scalar <= 0x7E) break;
        }
      } else if (introducer.scalar == U']') {
        // Operating-system command: up to BEL or ESC backslash.
        while (i < text.size()) {
          const core::Utf8Step s = next(i);
          i += s.length;
          if (s.scalar == kBel) break;
          if (s.scalar == kEsc && i < text.size() && text[i] == '\\') {
            ++i;
            break;
          }
        }
      }
      continue;
    }
    i += step.length;
    if (c == U'\t' || c == U'\n' || c == U'\r') {
      out.push_back(static_cast<char>(c));
    } else if (core::is_control(c) || invisible_format(c)) {
      continue;
    } else if (!step.well_formed) {
      core::append_utf8(out, core::kReplacementCharacter);
    } else {
      out.append(text.substr(i - step.length, step.length));
    }
  }
  return out;
}

// --- Lines -------------------------------------------------------------------

bool is_payload_line(std::string_view line) {
  if (line.starts_with('<')) return contains(line, "</") || contains(line, "/>");
  if (line.starts_with('[')) return contains(line, "\":") || (contains(line, "{") && contains(line, ":"));
  if (line.starts_with('{')) return contains(line, ":") || contains(line, "\"");
  return false;
}

bool is_payload_word(std::string_view word, std::string_view lowered) {
  if (contains_any(lowered, kPayloadAssignments)) return true;
  if (contains(word, "{") && (contains(word, ":") || contains(word, "\""))) return true;
  if (contains(word, "[") && contains(word, "\":")) return true;
  return contains(word, "<") && (contains(word, "</") || contains(word, "/>"));
}

bool is_path_or_address(std::string_view core) {
  const std::string lowered = ascii_lowered(core);
  if (starts_with_any(lowered, kAddressSchemes)) return true;
  if (starts_with_any(core, kPathStarts)) return true;
  if (core.size() >= 3 && sanitizer_ascii_letter(core[0]) && core[1] == ':' && (core[2] == '/' || core[2] == '\\'))
    return true;
  return contains(core, "/") || contains(core, "\\");
}

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < line.size()) {
    const core::Utf8Step step = core::decode_utf8(line, i);
    if (core::is_white_space(step.scalar)) {
      if (start != std::string_view::npos) words.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += step.length;
  }
  if (start != std::string_view::npos) words.push_back(line.substr(start));
  return words;
}

void push_marker_once(std::vector<std::string>& out, std::string_view marker) { push_redaction(out, marker); }

// One trimmed, non-empty line into its output line.
std::string sanitize_line(std::string_view line) {
  if (core::is_private_key_armor(line)) return std::string(kRedactedCredential);
  if (is_payload_line(line)) return std::string(kRedactedPayload);
  const bool bearer_pair = core::contains_bearer_pair(line);
  const bool basic_pair = core::contains_basic_pair(line);
  std::vector<std::string> out;
  for (std::string_view word : split_words(line)) {
    const std::string lowered = ascii_lowered(word);
    const std::string_view core = token_core(word);
    const std::string lowered_core = ascii_lowered(core);
    const bool header_word = std::find(kCredentialHeaderWords.begin(), kCredentialHeaderWords.end(), lowered_core) !=
                                 kCredentialHeaderWords.end() ||
                             (lowered_core == "bearer" && bearer_pair) || (lowered_core == "basic" && basic_pair);
    if (contains_any(lowered, kCredentialAssignments) || core::is_secret_assignment(core) || header_word) {
      push_marker_once(out, kRedactedCredential);
      break;
    }
    if (is_payload_word(word, lowered)) {
      push_marker_once(out, kRedactedPayload);
      break;
    }
    if (is_path_or_address(core)) {
      push_marker_once(out, kRedactedPath);
      break;
    }
    if (core::is_credential_shape(core)) {
      push_marker_once(out, kRedactedCredential);
      continue;
    }
    out.emplace_back(word);
  }
  std::string joined;
  for (const auto& piece : out) {
    if (!joined.empty()) joined.push_back(' ');
    joined += piece;
  }
  return joined;
}

bool has_marker(std::string_view line) {
  return contains(line, kRedactedCredential) || contains(line, kRedactedPath) || contains(line, kRedactedPayload);
}

}  // namespace

std::string sanitized_message(std::string_view text) {
  if (text.size() > kSanitizerInputMaxBytes) text = core::clip_bytes_utf8(text, kSanitizerInputMaxBytes);
  const std::string cleaned = clean_characters(text);
  std::vector<std::string> collected;
  std::string_view rest = cleaned;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = core::trim_white_space(line);
    if (line.empty()) continue;
    std::string output = sanitize_line(line);
    const bool marked = has_marker(output);
    if (collected.empty() || collected.back() != output) collected.push_back(std::move(output));
    if (marked) break;
  }
  std::string joined;
  for (const auto& line : collected) {
    if (!joined.empty()) joined.push_back(' ');
    joined += line;
  }
  if (joined.empty()) return std::string(kProviderReportedError);
  return std::string(core::clip_scalars(joined, kSanitizedMessageMaxChars));
}

}  // namespace vz::domain
