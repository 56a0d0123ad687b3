#pragma once

// The proof key of one browser sign-in attempt (RFC 7636, S256): a
// verifier of 32 random bytes written as 43 URL-safe Base64 characters,
// kept secret by the attempt, and its public challenge, the URL-safe
// Base64 form of the verifier's SHA-256 digest. The sign-in start sends
// the challenge and the code exchange the verifier, so a code that leaks
// out of the browser or the loopback callback cannot be exchanged by
// anyone who lacks the verifier.
//
// Pure values except `generate`, which reads the system's random source;
// any thread.

#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

#include "domain/shell/auth_service_error.hpp"
#include "libs/core/secret_text.hpp"

namespace vz::account {

class PkceVerifier {
 public:
  static constexpr std::size_t kChars = 43;
  static constexpr std::string_view kMethod = "S256";

  // A fresh verifier; RuntimeUnavailable when no random bytes could be had.
  static std::expected<PkceVerifier, domain::AuthServiceError> generate();
  // Exactly 43 characters of the URL-safe Base64 alphabet; a refused text
  // is wiped.
  static std::expected<PkceVerifier, domain::AuthServiceError> create(core::SecretText text);

  PkceVerifier(PkceVerifier&&) noexcept = default;
  PkceVerifier& operator=(PkceVerifier&&) noexcept = default;
  PkceVerifier(const PkceVerifier&) = delete;
  PkceVerifier& operator=(const PkceVerifier&) = delete;

  std::string_view reveal() const { return text_.reveal(); }
  // The S256 challenge: public, safe to send and to show.
  std::string challenge() const;

  friend std::ostream& operator<<(std::ostream&, const PkceVerifier&) = delete;

 private:
  explicit PkceVerifier(core::SecretText text) : text_(std::move(text)) {}
  core::SecretText text_;
};

// The S256 challenge of a verifier text.
std::string pkce_challenge(std::string_view verifier);

}  // namespace vz::account
