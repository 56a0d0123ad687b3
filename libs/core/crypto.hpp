#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "libs/core/text/bytes.hpp"

namespace vz::core {

// Digests, message authentication and randomness over OpenSSL. Every function
// may be called from any thread.
//
// Hashing with a built-in algorithm fails only when OpenSSL itself cannot run
// (its default provider missing, memory exhausted); then the process ends
// rather than hand out a wrong digest. Randomness can fail for outside reasons
// (no entropy source) and is reported as a value.

enum class CryptoError {
  RandomUnavailable,
};

std::string_view code(CryptoError error);
std::string_view message(CryptoError error);

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteView data);
Sha256Digest sha256(std::string_view text);
// 64 lower-case hex digits.
std::string sha256_hex(ByteView data);
std::string sha256_hex(std::string_view text);

// Incremental SHA-256 for data that arrives in pieces. finish() returns the
// digest and starts the hasher over on an empty message. A moved-from hasher
// may only be assigned to or destroyed. Not shared between threads.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(ByteView data);
  void update(std::string_view text) { update(as_bytes(text)); }
  Sha256Digest finish();
  // A second hasher that has taken in what this one has, so a common prefix
  // is digested once for several messages.
  Sha256 clone() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Sha256Digest hmac_sha256(ByteView key, ByteView data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);
std::string hmac_sha256_hex(ByteView key, ByteView data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// HKDF-SHA256 (extract, then expand) of `key` into all of `out`, which holds
// at most 8,160 bytes (255 digests). An empty salt is a salt of 32 zero
// bytes, as the construction defines it.
void hkdf_sha256(ByteView key, ByteView salt, ByteView info, std::span<std::uint8_t> out);

// `n` bytes from OpenSSL's cryptographically secure generator.
std::expected<Bytes, CryptoError> random_bytes(std::size_t n);
// Fills `out` from the same generator; on failure its contents are unspecified.
std::expected<void, CryptoError> fill_random(std::span<std::uint8_t> out);
// `byte_count` random bytes as 2 * byte_count lower-case hex digits (nonces, tokens).
std::expected<std::string, CryptoError> random_hex(std::size_t byte_count);

// Compares in time that depends only on the length, so a secret compared
// against a guess leaks nothing through timing. Different lengths are unequal.
bool constant_time_equal(ByteView a, ByteView b);
inline bool constant_time_equal(std::string_view a, std::string_view b) {
  return constant_time_equal(as_bytes(a), as_bytes(b));
}

}  // namespace vz::core
