#pragma once

// The environment a native terminal's process starts with, and the overlay
// that the embedding program decides once at start-up (its application
// state owns it and lends it to the sessions it starts).
//
// Order of construction: the base (empty for isolated launches, else this
// process's environment with SHELL filled in and the overlay's pairs
// applied), the terminal variables, the colour switches removed, the
// overlay's removals, the launch's own variables, and last the variables of
// an AppImage bundle removed, so those never reach a terminal.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/pty_host/terminal_session.hpp"

namespace vz::pty {

struct InheritedEnvironment {
  // Applied in order to every non-isolated launch's base: a value sets the
  // variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> overlay;
  // Removed from every launch after the terminal variables are set.
  std::vector<std::string> removed;
};

using EnvironmentList = std::vector<EnvironmentEntry>;

// This process's environment as (name, value) pairs, in its order.
EnvironmentList current_process_environment();

// The user's login shell from the account database, or /bin/sh when it
// cannot be used.
std::string login_shell();

// The finished environment of a launch. `inherited` is this process's
// environment; `shell` is asked for only when SHELL is missing from it.
EnvironmentList build_terminal_environment(const std::vector<EnvironmentEntry>& launch_environment,
                                           const EnvironmentList& inherited, const InheritedEnvironment& overlay,
                                           const std::function<std::string()>& shell);

}  // namespace vz::pty
