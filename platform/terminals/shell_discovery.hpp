#pragma once

// The shells offered for new terminals: the `ShellDiscovery` contract and its
// Linux adapter.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "libs/core/platform_error.hpp"

namespace vz::platform {

struct ShellDescriptor {
  std::string id;          // "linux-" and the lower-cased name
  std::string name;        // file stem of the executable, or "Shell"
  std::string executable;  // canonical absolute path
  // Set by the terminal feature that lists the shells; discovery leaves it false.
  bool is_default = false;

  bool operator==(const ShellDescriptor&) const = default;
};

class ShellDiscovery {
 public:
  virtual ~ShellDiscovery() = default;

  // The shells of this machine; Unavailable when there is none. Blocks on the
  // file system briefly; any thread.
  virtual std::expected<std::vector<ShellDescriptor>, core::PlatformError> native_shells() const = 0;
};

// Candidates in order: $SHELL, /bin/zsh, /bin/bash, /usr/bin/bash, /bin/sh.
// Each is resolved to its canonical path and kept when that names a regular
// file; a canonical path seen before is skipped.
class NativeShellDiscovery final : public ShellDiscovery {
 public:
  // Reads SHELL from this process's environment.
  NativeShellDiscovery();
  // For a given value of SHELL (nullopt: unset) and fixed candidates.
  NativeShellDiscovery(std::optional<std::string> shell_variable, std::vector<std::string> fixed_candidates);

  std::expected<std::vector<ShellDescriptor>, core::PlatformError> native_shells() const override;

 private:
  std::vector<std::string> candidates_;
};

}  // namespace vz::platform
