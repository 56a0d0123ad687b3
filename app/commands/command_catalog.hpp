#pragma once

// The program's command catalog and what derives from it. The catalog is
// assembled by the composition root (app/command_catalog.inc, with the
// bodies of every feature module); the framework sees only this. What
// derives from it: the main window's allowed list, the permission sets and the refusal of
// each caller check. Everything here is fixed when the program is built;
// any thread may read it.

#include <span>
#include <string_view>
#include <vector>

#include "app/commands/command_entry.hpp"

namespace vz::app::commands {

// Every command, in catalog order: the application's, then the shell's own.
std::span<const CommandEntry> command_catalog();

// The names the main window's web view may call (the whole catalog), ordered
// by name in byte order: what the shell's command authority grants.
std::span<const std::string_view> main_window_commands();

// The application's commands grouped by permission, in identifier order,
// each permission's commands in catalog order.
struct PermissionSet {
  std::string_view identifier;
  std::vector<std::string_view> commands;
};
std::vector<PermissionSet> permission_sets();

// The refusal that a caller other than the main window gets from a command
// with this check; nullopt for Check::None.
std::optional<domain::CommandFailure> surface_refusal(Check check);

}  // namespace vz::app::commands
