#pragma once

// Stack traces of the calling thread: walking (return addresses and frame
// addresses), symbolizing with the program's debug information, and the
// forms that telemetry and the local crash report need. Allocates; never
// call it from a signal handler. Any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/telemetry/event.hpp"

namespace vz::app::telemetry {

struct RawFrame {
  std::uintptr_t ip = 0;   // return address (or the faulting address of a signal frame)
  std::uintptr_t cfa = 0;  // canonical frame address: the caller's stack pointer at the call
  bool signal_frame = false;
};

inline constexpr std::size_t kMaxStackFrames = 128;

// Innermost first, starting with walk_stack's own caller.
std::vector<RawFrame> walk_stack(std::size_t max_frames = kMaxStackFrames);

// Frames outermost first, as events carry them.
Stacktrace symbolize(std::span<const RawFrame> innermost_first);

// The stack of the caller of a public reporting operation: walking from the
// innermost frame, frames are skipped while their frame address is not above
// `marker` (a local variable of the operation) or their function starts at
// `operation_entry`; the first frame that passes both and every frame outward
// from it are kept. Leading frames of the reporting code itself are trimmed.
Stacktrace stack_above(const void* operation_entry, const void* marker);

// The calling thread's stack without the reporting code's own frames.
Stacktrace current_stacktrace();

// The standard display form: "   <n>: <function>" and, where known, a second
// line "             at <file>:<line>".
std::string display_backtrace(std::span<const RawFrame> innermost_first);

// The display form of the calling thread's stack, without the reporting
// code's own frames and the runtime's terminate machinery at its top.
std::string display_current_backtrace();

}  // namespace vz::app::telemetry
