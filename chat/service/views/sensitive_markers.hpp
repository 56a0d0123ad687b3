#pragma once

// Whether a text carries the marker of a credential, so that titles,
// transcripts and plans never keep or show one as it was.
//
// The scan answers for the whole text; it never cuts the credential out.
// Markers (compared after turning A-Z into a-z, nothing else):
//   - private-key armour: the PKCS #8, RSA and EC "-----begin ... private
//     key-----" lines, and any other armour line that opens a private key
//     (OpenSSH, encrypted, DSA, PGP: core::is_private_key_armor);
//   - headers and assignments: "authorization:", "set-cookie:", "cookie:",
//     "api_key=", "api-key:", "password=", "token=", "secret=";
//   - vendor prefixes, anywhere in the text: GitHub "github_pat_", "ghp_",
//     "gho_", "ghs_"; Stripe live secrets "sk_live_" and "sk-live-";
//     OpenAI project keys "sk-proj-"; Anthropic keys "sk-ant-". Only these:
//     the scan has no word boundary, so a short prefix such as "sk-" would
//     fire inside ordinary words ("task-list");
//   - "bearer" not glued to a letter or digit before it, then spaces or
//     tabs, then at least 20 of A-Z a-z 0-9 + - . / = _ ~;
//   - an AWS access key id in the unchanged text (core).
//
// Pure functions; any thread may call them.

#include <cstddef>
#include <string>
#include <string_view>

namespace vz::chat {

// Notices that callers put in place of a sensitive text.
inline constexpr std::string_view kSensitiveValueOmitted = "Sensitive value omitted.";
inline constexpr std::string_view kSensitiveContentOmitted = "Sensitive content omitted";
inline constexpr std::string_view kSensitiveProviderOutputOmitted = "Sensitive provider output omitted.";

// The characters of credential text the scanners read: ASCII letters and
// digits, and those plus "+-./=_~" for a token's run (a bearer value, a
// token after its prefix). `lowered_ascii` lower-cases ASCII letters only,
// so offsets in the copy are offsets in the text.
bool credential_alnum(char c);
bool credential_token_char(char c);
std::string lowered_ascii(std::string_view text);

// True when the text carries a marker. A bearer token or access key id
// counts only when it begins at byte `start` or later (a stream's new part
// after its look-back); the bytes before serve only the boundary tests. The
// fixed markers count anywhere. Callers that scan a whole text pass 0.
bool scan_sensitive_markers(std::string_view text, std::size_t start);

// `replacement` when the whole text carries a marker, else the text.
std::string redact_sensitive_text(std::string_view text, std::string_view replacement);

}  // namespace vz::chat
