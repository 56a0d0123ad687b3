#pragma once

// When something falls due: an instant plus a span, where a span of zero or
// less is due at once and one that reaches past the end of time never is
// (the end of time stays the end of time).

#include <chrono>

#include "libs/core/clock.hpp"

namespace vz::core {

inline SteadyTime due_after(SteadyTime from, std::chrono::steady_clock::duration span) {
  if (span <= std::chrono::steady_clock::duration::zero()) return from;
  if (span > SteadyTime::max() - from) return SteadyTime::max();
  return from + span;
}

// Now on `clock` plus `span`.
inline SteadyTime due_after(const Clock& clock, std::chrono::steady_clock::duration span) {
  return due_after(clock.now_monotonic(), span);
}

}  // namespace vz::core
