#include "libs/core/crypto.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "libs/core/text/encoding.hpp"
#include "libs/core/try.hpp"

namespace vz::core {

std::string_view code(CryptoError error) {
  switch (error) {
    case CryptoError::RandomUnavailable:
      return "random_unavailable";
  }
  return "unknown";
}

std::string_view message(CryptoError error) {
  switch (error) {
    case CryptoError::RandomUnavailable:
      return "The system random source is unavailable.";
  }
  return "A cryptographic operation failed.";
}

namespace {

[[noreturn]] void openssl_broken(const char* what) {
  std::fprintf(stderr, "velmora: OpenSSL cannot compute %s\n", what);
  std::abort();
}

// SHA-256 looked up once: through the EVP_sha256() handle every digest
// looks its implementation up again, which costs more than hashing a short
// text (a chat's item ids are hashed by the thousand). Kept for the life of
// the process.
const EVP_MD* sha256_method() {
  static EVP_MD* const method = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) openssl_broken("SHA-256");
    return fetched;
  }();
  return method;
}

// OpenSSL wants a non-null pointer even for empty input in some paths.
const unsigned char* data_or_empty(ByteView data) {
  static const unsigned char kEmpty = 0;
  return data.empty() ? &kEmpty : data.data();
}

}  // namespace

Sha256Digest sha256(ByteView data) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(data_or_empty(data), data.size(), digest.data(), &length, sha256_method(), nullptr) != 1 ||
      length != digest.size()) {
    openssl_broken("SHA-256");
  }
  return digest;
}

Sha256Digest sha256(std::string_view text) { return sha256(as_bytes(text)); }
std::string sha256_hex(ByteView data) { return hex_encode(sha256(data)); }
std::string sha256_hex(std::string_view text) { return hex_encode(sha256(as_bytes(text))); }

struct Sha256::Impl {
  EVP_MD_CTX* context = EVP_MD_CTX_new();

  Impl() {
    if (context == nullptr) openssl_broken("SHA-256");
    restart();
  }
  ~Impl() { EVP_MD_CTX_free(context); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void restart() {
    if (EVP_DigestInit_ex(context, sha256_method(), nullptr) != 1) openssl_broken("SHA-256");
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(impl_->context, data.data(), data.size()) != 1) openssl_broken("SHA-256");
}

Sha256 Sha256::clone() const {
  Sha256 copy;
  if (EVP_MD_CTX_copy_ex(copy.impl_->context, impl_->context) != 1) openssl_broken("SHA-256");
  return copy;
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(impl_->context, digest.data(), &length) != 1 || length != digest.size()) {
    openssl_broken("SHA-256");
  }
  impl_->restart();
  return digest;
}

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  Sha256Digest mac{};
  std::size_t length = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, data_or_empty(key), key.size(), data_or_empty(data),
                data.size(), mac.data(), mac.size(), &length) == nullptr ||
      length != mac.size()) {
    openssl_broken("HMAC-SHA-256");
  }
  return mac;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  return hmac_sha256(as_bytes(key), as_bytes(data));
}

std::string hmac_sha256_hex(ByteView key, ByteView data) { return hex_encode(hmac_sha256(key, data)); }

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  return hex_encode(hmac_sha256(as_bytes(key), as_bytes(data)));
}

void hkdf_sha256(ByteView key, ByteView salt, ByteView info, std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (out.size() > 255 * 32) openssl_broken("HKDF-SHA-256 of that length");
  // Fetched once, as SHA-256 is; a context per call keeps threads apart.
  static EVP_KDF* const method = [] {
    EVP_KDF* fetched = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (fetched == nullptr) openssl_broken("HKDF-SHA-256");
    return fetched;
  }();
  EVP_KDF_CTX* context = EVP_KDF_CTX_new(method);
  if (context == nullptr) openssl_broken("HKDF-SHA-256");
  char digest[] = "SHA256";
  std::array<OSSL_PARAM, 5> params{};
  std::size_t at = 0;
  params[at++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[at++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(data_or_empty(key)),
                                                   key.size());
  if (!salt.empty()) {
    params[at++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.data()),
                                                     salt.size());
  }
  if (!info.empty()) {
    params[at++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(info.data()),
                                                     info.size());
  }
  params[at] = OSSL_PARAM_construct_end();
  const int derived = EVP_KDF_derive(context, out.data(), out.size(), params.data());
  EVP_KDF_CTX_free(context);
  if (derived != 1) openssl_broken("HKDF-SHA-256");
}

std::expected<void, CryptoError> fill_random(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int count; large requests go in pieces.
  while (!out.empty()) {
    const std::size_t piece = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(piece)) != 1) {
      return std::unexpected(CryptoError::RandomUnavailable);
    }
    out = out.subspan(piece);
  }
  return {};
}

std::expected<Bytes, CryptoError> random_bytes(std::size_t n) {
  Bytes out(n);
  VZ_TRY(fill_random(out));
  return out;
}

std::expected<std::string, CryptoError> random_hex(std::size_t byte_count) {
  auto bytes = VZ_TRY(random_bytes(byte_count));
  return hex_encode(bytes);
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vz::core
