#pragma once

// The key schedule of a link and the sealing of its messages.
//
//   link key      = HKDF(salt = link label, ka secret ‖ pairing secret, info = link id)
//   epoch key     = HKDF(salt = epoch label, link key ‖ rekey secret?, info = link id ‖ epoch BE32)
//   direction key = HKDF(salt = direction label, epoch key, info = "mac->phone" | "phone->mac")
//
// Every HKDF here is one SHA-256 block with one of the fixed labels of
// protocol_labels.hpp as its salt. Messages are sealed with
// ChaCha20-Poly1305 under the 12-byte nonce epoch BE32 ‖ seq BE64; the
// 16-byte tag follows the ciphertext. A rekey mixes an X25519 secret into
// the next epoch's key.
//
// Every buffer that held key material (key inputs, epoch and direction keys,
// X25519 values) is wiped before it is released; the tag and the all-zero
// X25519 check compare in constant time. Pure functions of their inputs
// (and of the random source for RekeyEphemeral::generate); any thread.

#include <array>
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

namespace vz::remote::kit {

inline constexpr std::size_t kLinkKeySize = 32;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kX25519KeySize = 32;
// The longest salt: one HMAC-SHA256 block, so a salt is never hashed first.
inline constexpr std::size_t kMaxHkdfSalt = 64;

using LinkKey = SecretArray<kLinkKeySize>;

// Which end sealed a message, and so which direction key it is under.
enum class Direction : std::uint8_t { MacToPhone, PhoneToMac };

// The direction key's HKDF info: "mac->phone" or "phone->mac".
std::string_view direction_info(Direction direction);

// RFC 5869 HKDF-SHA256 with a 32-byte output. `salt` is at most
// kMaxHkdfSalt bytes (every caller passes a fixed label; a longer one is a
// programming error and ends the process).
SecretArray<32> hkdf_sha256_32(core::ByteView salt, core::ByteView input_key_material, core::ByteView info);

// epoch BE32 ‖ sequence BE64.
std::array<std::uint8_t, kNonceSize> nonce_of(std::uint32_t epoch, std::uint64_t sequence);

// The key material of one link: its id (the UTF-8 bytes of its UUID text)
// and its root key, which is wiped when the value is dropped.
class LinkKeys {
 public:
  LinkKeys(core::Bytes link_id, LinkKey link_key) : link_id_(std::move(link_id)), link_key_(std::move(link_key)) {}

  const core::Bytes& link_id() const { return link_id_; }
  const LinkKey& link_key() const { return link_key_; }

  // The key of `epoch`; no secret and an empty one give the same key.
  SecretArray<32> epoch_key(std::uint32_t epoch, std::optional<core::ByteView> rekey_secret = std::nullopt) const;

 private:
  core::Bytes link_id_;
  LinkKey link_key_;
};

// The link key from the ECDH secret and the claim key that verified the
// phone's claim (the QR code's secret or the key of the typed code).
LinkKeys derive_link_keys(core::ByteView link_id, core::ByteView key_agreement_secret, core::ByteView pairing_secret);

// The key of one direction under an epoch key.
SecretArray<32> direction_key(core::ByteView epoch_key, Direction direction);

// Ciphertext ‖ tag, 16 bytes longer than `plaintext`. Crypto when the
// cipher refuses (a plaintext longer than RFC 8439 allows).
std::expected<core::Bytes, RemoteKitError> seal(core::ByteView plaintext, core::ByteView additional_data,
                                                std::span<const std::uint8_t, 32> key, std::uint32_t epoch,
                                                std::uint64_t sequence);
// The plaintext, or Malformed for fewer than 16 bytes and Crypto for a tag
// that does not match; no decrypted byte is returned on failure.
std::expected<core::Bytes, RemoteKitError> open(core::ByteView sealed, core::ByteView additional_data,
                                                std::span<const std::uint8_t, 32> key, std::uint32_t epoch,
                                                std::uint64_t sequence);

// One side's X25519 key pair for a rekey; the private key is wiped when
// the value is dropped.
class RekeyEphemeral {
 public:
  // 32 bytes of the source as the private key (clamped at use).
  static std::expected<RekeyEphemeral, RemoteKitError> generate(RandomSource& random = system_random());

  const std::array<std::uint8_t, kX25519KeySize>& public_key() const { return public_key_; }

  // X25519 of the own private key and the peer's public key: InvalidKey
  // for a peer key that is not 32 bytes or a result that is all zero.
  std::expected<SecretArray<32>, RemoteKitError> epoch_secret(core::ByteView peer_public_key) const;

 private:
  RekeyEphemeral(SecretArray<kX25519KeySize> private_key, std::array<std::uint8_t, kX25519KeySize> public_key)
      : private_key_(std::move(private_key)), public_key_(public_key) {}

  SecretArray<kX25519KeySize> private_key_;
  std::array<std::uint8_t, kX25519KeySize> public_key_{};
};

// The sequence state of one link in one epoch, kept in the link record:
//   {"epoch", "sendSeq", "highestReceivedSeq", "openedAt", "epochSecret"?}
// It stores what the remote link gives it and makes no rule of its own.
struct Counter {
  std::uint32_t epoch = 0;
  std::uint64_t send_seq = 0;              // the ceiling of reserved outgoing numbers
  std::uint64_t highest_received_seq = 0;  // of processed incoming envelopes
  std::int64_t opened_at = 0;              // Unix seconds
  std::optional<SecretBytes> epoch_secret = std::nullopt;  // the rekey secret of this epoch, wiped when dropped

  friend bool operator==(const Counter&, const Counter&) = default;
};

// The object, `epochSecret` left out when there is none.
core::Json to_json(const Counter& counter);
// From the object (other members ignored, `epochSecret` absent or null for
// none) or the array of the values in order (`epochSecret` may be left
// off); "invalid base64url" for a secret text that is not.
std::expected<Counter, core::JsonError> read_counter(const core::Json& value, const std::string& path = "$");
// From JSON text, a repeated member refused.
std::expected<Counter, core::JsonError> parse_counter(std::string_view text);

}  // namespace vz::remote::kit
