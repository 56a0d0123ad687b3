#pragma once

// The computer's long-lived device identity and the peers' public keys.
//
// An identity is a device id (a UUID version 7 text) and two P-256 private
// scalars: one signs (ECDSA over SHA-256 with RFC 6979 deterministic nonces,
// r ‖ s returned as computed, high s included), one agrees keys (ECDH, the
// plain X coordinate). Public keys travel raw: 64 bytes, X then Y, the
// uncompressed SEC1 point without its 0x04; signatures as 64 bytes r ‖ s.
// No other form is accepted anywhere.
//
// Secrets: the scalars live in the identity and in a StoredIdentity, both
// wipe them when dropped; every temporary that held one (libgcrypt MPIs and
// key expressions, OpenSSL numbers) is wiped before release. The stored form
// is kept only in the remote link's record in the credential vault and is
// never logged.
//
// Signing runs on libgcrypt (OpenSSL 3.0 has no deterministic nonces); the
// point checks, verification and ECDH run on OpenSSL. Everything here is a
// pure function of its inputs and the random source; identities and
// DevicePublicKeys may be shared between threads.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "libs/core/json/json.hpp"
#include "libs/core/text/bytes.hpp"
#include "remote/kit/random_source.hpp"
#include "remote/kit/remote_kit_error.hpp"
#include "remote/kit/secret_bytes.hpp"

struct evp_pkey_st;

namespace vz::core {
class Clock;
}

namespace vz::remote::kit {

inline constexpr std::size_t kRawPublicKeySize = 64;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kScalarSize = 32;

using RawPublicKey = std::array<std::uint8_t, kRawPublicKeySize>;
using Scalar = SecretArray<kScalarSize>;

// A checked P-256 public point, ready for verification or ECDH.
class PublicPoint {
 public:
  explicit PublicPoint(evp_pkey_st* key) : key_(key) {}
  PublicPoint(PublicPoint&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
  PublicPoint& operator=(PublicPoint&& other) noexcept;
  PublicPoint(const PublicPoint&) = delete;
  PublicPoint& operator=(const PublicPoint&) = delete;
  ~PublicPoint();

  evp_pkey_st* get() const { return key_; }

 private:
  evp_pkey_st* key_;
};

// Exactly 64 bytes, each coordinate below the field prime (compared in
// constant time), and on the curve; otherwise InvalidKey.
std::expected<PublicPoint, RemoteKitError> public_from_raw(core::ByteView raw);

// 32 random bytes that read big-endian as 0 < k < n: up to 64 draws, each
// range check in constant time, rejected draws wiped. RandomnessUnavailable
// when the source fails or 64 draws in a row are out of range.
std::expected<Scalar, RemoteKitError> random_scalar_bytes(RandomSource& random = system_random());

// What signs a proof or a grant without the signer's key leaving it.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual std::expected<core::Bytes, RemoteKitError> sign(core::ByteView message) const = 0;
  // The raw signing public key: 64 bytes for any usable signer.
  virtual core::Bytes signing_public_key() const = 0;
};

// The public keys of a device: a paired phone's, or the computer's own.
struct DevicePublicKeys {
  RawPublicKey sig_pub{};
  RawPublicKey ka_pub{};

  // Whether `signature` (64 bytes r ‖ s, r and s in 1..n-1) is a valid
  // ECDSA P-256 signature by sig_pub over SHA-256 of `message`. Never an
  // error: a bad key or signature is false.
  bool verify(core::ByteView signature, core::ByteView message) const;

  friend bool operator==(const DevicePublicKeys&, const DevicePublicKeys&) = default;
};

// {"sig_pub": ..., "ka_pub": ...} as unpadded base64url.
core::Json to_json(const DevicePublicKeys& keys);
// From that object (other members ignored) or the array [sig_pub, ka_pub];
// "sig_pub is not base64url", "ka_pub is not base64url" (in that order),
// then "device public keys must be 64 bytes".
std::expected<DevicePublicKeys, core::JsonError> read_device_public_keys(const core::Json& value,
                                                                        const std::string& path = "$");
// From JSON text, a repeated member refused.
std::expected<DevicePublicKeys, core::JsonError> parse_device_public_keys(std::string_view text);

// The stored form of an identity, inside the remote link's record.
struct StoredIdentity {
  std::string device_id;
  bool secure_enclave = false;
  SecretBytes signing;        // the signing scalar, big-endian
  SecretBytes key_agreement;  // the key-agreement scalar, big-endian
  std::int64_t created_at = 0;

  friend bool operator==(const StoredIdentity&, const StoredIdentity&) = default;
};

// {"deviceID", "secureEnclave" (always false), "signing", "keyAgreement",
// "createdAt"}, the scalars as unpadded base64url.
core::Json to_json(const StoredIdentity& stored);
// From that object (other members ignored) or the array of the five values;
// a scalar text outside the base64url alphabet or not decoding fails with
// "invalid base64url".
std::expected<StoredIdentity, core::JsonError> read_stored_identity(const core::Json& value,
                                                                   const std::string& path = "$");
std::expected<StoredIdentity, core::JsonError> parse_stored_identity(std::string_view text);

class DeviceIdentity final : public Signer {
 public:
  DeviceIdentity(DeviceIdentity&&) noexcept = default;
  DeviceIdentity& operator=(DeviceIdentity&&) noexcept = default;
  DeviceIdentity(const DeviceIdentity&) = delete;
  DeviceIdentity& operator=(const DeviceIdentity&) = delete;
  ~DeviceIdentity() override = default;

  // InvalidKey for a hardware-held identity (secureEnclave true) and for a
  // scalar that is not 24 to 32 bytes (shorter ones padded with leading
  // zeros) or not in 1..n-1. The device id's form is not checked.
  static std::expected<DeviceIdentity, RemoteKitError> from_stored(const StoredIdentity& stored);
  StoredIdentity to_stored() const;

  const std::string& device_id() const { return device_id_; }
  std::int64_t created_at() const { return created_at_; }
  const RawPublicKey& signing_public_key_bytes() const { return signing_public_; }
  // Computed from the scalar at each call.
  RawPublicKey key_agreement_public_key_bytes() const;

  // The X coordinate of own key-agreement scalar times the peer's point;
  // InvalidKey for a peer key public_from_raw refuses.
  std::expected<SecretArray<32>, RemoteKitError> shared_secret(core::ByteView peer_key_agreement_public) const;

  // Deterministic: the same message gives the same 64 bytes.
  std::expected<core::Bytes, RemoteKitError> sign(core::ByteView message) const override;
  core::Bytes signing_public_key() const override;

 private:
  friend std::expected<DeviceIdentity, RemoteKitError> new_software_identity(const core::Clock& clock,
                                                                             RandomSource& random);
  DeviceIdentity(std::string device_id, Scalar signing, Scalar key_agreement, RawPublicKey signing_public,
                 std::int64_t created_at);

  std::string device_id_;
  Scalar signing_;
  Scalar key_agreement_;
  RawPublicKey signing_public_;
  std::int64_t created_at_ = 0;
};

// A fresh identity: the device id from the clock's milliseconds, created-at
// from its seconds, then the signing and key-agreement scalars drawn in
// that order. The first failure is returned unchanged.
std::expected<DeviceIdentity, RemoteKitError> new_software_identity();
std::expected<DeviceIdentity, RemoteKitError> new_software_identity(const core::Clock& clock, RandomSource& random);

}  // namespace vz::remote::kit
