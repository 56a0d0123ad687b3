#pragma once

// Turns free engine error text into one short line that is safe to show,
// store and send, and holds the one shared table of credential shapes.
//
// Engines report errors as usage dumps, HTTP traces, JSON bodies, file paths
// and now and then a key. `sanitized_message` keeps the readable words and
// replaces whatever may carry a secret, a private path or a raw payload with
// a fixed marker; once a line needed a marker, nothing after it is kept.
//
// The credential shapes below are the project's single table of vendor token
// formats. Anything that must recognise a token (transcript scans, command
// suggestions, logs) uses these functions rather than a list of its own.
//
// Pure functions; any thread may call them.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vz::domain {

inline constexpr std::string_view kRedactedCredential = "[redacted credential]";
inline constexpr std::string_view kRedactedPath = "[redacted path]";
inline constexpr std::string_view kRedactedPayload = "[redacted payload]";
inline constexpr std::string_view kProviderReportedError = "The provider reported an error.";

inline constexpr std::size_t kSanitizerInputMaxBytes = 65536;
inline constexpr std::size_t kSanitizedMessageMaxChars = 4000;

// One line (no line break), 1 to 4,000 characters; never fails. Escape
// sequences, control and invisible format characters are dropped, blank and
// repeated lines skipped, and credentials, paths, addresses and payloads
// replaced by the markers above; processing ends after the first line that
// needed a marker. "The provider reported an error." when nothing is left.
std::string sanitized_message(std::string_view text);

// --- Credential shapes -----------------------------------------------------

// Vendor token prefixes, compared ignoring ASCII case; a word equal to a bare
// prefix counts. OpenAI/Anthropic/Stripe secret keys ("sk-", "sk_"), Stripe
// restricted and publishable keys, Hugging Face, Replicate, GitHub (classic
// and fine-grained), GitLab, Slack, Google API keys and OAuth access tokens,
// npm and PyPI tokens.
std::span<const std::string_view> credential_prefixes();
bool has_credential_prefix(std::string_view word);

// An AWS access key id ("AKIA" or "ASIA" and 16 more of A-Z, 0-9, not glued
// to a letter or digit on either side) starting at byte `from` or later.
bool contains_aws_access_key_id(std::string_view text, std::size_t from);

// "eyJ" (case-sensitive), exactly two dots, only base64url characters and dots.
bool is_json_web_token(std::string_view word);

// 32 or more characters, all from A-Z, a-z, 0-9 and + - . / = _.
bool is_opaque_token(std::string_view word);

// Any of the four shapes above, tested on a word's core (token_core).
bool is_credential_shape(std::string_view core);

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

}  // namespace vz::domain
