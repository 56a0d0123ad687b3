/*
 * Walks the calling thread's stack into raw addresses and turns these into frames for events or
 * into text for display. The walk yields frames innermost first; symbolize reverses them, while
 * the display functions keep the order. Both paths look up lookup_address of a frame in the debug
 * information and demangle the result, and frame_of also asks the dynamic loader about the image.
 * Leading reporting frames are cut after symbolizing for events, but before formatting for
 * display. All lookups share one debug information state, created on first use.
 */
#include "app/telemetry/crash/stack.hpp"

#include <cstdlib>
#include <memory>
#include <string_view>

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <unwind.h>

#include <fmt/format.h>

namespace vz::app::telemetry {
namespace {

struct WalkState {
  std::vector<RawFrame>* frames;
  std::size_t max;
};

// Runs once per frame, going outward, until it returns something other than _URC_NO_REASON. The
// size is checked before the push, so a max of 0 stores nothing and a max of 128 stops at the
// 129th call.
_Unwind_Reason_Code on_frame(struct _Unwind_Context* context, void* data) {
  auto* state = static_cast<WalkState*>(data);
  if (state->frames->size() >= state->max) return _URC_END_OF_STACK;
  int before_instruction = 0;
  // The flag is nonzero when ip is an instruction that has not run yet, as in a frame interrupted
  // by a signal. It becomes signal_frame, which keeps lookup_address from stepping back a byte.
  std::uintptr_t ip = _Unwind_GetIPInfo(context, &before_instruction);
  if (ip == 0) return _URC_END_OF_STACK;
  state->frames->push_back(RawFrame{ip, _Unwind_GetCFA(context), before_instruction != 0});
  return _URC_NO_REASON;
}

// A return address points after the call; the call itself is one byte back
// (which also keeps a call at the very end of a function inside it).
std::uintptr_t lookup_address(const RawFrame& frame) { return frame.signal_frame ? frame.ip : frame.ip - 1; }

backtrace_state* debug_info() {
  // The static is initialised once even if several threads arrive together, and it is never
  // released, as libbacktrace has no call for that. The null filename leaves finding the
  // executable to the library.
  static backtrace_state* state = backtrace_create_state(
      nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

// Returns the name unchanged when it is not a mangled one, such as "main", and an empty string for
// null. __cxa_demangle allocates with malloc, hence free as the deleter.
std::string demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

struct SourceInfo {
  bool found = false;
  std::string function;  // as linked
  std::string file;
  std::uint32_t line = 0;
};

SourceInfo source_of(std::uintptr_t address) {
  SourceInfo info;
  backtrace_state* state = debug_info();
  if (state == nullptr) return info;
  // The first answer is the innermost inlined function: where the code is.
  backtrace_pcinfo(
      state, address,
      [](void* data, std::uintptr_t, const char* file, int line, const char* function) -> int {
        auto* out = static_cast<SourceInfo*>(data);
        if (out->found) return 1;
        out->found = true;
        if (function != nullptr) out->function = function;
        if (file != nullptr) out->file = file;
        out->line = line > 0 ? static_cast<std::uint32_t>(line) : 0;
        return 1;
      },
      [](void*, const char*, int) {}, &info);
  // Falls back to the symbol table, which can name a function that has no debug information; file
  // and line stay as they were.
  if (info.function.empty()) {
    backtrace_syminfo(
        state, address,
        [](void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
          if (symbol != nullptr) static_cast<SourceInfo*>(data)->function = symbol;
        },
        [](void*, const char*, int) {}, &info);
  }
  return info;
}

std::string hex(std::uintptr_t value) { return fmt::format("{:#x}", value); }

Frame frame_of(const RawFrame& raw) {
  std::uintptr_t address = lookup_address(raw);
  SourceInfo source = source_of(address);
  Frame frame;
  frame.symbol = source.function;
  frame.function = demangle(source.function.empty() ? nullptr : source.function.c_str());
  frame.abs_path = source.file;
  frame.filename = source.file;
  if (source.line > 0) frame.lineno = source.line;
  // Keeps the unshifted address, unlike the lookups: for a call returning to 0x401005, names and
  // lines come from 0x401004 but this field reads "0x401005".
  frame.instruction_addr = hex(raw.ip);
  Dl_info image{};
  if (::dladdr(reinterpret_cast<void*>(address), &image) != 0) {
    if (image.dli_fname != nullptr) frame.package = image.dli_fname;
    frame.image_addr = hex(reinterpret_cast<std::uintptr_t>(image.dli_fbase));
    if (image.dli_saddr != nullptr) frame.symbol_addr = hex(reinterpret_cast<std::uintptr_t>(image.dli_saddr));
    if (frame.function.empty() && image.dli_sname != nullptr) {
      frame.symbol = image.dli_sname;
      frame.function = demangle(image.dli_sname);
    }
  }
  // Must follow the dladdr fallback, so that a name found only there counts too.
  frame.in_app = frame.function.starts_with("vz::");
  return frame;
}

// The reporting code's own frames (and the unwinder's and the terminate
// machinery's) at the innermost end.
bool is_reporting_function(std::string_view function) {
  constexpr std::string_view kOwn[] = {"vz::app::telemetry::", "vz::app::crash_report::", "_Unwind_",
                                       "__cxxabiv1::",         "std::terminate",          "__cxa_"};
  for (std::string_view prefix : kOwn) {
    if (function.starts_with(prefix)) return true;
  }
  return false;
}

bool is_reporting_frame(const Frame& frame) { return is_reporting_function(frame.function); }

// Stops at the first frame that does not match, so reporting functions farther out stay in the
// stack.
Stacktrace trimmed_stack(Stacktrace stack) {
  // Frames are outermost first: the reporting code sits at the end.
  while (!stack.frames.empty() && is_reporting_frame(stack.frames.back())) stack.frames.pop_back();
  return stack;
}

}  // namespace

std::vector<RawFrame> walk_stack(std::size_t max_frames) {
  std::vector<RawFrame> frames;
  frames.reserve(std::min<std::size_t>(max_frames, 64));
  WalkState state{&frames, max_frames};
  _Unwind_Backtrace(on_frame, &state);
  return frames;
}

Stacktrace symbolize(std::span<const RawFrame> innermost_first) {
  Stacktrace stack;
  stack.frames.reserve(innermost_first.size());
  for (auto it = innermost_first.rbegin(); it != innermost_first.rend(); ++it) stack.frames.push_back(frame_of(*it));
  return stack;
}

Stacktrace stack_above(const void* operation_entry, const void* marker) {
  std::vector<RawFrame> frames = walk_stack();
  const auto marker_address = reinterpret_cast<std::uintptr_t>(marker);
  const auto entry = reinterpret_cast<std::uintptr_t>(operation_entry);
  // Stays at the end if no frame passes, which makes the kept span and the result empty.
  std::size_t first = frames.size();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The stack grows downward, so callers have higher frame addresses. With a marker at 0x7000, a
    // helper's frame at 0x6ff0 is skipped and one at 0x7040 goes on to the next test.
    if (frames[i].cfa <= marker_address) continue;
    auto function = reinterpret_cast<std::uintptr_t>(
        _Unwind_FindEnclosingFunction(reinterpret_cast<void*>(lookup_address(frames[i]))));
    // The operation's own frame lies above its local marker, so only this comparison drops it.
    if (function == entry) continue;
    first = i;
    break;
  }
  std::span<const RawFrame> kept(frames.data() + first, frames.size() - first);
  return trimmed_stack(symbolize(kept));
}

Stacktrace current_stacktrace() {
  std::vector<RawFrame> frames = walk_stack();
  return trimmed_stack(symbolize(frames));
}

std::string display_backtrace(std::span<const RawFrame> innermost_first) {
  std::string out;
  std::size_t index = 0;
  for (const RawFrame& raw : innermost_first) {
    SourceInfo source = source_of(lookup_address(raw));
    std::string function = demangle(source.function.empty() ? nullptr : source.function.c_str());
    // Numbers start at 0 with the first frame passed in, so trimmed frames leave no gap.
    out += fmt::format("{:4}: {}\n", index++, function.empty() ? fmt::format("<unknown> {:#x}", raw.ip) : function);
    if (!source.file.empty()) out += fmt::format("             at {}:{}\n", source.file, source.line);
  }
  return out;
}

std::string display_current_backtrace() {
  std::vector<RawFrame> frames = walk_stack();
  std::size_t first = 0;
  while (first < frames.size()) {
    SourceInfo source = source_of(lookup_address(frames[first]));
    // A frame without a name gives an empty string, which matches no prefix and ends the trimming.
    if (!is_reporting_function(demangle(source.function.empty() ? nullptr : source.function.c_str()))) break;
    ++first;
  }
  return display_backtrace(std::span<const RawFrame>(frames.data() + first, frames.size() - first));
}

}  // namespace vz::app::telemetry
