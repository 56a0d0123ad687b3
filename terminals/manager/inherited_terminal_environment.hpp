#pragma once

// The corrections every terminal makes to the environment it inherits from
// this program: when the program runs from an AppImage mount, the bundle's
// variables go and entries that point into the mount are taken out of
// path-like variables; variables the program set for its own web view are
// removed. Computed once at start-up and installed into the terminal library
// (which applies it to every in-process terminal); the terminal host process
// gets the same corrections when it is started.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/pty_host/terminal_environment.hpp"

namespace vz::terminals {

// Where the corrections are computed from; `of_process` reads this process.
struct EnvironmentFacts {
  pty::EnvironmentList environment;  // in the order the system lists it
  std::optional<std::filesystem::path> executable;
  std::optional<std::string> appdir;
  std::vector<std::string> own_overrides;  // names the program set for its web view

  static EnvironmentFacts of_process();
};

// The AppImage mount root: APPDIR when it is an absolute folder other than
// the root and the executable lies under APPDIR/usr.
std::optional<std::string> appimage_mount_root(const EnvironmentFacts& facts);

// The ":"-separated entries of `value` that are not empty and do not lie
// inside `root` (whole path components), joined with ":"; nullopt when none
// is left.
std::optional<std::string> host_value(std::string_view value, std::string_view root);

pty::InheritedEnvironment terminal_inherited_environment(const EnvironmentFacts& facts);

// Computes the corrections of this process and installs them; a second
// installation is refused with the warning
// "terminal.environment_already_configured". Start-up, once, before any
// terminal starts.
void configure_terminal_environment(const EnvironmentFacts& facts = EnvironmentFacts::of_process());

}  // namespace vz::terminals
