#include "domain/message_sanitizer.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "domain/chat_engine_event.hpp"
#include "libs/core/encoding.hpp"
#include "libs/core/unicode.hpp"

namespace vz::domain {
namespace {

// --- Character classes -------------------------------------------------------

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool upper_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool base64url_or_dot(char c) { return ascii_alnum(c) || c == '-' || c == '_' || c == '.'; }
bool opaque_char(char c) {
  return ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_';
}
bool bearer_char(char c) { return opaque_char(c) || c == '~'; }
bool blank(char c) { return c == ' ' || c == '\t'; }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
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

constexpr std::array<std::string_view, 21> kCredentialPrefixes = {
    "sk-",         "sk_",    "rk_",   "pk_",   "hf_",   "r8_",   "ghp_", "gho_",  "ghs_", "ghr_",  "ghu_",
    "github_pat_", "glpat-", "xoxb-", "xoxp-", "xoxa-", "xapp-", "aiza", "ya29.", "npm_", "pypi-",
};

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

constexpr std::array<std::string_view, 5> kSecretNameParts = {"key", "token", "secret", "password", "credential"};

// --- Scheme pairs ------------------------------------------------------------

// Offsets just after "<scheme><blanks>" for each standalone occurrence of the
// (lower-case) scheme in the lower-cased line.
template <typename F>
bool any_scheme_value(std::string_view lowered, std::string_view scheme, F&& value_ok) {
  for (std::size_t at = lowered.find(scheme); at != std::string_view::npos; at = lowered.find(scheme, at + 1)) {
    if (at > 0 && ascii_alnum(lowered[at - 1])) continue;
    std::size_t pos = at + scheme.size();
    if (pos >= lowered.size() || !blank(lowered[pos])) continue;
    while (pos < lowered.size() && blank(lowered[pos])) ++pos;
    if (value_ok(pos)) return true;
  }
  return false;
}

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
  if (core.size() >= 3 && ascii_letter(core[0]) && core[1] == ':' && (core[2] == '/' || core[2] == '\\')) return true;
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
  if (is_private_key_armor(line)) return std::string(kRedactedCredential);
  if (is_payload_line(line)) return std::string(kRedactedPayload);
  const bool bearer_pair = contains_bearer_pair(line);
  const bool basic_pair = contains_basic_pair(line);
  std::vector<std::string> out;
  for (std::string_view word : split_words(line)) {
    const std::string lowered = ascii_lowered(word);
    const std::string_view core = token_core(word);
    const std::string lowered_core = ascii_lowered(core);
    const bool header_word = std::find(kCredentialHeaderWords.begin(), kCredentialHeaderWords.end(), lowered_core) !=
                                 kCredentialHeaderWords.end() ||
                             (lowered_core == "bearer" && bearer_pair) || (lowered_core == "basic" && basic_pair);
    if (contains_any(lowered, kCredentialAssignments) || is_secret_assignment(core) || header_word) {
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
    if (is_credential_shape(core)) {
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

std::span<const std::string_view> credential_prefixes() { return kCredentialPrefixes; }

bool has_credential_prefix(std::string_view word) {
  const std::string lowered = ascii_lowered(word.substr(0, 16));
  return starts_with_any(lowered, kCredentialPrefixes);
}

bool contains_aws_access_key_id(std::string_view text, std::size_t from) {
  constexpr std::size_t kKeyLength = 20;
  for (std::string_view prefix : {std::string_view("AKIA"), std::string_view("ASIA")}) {
    for (std::size_t at = text.find(prefix, from); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
      if (at > 0 && ascii_alnum(text[at - 1])) continue;
      if (text.size() - at < kKeyLength) continue;
      const std::string_view key = text.substr(at, kKeyLength);
      if (!std::all_of(key.begin(), key.end(), upper_or_digit)) continue;
      if (at + kKeyLength < text.size() && ascii_alnum(text[at + kKeyLength])) continue;
      return true;
    }
  }
  return false;
}

bool is_json_web_token(std::string_view word) {
  return word.starts_with("eyJ") && std::count(word.begin(), word.end(), '.') == 2 &&
         std::all_of(word.begin(), word.end(), base64url_or_dot);
}

bool is_opaque_token(std::string_view word) {
  return word.size() >= 32 && std::all_of(word.begin(), word.end(), opaque_char);
}

bool is_credential_shape(std::string_view core) {
  return has_credential_prefix(core) || contains_aws_access_key_id(core, 0) || is_json_web_token(core) ||
         is_opaque_token(core);
}

bool contains_bearer_pair(std::string_view line) {
  const std::string lowered = ascii_lowered(line);
  return any_scheme_value(lowered, "bearer", [&](std::size_t pos) {
    std::size_t run = 0;
    while (pos + run < lowered.size() && bearer_char(lowered[pos + run])) ++run;
    return run >= 20;
  });
}

bool contains_basic_pair(std::string_view line) {
  const std::string lowered = ascii_lowered(line);
  return any_scheme_value(lowered, "basic", [&](std::size_t pos) {
    std::size_t run = 0;
    while (pos + run < line.size() && !blank(line[pos + run]) && line[pos + run] != ',' && line[pos + run] != ';') {
      ++run;
    }
    // The value as written (base64 is case-sensitive), padded as clients
    // send it, decoding to printable "user:password".
    const auto decoded =
        core::base64_decode(line.substr(pos, run), core::Base64Alphabet::Standard, core::Base64Padding::Required);
    if (!decoded || decoded->size() < 3) return false;
    const bool printable =
        std::all_of(decoded->begin(), decoded->end(), [](std::uint8_t b) { return b >= 0x20 && b != 0x7F; });
    return printable && std::find(decoded->begin(), decoded->end(), static_cast<std::uint8_t>(':')) != decoded->end();
  });
}

bool is_secret_assignment(std::string_view word) {
  const std::size_t equals = word.find('=');
  if (equals == std::string_view::npos || equals == 0 || equals + 1 >= word.size()) return false;
  std::string_view name = word.substr(0, equals);
  while (!name.empty() && (name.front() == '-')) name.remove_prefix(1);  // "--api-key=..."
  const bool name_chars = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return ascii_alnum(c) || c == '_' || c == '-' || c == '.';
  });
  return name_chars && contains_any(ascii_lowered(name), kSecretNameParts);
}

bool is_private_key_armor(std::string_view line) {
  const std::string lowered = ascii_lowered(line);
  const std::size_t begin = lowered.find("-----begin ");
  return begin != std::string::npos && lowered.find("private key", begin) != std::string::npos;
}

}  // namespace vz::domain
