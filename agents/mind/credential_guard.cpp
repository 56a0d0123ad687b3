#include "agents/mind/credential_guard.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "libs/core/credential_shapes.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/uuid.hpp"

namespace vz::agents {
namespace {

constexpr std::array<std::string_view, 8> kCredentialKeywords = {"api_key", "api-key", "secret",  "password",
                                                                 "token",   "bearer",  "fal_key", "fal-key"};
constexpr std::string_view kUuidPairSeparators = "(),;[]{}";

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool tail_char(core::TokenTail tail, char c) {
  if (tail == core::TokenTail::Alnum) return ascii_alnum(c);
  return ascii_alnum(c) || c == '_' || c == '-';
}

// The scalar that ends right before byte `at` is a letter or digit of any script.
bool glued_before(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  std::size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const core::Utf8Step step = core::decode_utf8(text, start);
  if (!step.well_formed || start + step.length != at) return false;
  return core::is_alphabetic(step.scalar) || core::is_numeric(step.scalar);
}

bool contains_prefixed_token(std::string_view text, const core::CredentialPrefix& entry) {
  if (entry.tail == core::TokenTail::AwsKeyId) return false;  // the key id grammar below
  for (std::size_t at = text.find(entry.prefix); at != std::string_view::npos;
       at = text.find(entry.prefix, at + 1)) {
    if (glued_before(text, at)) continue;
    std::size_t count = 0;
    for (std::size_t i = at + entry.prefix.size(); i < text.size() && tail_char(entry.tail, text[i]); ++i) ++count;
    if (count >= entry.min_tail) return true;
  }
  return false;
}

bool is_space_byte_at(std::string_view text, std::size_t at, std::size_t& length) {
  const core::Utf8Step step = core::decode_utf8(text, at);
  length = step.length;
  return step.well_formed && core::is_white_space(step.scalar);
}

std::size_t skip_white_space(std::string_view text, std::size_t at) {
  std::size_t length = 0;
  while (at < text.size() && is_space_byte_at(text, at, length)) at += length;
  return at;
}

// A PEM block opening anywhere with a private-key label closing anywhere,
// or a line that the shared armour rule takes for a private key's (PGP
// blocks, whose label ends "PRIVATE KEY BLOCK", among them).
bool has_private_key_block(std::string_view text, std::string_view lowered) {
  if (lowered.find("-----begin ") != std::string_view::npos &&
      lowered.find("private key-----") != std::string_view::npos) {
    return true;
  }
  for (std::size_t from = 0; from <= text.size();) {
    const std::size_t end = std::min(text.find('\n', from), text.size());
    if (core::is_private_key_armor(text.substr(from, end - from))) return true;
    from = end + 1;
  }
  return false;
}

bool has_json_web_token(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 0;
    if (is_space_byte_at(text, at, length)) {
      at += length;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && !is_space_byte_at(text, end, length)) end += length;
    std::string_view word = text.substr(at, end - at);
    while (!word.empty() && !ascii_alnum(word.front())) word.remove_prefix(1);
    while (!word.empty() && !ascii_alnum(word.back())) word.remove_suffix(1);
    if (core::is_json_web_token(word)) return true;
    at = end;
  }
  return false;
}

bool has_vendor_token(std::string_view text) {
  for (const core::CredentialPrefix& entry : core::credential_prefixes()) {
    if (contains_prefixed_token(text, entry)) return true;
  }
  return core::contains_aws_access_key_id(text, 0) || has_json_web_token(text);
}

}  // namespace

bool contains_secret_assignment(std::string_view lowered) {
  for (std::string_view keyword : kCredentialKeywords) {
    for (std::size_t at = lowered.find(keyword); at != std::string_view::npos; at = lowered.find(keyword, at + 1)) {
      std::size_t next = skip_white_space(lowered, at + keyword.size());
      if (next >= lowered.size() || (lowered[next] != ':' && lowered[next] != '=')) continue;
      next = skip_white_space(lowered, next + 1);
      if (next >= lowered.size()) continue;
      std::size_t count = 0;
      std::size_t length = 0;
      while (next < lowered.size() && !is_space_byte_at(lowered, next, length)) {
        next += length;
        ++count;
      }
      if (count >= 8) return true;
    }
  }
  return false;
}

bool contains_uuid_pair(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 0;
    if (is_space_byte_at(text, at, length)) {
      at += length;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && !is_space_byte_at(text, end, length)) end += length;
    std::string_view word = text.substr(at, end - at);
    at = end;
    while (!word.empty() && kUuidPairSeparators.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
    while (!word.empty() && kUuidPairSeparators.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    const std::size_t colon = word.find(':');
    if (colon == std::string_view::npos) continue;
    if (core::Uuid::parse(word.substr(0, colon)) && core::Uuid::parse(word.substr(colon + 1))) return true;
  }
  return false;
}

SecretKind find_secret(std::string_view text) {
  const std::string lowered = ascii_lowered(text);
  if (has_private_key_block(text, lowered)) return SecretKind::PrivateKey;
  if (has_vendor_token(text)) return SecretKind::AccessToken;
  if (contains_secret_assignment(lowered)) return SecretKind::Assignment;
  if (contains_uuid_pair(text)) return SecretKind::UuidPair;
  return SecretKind::None;
}

GuardFinding inspect_secret(std::string_view text) {
  if (text.size() > kGuardMaxBytes) return {GuardVerdict::TextTooLong, SecretKind::None};
  const SecretKind kind = find_secret(text);
  if (kind == SecretKind::None) return {};
  return {GuardVerdict::CredentialRefused, kind};
}

std::string_view secret_refusal_sentence(SecretKind kind) {
  switch (kind) {
    case SecretKind::PrivateKey:
      return "This text holds a private key. Remove it before saving.";
    case SecretKind::AccessToken:
      return "This text holds an access token. Remove it before saving.";
    case SecretKind::Assignment:
      return "This text holds a password or key assignment. Remove it before saving.";
    case SecretKind::UuidPair:
      return "This text holds a pair of identifiers joined by a colon, which may be a credential. Remove it before "
             "saving.";
    case SecretKind::None:
      break;
  }
  return "This text holds a credential. Remove it before saving.";
}

std::string_view secret_kind_words(SecretKind kind) {
  switch (kind) {
    case SecretKind::PrivateKey:
      return "a private key";
    case SecretKind::AccessToken:
      return "an access token";
    case SecretKind::Assignment:
      return "a password or key assignment";
    case SecretKind::UuidPair:
      return "a pair of identifiers joined by a colon";
    case SecretKind::None:
      break;
  }
  return "a credential";
}

}  // namespace vz::agents
