#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vz::core {

// A 128-bit identifier held as its 16 bytes in network order. A plain value:
// cheap to copy, ordered bytewise (so v7 identifiers sort by time), hashable.
// Default-constructed it is the nil UUID, which callers treat as "missing".
class Uuid {
 public:
  using ByteArray = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;
  constexpr explicit Uuid(ByteArray bytes) : bytes_(bytes) {}

  constexpr const ByteArray& bytes() const { return bytes_; }
  constexpr bool is_nil() const { return bytes_ == ByteArray{}; }

  // The version nibble (4 for random, 5 for name-based, 7 for time-ordered).
  constexpr int version() const { return bytes_[6] >> 4; }

  // Accepts exactly these forms, hex digits in either case:
  //   67e55044-10b1-426f-9247-bb680e5fe0c8            (hyphenated)
  //   67e5504410b1426f9247bb680e5fe0c8                (simple)
  //   {67e55044-10b1-426f-9247-bb680e5fe0c8}          (braced)
  //   urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8   (URN, prefix in lower case)
  // Anything else (whitespace, other groupings, mixed forms) is refused.
  static std::optional<Uuid> parse(std::string_view text);
  // Only the form to_string writes: lower-case hyphenated.
  static std::optional<Uuid> parse_canonical(std::string_view text);

  // 36 characters, lower-case hyphenated.
  std::string to_string() const;

  // Random (version 4) from the system random source.
  static Uuid v4();
  // Name-based with SHA-1 (version 5).
  static Uuid v5(const Uuid& name_space, std::string_view name);
  // Time-ordered (version 7): `unix_ms` as a 48-bit big-endian prefix, the
  // remaining 74 bits random. Times before the epoch count as 0 and times past
  // the 48-bit range as its maximum, so the prefix never wraps around.
  //
  // v4 and v7 end the process when the system random source fails, since an
  // identifier that others could guess is worse than no identifier.
  static Uuid v7(std::int64_t unix_ms);

  static constexpr Uuid namespace_dns() {
    return Uuid({0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8});
  }
  static constexpr Uuid namespace_url() {
    return Uuid({0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8});
  }

  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
  friend constexpr std::strong_ordering operator<=>(const Uuid&, const Uuid&) = default;

 private:
  ByteArray bytes_{};
};

}  // namespace vz::core

template <>
struct std::hash<vz::core::Uuid> {
  std::size_t operator()(const vz::core::Uuid& id) const noexcept;
};
