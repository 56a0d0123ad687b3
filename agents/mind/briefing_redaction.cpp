#include "agents/mind/briefing_redaction.hpp"

#include <algorithm>
#include <array>

#include "libs/core/credential_shapes.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::agents {
namespace {

// Names whose presence anywhere in a line marks the line as carrying a
// secret. Searched in the lower-cased line and in its compact form, so
// `API_KEY = "x"` is caught as "api_key=".
constexpr std::array<std::string_view, 39> kSecretNames = {
    "authorization:", "proxy-authorization:",
    "cookie:",        "set-cookie:",
    "x-api-key:",     "api_key:",
    "api_key=",       "api-key:",
    "api-key=",       "apikey:",
    "apikey=",        "access-token:",
    "access-token=",  "access_token:",
    "access_token=",  "refresh-token:",
    "refresh-token=", "refresh_token:",
    "refresh_token=", "id-token:",
    "id-token=",      "id_token:",
    "id_token=",      "client-secret:",
    "client-secret=", "client_secret:",
    "client_secret=", "password:",
    "password=",      "passwd:",
    "passwd=",        "secret:",
    "secret=",        "token:",
    "token=",         "credential:",
    "credential=",    "credentials:",
    "credentials=",
};

struct PromptTokenPrefix {
  std::string_view prefix;  // lower case; compared with the lower-cased core
  std::size_t min_core_bytes;
};

constexpr std::array<PromptTokenPrefix, 14> kPromptTokenPrefixes = {{
    {"sk-", 19},
    {"sk_", 19},
    {"ghp_", 20},
    {"gho_", 20},
    {"ghs_", 20},
    {"ghr_", 20},
    {"github_pat_", 27},
    {"glpat-", 22},
    {"xoxb-", 21},
    {"xoxp-", 21},
    {"xoxa-", 21},
    {"xapp-", 21},
    {"hf_", 19},
    {"r8_", 19},
}};

constexpr std::string_view kRedactedLine = "[redacted]";

bool redaction_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool redaction_bearer_char(char c) {
  return redaction_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_' || c == '~';
}
bool redaction_secret_char(char c) {
  return redaction_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_';
}

std::string redaction_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool redaction_contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// The line without white space and quotes.
std::string redaction_compact_form(std::string_view lower) {
  std::string out;
  out.reserve(lower.size());
  for (std::size_t at = 0; at < lower.size();) {
    const core::Utf8Step step = core::decode_utf8(lower, at);
    const bool dropped =
        (step.well_formed && core::is_white_space(step.scalar)) || step.scalar == U'"' || step.scalar == U'\'';
    if (!dropped) out.append(lower.substr(at, step.length));
    at += step.length;
  }
  return out;
}

// Every name ends in a colon or an equals sign, so a line with neither
// names none and is not searched.
constexpr bool names_end_in_a_separator() {
  return std::ranges::all_of(kSecretNames,
                             [](std::string_view name) { return name.ends_with(':') || name.ends_with('='); });
}
static_assert(names_end_in_a_separator());

bool line_names_a_secret(std::string_view lower) {
  if (lower.find_first_of(":=") == std::string_view::npos) return false;
  const std::string compact = redaction_compact_form(lower);
  return std::ranges::any_of(kSecretNames, [&](std::string_view name) {
    return redaction_contains(lower, name) || redaction_contains(compact, name);
  });
}

bool line_carries_bearer_token(std::string_view lower) {
  constexpr std::string_view kBearer = "bearer";
  for (std::size_t at = lower.find(kBearer); at != std::string_view::npos; at = lower.find(kBearer, at + 1)) {
    if (at > 0 && redaction_alnum(lower[at - 1])) continue;
    std::size_t pos = at + kBearer.size();
    const std::size_t blanks_at = pos;
    while (pos < lower.size() && (lower[pos] == ' ' || lower[pos] == '\t')) ++pos;
    if (pos == blanks_at) continue;
    std::size_t run = 0;
    while (pos + run < lower.size() && redaction_bearer_char(lower[pos + run])) ++run;
    if (run >= 20) return true;
  }
  return false;
}

// A private-key armour line: "-----begin " and then a private-key label.
// PEM, OpenSSH, encrypted and PGP private keys all say "private key".
bool opens_private_key_block(std::string_view line) { return core::is_private_key_armor(line); }

// "-----end " followed by a private-key label on the same line.
bool closes_private_key_block(std::string_view lower) {
  const std::size_t end = lower.find("-----end ");
  return end != std::string_view::npos && lower.find("private key", end) != std::string_view::npos;
}

bool redaction_trimmed_scalar(char32_t c) {
  return core::is_white_space(c) || c == U'"' || c == U'\'' || c == U'(' || c == U')' || c == U',' || c == U';' ||
         c == U'[' || c == U']' || c == U'`' || c == U'{' || c == U'}';
}

std::string_view redaction_word_core(std::string_view word) {
  std::size_t begin = 0;
  while (begin < word.size()) {
    const core::Utf8Step step = core::decode_utf8(word, begin);
    if (!step.well_formed || !redaction_trimmed_scalar(step.scalar)) break;
    begin += step.length;
  }
  std::size_t end = word.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(word[start]) & 0xC0) == 0x80) --start;
    const core::Utf8Step step = core::decode_utf8(word, start);
    if (!step.well_formed || start + step.length != end || !redaction_trimmed_scalar(step.scalar)) break;
    end = start;
  }
  return word.substr(begin, end - begin);
}

