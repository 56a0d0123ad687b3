/*
 * Builds the byte strings, texts and tags on which both sides of a pairing must agree. Ids and
 * public keys are packed into one transcript, which is then tagged under a key; the claim check
 * and the six digits shown to users both go through the same tag function, so a change there moves
 * both results. A second path draws a code, folds typed input back to its alphabet and hashes it
 * for lookup. Nothing here keeps state between calls, and the only outside input is the random
 * source.
 */
#include "remote/kit/pairing_values.hpp"

#include <openssl/crypto.h>

#include "libs/core/crypto.hpp"
#include "libs/core/text/unicode.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/kit/protocol_labels.hpp"

namespace vz::remote::kit {
namespace {

constexpr int kCodeBatches = 64;
constexpr std::size_t kBatchBytes = 8;
// 240 = 8 × 30: bytes above 239 would favour the first characters.
constexpr std::uint8_t kLargestUsableByte = 239;

bool in_alphabet(char c) { return kCodeAlphabet.find(c) != std::string_view::npos; }

// The length goes first so neighbouring values cannot trade bytes: "ab","c" and "a","bc" encode
// differently. The casts keep only the low 16 bits of the length, so callers must bound the size
// first, as transcript does.
void append_value(core::Bytes& out, core::ByteView value) {
  out.push_back(static_cast<std::uint8_t>(value.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace

std::expected<std::string, RemoteKitError> make_code(RandomSource& random) {
  std::string code;
  // Characters carry over from one batch to the next. The cap ends the loop for a source that
  // yields nothing but discarded bytes.
  for (int batch = 0; batch < kCodeBatches; ++batch) {
    std::array<std::uint8_t, kBatchBytes> bytes{};
    if (!random.fill(bytes)) return std::unexpected(RemoteKitError::RandomnessUnavailable);
    for (std::uint8_t byte : bytes) {
      if (byte > kLargestUsableByte) continue;
      code += kCodeAlphabet[byte % kCodeAlphabet.size()];
      if (code.size() == kCodeLength) {
        wipe(bytes);
        return code;
      }
    }
    // The raw bytes determine the code's characters, so a used batch is wiped here as well as on
    // the successful return.
    wipe(bytes);
  }
  return std::unexpected(RemoteKitError::RandomnessUnavailable);
}

// The loop looks at single bytes: the UTF-8 bytes of a non-ASCII letter are all above 0x7F, never
// match the alphabet and so drop out together. The length is not checked, so the result may be
// empty or longer than a code.
std::string normalize_code(std::string_view typed) {
  std::string upper = core::to_upper_full(typed);
  std::string out;
  for (char c : upper) {
    if (in_alphabet(c)) out += c;
  }
  return out;
}

std::string code_lookup_hash(std::string_view code) {
  core::Sha256 hasher;
  hasher.update(kCodeLookupLabel);
  hasher.update(normalize_code(code));
  return b64url_encode(hasher.finish());
}

std::string percent_encode(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The unsigned copy matters where char is signed: a negative value shifted right would index
    // before kHex. The byte 0xC3 gives "%C3".
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string encode_qr(const PairingPayload& payload) {
  std::string uri = "velmora://pair?p=" + percent_encode(payload.pairing_id);
  uri += "&m=" + percent_encode(payload.mac_id);
  // The dot is not a base64url character, so it splits the two keys without ambiguity.
  uri += "&k=" + b64url_encode(payload.mac_keys.sig_pub) + "." + b64url_encode(payload.mac_keys.ka_pub);
  uri += "&s=" + b64url_encode(payload.secret.view());
  if (payload.name && !payload.name->empty()) uri += "&n=" + percent_encode(*payload.name);
  return uri;
}

std::expected<core::Bytes, RemoteKitError> transcript(std::string_view pairing_id, std::string_view mac_id,
                                                      std::string_view phone_id, const DevicePublicKeys& mac_keys,
                                                      const DevicePublicKeys& phone_keys) {
  const core::ByteView values[] = {core::as_bytes(pairing_id), core::as_bytes(mac_id), core::as_bytes(phone_id),
                                   mac_keys.sig_pub,           mac_keys.ka_pub,        phone_keys.sig_pub,
                                   phone_keys.ka_pub};
  std::size_t total = 0;
  for (core::ByteView value : values) {
    // All sizes are checked before anything is written, because the length field has 16 bits.
    if (value.size() > kMaxTranscriptValue) return std::unexpected(RemoteKitError::Malformed);
    total += 2 + value.size();
  }
  core::Bytes out;
  out.reserve(total);
  for (core::ByteView value : values) append_value(out, value);
  return out;
}

std::array<std::uint8_t, kClaimTagSize> claim_tag(core::ByteView key, core::ByteView message) {
  core::Bytes labelled;
  labelled.reserve(kPairingTagLabel.size() + message.size());
  const core::ByteView prefix = core::as_bytes(kPairingTagLabel);
  labelled.insert(labelled.end(), prefix.begin(), prefix.end());
  labelled.insert(labelled.end(), message.begin(), message.end());
  return core::hmac_sha256(key, labelled);
}

bool verify_claim(core::ByteView tag, core::ByteView key, core::ByteView transcript) {
  const std::array<std::uint8_t, kClaimTagSize> expected = claim_tag(key, transcript);
  // CRYPTO_memcmp reads 32 bytes from both sides, so a shorter tag must be turned away before it.
  if (tag.size() != kClaimTagSize) return false;
  return CRYPTO_memcmp(tag.data(), expected.data(), kClaimTagSize) == 0;
}

std::string short_authentication_string(core::ByteView key, core::ByteView transcript) {
  // The prefix keeps the displayed number from being taken from the claim tag itself, which is
  // computed over the bare transcript.
  core::Bytes message = {'s', 'a', 's'};
  message.insert(message.end(), transcript.begin(), transcript.end());
  const std::array<std::uint8_t, kClaimTagSize> tag = claim_tag(key, message);
  const std::uint32_t number = (std::uint32_t{tag[0]} << 24) | (std::uint32_t{tag[1]} << 16) |
                               (std::uint32_t{tag[2]} << 8) | std::uint32_t{tag[3]};
  // Tag bytes 00 0F 42 47 make 1,000,007, which leaves 7 and is padded to "000007". The remainder
  // has one to six digits, so the padding count cannot go below zero.
  std::string digits = std::to_string(number % 1'000'000);
  return std::string(6 - digits.size(), '0') + digits;
}

}  // namespace vz::remote::kit
