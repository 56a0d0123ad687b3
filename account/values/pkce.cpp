#include "account/values/pkce.hpp"

#include <array>
#include <cstdint>

#include <openssl/crypto.h>

#include "account/values/sign_in_text.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/text/encoding.hpp"

namespace vz::account {
namespace {

constexpr std::size_t kVerifierBytes = 32;

}  // namespace

std::expected<PkceVerifier, domain::AuthServiceError> PkceVerifier::generate() {
  std::array<std::uint8_t, kVerifierBytes> bytes{};
  const bool filled = core::fill_random(bytes).has_value();
  core::SecretText text;
  if (filled) text = core::SecretText(core::base64url_encode(bytes));
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!filled) return std::unexpected(domain::AuthServiceError::RuntimeUnavailable);
  return create(std::move(text));
}

std::expected<PkceVerifier, domain::AuthServiceError> PkceVerifier::create(core::SecretText text) {
  if (!base64url_text(text.reveal(), kChars)) {
    text.wipe();
    return std::unexpected(domain::AuthServiceError::InvalidValue);
  }
  return PkceVerifier(std::move(text));
}

std::string PkceVerifier::challenge() const { return pkce_challenge(text_.reveal()); }

std::string pkce_challenge(std::string_view verifier) {
  const core::Sha256Digest digest = core::sha256(verifier);
  return core::base64url_encode(digest);
}

}  // namespace vz::account
