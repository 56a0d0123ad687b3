/*
 * Turns minisign texts into fixed-size values and checks a streamed file against them with
 * OpenSSL. The parsers settle line count, prefixes, lengths and algorithm letters, so later code
 * can rely on the sizes. A verifier then runs in a set order: prepare() pairs signature and key
 * and starts the digest, update() feeds it, and finish() closes it and checks both signatures.
 * Every error text is a string literal, so its view stays valid after the parser or verifier is
 * gone.
 */
#include "updates/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <openssl/evp.h>

#include "libs/core/text/encoding.hpp"

namespace vz::updates {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Both layouts begin with two algorithm letters and an eight-byte key id, so the payload starts at
// offset 10: 42 bytes in all for a key, 74 for a signature.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextFree>;

// The lines of a signature file: at most one line break at the very end,
// and minisign's own carriage returns before each break tolerated.
std::vector<std::string_view> lines_of(std::string_view text) {
  // Only one final break is dropped: "a\nb\n" gives two lines, but "a\nb\n\n" gives three, the
  // last one empty. The views point into the caller's text.
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t end = text.find('\n');
    // With no break left, end is npos and substr takes the whole rest, which becomes the last
    // line.
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The count comes from the destination, so from must have at least N readable bytes; the parsers
// check the decoded length first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::uint8_t* from) {
  std::memcpy(out.data(), from, N);
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, std::span<const std::uint8_t> message,
                    const std::array<std::uint8_t, 64>& signature) {
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdContext context(EVP_MD_CTX_new());
  if (!key || !context) return false;
  // Ed25519 does its own hashing, so OpenSSL wants a null digest here and the whole message in one
  // call.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so exactly
  // 1 is the one success.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace

std::expected<MinisignPublicKey, std::string_view> parse_minisign_public_key(std::string_view base64_text) {
  auto bytes = core::base64_decode(base64_text);
  if (!bytes || bytes->size() != kKeyBytes) return std::unexpected("the key is not a minisign public key");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::unexpected("the key is not an Ed25519 key");
  MinisignPublicKey key;
  copy_into(key.key_id, bytes->data() + 2);
  copy_into(key.key, bytes->data() + 10);
  return key;
}

std::expected<MinisignSignature, std::string_view> parse_minisign_signature(std::string_view text) {
  const std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() != 4) return std::unexpected("a signature file has four lines");
  if (!lines[0].starts_with(kUntrustedPrefix)) return std::unexpected("the untrusted comment is missing");
  if (!lines[2].starts_with(kTrustedPrefix)) return std::unexpected("the trusted comment is missing");
  auto signed_part = core::base64_decode(lines[1]);
  if (!signed_part || signed_part->size() != kSignatureBytes) return std::unexpected("the signature line is damaged");
  auto global = core::base64_decode(lines[3]);
  // This line holds the bare 64 bytes, with no algorithm letters or key id in front, unlike the
  // signature line.
  if (!global || global->size() != 64) return std::unexpected("the global signature line is damaged");

  MinisignSignature signature;
  const std::uint8_t* raw = signed_part->data();
  // The two algorithms differ only in the case of the second letter.
  if (raw[0] == 'E' && raw[1] == 'D') {
    signature.algorithm = MinisignAlgorithm::Prehashed;
  } else if (raw[0] == 'E' && raw[1] == 'd') {
    signature.algorithm = MinisignAlgorithm::Legacy;
  } else {
    return std::unexpected("the signature algorithm is unknown");
  }
  copy_into(signature.key_id, raw + 2);
  copy_into(signature.signature, raw + 10);
  // The copy lets the result outlive text. Prefix and carriage return are gone by now, and
  // finish() feeds exactly these bytes to the global check.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_into(signature.global_signature, global->data());
  return signature;
}

// Holds copies of the signature and key, so the caller's own may go while the file streams in.
struct MinisignVerifier::Impl {
  MinisignSignature signature;
  MinisignPublicKey key;
  MdContext blake2b;
};

MinisignVerifier::MinisignVerifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr must see the full type to delete it.
// A moved-from verifier has no Impl and must not be updated or finished.
MinisignVerifier::~MinisignVerifier() = default;
MinisignVerifier::MinisignVerifier(MinisignVerifier&&) noexcept = default;
MinisignVerifier& MinisignVerifier::operator=(MinisignVerifier&&) noexcept = default;

std::expected<MinisignVerifier, std::string_view> MinisignVerifier::prepare(const MinisignSignature& signature,
                                                                            const MinisignPublicKey& key) {
  // The id only matches a signature to a key and proves nothing by itself; it gives a clear reason
  // before any of the file is read.
  if (signature.key_id != key.key_id) return std::unexpected("the signature was made with another key");
  if (signature.algorithm != MinisignAlgorithm::Prehashed) {
    return std::unexpected("legacy signatures of the whole file are not accepted");
  }
  auto impl = std::make_unique<Impl>(Impl{signature, key, MdContext(EVP_MD_CTX_new())});
  if (!impl->blake2b || EVP_DigestInit_ex(impl->blake2b.get(), EVP_blake2b512(), nullptr) != 1) {
    return std::unexpected("the digest could not be started");
  }
  return MinisignVerifier(std::move(impl));
}

void MinisignVerifier::update(std::span<const std::uint8_t> piece) {
  if (!piece.empty()) EVP_DigestUpdate(impl_->blake2b.get(), piece.data(), piece.size());
}

std::expected<void, std::string_view> MinisignVerifier::finish() {
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  // Finalising ends the digest, so finish() is called once, after the last piece.
  if (EVP_DigestFinal_ex(impl_->blake2b.get(), digest.data(), &length) != 1 || length != digest.size()) {
    return std::unexpected("the file's digest could not be finished");
  }
  if (!ed25519_verify(impl_->key.key, digest, impl_->signature.signature)) {
    return std::unexpected("the file's signature does not verify");
  }
  // The message is the 64 signature bytes followed directly by the comment, so a 37-character
  // comment makes 101 bytes.
  std::vector<std::uint8_t> global_message(impl_->signature.signature.begin(), impl_->signature.signature.end());
  const std::string& comment = impl_->signature.trusted_comment;
  global_message.insert(global_message.end(), comment.begin(), comment.end());
  if (!ed25519_verify(impl_->key.key, global_message, impl_->signature.global_signature)) {
    return std::unexpected("the trusted comment's signature does not verify");
  }
  return {};
}

}  // namespace vz::updates
