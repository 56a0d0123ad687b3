// P-256 on OpenSSL 3 (points, verification, ECDH) and the constant-time
// range checks of scalars and coordinates.

#include "remote/kit/p256.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "remote/kit/openssl_handles.hpp"

namespace vz::remote::kit {
namespace {

// The exclusive upper bounds for scalars (kOrder) and coordinates (kPrime), most significant byte
// first, as less_than() expects.
constexpr std::array<std::uint8_t, 32> kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
constexpr std::array<std::uint8_t, 32> kPrime = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// OpenSSL's name for the curve that libgcrypt calls "NIST P-256".
constexpr char kGroupName[] = "prime256v1";

// 1 when a < b as big-endian numbers: the borrow out of a - b, computed
// over every byte.
unsigned less_than(p256::Bytes32 a, const std::array<std::uint8_t, 32>& b) {
  unsigned borrow = 0;
  for (std::size_t i = 32; i-- > 0;) {
    // The true difference lies between -256 and 255, and unsigned wrap-around sets bit 8 exactly
    // when it is negative: 3 - 5 gives 0xFFFFFFFE and a borrow of 1, 5 - 3 gives 2 and none. Equal
    // numbers end with no borrow, so they are not "less".
    const unsigned difference = unsigned{a[i]} - unsigned{b[i]} - borrow;
    borrow = (difference >> 8) & 1u;
  }
  return borrow;
}

unsigned nonzero(p256::Bytes32 a) {
  unsigned any = 0;
  for (std::uint8_t byte : a) any |= byte;
  // Carries into bit 8 for anything but zero: 0 + 255 shifts down to 0, 1 + 255 = 256 to 1, and
  // 255 + 255 = 510 also to 1.
  return (any + 0xFFu) >> 8;
}

struct SignatureFree {
  void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
};
struct ParamsFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct BuilderFree {
  void operator()(OSSL_PARAM_BLD* builder) const { OSSL_PARAM_BLD_free(builder); }
};
// BN_clear_free overwrites the number before releasing it, which BN_free does not promise; this
// one is for the private scalar.
struct SecretNumberFree {
  void operator()(BIGNUM* number) const { BN_clear_free(number); }
};

using OwnedKey = ossl::Key;
using ossl::KeyContext;

// Imports the parts of an EC key named by `selection` from a parameter list that ends with
// OSSL_PARAM_END. Returns null on failure and leaves the choice of error to the caller.
OwnedKey key_from(const OSSL_PARAM* params, int selection) {
  const KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, selection, const_cast<OSSL_PARAM*>(params)) != 1) {
    return nullptr;
  }
  return OwnedKey(key);
}

// An EC key holding only the private scalar, enough for ECDH. The number
// and the parameter block are secure allocations, cleared when freed.
OwnedKey private_key(const Scalar& scalar) {
  const std::unique_ptr<BIGNUM, SecretNumberFree> d(BN_secure_new());
  const std::unique_ptr<OSSL_PARAM_BLD, BuilderFree> builder(OSSL_PARAM_BLD_new());
  if (!d || !builder || BN_bin2bn(scalar.data(), int(kScalarSize), d.get()) == nullptr ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1) {
    return nullptr;
  }
  // Until this call the builder holds only pointers to the group name and to `d`, so both must
  // still be alive here.
  const std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(builder.get()));
  if (!params) return nullptr;
  return key_from(params.get(), EVP_PKEY_KEYPAIR);
}

// r ‖ s as the DER form OpenSSL verifies.
std::optional<std::vector<std::uint8_t>> der_signature(std::span<const std::uint8_t, kSignatureSize> signature) {
  const std::unique_ptr<ECDSA_SIG, SignatureFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. It is tested last, so in the
  // failure branch both still belong to this function; BN_free accepts null.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer, hence the OPENSSL_free below. The
  // length varies, because DER drops leading zero bytes and adds one when the top bit is set: an r
  // starting with 0x80 takes 33 bytes.
  const int length = i2d_ECDSA_SIG(sig.get(), &der);
  if (length <= 0) return std::nullopt;
  std::vector<std::uint8_t> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

}  // namespace

PublicPoint& PublicPoint::operator=(PublicPoint&& other) noexcept {
  // Without this test, assigning an object to itself would free the key it goes on holding. The
  // source is left null, which its destructor can pass to EVP_PKEY_free.
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

PublicPoint::~PublicPoint() { EVP_PKEY_free(key_); }

std::expected<PublicPoint, RemoteKitError> public_from_raw(core::ByteView raw) {
  // The size check must precede first<32>() and last<32>(), which are undefined on a shorter view.
  if (raw.size() != kRawPublicKeySize) return std::unexpected(RemoteKitError::InvalidKey);
  const auto x = raw.first<32>();
  const auto y = raw.last<32>();
  // Coordinates of p or more are refused and not reduced, so a point has just one accepted raw
  // form.
  if ((p256::coordinate_in_field(x) & p256::coordinate_in_field(y)) == 0) return std::unexpected(RemoteKitError::InvalidKey);
  // 0x04 announces an uncompressed point, followed by X and Y: 1 + 64 = 65 bytes.
  std::array<std::uint8_t, 65> point{0x04};
  std::copy(raw.begin(), raw.end(), point.begin() + 1);
  // The entries point at `point` and the group name without copying, so both must outlive the
  // import. Length 0 for the name means it is measured as a C string.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(kGroupName), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()), OSSL_PARAM_END};
  // Importing the point refuses one off the curve; the quick check says so
  // again without the costly order check, which a prime-order curve needs not.
  OwnedKey key = key_from(params, EVP_PKEY_PUBLIC_KEY);
  if (!key) return std::unexpected(RemoteKitError::InvalidKey);
  const KeyContext check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) return std::unexpected(RemoteKitError::InvalidKey);
  return PublicPoint(key.release());
}

namespace p256 {

// The single & evaluates both halves whatever the first one gives. Accepted values run from 1 to
// n-1: zero fails the first half, n itself the second.
bool scalar_in_range(Bytes32 k) { return (nonzero(k) & less_than(k, kOrder)) != 0; }

bool coordinate_in_field(Bytes32 c) { return less_than(c, kPrime) != 0; }

std::expected<SecretArray<32>, RemoteKitError> ecdh(const Scalar& scalar, const PublicPoint& peer) {
  const OwnedKey own = private_key(scalar);
  if (!own) return std::unexpected(RemoteKitError::InvalidKey);
  const KeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  SecretArray<32> secret;
  // Goes in as the room available and comes back as the bytes written. The shared secret is an X
  // coordinate of fixed width, so anything other than 32 counts as failure.
  std::size_t length = secret.size();
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(context.get(), secret.data(), &length) != 1 || length != secret.size()) {
    return std::unexpected(RemoteKitError::InvalidKey);
  }
  return secret;
}

// Takes the message itself and hashes it with SHA-256 here, whereas sign() expects a digest
// already made; passing a digest would hash it twice.
bool verify(const PublicPoint& key, std::span<const std::uint8_t, kSignatureSize> signature, core::ByteView message) {
  const std::optional<std::vector<std::uint8_t>> der = der_signature(signature);
  const ossl::DigestContext context(EVP_MD_CTX_new());
  if (!der || !context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  // A mismatch gives 0 and other errors may give a negative number, which would read as true; only
  // 1 means the signature matches.
  return EVP_DigestVerify(context.get(), der->data(), der->size(), message.data(), message.size()) == 1;
}

}  // namespace p256
}  // namespace vz::remote::kit
