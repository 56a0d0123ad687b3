#pragma once

// The front end's contract with the core, commands.ts, written from the
// command catalog: each command's argument names, the main window's allowed
// list, and the checks of every command's arguments and reply, derived from
// the descriptions of the records its body reads and writes. The front end
// types its calls from those checks and runs the reply's check on every
// answer, so the two ends describe a record once.

#include <span>
#include <string>

#include "app/commands/command_entry.hpp"

namespace vz::app::commands {

std::string commands_typescript(std::span<const CommandEntry> catalog);

}  // namespace vz::app::commands
