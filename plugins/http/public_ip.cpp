#include "plugins/http/public_ip.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace vz::plugins {
namespace {

struct Range {
  std::array<std::uint8_t, 16> prefix;
  std::size_t bits;
};

bool within(const std::array<std::uint8_t, 16>& bytes, const Range& range) {
  for (std::size_t bit = 0; bit < range.bits; ++bit) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if ((bytes[bit / 8] & mask) != (range.prefix[bit / 8] & mask)) return false;
  }
  return true;
}

constexpr std::array<Range, 14> kRefusedV4 = {{
    {{0}, 8},                // this network
    {{10}, 8},               // private
    {{100, 64}, 10},         // shared address space
    {{127}, 8},              // loopback
    {{169, 254}, 16},        // link-local
    {{172, 16}, 12},         // private
    {{192, 0, 0}, 24},       // protocol assignments
    {{192, 0, 2}, 24},       // documentation
    {{192, 168}, 16},        // private
    {{198, 18}, 15},         // benchmarking
    {{198, 51, 100}, 24},    // documentation
    {{203, 0, 113}, 24},     // documentation
    {{224}, 4},              // multicast
    {{240}, 4},              // reserved, broadcast included
}};

constexpr Range kGlobalUnicastV6 = {{0x20}, 3};
constexpr std::array<Range, 3> kRefusedV6 = {{
    {{0x20, 0x01, 0x00}, 23},       // protocol assignments
    {{0x20, 0x01, 0x0d, 0xb8}, 32},  // documentation
    {{0x20, 0x02}, 16},             // 6to4
}};
constexpr Range kMappedV4 = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96};

bool public_v4(const std::array<std::uint8_t, 16>& bytes) {
  for (const Range& range : kRefusedV4) {
    if (within(bytes, range)) return false;
  }
  return true;
}

}  // namespace

bool public_ip(const platform::IpAddress& address) {
  if (address.family == platform::IpAddress::Family::V4) return public_v4(address.bytes);
  if (within(address.bytes, kMappedV4)) {
    std::array<std::uint8_t, 16> carried = {address.bytes[12], address.bytes[13], address.bytes[14], address.bytes[15]};
    return public_v4(carried);
  }
  if (!within(address.bytes, kGlobalUnicastV6)) return false;
  for (const Range& range : kRefusedV6) {
    if (within(address.bytes, range)) return false;
  }
  return true;
}

}  // namespace vz::plugins
