/*
 * Parses, prints, generates and hashes 128-bit identifiers. Parsing picks the form by length,
 * strips any wrapper and hands the rest to parse_digits, which fills the bytes from left to right.
 * The generators take their bytes from Boost or fill_random; where raw random bytes are used, the
 * version and variant bits are stamped on afterwards, because the random fill would overwrite
 * them. Without random bytes v4 and v7 abort rather than return.
 */
#include "libs/core/uuid.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "libs/core/crypto.hpp"
#include "libs/core/text/encoding.hpp"

namespace vz::core {

namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::size_t kHyphenatedLength = 36;
constexpr std::size_t kSimpleLength = 32;
// Text offsets for groups of 8-4-4-4-12 digits.
constexpr std::array<std::size_t, 4> kHyphenPositions = {8, 13, 18, 23};

// Reads 32 hex digits, skipping the hyphen positions when `hyphenated`.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated, HexCase accepted = HexCase::Any) {
  // Needs a text of exactly 36 characters with hyphens or 32 without: length isn't checked here,
  // and more digits would write past the 16 bytes.
  Uuid::ByteArray bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_slot =
        hyphenated && std::find(kHyphenPositions.begin(), kHyphenPositions.end(), i) != kHyphenPositions.end();
    if (hyphen_slot) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int value = hex_digit_value(text[i], accepted);
    if (value < 0) return std::nullopt;
    // The high nibble comes first: "67" gives 0x60, then 0x67.
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? value << 4 : value));
    ++nibble;
  }
  return Uuid(bytes);
}

[[noreturn]] void no_random_source() {
  std::fputs("velmora: the system random source is unavailable; cannot create identifiers\n", stderr);
  std::abort();
}

Uuid::ByteArray from_boost(const boost::uuids::uuid& id) {
  Uuid::ByteArray bytes{};
  std::copy(id.begin(), id.end(), bytes.begin());
  return bytes;
}

// Keeps the low four bits of byte 6 and the low six of byte 8: with version 4, 0xFF becomes 0x4F
// and 0xBF.
void set_version_and_variant(Uuid::ByteArray& bytes, int version) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | (version << 4));
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // The lengths 36, 32, 38 and 45 are distinct, so each size has one candidate form.
  switch (text.size()) {
    case kHyphenatedLength:
      return parse_digits(text, true);
    case kSimpleLength:
      return parse_digits(text, false);
    case kHyphenatedLength + 2:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_digits(text.substr(1, kHyphenatedLength), true);
    case kHyphenatedLength + kUrnPrefix.size():
      if (!text.starts_with(kUrnPrefix)) return std::nullopt;
      return parse_digits(text.substr(kUrnPrefix.size()), true);
    default:
      return std::nullopt;
  }
}

std::optional<Uuid> Uuid::parse_canonical(std::string_view text) {
  if (text.size() != kHyphenatedLength) return std::nullopt;
  return parse_digits(text, true, HexCase::Lower);
}

std::string Uuid::to_string() const {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(kHyphenatedLength);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Byte indexes, not text offsets: four bytes make the first eight digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes_[i] >> 4];
    out += kDigits[bytes_[i] & 0x0F];
  }
  return out;
}

Uuid Uuid::v4() {
  try {
    boost::uuids::random_generator generate;
    return Uuid(from_boost(generate()));
  } catch (const std::exception&) {
    // Boost reports an unreadable entropy source by throwing; OpenSSL's pool
    // may still be seeded, so try it before giving up.
    ByteArray bytes{};
    if (!fill_random(bytes)) no_random_source();
    set_version_and_variant(bytes, 4);
    return Uuid(bytes);
  }
}

Uuid Uuid::v5(const Uuid& name_space, std::string_view name) {
  boost::uuids::uuid boost_namespace{};
  std::copy(name_space.bytes_.begin(), name_space.bytes_.end(), boost_namespace.begin());
  boost::uuids::name_generator_sha1 generate(boost_namespace);
  return Uuid(from_boost(generate(name.data(), name.size())));
}

Uuid Uuid::v7(std::int64_t unix_ms) {
  constexpr std::int64_t kMaxTimestamp = (std::int64_t{1} << 48) - 1;
  // Clamped while still signed; a negative time cast first would turn into a huge one.
  const auto timestamp = static_cast<std::uint64_t>(std::clamp<std::int64_t>(unix_ms, 0, kMaxTimestamp));
  ByteArray bytes{};
  if (!fill_random(std::span(bytes).subspan(6))) no_random_source();
  for (std::size_t i = 0; i < 6; ++i) {
    // Most significant byte first, which makes bytewise order follow time: 0x0123456789AB puts
    // 0x01 in byte 0 and 0xAB in byte 5.
    bytes[i] = static_cast<std::uint8_t>(timestamp >> (8 * (5 - i)));
  }
  set_version_and_variant(bytes, 7);
  return Uuid(bytes);
}

}  // namespace vz::core

std::size_t std::hash<vz::core::Uuid>::operator()(const vz::core::Uuid& id) const noexcept {
  // The bytes are mostly random already; folding the two halves is enough.
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, id.bytes().data(), 8);
  std::memcpy(&low, id.bytes().data() + 8, 8);
  // Multiplying one half keeps identifiers with equal halves from all folding to zero.
  return static_cast<std::size_t>(high ^ (low * 0x9E3779B97F4A7C15ull));
}
