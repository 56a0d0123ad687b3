/*
 * Builds the proof a device sends with a request: a signed token (JWS) that carries the device's
 * P-256 public key and is tied to one method, one URL and, where given, the bearer token and body.
 * Both create calls end in make, after taking the time and a fresh id. make signs the encoded
 * header and claims, so the same inputs give the same signed text.
 */
#include "remote/kit/device_proof.hpp"

#include <algorithm>

#include "libs/core/clock.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/text/web_url.hpp"
#include "remote/kit/link_encoding.hpp"

namespace vz::remote::kit {
namespace {

using core::Json;

// The URL as `htu` carries it: the browser's normal form without query and
// fragment, neither of which can hold an unescaped "?" or "#" before them.
std::optional<std::string> htu_of(std::string_view url) {
  std::optional<core::WebUrl> parsed = core::parse_web_url(url);
  if (!parsed) return std::nullopt;
  std::string text = std::move(parsed->serialized);
  text.resize(std::min(text.size(), text.find_first_of("?#")));
  return text;
}

std::string digest_b64url(core::ByteView bytes) { return b64url_encode(core::sha256(bytes)); }

// Expects the raw key with x in the first 32 bytes and y in the last 32. make checks the size
// before calling this.
Json jws_header(const core::Bytes& key) {
  Json jwk = {{"kty", "EC"},
              {"crv", "P-256"},
              {"x", b64url_encode(core::ByteView(key).first(32))},
              {"y", b64url_encode(core::ByteView(key).last(32))}};
  return {{"alg", "ES256"}, {"typ", "dpop+jwt"}, {"jwk", std::move(jwk)}};
}

Json proof_claims(const ProofRequest& request, std::string htu, std::int64_t iat, std::string_view jti) {
  Json claims = {{"htm", core::to_upper_full(request.method)}, {"htu", std::move(htu)}, {"iat", iat}, {"jti", std::string(jti)}};
  // A missing token or body leaves its claim out altogether.
  if (request.bearer_token) claims["ath"] = digest_b64url(*request.bearer_token);
  if (request.body) claims["bh"] = digest_b64url(*request.body);
  return claims;
}

std::expected<std::string, RemoteKitError> segment(const Json& value) {
  const std::string text = VZ_TRY(canonical_text(value));
  return b64url_encode(core::as_bytes(text));
}

}  // namespace

std::expected<std::string, RemoteKitError> DeviceProof::create(const Signer& signer, const ProofRequest& request) {
  static const core::SystemClock clock;
  return create(signer, request, clock, system_random());
}

std::expected<std::string, RemoteKitError> DeviceProof::create(const Signer& signer, const ProofRequest& request,
                                                               const core::Clock& clock, RandomSource& random) {
  const std::int64_t iat = unix_now(clock);
  const std::string jti = VZ_TRY(uuidv7(clock, random));
  return make(signer, request, iat, jti);
}

std::expected<std::string, RemoteKitError> DeviceProof::make(const Signer& signer, const ProofRequest& request,
                                                             std::int64_t iat, std::string_view jti) {
  std::optional<std::string> htu = htu_of(request.url);
  if (!htu) return std::unexpected(RemoteKitError::Malformed);
  const core::Bytes key = signer.signing_public_key();
  if (key.size() != kRawPublicKeySize) return std::unexpected(RemoteKitError::InvalidKey);
  std::string signing_input = VZ_TRY(segment(jws_header(key)));
  signing_input += '.';
  signing_input += VZ_TRY(segment(proof_claims(request, std::move(*htu), iat, jti)));
  // The signature covers the exact encoded text that is returned, so nothing may be encoded again
  // after this step.
  const core::Bytes signature = VZ_TRY(signer.sign(core::as_bytes(signing_input)));
  return signing_input + "." + b64url_encode(signature);
}

}  // namespace vz::remote::kit
