#pragma once

// The corrections every terminal makes to the environment it inherits from
// this program: when the program runs from an AppImage mount, the bundle's
// variables go and entries that point into the mount are taken out of
// path-like variables; variables the program set for its own web view are
// removed. The application state computes it once at start-up and hands it
// to the terminal library with every in-process start; the terminal host
// process gets the same corrections when it is started.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/pty_host/terminal_environment.hpp"

namespace vz::platform {

// Where the corrections are computed from; `of_process` reads this process.
struct EnvironmentFacts {
  pty::EnvironmentList environment;  // in the order the system lists it
  std::optional<std::filesystem::path> executable;
  std::optional<std::string> appdir;
  std::vector<std::string> own_overrides;  // names the program set for its web view

  // This process, with the names it set for its own web view.
  static EnvironmentFacts of_process(std::vector<std::string> own_overrides);
};

// The AppImage mount root: APPDIR when it is an absolute folder other than
// the root and the executable lies under APPDIR/usr.
std::optional<std::string> appimage_mount_root(const EnvironmentFacts& facts);

// The ":"-separated entries of `value` that are not empty and do not lie
// inside `root` (whole path components), joined with ":"; nullopt when none
// is left.
std::optional<std::string> host_value(std::string_view value, std::string_view root);

pty::InheritedEnvironment terminal_inherited_environment(const EnvironmentFacts& facts);

}  // namespace vz::platform
