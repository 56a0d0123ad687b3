/*
 * Builds the description of a local terminal that runs the ssh client for a workspace. The remote
 * script is composed first (enter the folder, prepare PATH or run a startup command, exec the
 * program), then wrapped into ssh's arguments and joined with the environment. Nothing is started
 * here; refusals come back as error values.
 */
#include "agents/ssh/ssh_terminal.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include "agents/ssh/ssh_probe.hpp"
#include "libs/core/try.hpp"

namespace vz::agents {

using core::PlatformError;
using domain::AgentEngine;

std::string ssh_startup_command(std::string_view command) {
  // A trapped signal returns to its default in programs the command starts, so Ctrl-C ends them
  // while the script goes on to the login shell. An ignored signal stays ignored in them, so
  // Ctrl-Z cannot leave the script waiting on a stopped command.
  return "trap : INT; trap '' TSTP; eval " + shell_quote(command) + "\ntrap - INT TSTP; ";
}

std::expected<std::string, PlatformError> ssh_terminal_script(const SshWorkspace& workspace, AgentEngine engine,
                                                              const std::optional<std::string>& initial_text) {
  std::string script = directory_command(workspace);
  if (engine == AgentEngine::ClaudeCode || engine == AgentEngine::Codex) {
    const std::string_view program = engine == AgentEngine::ClaudeCode ? "claude" : "codex";
    script += agent_path_command(std::array<std::string_view, 1>{program});
    script += "exec ";
    script += program;
    // The "--" ends the agent's options, so a text that starts with a dash is still taken as the
    // prompt.
    if (initial_text) script += " -- " + shell_quote(*initial_text);
    return script;
  }
  if (engine == AgentEngine::Terminal) {
    if (initial_text) script += ssh_startup_command(*initial_text);
    script += "exec \"${SHELL:-/bin/sh}\" -l";
    return script;
  }
  return std::unexpected(PlatformError::InvalidRequest);
}

std::expected<pty::TerminalLaunch, PlatformError> ssh_terminal_launch(const SshWorkspace& workspace, AgentEngine engine,
                                                                      const std::optional<std::string>& initial_text,
                                                                      std::uint16_t columns, std::uint16_t rows,
                                                                      const SshTerminalOptions& options) {
  // Built first, so an unsupported engine gives InvalidRequest even when the ssh program is
  // missing.
  const auto script = VZ_TRY(ssh_terminal_script(workspace, engine, initial_text));
  std::error_code error;
  // With an error_code, a path that cannot be examined gives false instead of an exception.
  if (!std::filesystem::is_regular_file(options.ssh_program, error)) return std::unexpected(PlatformError::Unavailable);
  auto arguments = ssh_arguments(workspace, script, SshTerminal::Interactive);
  if (!arguments) return std::unexpected(PlatformError::InvalidRequest);
  auto environment = ssh_environment(options.environment);
  if (!environment) return std::unexpected(PlatformError::Unavailable);
  return pty::TerminalLaunch{.executable = options.ssh_program,
                             .arguments = std::move(*arguments),
                             .working_directory = ssh_working_directory(),
                             .environment = std::move(*environment),
                             .columns = columns,
                             .rows = rows};
}

}  // namespace vz::agents
