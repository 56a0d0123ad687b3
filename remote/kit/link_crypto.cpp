/*
 * Derives a link's keys, seals and opens its messages, makes rekey secrets and maps the sequence
 * counter to JSON. Keys flow one way: derive_link_keys makes the root key, LinkKeys::epoch_key
 * mixes in the epoch and an optional rekey secret, direction_key splits that by sender, and the
 * result is the key that seal and open take. RekeyEphemeral produces the secret for the rekey.
 * seal and open both go through keyed_context, so nonce and additional data are set up alike at
 * both ends. Failures come back as error values, except an overlong HKDF salt, which aborts.
 */
#include "remote/kit/link_crypto.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "libs/core/crypto.hpp"
#include "libs/core/json/json_codec.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/kit/openssl_handles.hpp"
#include "remote/kit/protocol_labels.hpp"

namespace vz::remote::kit {
namespace {

using core::Json;
using core::JsonError;

using ossl::CipherContext;
using ossl::KeyContext;
using OwnedKey = ossl::Key;

core::ByteView label(std::string_view text) { return core::as_bytes(text); }

// The cipher, fetched once; a context per call keeps threads apart.
const EVP_CIPHER* chacha20_poly1305() {
  // The static is initialised once even when threads race, and is kept for the life of the
  // process. A failed fetch is kept too: the pointer stays null and keyed_context refuses every
  // message.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

// EVP takes lengths as int. RFC 8439 allows far more than the envelope
// ever carries, so a longer message is refused as the cipher would.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(std::numeric_limits<int>::max()); }

// A context keyed for one message, the additional data taken in. OpenSSL
// keeps its copy of the key inside and cleanses it when the context goes.
CipherContext keyed_context(std::span<const std::uint8_t, 32> key, std::uint32_t epoch, std::uint64_t sequence,
                            core::ByteView additional_data, bool encrypt) {
  // The nonce comes from epoch and sequence alone, so a caller must not seal two messages with the
  // same pair under one key. A repeated nonce would expose the XOR of the two plaintexts.
  const std::array<std::uint8_t, kNonceSize> nonce = nonce_of(epoch, sequence);
  CipherContext context(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = chacha20_poly1305();
  // The length is checked here because the additional data is cast to int further down.
  if (!context || cipher == nullptr || !fits_int(additional_data.size()) ||
      EVP_CipherInit_ex2(context.get(), cipher, key.data(), nonce.data(), encrypt ? 1 : 0, nullptr) != 1) {
    return nullptr;
  }
  // A null output pointer tells OpenSSL that these bytes are additional data, covered by the tag
  // but not encrypted. They have to go in before any message bytes.
  int ignored = 0;
  if (!additional_data.empty() &&
      EVP_CipherUpdate(context.get(), nullptr, &ignored, additional_data.data(), int(additional_data.size())) != 1) {
    return nullptr;
  }
  return context;
}

// -- Counter --------------------------------------------------------------------

// The record's optional member makes this the reader `optional_b64url`.
constexpr auto kOptionalB64Url = core::codec::custom<SecretBytes>(read_b64url_secret, write_b64url_secret);

// The order of the fields is also the order of the array form, so moving one changes what stored
// arrays mean: [1,2,3,4] is epoch 1, sendSeq 2, highestReceivedSeq 3, openedAt 4. The minimum of 4
// works only while the optional member stays last.
constexpr auto kCounter = core::codec::record<Counter>(
    "struct Counter",
    {.unknown = core::UnknownMembers::Ignore,
     .positional = core::codec::Positional::Allowed,
     .positional_minimum = 4,
     .empty_optional = core::codec::EmptyOptional::Omit},
    core::codec::field("epoch", &Counter::epoch), core::codec::field("sendSeq", &Counter::send_seq),
    core::codec::field("highestReceivedSeq", &Counter::highest_received_seq),
    core::codec::field("openedAt", &Counter::opened_at),
    core::codec::field("epochSecret", &Counter::epoch_secret, kOptionalB64Url));

}  // namespace

// These bytes go into the key derivation, so both ends must use exactly the same text; a changed
// character gives a different key.
std::string_view direction_info(Direction direction) {
  return direction == Direction::MacToPhone ? "mac->phone" : "phone->mac";
}

SecretArray<32> hkdf_sha256_32(core::ByteView salt, core::ByteView input_key_material, core::ByteView info) {
  if (salt.size() > kMaxHkdfSalt) std::abort();
  SecretArray<32> out;
  // The core function takes the key material first and the salt second, the reverse of this one.
  // Both are byte views, so a swap would compile and quietly give other keys.
  core::hkdf_sha256(input_key_material, salt, info, out.span());
  return out;
}

std::array<std::uint8_t, kNonceSize> nonce_of(std::uint32_t epoch, std::uint64_t sequence) {
  std::array<std::uint8_t, kNonceSize> nonce{};
  // The highest byte goes first: epoch 1 shifts by 24, 16, 8 and 0 and gives 00 00 00 01. The
  // sequence fills bytes 4 to 11 in the same way.
  for (std::size_t i = 0; i < 4; ++i) nonce[i] = static_cast<std::uint8_t>(epoch >> (8 * (3 - i)));
  for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(sequence >> (8 * (7 - i)));
  return nonce;
}

LinkKeys derive_link_keys(core::ByteView link_id, core::ByteView key_agreement_secret, core::ByteView pairing_secret) {
  // The two secrets are joined without a separator, so both ends must pass them in the same order.
  SecretBytes input = SecretBytes::concatenation(key_agreement_secret, pairing_secret);
  SecretArray<32> key = hkdf_sha256_32(label(kLinkLabel), input.view(), link_id);
  return LinkKeys(core::Bytes(link_id.begin(), link_id.end()), std::move(key));
}

SecretArray<32> LinkKeys::epoch_key(std::uint32_t epoch, std::optional<core::ByteView> rekey_secret) const {
  // No secret becomes an empty view, leaving the 32 bytes of the link key as the whole input; a
  // 32-byte rekey secret makes it 64.
  const SecretBytes input = SecretBytes::concatenation(link_key_.view(), rekey_secret.value_or(core::ByteView()));
  core::Bytes info = link_id_;
  // Appends the epoch as four big-endian bytes, so epoch 3 adds 00 00 00 03 after the link id.
  for (int shift = 24; shift >= 0; shift -= 8) info.push_back(static_cast<std::uint8_t>(epoch >> shift));
  return hkdf_sha256_32(label(kEpochLabel), input.view(), info);
}

// With a key per direction, both ends may use the same epoch and sequence number without ever
// sharing a key and nonce pair.
SecretArray<32> direction_key(core::ByteView epoch_key, Direction direction) {
  return hkdf_sha256_32(label(kDirectionLabel), epoch_key, core::as_bytes(direction_info(direction)));
}

std::expected<core::Bytes, RemoteKitError> seal(core::ByteView plaintext, core::ByteView additional_data,
                                                std::span<const std::uint8_t, 32> key, std::uint32_t epoch,
                                                std::uint64_t sequence) {
  const auto refused = std::unexpected(RemoteKitError::Crypto);
  // The tag is counted in, so the size tested here is the one open will test on the sealed
  // message.
  if (!fits_int(plaintext.size() + kTagSize)) return refused;
  const CipherContext context = keyed_context(key, epoch, sequence, additional_data, true);
  if (!context) return refused;
  core::Bytes out(plaintext.size() + kTagSize);
  int written = 0;
  int last = 0;
  // The tag exists only after the final step, so it is fetched last and written right behind the
  // ciphertext. An empty plaintext skips the update, leaves written at 0 and yields the 16 tag
  // bytes alone; 9 bytes of plaintext yield 25.
  if ((!plaintext.empty() &&
       EVP_EncryptUpdate(context.get(), out.data(), &written, plaintext.data(), int(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(context.get(), out.data() + written, &last) != 1 ||
      std::size_t(written + last) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, int(kTagSize), out.data() + plaintext.size()) != 1) {
    return refused;
  }
  return out;
}

// OpenSSL decrypts as it goes and checks the tag (CRYPTO_memcmp, constant
// time) in the final step; the decrypted bytes are wiped unless it matched,
// so nothing of a forged message leaves this function.
std::expected<core::Bytes, RemoteKitError> open(core::ByteView sealed, core::ByteView additional_data,
                                                std::span<const std::uint8_t, 32> key, std::uint32_t epoch,
                                                std::uint64_t sequence) {
  // This also keeps the subtraction below from wrapping. Exactly 16 bytes is valid and stands for
  // an empty plaintext.
  if (sealed.size() < kTagSize) return std::unexpected(RemoteKitError::Malformed);
  const auto refused = std::unexpected(RemoteKitError::Crypto);
  if (!fits_int(sealed.size())) return refused;
  const core::ByteView ciphertext = sealed.first(sealed.size() - kTagSize);
  std::array<std::uint8_t, kTagSize> tag{};
  // The control call takes a pointer to mutable bytes, which the read-only view cannot give, hence
  // the copy.
  std::copy(sealed.end() - kTagSize, sealed.end(), tag.begin());
  const CipherContext context = keyed_context(key, epoch, sequence, additional_data, false);
  if (!context) return refused;
  core::Bytes plain(ciphertext.size());
  std::uint8_t* out = plain.data();
  int written = 0;
  int last = 0;
  // The expected tag must be set before the final step, since that step does the comparison.
  if ((!ciphertext.empty() &&
       EVP_DecryptUpdate(context.get(), out, &written, ciphertext.data(), int(ciphertext.size())) != 1) ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, int(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), out + written, &last) != 1 || std::size_t(written + last) != ciphertext.size()) {
    wipe(plain);
    return refused;
  }
  return plain;
}

std::expected<RekeyEphemeral, RemoteKitError> RekeyEphemeral::generate(RandomSource& random) {
  SecretArray<kX25519KeySize> private_key;
  if (!random.fill(private_key.span())) return std::unexpected(RemoteKitError::RandomnessUnavailable);
  // OpenSSL computes the public half from the raw private bytes. A null key is caught by the check
  // below.
  const OwnedKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  std::array<std::uint8_t, kX25519KeySize> public_key{};
  // Goes in as the room available and comes back as the bytes written, so it is compared again
  // afterwards.
  std::size_t length = public_key.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 || length != public_key.size()) {
    return std::unexpected(RemoteKitError::InvalidKey);
  }
  return RekeyEphemeral(std::move(private_key), public_key);
}

std::expected<SecretArray<32>, RemoteKitError> RekeyEphemeral::epoch_secret(core::ByteView peer_public_key) const {
  const auto refused = std::unexpected(RemoteKitError::InvalidKey);
  if (peer_public_key.size() != kX25519KeySize) return refused;
  // The OpenSSL keys are rebuilt from the raw bytes on each call, so the object holds no OpenSSL
  // state and this method changes nothing in it.
  const OwnedKey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key_.data(), private_key_.size()));
  const OwnedKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), peer_public_key.size()));
  if (!own || !peer) return refused;
  const KeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  SecretArray<32> secret;
  std::size_t length = secret.size();
  // OpenSSL refuses an all-zero result itself; the check below says so
  // again in constant time, whatever the library version.
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(context.get(), secret.data(), &length) != 1 || length != secret.size()) {
    return refused;
  }
  static constexpr std::array<std::uint8_t, 32> kZero{};
  // A peer point of low order gives zero whatever the own private key is, so a secret made from it
  // would add nothing to the epoch key.
  if (CRYPTO_memcmp(secret.data(), kZero.data(), kZero.size()) == 0) return refused;
  return secret;
}

Json to_json(const Counter& counter) { return kCounter.write(counter); }

std::expected<Counter, JsonError> read_counter(const Json& value, const std::string& path) {
  return kCounter.read(value, path);
}

std::expected<Counter, JsonError> parse_counter(std::string_view text) {
  // A parse error returns at once through VZ_TRY. The path is left at its default "$", so errors
  // name places from the root of the text.
  return read_counter(VZ_TRY(core::parse_json(text, {.max_depth = kMaxJsonDepth})));
}

}  // namespace vz::remote::kit
