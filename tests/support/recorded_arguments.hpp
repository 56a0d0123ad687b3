#pragma once

// Reading the arguments that a stand-in engine program kept, each ended by
// a NUL byte (the shell's `printf '%s\0'`, or the task engine's args.bin).
// Header-only; any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vz::testing {

// The NUL-ended parts of `text`; a last part without its NUL is dropped.
inline std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == '\0') {
      parts.push_back(std::move(part));
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  return parts;
}

// The value after `flag`, or "" when the flag is missing.
inline std::string argument_after(const std::vector<std::string>& args, std::string_view flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return {};
}

}  // namespace vz::testing
