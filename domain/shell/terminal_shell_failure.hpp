#pragma once

// Why a workspace terminal's shell could not be started: the failure kind
// and what shell discovery found (with the shell program's name, when known,
// beside them). Commands convert it with workspace_shell_command_error.

#include <cstdint>
#include <optional>
#include <string_view>

#include "domain/app_error.hpp"

namespace vz::domain {

enum class TerminalShellFailureKind : std::uint8_t {
  InvalidRequest,
  ShellUnavailable,
  ShellFailedToStart,
  ShortcutConflict,
};

enum class ShellDiscoveryFailure : std::uint8_t {
  NoPowerShell,
  NoCommandPrompt,
  WslDistributionUnavailable,  // missing, or wsl.exe could not start it
  Other,
};

// The answer of a workspace shell that did not start. `program` is the
// shell program's file name when it is known. Total and pure.
CommandError workspace_shell_command_error(ShellDiscoveryFailure discovery, std::optional<std::string_view> program,
                                           TerminalShellFailureKind kind);

}  // namespace vz::domain
