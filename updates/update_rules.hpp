#pragma once

// The checks every step of the updater relies on: the version text a
// release may have, the one download address a feed may name, the
// signature text and the built-in key, and the trusted comment that ties a
// signature to this build's installer of exactly that version. Refusals
// that a release host could provoke log a WARN event of `app_update` (no
// address, no secret); each answers `update_failed`.
//
// Pure functions; any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/update_target.hpp"
#include "updates/minisign.hpp"
#include "updates/update_errors.hpp"

namespace vz::updates {

inline constexpr std::size_t kMaxVersionBytes = 32;
inline constexpr std::size_t kMaxSignatureCharacters = 4'096;

// "linux-x86_64-appimage": the feed's key for this build's entry (macOS is
// written "darwin").
std::string update_target_string(const platform::UpdateTarget& target);

// https://<host>/velmora-zenth/latest/<os>/latest.json
std::string feed_address(std::string_view release_host, const platform::UpdateTarget& target);
// https://<host>/velmora-zenth/latest/<os>/<manual file>
std::string manual_download_address(std::string_view release_host, const platform::UpdateTarget& target);

// "VelmoraZenth/<version>"
std::string update_user_agent(std::string_view app_version);

// The trimmed text when it is MAJOR.MINOR.PATCH in 1 to 32 bytes, decimal
// parts without leading zeros; no pre-release or build suffix.
std::optional<std::string> bounded_version(std::string_view text);

// Accepts only https://<release host>/velmora-zenth/v<version>/<os>/<file>,
// with no port written (an explicit 443 is the default and passes), no
// user, query or fragment.
std::expected<void, UpdateError> validate_download_url(std::string_view url, std::string_view version,
                                                       const platform::UpdateTarget& target,
                                                       std::string_view release_host);

// The feed's `signature`: 1 to 4,096 characters of padded standard base64
// whose bytes are the UTF-8 text of a minisign signature file.
std::expected<MinisignSignature, UpdateError> decode_signature(std::string_view text);

// The built-in verification key.
std::expected<MinisignPublicKey, UpdateError> update_public_key(std::string_view base64_text);

// "timestamp:<digits>\tfile:<UpdateTarget::file(version)>", signed strictly
// after `build_timestamp` (decimal seconds, a leading "+" allowed).
std::expected<void, UpdateError> validate_trusted_comment(std::string_view comment, std::string_view build_timestamp,
                                                          const platform::UpdateTarget& target,
                                                          std::string_view version);

}  // namespace vz::updates
