#pragma once

// The byte forms everything on the companion link rests on.
//
// Canonical JSON is the one text that is signed, authenticated or sealed:
// no whitespace; object members with null values left out and the rest
// sorted by the unsigned bytes of their UTF-8 keys (code point order);
// strings escaping exactly '"', '\' and U+0000-U+001F (\b \t \n \f \r, the
// others as \u00xx in lower-case hex) and nothing else, every other
// character as its raw UTF-8; integers in plain decimal; doubles (only
// possible in values read from a phone) in their shortest round-trip form
// with ".0" kept on whole values and the exponent as "1e+21" writes it.
//
// Base64url is written without padding and read by a rule of its own: the
// whole text must be in the URL-safe alphabet ('=' included, any other byte
// refuses it), 4n+1 characters are refused, and unused low bits of the last
// character are ignored (QQ and QR both read as 0x41).
//
// Pure functions; any thread. The clock and random source of the time and
// identifier helpers default to the system's.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/json/json.hpp"
#include "libs/core/text/bytes.hpp"
#include "remote/kit/random_source.hpp"
#include "remote/kit/remote_kit_error.hpp"
#include "remote/kit/secret_bytes.hpp"

namespace vz::core {
class Clock;
}

namespace vz::remote::kit {

// Values read from a phone are nested at most this deep.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Appends the canonical bytes of `value` to `out`. Serialization for what
// JSON cannot carry: a string or key that is not UTF-8, a non-finite
// number, a binary value. On failure `out` keeps what it had.
std::expected<void, RemoteKitError> write_canonical(const core::Json& value, std::string& out);
// The same into a fresh string.
std::expected<std::string, RemoteKitError> canonical_text(const core::Json& value);

// Unpadded base64url.
std::string b64url_encode(core::ByteView bytes);
// The bytes of `text`, or nothing when the text is not acceptable.
std::optional<core::Bytes> b64url_decode(std::string_view text);
// Every byte is one of A-Z, a-z, 0-9, '-' and '_'.
bool is_b64url_alphabet(std::string_view text);

// Whole Unix seconds of the clock's wall time: 0 before the epoch.
std::int64_t unix_now();
std::int64_t unix_now(const core::Clock& clock);

// A new UUID version 7 text for the clock's time in milliseconds.
std::expected<std::string, RemoteKitError> uuidv7();
std::expected<std::string, RemoteKitError> uuidv7(const core::Clock& clock, RandomSource& random);
// The same for `unix_ms`, of which the low 48 bits are used; 74 random bits.
std::expected<std::string, RemoteKitError> uuidv7_at(std::uint64_t unix_ms, RandomSource& random = system_random());

// A secret field written as unpadded base64url ("invalid base64url" for any
// other text); the text read is wiped once decoded.
std::expected<SecretBytes, core::JsonError> read_b64url_secret(const core::Json& value, const std::string& path);
core::Json write_b64url_secret(const SecretBytes& bytes);

// JSON text read as a phone's message is read: nested at most 128 levels,
// a repeated member refused or (for the signed command) its last value kept.
std::expected<core::Json, RemoteKitError> parse_received_json(
    std::string_view text, core::DuplicateMembers duplicates = core::DuplicateMembers::Refuse);

}  // namespace vz::remote::kit
