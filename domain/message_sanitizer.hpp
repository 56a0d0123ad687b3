#pragma once

// Turns free engine error text into one short line that is safe to show,
// store and send.
//
// Engines report errors as usage dumps, HTTP traces, JSON bodies, file paths
// and now and then a key. `sanitized_message` keeps the readable words and
// replaces whatever may carry a secret, a private path or a raw payload with
// a fixed marker; once a line needed a marker, nothing after it is kept.
//
// Credentials are recognised by the shared table in
// "libs/core/credential_shapes.hpp".
//
// A pure function; any thread may call it.

#include <cstddef>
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

}  // namespace vz::domain
