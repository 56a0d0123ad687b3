#pragma once

// The plain values a started process is described by: the entries of its
// environment and how it ended.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vz::pty {

using EnvironmentEntry = std::pair<std::string, std::string>;

// How a terminal's process ended. Both fields absent when it is unknown.
struct TerminalExitStatus {
  std::optional<std::int32_t> code;
  std::optional<std::string> signal;  // description of the ending signal

  bool operator==(const TerminalExitStatus&) const = default;
};

}  // namespace vz::pty
