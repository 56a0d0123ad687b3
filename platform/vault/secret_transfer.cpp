/*
 * Agrees an AES key with a peer by Diffie-Hellman and uses it to seal and open secrets. A private
 * value, drawn or given, goes through `with_public_key`, which derives the public value; `agree`
 * then checks the peer's value, raises it to the private one and digests the result into a
 * `TransferKey`. `encrypt_secret` and `decrypt_secret` need only that key and keep nothing between
 * calls. The group's prime is the one object shared, built on first use and only read afterwards.
 */
#include "platform/vault/secret_transfer.hpp"

#include <utility>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "libs/core/crypto.hpp"

namespace vz::platform {
namespace {

// OpenSSL's BIGNUM and cipher handles as owners. The BIGNUMs that hold the
// private or the shared value are cleared before they are freed.
struct BnFree {
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// The group's prime, made once from OpenSSL's own table of it.
const BIGNUM* group_prime() {
  // Never freed, so callers only borrow it. Were it null, `BN_dup` in `prime_minus_two` would give
  // null too, and every path stops there before reaching `power`.
  static const BIGNUM* const prime = BN_get_rfc2409_prime_1024(nullptr);
  return prime;
}

// p - 2: the largest private value and the largest acceptable public one.
Bn prime_minus_two() {
  Bn limit(BN_dup(group_prime()));
  if (!limit || BN_sub_word(limit.get(), 2) != 1) return nullptr;
  return limit;
}

// 2 <= n <= p - 2.
bool inside_group(const BIGNUM* n) {
  // The comparison with one is strict: 1 is refused, 2 passes, and p - 1 fails the upper bound. A
  // limit that could not be built counts as outside.
  Bn limit = prime_minus_two();
  return limit && BN_cmp(n, BN_value_one()) > 0 && BN_cmp(n, limit.get()) <= 0;
}

// base^exponent mod p in time that does not depend on the exponent.
Bn power(const BIGNUM* base, const BIGNUM* exponent) {
  BnCtx context(BN_CTX_secure_new());
  Bn result(BN_secure_new());
  if (!context || !result) return nullptr;
  // Montgomery arithmetic needs an odd modulus, which the prime is. The last null makes OpenSSL
  // build the Montgomery data for this call alone.
  if (BN_mod_exp_mont_consttime(result.get(), base, exponent, group_prime(), context.get(), nullptr) != 1) {
    return nullptr;
  }
  return result;
}

// `BN_num_bytes` counts significant bytes only, so a value whose top byte is 0 comes out shorter
// than 128 bytes.
core::Bytes unpadded(const BIGNUM* n) {
  core::Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  return out;
}

}  // namespace

// Moving a `std::array` copies it, so the source would keep the key if it were not wiped here.
TransferKey::TransferKey(TransferKey&& other) noexcept : bytes_(other.bytes_) {
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

TransferKey& TransferKey::operator=(TransferKey&& other) noexcept {
  // Without this check a self-move would wipe the key it is meant to keep.
  if (this != &other) {
    bytes_ = other.bytes_;
    OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

TransferKey::~TransferKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

struct TransferKeyPair::Private {
  Bn value;
};

TransferKeyPair::TransferKeyPair(std::unique_ptr<Private> secret) : private_(std::move(secret)) {}
// Defaulted below the definition of `Private`, because `unique_ptr` can only delete a complete
// type.
TransferKeyPair::TransferKeyPair(TransferKeyPair&&) noexcept = default;
TransferKeyPair& TransferKeyPair::operator=(TransferKeyPair&&) noexcept = default;
TransferKeyPair::~TransferKeyPair() = default;

std::expected<TransferKeyPair, TransferFailure> TransferKeyPair::generate() {
  // Uniform in 2 ..= p - 2: a draw below p - 3, moved up by two.
  Bn range = prime_minus_two();
  Bn value(BN_secure_new());
  // The draw excludes its bound, so it ends at p - 4 and the sum at p - 2; hence no `inside_group`
  // check as in `from_private`.
  if (!range || !value || BN_sub_word(range.get(), 1) != 1 || BN_priv_rand_range(value.get(), range.get()) != 1 ||
      BN_add_word(value.get(), 2) != 1) {
    return std::unexpected(TransferFailure::RandomUnavailable);
  }
  auto secret = std::make_unique<Private>();
  secret->value = std::move(value);
  return with_public_key(std::move(secret));
}

std::expected<TransferKeyPair, TransferFailure> TransferKeyPair::from_private(core::ByteView private_value) {
  Bn value(BN_secure_new());
  if (!value || BN_bin2bn(private_value.data(), static_cast<int>(private_value.size()), value.get()) == nullptr ||
      !inside_group(value.get())) {
    return std::unexpected(TransferFailure::BadPeerKey);
  }
  auto secret = std::make_unique<Private>();
  secret->value = std::move(value);
  return with_public_key(std::move(secret));
}

std::expected<TransferKeyPair, TransferFailure> TransferKeyPair::with_public_key(std::unique_ptr<Private> secret) {
  Bn generator(BN_new());
  if (!generator || BN_set_word(generator.get(), 2) != 1) return std::unexpected(TransferFailure::RandomUnavailable);
  Bn public_value = power(generator.get(), secret->value.get());
  if (!public_value) return std::unexpected(TransferFailure::RandomUnavailable);
  // This move empties `secret`, so the public value has to be computed first.
  TransferKeyPair pair(std::move(secret));
  pair.public_key_ = unpadded(public_value.get());
  return pair;
}

std::expected<TransferKey, TransferFailure> TransferKeyPair::agree(core::ByteView peer) const {
  // Checking the width first also keeps the cast to int in range. Shorter input is accepted, since
  // a peer may drop leading zero bytes as `unpadded` does.
  if (peer.empty() || peer.size() > kTransferGroupBytes) return std::unexpected(TransferFailure::BadPeerKey);
  Bn peer_value(BN_bin2bn(peer.data(), static_cast<int>(peer.size()), nullptr));
  if (!peer_value || !inside_group(peer_value.get())) return std::unexpected(TransferFailure::BadPeerKey);
  Bn shared = power(peer_value.get(), private_->value.get());
  if (!shared) return std::unexpected(TransferFailure::BadPeerKey);
  // Full width, zero-padded in front: services digest it that way, and the
  // short form would give another key whenever the value's top byte is 0.
  std::array<std::uint8_t, kTransferGroupBytes> wide{};
  if (BN_bn2binpad(shared.get(), wide.data(), static_cast<int>(wide.size())) != static_cast<int>(wide.size())) {
    return std::unexpected(TransferFailure::BadPeerKey);
  }
  std::array<std::uint8_t, kTransferKeyBytes> key{};
  core::hkdf_sha256(wide, {}, {}, key);
  OPENSSL_cleanse(wide.data(), wide.size());
  TransferKey agreed(key);
  OPENSSL_cleanse(key.data(), key.size());
  return agreed;
}

std::expected<EncryptedSecret, TransferFailure> encrypt_secret(const TransferKey& key, core::ByteView plain) {
  EncryptedSecret out;
  out.iv.resize(kTransferIvBytes);
  if (!core::fill_random(out.iv)) return std::unexpected(TransferFailure::RandomUnavailable);
  Cipher cipher(EVP_CIPHER_CTX_new());
  if (!cipher || EVP_EncryptInit_ex(cipher.get(), EVP_aes_128_cbc(), nullptr, key.bytes().data(), out.iv.data()) != 1) {
    return std::unexpected(TransferFailure::BadCiphertext);
  }
  // PKCS#7 always adds 1 to 16 bytes.
  out.ciphertext.resize(plain.size() + kTransferIvBytes);
  int written = 0;
  int last = 0;
  static const std::uint8_t kNothing = 0;
  // An empty view may hold a null pointer, so a valid address goes in with length 0; the final
  // call then writes one whole block of padding.
  if (EVP_EncryptUpdate(cipher.get(), out.ciphertext.data(), &written, plain.empty() ? &kNothing : plain.data(),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(cipher.get(), out.ciphertext.data() + written, &last) != 1) {
    return std::unexpected(TransferFailure::BadCiphertext);
  }
  // Update writes whole blocks and final the padded rest: 17 plain bytes reserve 33, produce 16 +
  // 16 and are cut to 32.
  out.ciphertext.resize(static_cast<std::size_t>(written + last));
  return out;
}

std::expected<SecretBytes, TransferFailure> decrypt_secret(const TransferKey& key, core::ByteView iv,
                                                           core::ByteView ciphertext) {
  // EVP gets the IV as a bare pointer, so its length must be settled here. Padding makes even an
  // empty secret one block long, so an empty ciphertext is never valid.
  if (iv.size() != kTransferIvBytes || ciphertext.empty() || ciphertext.size() % kTransferIvBytes != 0) {
    return std::unexpected(TransferFailure::BadCiphertext);
  }
  Cipher cipher(EVP_CIPHER_CTX_new());
  if (!cipher || EVP_DecryptInit_ex(cipher.get(), EVP_aes_128_cbc(), nullptr, key.bytes().data(), iv.data()) != 1) {
    return std::unexpected(TransferFailure::BadCiphertext);
  }
  // The plain bytes go straight into a buffer that wipes itself, whichever
  // way this ends.
  SecretBytes plain(core::Bytes(ciphertext.size()));
  std::uint8_t* out = plain.writable().data();
  int written = 0;
  int last = 0;
  // Update holds back the last block until final has checked its padding. For one block holding 11
  // plain bytes, `written` is 0 and `last` is 11.
  if (EVP_DecryptUpdate(cipher.get(), out, &written, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(cipher.get(), out + written, &last) != 1) {
    return std::unexpected(TransferFailure::BadCiphertext);
  }
  plain.truncate(static_cast<std::size_t>(written + last));
  return plain;
}

}  // namespace vz::platform
