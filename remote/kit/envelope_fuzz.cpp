// libFuzzer target for the envelope decoder (cmake --preset fuzz;
// scripts/fuzz runs it). Besides not crashing, decoding promises that an
// accepted envelope encodes back to exactly its bytes.

#include <cstddef>
#include <algorithm>
#include <cstdint>

#include "remote/kit/envelope.hpp"
#include "tests/support/fuzz_check.hpp"

using vz::testing::fuzz_check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vz::core::ByteView bytes(data, size);
  auto envelope = vz::remote::kit::Envelope::decode(bytes);
  if (!envelope) return 0;
  auto encoded = envelope->encode();
  fuzz_check(encoded.has_value() && std::equal(encoded->begin(), encoded->end(), bytes.begin(), bytes.end()));
  static const std::uint8_t key[32] = {};
  (void)vz::remote::kit::open(*envelope, std::span<const std::uint8_t, 32>(key, 32));
  return 0;
}
