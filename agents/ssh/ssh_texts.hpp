#pragma once

// Everything the program hands to the OpenSSH client for a remote
// workspace: the argument list, the remote command texts (enter the folder,
// widen PATH, run an agent, the probe script), the reading of a failed
// probe, and the child environment that makes this program ssh's askpass
// helper.
//
// Safety: ssh always runs from an argument vector, never through a local
// shell. The fixed "-o" options and "--" come before the destination, so a
// host can never be read as an option (hosts and user names starting with
// "-" are refused by validation anyway). Every remote text is single-quoted
// POSIX-style ('…', each ' written as '"'"'), and the whole remote command is
// quoted once more as the argument of the remote login shell's -lc.
//
// Pure functions of their inputs, except `ssh_environment()`, which reads
// this process's environment. Any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/pty_host/terminal_session.hpp"
#include "persistence/workspaces/ssh_workspace.hpp"

namespace vz::agents {

using persistence::SshWorkspace;

// The OpenSSH client the program runs.
inline constexpr std::string_view kSshProgram = "/usr/bin/ssh";
// The first line the probe script writes once it stands in the folder.
inline constexpr std::string_view kSshProbeMarker = "VZEN_SSH_V1";

// Why an ssh text or environment could not be built; the sentences are those
// of the provider process errors.
enum class SshSetupError : std::uint8_t {
  InvalidLaunch,          // invalid description, NUL in a script, non-UTF-8 text
  ExecutableUnavailable,  // this program's own path is unknown or not UTF-8
};
std::string_view message(SshSetupError error);

// Whether ssh's remote shell runs with a terminal ("-tt") or without ("-T",
// and ssh's own chatter limited to errors).
enum class SshTerminal : std::uint8_t { Interactive, Batch };

// The thirteen ways a probe can fail, in this order; each becomes a window
// error with a fixed code and sentence.
enum class SshFailure : std::uint8_t {
  ClientUnavailable,
  HostNotFound,
  Unreachable,
  ConnectionRefused,
  HostKeyRejected,
  AuthDenied,
  KeyUnusable,
  ConnectionTimeout,
  FolderUnavailable,
  FolderDisallowed,
  HostUnsupported,
  ShellOutput,
  ConnectionFailed,
};
inline constexpr std::size_t kSshFailureCount = 13;
std::string_view code(SshFailure failure);
std::string_view message(SshFailure failure);

// '…' with every ' inside written as '"'"'.
std::string shell_quote(std::string_view text);

// The ssh arguments (without the program) running `remote_script` in the
// user's login shell on the machine. Validates the description first.
std::expected<std::vector<std::string>, SshSetupError> ssh_arguments(const SshWorkspace& workspace,
                                                                     std::string_view remote_script,
                                                                     SshTerminal terminal);

// Remote text that enters the workspace folder (a "~/" folder relative to
// the remote home) and exits 72 when the home or the folder cannot be entered
// and 73 when the folder resolves to "/", the home itself, or the home's
// .ssh, .aws or Library folders (or below them). Ends with "; ".
std::string directory_command(const SshWorkspace& workspace);

// Remote text that, when one of `programs` is not on PATH, puts the login
// shell's PATH and the usual per-user program folders on it. Ends with "; ".
std::string agent_path_command(std::span<const std::string_view> programs);

// The ssh arguments that run "claude" or "codex" with `arguments` in the
// workspace folder, without a terminal. Any other program, or an argument
// that is not UTF-8, is InvalidLaunch.
std::expected<std::vector<std::string>, SshSetupError> provider_arguments(const SshWorkspace& workspace,
                                                                          std::string_view program,
                                                                          std::span<const std::string> arguments);

// The probe's remote script: enter the folder, then write to standard error
// the marker, `uname -s`, `pwd -P` and each of claude and codex found.
std::string probe_script(const SshWorkspace& workspace);

// How a finished probe's ssh ended: nothing for exit code 0, else the
// failure (ssh's own failures, exit 255, read from its standard error).
// `exit_code` is absent when ssh ended by a signal or its end is unknown.
std::optional<SshFailure> probe_exit(std::optional<int> exit_code, std::span<const std::string> stderr_lines);

// What `ssh_environment` reads of this process.
struct SshEnvironmentSources {
  std::optional<std::string> own_executable;  // this program's path
  std::vector<pty::EnvironmentEntry> inherited;
};
// This process's own executable (/proc/self/exe) and environment.
SshEnvironmentSources current_ssh_environment_sources();

// The complete environment of an ssh child: SSH_ASKPASS (this program),
// SSH_ASKPASS_REQUIRE=force, VELMORA_SSH_ASKPASS=1, DISPLAY=:0, then the
// inherited values of a short allow-list (SSH_AUTH_SOCK, HOME, PATH,
// DISPLAY, XAUTHORITY, the session bus, LANG, ...), names and values UTF-8.
// The askpass marker makes terminals start ssh from this environment alone.
std::expected<std::vector<pty::EnvironmentEntry>, SshSetupError> ssh_environment(const SshEnvironmentSources& sources);
std::expected<std::vector<pty::EnvironmentEntry>, SshSetupError> ssh_environment();

// Whether a chosen key file is a public key: its file name has a stem and
// the extension "pub" in any letter case.
bool is_public_key_file(std::string_view path);

}  // namespace vz::agents
