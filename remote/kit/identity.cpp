/*
 * Creates, stores, reloads and uses a device's two P-256 private keys, one for signing and one for
 * key agreement, and checks signatures against the public halves. Private scalars enter either
 * from the random source or from stored bytes, and both routes check their range before an
 * identity is built. Public keys arriving as JSON are checked for encoding and length only;
 * whether they are usable points is decided when verify or shared_secret loads them. Failures come
 * back as values, except that verify answers false.
 */
#include "remote/kit/identity.hpp"

#include <algorithm>

#include "libs/core/clock.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/json/json_codec.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/kit/p256.hpp"

namespace vz::remote::kit {
namespace {

using core::Json;
using core::JsonError;

constexpr std::size_t kShortestStoredScalar = 24;

constexpr auto kB64UrlBytes = core::codec::custom<SecretBytes>(read_b64url_secret, write_b64url_secret);

// These member names are the storage format; renaming one would no longer match identities already
// stored.
constexpr auto kStoredIdentity = core::codec::record<StoredIdentity>(
    "struct StoredIdentity",
    {.unknown = core::UnknownMembers::Ignore, .positional = core::codec::Positional::Allowed},
    core::codec::field("deviceID", &StoredIdentity::device_id),
    core::codec::field("secureEnclave", &StoredIdentity::secure_enclave),
    core::codec::field("signing", &StoredIdentity::signing, kB64UrlBytes),
    core::codec::field("keyAgreement", &StoredIdentity::key_agreement, kB64UrlBytes),
    core::codec::field("createdAt", &StoredIdentity::created_at));

constexpr std::string_view kPublicKeyNames[] = {"sig_pub", "ka_pub"};

// A stored scalar: 24 to 32 big-endian bytes, padded to 32, in 1..n-1.
std::expected<Scalar, RemoteKitError> stored_scalar(const SecretBytes& bytes) {
  // The upper bound also keeps the subtraction in the copy below from wrapping around.
  if (bytes.size() < kShortestStoredScalar || bytes.size() > kScalarSize) return std::unexpected(RemoteKitError::InvalidKey);
  Scalar scalar;
  // Aligns the bytes to the right: a 30-byte scalar is copied to offset 2, behind two leading
  // zeros. This relies on a new Scalar starting out as zeros.
  std::copy(bytes.view().begin(), bytes.view().end(), scalar.data() + (kScalarSize - bytes.size()));
  if (!p256::scalar_in_range(scalar.span())) return std::unexpected(RemoteKitError::InvalidKey);
  return scalar;
}

}  // namespace

// Draws again when a value is out of range instead of reducing it, which would favour some scalars
// over others.
std::expected<Scalar, RemoteKitError> random_scalar_bytes(RandomSource& random) {
  // A random 256-bit value misses the P-256 range about once in 2^32 draws, so 64 misses mean a
  // broken source. One that returned only zeros would end in an error here and not loop forever.
  constexpr int kDraws = 64;
  Scalar candidate;
  for (int draw = 0; draw < kDraws; ++draw) {
    if (!random.fill(candidate.span())) {
      // A failed fill may have written part of the candidate, so it is cleared before returning.
      candidate.wipe();
      return std::unexpected(RemoteKitError::RandomnessUnavailable);
    }
    if (p256::scalar_in_range(candidate.span())) return candidate;
    candidate.wipe();
  }
  return std::unexpected(RemoteKitError::RandomnessUnavailable);
}

bool DevicePublicKeys::verify(core::ByteView signature, core::ByteView message) const {
  std::expected<PublicPoint, RemoteKitError> key = public_from_raw(sig_pub);
  // The length must be known before first below, which requires at least 64 bytes. A key that does
  // not load gives false like a bad signature, so callers cannot tell the two apart.
  if (!key || signature.size() != kSignatureSize) return false;
  const auto fixed = signature.first<kSignatureSize>();
  // The halves are the signature's two numbers, and each must lie in 1..n-1.
  if (!p256::scalar_in_range(fixed.first<32>()) || !p256::scalar_in_range(fixed.last<32>())) return false;
  // Takes the message itself, whereas p256::sign in this file is handed its SHA-256 digest.
  return p256::verify(*key, fixed, message);
}

Json to_json(const DevicePublicKeys& keys) {
  Json out = Json::object();
  out["sig_pub"] = b64url_encode(keys.sig_pub);
  out["ka_pub"] = b64url_encode(keys.ka_pub);
  return out;
}

std::expected<DevicePublicKeys, JsonError> read_device_public_keys(const Json& value, const std::string& path) {
  core::JsonObjectReader r(value, path, "struct DevicePublicKeys", kPublicKeyNames);
  const std::string sig_text = r.string("sig_pub");
  const std::string ka_text = r.string("ka_pub");
  // Problems met while reading the two strings are reported here, so neither may be used before
  // this line.
  VZ_TRY(r.finish(core::UnknownMembers::Ignore));
  const std::optional<core::Bytes> sig = b64url_decode(sig_text);
  if (!sig) return std::unexpected(JsonError{path, "sig_pub is not base64url"});
  const std::optional<core::Bytes> ka = b64url_decode(ka_text);
  if (!ka) return std::unexpected(JsonError{path, "ka_pub is not base64url"});
  // The copies below go into fixed 64-byte arrays, so the lengths must match exactly; a 65-byte
  // key is refused.
  if (sig->size() != kRawPublicKeySize || ka->size() != kRawPublicKeySize) {
    return std::unexpected(JsonError{path, "device public keys must be 64 bytes"});
  }
  DevicePublicKeys keys;
  std::ranges::copy(*sig, keys.sig_pub.begin());
  std::ranges::copy(*ka, keys.ka_pub.begin());
  return keys;
}

std::expected<DevicePublicKeys, JsonError> parse_device_public_keys(std::string_view text) {
  return read_device_public_keys(VZ_TRY(core::parse_json(text, {.max_depth = kMaxJsonDepth})));
}

Json to_json(const StoredIdentity& stored) {
  // Copies the fields so that secure_enclave can be written as false whatever the argument holds.
  StoredIdentity written{.device_id = stored.device_id,
                         .secure_enclave = false,
                         .signing = stored.signing,
                         .key_agreement = stored.key_agreement,
                         .created_at = stored.created_at};
  return kStoredIdentity.write(written);
}

std::expected<StoredIdentity, JsonError> read_stored_identity(const Json& value, const std::string& path) {
  return kStoredIdentity.read(value, path);
}

std::expected<StoredIdentity, JsonError> parse_stored_identity(std::string_view text) {
  return read_stored_identity(VZ_TRY(core::parse_json(text, {.max_depth = kMaxJsonDepth})));
}

// Checks nothing itself: the scalars must already be in range, and signing_public must belong to
// signing. Both functions that build an identity here see to that first.
DeviceIdentity::DeviceIdentity(std::string device_id, Scalar signing, Scalar key_agreement,
                               RawPublicKey signing_public, std::int64_t created_at)
    : device_id_(std::move(device_id)),
      signing_(std::move(signing)),
      key_agreement_(std::move(key_agreement)),
      signing_public_(signing_public),
      created_at_(created_at) {}

std::expected<DeviceIdentity, RemoteKitError> DeviceIdentity::from_stored(const StoredIdentity& stored) {
  // Refused before the key fields are looked at.
  if (stored.secure_enclave) return std::unexpected(RemoteKitError::InvalidKey);
  Scalar signing = VZ_TRY(stored_scalar(stored.signing));
  Scalar key_agreement = VZ_TRY(stored_scalar(stored.key_agreement));
  // The public signing key is not stored, so it is derived again on each load and then kept; the
  // key agreement one is computed on request.
  const RawPublicKey signing_public = VZ_TRY(p256::public_key_of(signing));
  return DeviceIdentity(stored.device_id, std::move(signing), std::move(key_agreement), signing_public,
                        stored.created_at);
}

// Writes both scalars at their full 32 bytes, so one loaded from 30 bytes comes back with its
// leading zeros and still reads as the same key.
StoredIdentity DeviceIdentity::to_stored() const {
  return StoredIdentity{.device_id = device_id_,
                        .secure_enclave = false,
                        .signing = SecretBytes(signing_.view()),
                        .key_agreement = SecretBytes(key_agreement_.view()),
                        .created_at = created_at_};
}

RawPublicKey DeviceIdentity::key_agreement_public_key_bytes() const {
  // The scalar was range-checked when the identity was made, so the point
  // exists; an all-zero answer would mean libgcrypt itself failed.
  return p256::public_key_of(key_agreement_).value_or(RawPublicKey{});
}

std::expected<SecretArray<32>, RemoteKitError> DeviceIdentity::shared_secret(core::ByteView peer) const {
  // A peer key that does not load ends the call before the private scalar is used.
  const PublicPoint point = VZ_TRY(public_from_raw(peer));
  return p256::ecdh(key_agreement_, point);
}

std::expected<core::Bytes, RemoteKitError> DeviceIdentity::sign(core::ByteView message) const {
  const auto signature = VZ_TRY(p256::sign(signing_, core::sha256(message)));
  return core::Bytes(signature.begin(), signature.end());
}

core::Bytes DeviceIdentity::signing_public_key() const {
  return core::Bytes(signing_public_.begin(), signing_public_.end());
}

std::expected<DeviceIdentity, RemoteKitError> new_software_identity() {
  static const core::SystemClock clock;
  return new_software_identity(clock, system_random());
}

std::expected<DeviceIdentity, RemoteKitError> new_software_identity(const core::Clock& clock, RandomSource& random) {
  const std::int64_t ms = clock.now_unix_ms();
  // A clock set before 1970 counts as 0, because casting a negative time to unsigned would turn it
  // into a huge one.
  std::string device_id = VZ_TRY(uuidv7_at(ms < 0 ? 0 : static_cast<std::uint64_t>(ms), random));
  const std::int64_t created_at = unix_now(clock);
  // The order of draws is id, signing key, key agreement key. With a repeatable random source,
  // changing it would change the identity produced.
  Scalar signing = VZ_TRY(random_scalar_bytes(random));
  Scalar key_agreement = VZ_TRY(random_scalar_bytes(random));
  if (!p256::scalar_in_range(signing.span()) || !p256::scalar_in_range(key_agreement.span())) {
    return std::unexpected(RemoteKitError::InvalidKey);
  }
  const RawPublicKey signing_public = VZ_TRY(p256::public_key_of(signing));
  return DeviceIdentity(std::move(device_id), std::move(signing), std::move(key_agreement), signing_public,
                        created_at);
}

}  // namespace vz::remote::kit
