#pragma once

// Where the kit's random bytes come from: the operating system's secure
// source, or a source a test puts in its place (one that fails, one that
// returns chosen bytes). The system source may be used from any thread.

#include <cstdint>
#include <span>

namespace vz::remote::kit {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills all of `out`, or answers false when the source failed (then the
  // contents of `out` are unspecified).
  virtual bool fill(std::span<std::uint8_t> out) = 0;
};

// getrandom(2) on the kernel's pool, retrying reads that a signal
// interrupted; any other failure is the source failing.
RandomSource& system_random();

}  // namespace vz::remote::kit
