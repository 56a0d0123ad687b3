#pragma once

// The values of the pairing ceremony that the computer and the phone must
// compute alike:
//
//   code         8 characters of "23456789ABCDEFGHJKMNPQRSTVWXYZ" (30: no 0, 1, I, L, O, U)
//   lookup hash  base64url(SHA-256(code-lookup label ‖ normalised code)), 43 characters
//   QR URI       velmora://pair?p=<pairing id>&m=<mac id>&k=<sig_pub>.<ka_pub>&s=<secret>[&n=<name>]
//   transcript   seven values, each as length BE16 ‖ bytes: pairing id, mac id, phone id,
//                mac sig_pub, mac ka_pub, phone sig_pub, phone ka_pub
//   claim tag    HMAC-SHA256(key, pairing-tag label ‖ message)
//   SAS          the first 4 bytes of claim_tag(key, "sas" ‖ transcript) BE32 mod 10^6, 6 digits
//
// The code is short (about 39 bits) and its lookup hash unsalted: the
// remote link counts the code key only after the user revealed the code,
// and the pairing lives 180 seconds. Pure functions; any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/text/bytes.hpp"
#include "remote/kit/identity.hpp"
#include "remote/kit/random_source.hpp"
#include "remote/kit/remote_kit_error.hpp"
#include "remote/kit/secret_bytes.hpp"

namespace vz::remote::kit {

inline constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kCodeLength = 8;
inline constexpr std::size_t kClaimTagSize = 32;
inline constexpr std::size_t kMaxTranscriptValue = 65'535;

static_assert(kCodeAlphabet.size() == 30);

// Eight characters drawn from batches of 8 random bytes (bytes above 239
// thrown away, so each character is equally likely); RandomnessUnavailable
// when the source fails or 64 batches do not give eight.
std::expected<std::string, RemoteKitError> make_code(RandomSource& random = system_random());

// The typed code upper-cased (full Unicode mapping) with every character
// outside the alphabet dropped, not mapped: "o" is gone, not "0".
std::string normalize_code(std::string_view typed);

std::string code_lookup_hash(std::string_view code);

// The values the QR code carries; the secret is wiped when dropped.
struct PairingPayload {
  std::string pairing_id;
  std::string mac_id;
  DevicePublicKeys mac_keys;
  SecretBytes secret;
  std::optional<std::string> name;
};

// Unreserved bytes (A-Z a-z 0-9 - . _ ~) as they are, every other byte as
// %XX in upper-case hex.
std::string percent_encode(std::string_view text);

// The pairing URI; `n` only for a name that is present and not empty.
std::string encode_qr(const PairingPayload& payload);

// Malformed when a value is longer than 65,535 bytes.
std::expected<core::Bytes, RemoteKitError> transcript(std::string_view pairing_id, std::string_view mac_id,
                                                      std::string_view phone_id, const DevicePublicKeys& mac_keys,
                                                      const DevicePublicKeys& phone_keys);

std::array<std::uint8_t, kClaimTagSize> claim_tag(core::ByteView key, core::ByteView message);

// True only for a tag of exactly 32 bytes equal to claim_tag(key,
// transcript), compared without an early exit.
bool verify_claim(core::ByteView tag, core::ByteView key, core::ByteView transcript);

std::string short_authentication_string(core::ByteView key, core::ByteView transcript);

}  // namespace vz::remote::kit
