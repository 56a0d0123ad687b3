// RFC 6979 signing and public points on libgcrypt, which has the
// deterministic nonces OpenSSL 3.0 lacks. The scalar is copied into
// libgcrypt's secure memory, so the key expression and MPIs built from it
// are secure too and wiped when released.

#include <algorithm>
#include <cstring>
#include <memory>

#include <gcrypt.h>

#include "remote/kit/p256.hpp"

namespace vz::remote::kit::p256 {
namespace {

constexpr const char* kCurve = "NIST P-256";

// Once per process. The desktop program also loads libgcrypt through
// WebKitGTK and libsecret; whoever comes first finishes its set-up, and the
// others leave it as it is.
void ensure_gcrypt() {
  static const bool ready = [] {
    gcry_check_version(nullptr);
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)ready;
}

// The scalar in secure memory, wiped and freed when it goes.
class SecureScalar {
 public:
  explicit SecureScalar(const Scalar& scalar) : bytes_(static_cast<std::uint8_t*>(gcry_malloc_secure(kScalarSize))) {
    if (bytes_ != nullptr) std::memcpy(bytes_, scalar.data(), kScalarSize);
  }
  SecureScalar(const SecureScalar&) = delete;
  SecureScalar& operator=(const SecureScalar&) = delete;
  ~SecureScalar() {
    if (bytes_ == nullptr) return;
    wipe(std::span(bytes_, kScalarSize));
    gcry_free(bytes_);
  }
  const std::uint8_t* data() const { return bytes_; }
  bool ok() const { return bytes_ != nullptr; }

 private:
  std::uint8_t* bytes_;
};

struct SexpRelease {
  void operator()(gcry_sexp_t sexp) const { gcry_sexp_release(sexp); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpRelease>;

struct MpiRelease {
  void operator()(gcry_mpi_t mpi) const { gcry_mpi_release(mpi); }
};
using Mpi = std::unique_ptr<std::remove_pointer_t<gcry_mpi_t>, MpiRelease>;

struct PointRelease {
  void operator()(gcry_mpi_point_t point) const { gcry_mpi_point_release(point); }
};
using Point = std::unique_ptr<std::remove_pointer_t<gcry_mpi_point_t>, PointRelease>;

struct ContextRelease {
  void operator()(gcry_ctx_t context) const { gcry_ctx_release(context); }
};
using Context = std::unique_ptr<std::remove_pointer_t<gcry_ctx_t>, ContextRelease>;

// An MPI as exactly 32 big-endian bytes (an MPI may be shorter).
bool put_32(gcry_mpi_t value, std::uint8_t* out) {
  std::array<std::uint8_t, 32> bytes{};
  std::size_t written = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, bytes.data(), bytes.size(), &written, value) != 0 || written > 32) return false;
  std::memset(out, 0, 32 - written);
  std::memcpy(out + (32 - written), bytes.data(), written);
  return true;
}

// The r or s of a signature expression as 32 bytes.
bool signature_part(gcry_sexp_t signature, const char* name, std::uint8_t* out) {
  Sexp token(gcry_sexp_find_token(signature, name, 0));
  if (!token) return false;
  std::size_t length = 0;
  const char* data = gcry_sexp_nth_data(token.get(), 1, &length);
  if (data == nullptr || length > 32) return false;
  std::memset(out, 0, 32 - length);
  std::memcpy(out + (32 - length), data, length);
  return true;
}

}  // namespace

std::expected<RawPublicKey, RemoteKitError> public_key_of(const Scalar& scalar) {
  ensure_gcrypt();
  const SecureScalar secure(scalar);
  gcry_ctx_t raw_context = nullptr;
  if (!secure.ok() || gcry_mpi_ec_new(&raw_context, nullptr, kCurve) != 0) return std::unexpected(RemoteKitError::InvalidKey);
  const Context context(raw_context);
  gcry_mpi_t raw_d = nullptr;
  if (gcry_mpi_scan(&raw_d, GCRYMPI_FMT_USG, secure.data(), kScalarSize, nullptr) != 0) {
    return std::unexpected(RemoteKitError::InvalidKey);
  }
  const Mpi d(raw_d);
  const Point g(gcry_mpi_ec_get_point("g", context.get(), 1));
  const Point q(gcry_mpi_point_new(0));
  const Mpi x(gcry_mpi_new(0));
  const Mpi y(gcry_mpi_new(0));
  RawPublicKey out{};
  if (!g) return std::unexpected(RemoteKitError::InvalidKey);
  gcry_mpi_ec_mul(q.get(), d.get(), g.get(), context.get());
  if (gcry_mpi_ec_get_affine(x.get(), y.get(), q.get(), context.get()) != 0 || !put_32(x.get(), out.data()) ||
      !put_32(y.get(), out.data() + 32)) {
    return std::unexpected(RemoteKitError::InvalidKey);
  }
  return out;
}

std::expected<std::array<std::uint8_t, kSignatureSize>, RemoteKitError> sign(const Scalar& scalar,
                                                                             const core::Sha256Digest& digest) {
  ensure_gcrypt();
  const SecureScalar secure(scalar);
  gcry_sexp_t raw_key = nullptr;
  gcry_sexp_t raw_data = nullptr;
  if (!secure.ok() ||
      gcry_sexp_build(&raw_key, nullptr, "(private-key (ecc (curve \"NIST P-256\") (d %b)))", int(kScalarSize),
                      secure.data()) != 0) {
    return std::unexpected(RemoteKitError::Crypto);
  }
  const Sexp key(raw_key);
  if (gcry_sexp_build(&raw_data, nullptr, "(data (flags rfc6979) (hash sha256 %b))", int(digest.size()),
                      digest.data()) != 0) {
    return std::unexpected(RemoteKitError::Crypto);
  }
  const Sexp data(raw_data);
  gcry_sexp_t raw_signature = nullptr;
  if (gcry_pk_sign(&raw_signature, data.get(), key.get()) != 0) return std::unexpected(RemoteKitError::Crypto);
  const Sexp signature(raw_signature);
  std::array<std::uint8_t, kSignatureSize> out{};
  if (!signature_part(signature.get(), "r", out.data()) || !signature_part(signature.get(), "s", out.data() + 32)) {
    return std::unexpected(RemoteKitError::Crypto);
  }
  return out;
}

}  // namespace vz::remote::kit::p256