// The vendor tokens of the shared table, exact case, with their own tails.
bool has_shared_vendor_prefix(std::string_view core) {
  return std::ranges::any_of(core::credential_prefixes(), [&](const core::CredentialPrefix& entry) {
    if (entry.tail == core::TokenTail::AwsKeyId || !core.starts_with(entry.prefix)) return false;
    std::size_t tail = 0;
    for (std::size_t i = entry.prefix.size(); i < core.size(); ++i) {
      const char c = core[i];
      const bool ok =
          entry.tail == core::TokenTail::Alnum ? redaction_alnum(c) : redaction_alnum(c) || c == '_' || c == '-';
      if (!ok) break;
      ++tail;
    }
    return tail >= entry.min_tail;
  });
}

bool is_generic_prompt_secret(std::string_view core) {
  if (core.size() < 32 || core.front() == '~' || core.front() == '.' || core.front() == '/') return false;
  if (redaction_contains(core, "://") || !std::ranges::all_of(core, redaction_secret_char)) return false;
  const bool upper = std::ranges::any_of(core, [](char c) { return c >= 'A' && c <= 'Z'; });
  const bool lower = std::ranges::any_of(core, [](char c) { return c >= 'a' && c <= 'z'; });
  const bool digit = std::ranges::any_of(core, [](char c) { return c >= '0' && c <= '9'; });
  return upper && lower && digit;
}

// The length of the shortest word any of the rules below can take for a
// token: most words of a briefing are shorter and need no further look.
std::size_t shortest_prompt_token() {
  constexpr std::size_t kAwsKeyIdBytes = 20;
  constexpr std::size_t kJwtBytes = 40;
  constexpr std::size_t kGenericBytes = 32;
  std::size_t shortest = std::min({kAwsKeyIdBytes, kJwtBytes, kGenericBytes});
  for (const PromptTokenPrefix& entry : kPromptTokenPrefixes) shortest = std::min(shortest, entry.min_core_bytes);
  for (const core::CredentialPrefix& entry : core::credential_prefixes()) {
    if (entry.tail != core::TokenTail::AwsKeyId) shortest = std::min(shortest, entry.prefix.size() + entry.min_tail);
  }
  return shortest;
}

bool is_prompt_token_core(std::string_view core) {
  static const std::size_t shortest = shortest_prompt_token();
  if (core.size() < shortest) return false;
  const std::string lower = redaction_lowered(core);
  const bool prompt_prefix = std::ranges::any_of(kPromptTokenPrefixes, [&](const PromptTokenPrefix& entry) {
    return lower.starts_with(entry.prefix) && core.size() >= entry.min_core_bytes;
  });
  return prompt_prefix || has_shared_vendor_prefix(core) || (core.size() >= 40 && core::is_json_web_token(core)) ||
         core::contains_aws_access_key_id(core, 0) || is_generic_prompt_secret(core);
}

void append_redacted_word(std::string& out, std::string_view word) {
  const std::string_view core = redaction_word_core(word);
  if (!is_prompt_token_core(core)) {
    out += word;
    return;
  }
  const std::size_t at = static_cast<std::size_t>(core.data() - word.data());
  out += word.substr(0, at);
  out += kCredentialOmitted;
  out += word.substr(at + core.size());
}

// Words that each end just after one white-space scalar.
void append_redacted_line_words(std::string& out, std::string_view line) {
  std::size_t word_at = 0;
  for (std::size_t at = 0; at < line.size();) {
    const core::Utf8Step step = core::decode_utf8(line, at);
    at += step.length;
    if (step.well_formed && core::is_white_space(step.scalar)) {
      append_redacted_word(out, line.substr(word_at, at - word_at));
      word_at = at;
    }
  }
  if (word_at < line.size()) append_redacted_word(out, line.substr(word_at));
}

}  // namespace

std::vector<std::string_view> redaction_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t feed = text.find('\n', at);
    if (feed == std::string_view::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    std::string_view line = text.substr(at, feed - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    at = feed + 1;
  }
  return lines;
}

std::string redact_known_tokens(std::string_view word) {
  std::string out;
  append_redacted_word(out, word);
  return out;
}

std::string redact_sensitive_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_key_block = false;
  bool first = true;
  auto separate = [&] {
    if (!first) out += '\n';
    first = false;
  };
  std::string lower;
  // Lines cut at "\n" as redaction_lines cuts them, one at a time.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t feed = text.find('\n', at);
    std::string_view line = text.substr(at, feed == std::string_view::npos ? std::string_view::npos : feed - at);
    at = feed == std::string_view::npos ? text.size() : feed + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    lower.assign(line);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const std::size_t begin = lower.find("-----begin ");
    if (begin != std::string::npos && opens_private_key_block(line)) {
      separate();
      out += kCredentialOmitted;
      in_key_block = !redaction_contains(std::string_view(lower).substr(begin), "-----end ");
    } else if (in_key_block) {
      if (redaction_contains(lower, "-----end ")) in_key_block = !closes_private_key_block(lower);
    } else if (line_names_a_secret(lower) || line_carries_bearer_token(lower)) {
      separate();
      out += kCredentialOmitted;
    } else {
      separate();
      append_redacted_line_words(out, line);
    }
  }
  return out;
}

std::vector<std::string> redact_document_lines(std::string_view document) {
  std::vector<std::string> out;
  bool in_key_block = false;
  for (std::string_view line : redaction_lines(document)) {
    const std::string lower = redaction_lowered(line);
    if (opens_private_key_block(line)) in_key_block = true;
    if (in_key_block) {
      if (closes_private_key_block(lower)) in_key_block = false;
      out.emplace_back(kRedactedLine);
    } else {
      out.push_back(redact_sensitive_text(line));
    }
  }
  return out;
}

}  // namespace vz::agents
