#pragma once

// The encrypted transfer of secrets between the credential vault and the
// desktop Secret Service, "dh-ietf1024-sha256-aes128-cbc-pkcs7":
//
//   1. Each side makes a Diffie-Hellman key pair in the standard 1024-bit
//      MODP group (the "Second Oakley Group", generator 2, whose prime
//      OpenSSL has built in) and sends its public value as an unsigned
//      big-endian byte string.
//   2. The shared value, written at the group's full width of 128 bytes, is
//      digested with HKDF-SHA256 (no salt, no info) into a 128-bit key.
//   3. Each secret travels as AES-128-CBC with PKCS#7 padding under a fresh
//      random 16-byte initialisation vector, which goes beside it.
//
// Keys and plain secrets live only in buffers that are wiped when released.
// Everything here is pure computation; any thread may call it.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "libs/core/text/bytes.hpp"
#include "platform/vault/credential_vault.hpp"

namespace vz::platform {

inline constexpr std::string_view kTransferAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
inline constexpr std::size_t kTransferKeyBytes = 16;
inline constexpr std::size_t kTransferIvBytes = 16;
// The width of the group: public values and the shared value fit in it.
inline constexpr std::size_t kTransferGroupBytes = 128;

enum class TransferFailure : std::uint8_t {
  RandomUnavailable,  // no random bytes for a private value or an IV
  BadPeerKey,         // the peer's public value is outside the group
  BadCiphertext,      // wrong IV length, not whole blocks, or wrong padding
};

// The agreed 128-bit AES key. Move-only; wiped when it goes.
class TransferKey {
 public:
  explicit TransferKey(const std::array<std::uint8_t, kTransferKeyBytes>& bytes) : bytes_(bytes) {}
  TransferKey(TransferKey&& other) noexcept;
  TransferKey& operator=(TransferKey&& other) noexcept;
  TransferKey(const TransferKey&) = delete;
  TransferKey& operator=(const TransferKey&) = delete;
  ~TransferKey();

  const std::array<std::uint8_t, kTransferKeyBytes>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kTransferKeyBytes> bytes_;
};

// Our half of one key agreement: a private value and its public value. The
// private value is wiped when the pair goes. Move-only.
class TransferKeyPair {
 public:
  // A fresh random private value.
  static std::expected<TransferKeyPair, TransferFailure> generate();
  // A given private value (big-endian; 2 <= x <= p - 2), for known answers.
  static std::expected<TransferKeyPair, TransferFailure> from_private(core::ByteView private_value);

  TransferKeyPair(TransferKeyPair&&) noexcept;
  TransferKeyPair& operator=(TransferKeyPair&&) noexcept;
  ~TransferKeyPair();

  // g^x mod p, big-endian without leading zero bytes.
  const core::Bytes& public_key() const { return public_key_; }
  // The key agreed with a peer whose public value is `peer`; a value outside
  // 2 ..= p - 2 is refused (it would give a key an onlooker can guess).
  std::expected<TransferKey, TransferFailure> agree(core::ByteView peer) const;

 private:
  struct Private;
  explicit TransferKeyPair(std::unique_ptr<Private> secret);
  static std::expected<TransferKeyPair, TransferFailure> with_public_key(std::unique_ptr<Private> secret);

  std::unique_ptr<Private> private_;
  core::Bytes public_key_;
};

struct EncryptedSecret {
  core::Bytes iv;
  core::Bytes ciphertext;
};

// Encrypts under a fresh random IV.
std::expected<EncryptedSecret, TransferFailure> encrypt_secret(const TransferKey& key, core::ByteView plain);
// Decrypts; the IV must be 16 bytes and the padding right.
std::expected<SecretBytes, TransferFailure> decrypt_secret(const TransferKey& key, core::ByteView iv,
                                                           core::ByteView ciphertext);

}  // namespace vz::platform
