#pragma once

// The stored sign-in session: one compact JSON object in UTF-8 kept in the
// credential vault item "auth-session-v1", tagged by "kind".
//
//   {"kind":"signedOut","schema_version":1,"epoch":7}
//   {"kind":"active","schema_version":1,"epoch":7,
//    "user":{"id":..,"email":..,"name":..,"emailVerified":..,"roles":[..]},
//    "access_token":..,"refresh_token":..,"installation_fingerprint":..}
//
// Rules of the format:
//  1. The whole text is 1 to 65,536 bytes; longer text is never written.
//  2. Writers emit the keys in the order above ("name" left out when the
//     user has none); readers take them in any order.
//  3. At the record level a key outside the kind's table, or a key given
//     twice, makes the record unusable. Inside "user" unknown keys are
//     ignored (the user reader of the domain).
//  4. Only JSON white space may follow the closing brace.
//  5. A record that cannot be used is "reset allowed" unless its top-level
//     "schema_version" reads as 2 or more: a newer build wrote it, and it is
//     kept as it stands.
//
// The record holds both tokens in clear. Neither the writer nor the reader
// puts them into a JSON library value: the text is built in, and the
// secrets are read into, buffers that are wiped when released
// (`platform::SecretBytes`, `core::SecretText`). Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "account/values/sign_in_values.hpp"
#include "platform/vault/credential_vault.hpp"

namespace vz::account {

inline constexpr std::size_t kMaxStoredAuthRecordBytes = 65'536;
inline constexpr std::uint16_t kAuthRecordSchemaVersion = 1;

// Nobody is signed in; the epoch of the session that ended (or 1).
struct SignedOutRecord {
  std::uint64_t epoch = 1;
  std::uint16_t schema_version = kAuthRecordSchemaVersion;

  // Schema version 1 and an epoch other than 0.
  bool valid() const { return schema_version == kAuthRecordSchemaVersion && epoch != 0; }
  friend bool operator==(const SignedOutRecord&, const SignedOutRecord&) = default;
};

// What the session store keeps.
using SessionRecord = std::variant<ActiveSession, SignedOutRecord>;

// Why a stored text cannot be used, and so what the store may do with it.
enum class UnusableAuthRecord : std::uint8_t {
  ResetAllowed,  // damaged, or of schema version 0 or 1: may be replaced
  Keep,          // schema version 2 or higher: left unchanged
};

// The stored text of `record`. Fails (nullopt) when a text is not UTF-8 or
// the whole falls outside 1 to 65,536 bytes; nothing is left behind then.
// The session is not checked here: the store validates before encoding.
std::optional<platform::SecretBytes> encode_auth_record(const SessionRecord& record);

// The record that `text` holds, or why it cannot be used. Never changes the
// text; every secret taken from it and refused is wiped.
std::expected<SessionRecord, UnusableAuthRecord> decode_auth_record(std::string_view text);

}  // namespace vz::account
