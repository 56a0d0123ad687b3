#pragma once

#include <cstdint>
#include <string_view>

namespace vz::core {

// Failure kind of a terminal or platform operation. It carries no payload:
// callers branch on the kind, and details go to the log where they happen.
enum class PlatformError : std::uint8_t {
  InvalidRequest,    // the request breaks a rule of the interface
  Unavailable,       // the session or facility is not there (stopped, closed, unsupported)
  OperationFailed,   // the operating system refused the operation or it timed out
  ShortcutConflict,  // a keyboard shortcut is taken; never produced by this library
};

std::string_view code(PlatformError error);
std::string_view message(PlatformError error);

}  // namespace vz::core
