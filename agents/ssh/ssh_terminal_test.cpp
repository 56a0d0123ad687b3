/*
 * Pins the remote script text for shells and agents, then the refusals of a launch, and last the
 * fields of a successful one. The expected scripts reuse directory_command() and
 * agent_path_command(), so only what is added around those fragments is checked here. No ssh runs,
 * because building a launch merely tests that the program is a regular file.
 */
#include "agents/ssh/ssh_terminal.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace vz::agents {
namespace {

using domain::AgentEngine;
namespace fs = std::filesystem;

SshWorkspace remote(std::string folder = "/srv/app") {
  return SshWorkspace{"build.example", "ann", std::move(folder), 22, std::nullopt, {}};
}

TEST(SshTerminalScript, ShellsRunTheirCommandThenTheLoginShell) {
  const std::string enter = directory_command(remote());
  // Each quote of the command closes the quoted text, appears in double quotes and opens it again.
  // The command ends in a quote, which is why an empty pair stands before the newline.
  EXPECT_EQ(
      ssh_terminal_script(remote(), AgentEngine::Terminal, "echo 'hi'").value(),
      enter + "trap : INT; trap '' TSTP; eval 'echo '\"'\"'hi'\"'\"''\ntrap - INT TSTP; exec \"${SHELL:-/bin/sh}\" -l");
  EXPECT_EQ(ssh_terminal_script(remote(), AgentEngine::Terminal, std::nullopt).value(),
            enter + "exec \"${SHELL:-/bin/sh}\" -l");
  const std::string claude_path = agent_path_command(std::array<std::string_view, 1>{"claude"});
  EXPECT_EQ(ssh_terminal_script(remote(), AgentEngine::ClaudeCode, std::nullopt).value(),
            enter + claude_path + "exec claude");
  // The text stays one argument, so the semicolon and the tilde reach claude as plain characters.
  EXPECT_EQ(ssh_terminal_script(remote(), AgentEngine::ClaudeCode, "fix it; rm -rf ~").value(),
            enter + claude_path + "exec claude -- 'fix it; rm -rf ~'");
  EXPECT_TRUE(ssh_terminal_script(remote(), AgentEngine::Codex, std::nullopt).value().ends_with("exec codex"));
}

TEST(SshTerminalScript, LaunchesAreRefusedBeforeAnythingStarts) {
  SshTerminalOptions options;
  // Any regular file will do as the ssh program.
  options.ssh_program = "/bin/sh";
  options.environment.own_executable = "/opt/velmora/velmora-zenth-desktop";
  EXPECT_EQ(ssh_terminal_launch(remote(), AgentEngine::Gemini, std::nullopt, 80, 24, options).error(),
            core::PlatformError::InvalidRequest);
  SshWorkspace hostile = remote();
  // ssh would read a host with a leading dash as an option; ssh_arguments() refuses the
  // description instead.
  hostile.host = "-oProxyCommand=sh";
  EXPECT_EQ(ssh_terminal_launch(hostile, AgentEngine::Terminal, std::nullopt, 80, 24, options).error(),
            core::PlatformError::InvalidRequest);
  // The explicit length keeps the NUL; without it the string would end after "a".
  EXPECT_EQ(ssh_terminal_launch(remote(), AgentEngine::Terminal, std::string("a\0b", 3), 80, 24, options).error(),
            core::PlatformError::InvalidRequest);

  SshTerminalOptions no_ssh = options;
  no_ssh.ssh_program = "/nonexistent/ssh";
  EXPECT_EQ(ssh_terminal_launch(remote(), AgentEngine::Terminal, std::nullopt, 80, 24, no_ssh).error(),
            core::PlatformError::Unavailable);
  SshTerminalOptions no_self = options;
  // Without its own path the program cannot name itself as askpass helper.
  no_self.environment.own_executable.reset();
  EXPECT_EQ(ssh_terminal_launch(remote(), AgentEngine::Terminal, std::nullopt, 80, 24, no_self).error(),
            core::PlatformError::Unavailable);

  auto launch = ssh_terminal_launch(remote(), AgentEngine::Terminal, std::nullopt, 100, 30, options).value();
  EXPECT_EQ(launch.arguments.front(), "-tt");
  EXPECT_EQ(launch.columns, 100);
  // The fixed entries come before the inherited ones, so the marker keeps index 2 whatever this
  // process inherits.
  EXPECT_EQ(launch.environment.at(2), (pty::EnvironmentEntry{"VELMORA_SSH_ASKPASS", "1"}));
  EXPECT_TRUE(fs::path(launch.working_directory).is_absolute());
}

}  // namespace
}  // namespace vz::agents
