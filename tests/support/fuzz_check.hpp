#pragma once

// How a fuzz target checks its promises: a broken one traps, so that
// libFuzzer stops and keeps the input that broke it.

namespace vz::testing {

inline void fuzz_check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace vz::testing
