#pragma once

// Minisign public keys and signatures, and a verifier that takes the signed
// file piece by piece.
//
// A public key is the standard base64 text of 42 bytes: the algorithm "Ed",
// an 8-byte key id and the 32-byte Ed25519 key. A signature file is four
// lines: "untrusted comment: ...", the base64 of the algorithm, the key id
// and the 64-byte signature, "trusted comment: ...", and the base64 of the
// global signature over the signature and the trusted comment together.
// The algorithm "ED" signs the BLAKE2b-512 digest of the file (prehashed);
// "Ed" signs the file itself (legacy), which the verifier refuses, since it
// would need the whole file at once.
//
// Plain values and functions; a verifier belongs to one thread at a time.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vz::updates {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class MinisignAlgorithm : std::uint8_t { Legacy, Prehashed };

struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::Prehashed;
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key from its base64 text; nothing when the text is not one.
std::expected<MinisignPublicKey, std::string_view> parse_minisign_public_key(std::string_view base64_text);

// A signature file's text (not its base64 wrapping); why not, otherwise.
std::expected<MinisignSignature, std::string_view> parse_minisign_signature(std::string_view text);

// Verifies one file against one signature while the file streams in.
class MinisignVerifier {
 public:
  // Refuses a signature of another key or of the legacy algorithm; the
  // reason is a fixed text.
  static std::expected<MinisignVerifier, std::string_view> prepare(const MinisignSignature& signature,
                                                                   const MinisignPublicKey& key);
  ~MinisignVerifier();
  MinisignVerifier(MinisignVerifier&&) noexcept;
  MinisignVerifier& operator=(MinisignVerifier&&) noexcept;

  void update(std::span<const std::uint8_t> piece);
  void update(std::string_view piece) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
  }
  // The file's signature, then the global signature over the signature and
  // the trusted comment; a fixed text names the one that failed.
  std::expected<void, std::string_view> finish();

 private:
  struct Impl;
  explicit MinisignVerifier(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vz::updates
