#pragma once

// The redaction applied to every free text that goes into an Agent's prompt
// (its briefing, the reflection prompt, mail wake prompts): credential-shaped
// content becomes "[credential omitted]". Whole lines go for private-key
// blocks, secret-bearing header or assignment names and long bearer tokens;
// single words go for vendor tokens, JSON Web Tokens, cloud key ids and long
// random secrets. Lines and words no rule touches come out unchanged.
//
// Pure functions: any thread, never fail.

#include <string>
#include <string_view>
#include <vector>

namespace vz::agents {

inline constexpr std::string_view kCredentialOmitted = "[credential omitted]";

// Line ends become "\n" and a final line feed is dropped.
std::string redact_sensitive_text(std::string_view text);

// One word (with its trailing white space): the word's core replaced by the
// marker when it is token-shaped, else the word unchanged.
std::string redact_known_tokens(std::string_view word);

// The lines of `text` cut at "\n": a "\r" before it belongs to the break,
// and a final line feed starts no empty line.
std::vector<std::string_view> redaction_lines(std::string_view text);

// One output line per line of `document`: every line of a private-key block
// becomes "[redacted]", the others go through redact_sensitive_text. The
// caller joins them with "\n".
std::vector<std::string> redact_document_lines(std::string_view document);

}  // namespace vz::agents
