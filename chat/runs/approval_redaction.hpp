#pragma once

// Credential values cut out of a tool approval's detail before the approval
// is shown in the window or mirrored to a paired phone.
//
// The detail often holds the command line, request or file the tool would
// use. Item texts and titles are replaced whole when they carry a marker;
// a detail is worth keeping readable, so only the values are replaced:
//   - private-key blocks (every armour line that opens a private key, as
//     core::is_private_key_armor judges it) from their begin line through
//     their end line, or to the end of the detail without one;
//   - header values behind "authorization:", "set-cookie:", "cookie:",
//     "api-key:" (to the end of the line, or of the quoted string the
//     header stands in);
//   - assignment values behind "api_key=", "password=", "token=", "secret="
//     (a quoted value with its quotes);
//   - vendor tokens ("github_pat_", "ghp_", "gho_", "ghs_", "sk_live_",
//     "sk-live-", "sk-proj-", "sk-ant-") whole;
//   - bearer tokens and AWS access key ids.
// Each value becomes "[redacted]", the header and assignment names stay.
// When the detail with every finding blanked out still shows a marker
// (sensitive_markers.hpp), the detail is dropped.
//
// Pure functions; any thread may call them.

#include <optional>
#include <string>
#include <string_view>

namespace vz::chat {

inline constexpr std::string_view kRedactedValue = "[redacted]";

// The detail with its credential values replaced, the detail unchanged when
// it carries no marker, or none when it must be dropped.
std::optional<std::string> redact_credential_spans(std::string_view detail);

}  // namespace vz::chat
