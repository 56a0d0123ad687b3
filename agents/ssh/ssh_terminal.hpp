#pragma once

// Terminals of SSH workspaces: an in-process terminal running the system's
// ssh client, whose remote command enters the workspace folder and then
// starts a login shell, Claude Code or Codex. Such a terminal is never held
// by the terminal host; an SSH connection failure after ssh started is not an
// error here (ssh prints it in the terminal and exits).
//
// ssh starts from its own environment only (the askpass marker isolates the
// launch), so it asks for pass phrases and host-key confirmations through
// this program's askpass mode.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agents/ssh/ssh_texts.hpp"
#include "domain/agent/agent_engine.hpp"
#include "libs/core/platform_error.hpp"
#include "platform/terminals/terminal_backend.hpp"

namespace vz::agents {

// The remote shell runs `command` with an interrupt stopping the command,
// not the script, and suspension ignored; both are restored afterwards:
// "trap : INT; trap '' TSTP; eval <quoted>\ntrap - INT TSTP; ".
std::string ssh_startup_command(std::string_view command);

// The remote script of a terminal running `engine` (Claude Code, Codex or a
// plain shell) with an optional initial text; InvalidRequest for any other
// engine.
std::expected<std::string, core::PlatformError> ssh_terminal_script(const SshWorkspace& workspace,
                                                                    domain::AgentEngine engine,
                                                                    const std::optional<std::string>& initial_text);

struct SshTerminalOptions {
  std::string ssh_program = std::string(kSshProgram);
  SshEnvironmentSources environment = current_ssh_environment_sources();
};

// The terminal launch: Unavailable when the ssh program is not a regular file
// (links followed) or the askpass environment cannot be built; InvalidRequest
// for another engine, an invalid description or a script holding a NUL.
std::expected<pty::TerminalLaunch, core::PlatformError> ssh_terminal_launch(
    const SshWorkspace& workspace, domain::AgentEngine engine, const std::optional<std::string>& initial_text,
    std::uint16_t columns, std::uint16_t rows, const SshTerminalOptions& options = {});

}  // namespace vz::agents
