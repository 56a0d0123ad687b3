#pragma once

// The one shared table of credential shapes, and a redactor over it.
//
// Anything that must recognise a token (error texts, transcript scans, ticket
// text, command history, logs) uses these functions rather than a list of its
// own. Vendor prefixes are compared with their exact case, as the token
// formats have them: "AIza" is a Google key, "Aizawa" is a name.
//
// Pure functions over bytes, no regular expressions; any thread may call them.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vz::core {

// What must follow a vendor prefix for an occurrence in running text to be a
// token rather than an ordinary identifier ("hf_hub_download", "npm_config_x").
enum class TokenTail {
  Token,     // ASCII letters, digits, "_" and "-"
  Alnum,     // ASCII letters and digits
  AwsKeyId,  // exactly 16 of A-Z and 0-9, no letter or digit after
};

struct CredentialPrefix {
  std::string_view prefix;
  TokenTail tail;
  std::size_t min_tail;  // characters of `tail` after the prefix
};

// OpenAI/Anthropic/Stripe secret keys, Stripe restricted and publishable keys,
// Hugging Face, Replicate, GitHub (classic and fine-grained), GitLab, Slack,
// AWS access key ids (long-term and temporary), Google API keys and OAuth
// access tokens, npm and PyPI tokens.
std::span<const CredentialPrefix> credential_prefixes();

// `word` starts with a vendor prefix (exact case); a word equal to a bare
// prefix counts. The AWS prefixes count only with a whole key id behind them.
bool has_credential_prefix(std::string_view word);

// An AWS access key id ("AKIA" or "ASIA" and 16 more of A-Z, 0-9, not glued
// to a letter or digit on either side) starting at byte `from` or later.
bool contains_aws_access_key_id(std::string_view text, std::size_t from);

// "eyJ" (case-sensitive), exactly two dots, only base64url characters and dots.
bool is_json_web_token(std::string_view word);

// 32 or more characters, all from A-Z, a-z, 0-9 and + - . / = _.
bool is_opaque_token(std::string_view word);

// Any of the four shapes above, tested on a word stripped of its surrounding
// punctuation.
bool is_credential_shape(std::string_view word);

// "bearer" (not glued to a letter or digit before it), blanks, then at least
// 20 token characters. ASCII case is ignored.
bool contains_bearer_pair(std::string_view line);

// "basic" (not glued before it), blanks, then a base64 value whose decoded
// bytes hold a ':' (user:password). ASCII case of the scheme is ignored.
bool contains_basic_pair(std::string_view line);

// A NAME=value word with a non-empty value whose NAME (letters, digits, "_",
// "-", ".") contains KEY, TOKEN, SECRET, PASSWORD or CREDENTIAL, ignoring case.
bool is_secret_assignment(std::string_view word);

// A PEM private-key armour line ("-----BEGIN ... PRIVATE KEY..."), including
// OpenSSH, encrypted and PGP private-key blocks.
bool is_private_key_armor(std::string_view line);

// --- Redaction ---------------------------------------------------------------

// A byte range [begin, end) of a text.
struct CredentialSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const CredentialSpan&, const CredentialSpan&) = default;
};

// Every credential-shaped piece of `text`, sorted, with overlapping or
// touching pieces merged:
// - a vendor token: a prefix of the table, not glued to a letter or digit
//   before it, followed by at least its minimum of tail characters;
// - a JSON Web Token (three dot-separated base64url parts, starting "eyJ");
// - a PEM private-key block from its BEGIN line through its END line, or to
//   the end of the text when the END line is missing;
// - the value after "Bearer" (16 or more token characters, or any after an
//   "Authorization:" header) and the base64 user:password after "Basic";
// - the value of a NAME=value assignment whose NAME holds KEY, TOKEN, SECRET,
//   PASSWORD or CREDENTIAL (a quoted value with its quotes).
// Names of headers and assignments stay outside the pieces.
std::vector<CredentialSpan> credential_spans(std::string_view text);

// `text` with every piece of `credential_spans` replaced by `marker`; every
// other byte is kept as it was.
std::string redact_credentials(std::string_view text, std::string_view marker);

// True when `credential_spans(text)` finds anything.
bool contains_credential(std::string_view text);

}  // namespace vz::core
