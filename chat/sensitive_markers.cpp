#include "chat/sensitive_markers.hpp"

#include <array>

#include "libs/core/credential_shapes.hpp"

namespace vz::chat {
namespace {

constexpr std::array<std::string_view, 19> kFixedMarkers = {
    "-----begin private key-----",
    "-----begin rsa private key-----",
    "-----begin ec private key-----",
    "authorization:",
    "set-cookie:",
    "cookie:",
    "api_key=",
    "api-key:",
    "password=",
    "token=",
    "secret=",
    "github_pat_",
    "ghp_",
    "gho_",
    "ghs_",
    "sk_live_",
    "sk-live-",
    "sk-proj-",
    "sk-ant-",
};

constexpr std::size_t kBearerTokenMinimum = 20;

// Every line that holds "-----begin ", judged whole by the shared armour
// rule, so that OpenSSH, encrypted and other private-key blocks count too.
bool has_private_key_armor(std::string_view lowered) {
  constexpr std::string_view kBegin = "-----begin ";
  for (std::size_t at = lowered.find(kBegin); at != std::string_view::npos; at = lowered.find(kBegin, at + 1)) {
    const std::size_t line_start = lowered.rfind('\n', at);
    const std::size_t from = line_start == std::string_view::npos ? 0 : line_start + 1;
    const std::size_t line_end = lowered.find('\n', at);
    const std::size_t to = line_end == std::string_view::npos ? lowered.size() : line_end;
    if (core::is_private_key_armor(lowered.substr(from, to - from))) return true;
  }
  return false;
}

bool bearer_counts(std::string_view lowered, std::size_t at) {
  constexpr std::size_t kWord = 6;  // "bearer"
  if (at > 0 && credential_alnum(lowered[at - 1])) return false;
  std::size_t i = at + kWord;
  const std::size_t blanks = i;
  while (i < lowered.size() && (lowered[i] == ' ' || lowered[i] == '\t')) ++i;
  if (i == blanks) return false;
  const std::size_t token = i;
  while (i < lowered.size() && credential_token_char(lowered[i])) ++i;
  return i - token >= kBearerTokenMinimum;
}

bool has_bearer_token(std::string_view lowered, std::size_t start) {
  for (std::size_t at = lowered.find("bearer"); at != std::string_view::npos; at = lowered.find("bearer", at + 1)) {
    if (at >= start && bearer_counts(lowered, at)) return true;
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
  const std::string lowered = lowered_ascii(text);
  for (std::string_view marker : kFixedMarkers) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  if (has_private_key_armor(lowered)) return true;
  if (has_bearer_token(lowered, start)) return true;
  return core::contains_aws_access_key_id(text, start);
}

std::string redact_sensitive_text(std::string_view text, std::string_view replacement) {
  return std::string(scan_sensitive_markers(text, 0) ? replacement : text);
}

}  // namespace vz::chat
