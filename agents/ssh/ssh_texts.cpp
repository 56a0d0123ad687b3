/*
 * Turns a workspace description into the text that ssh and the remote shell receive, and turns
 * ssh's exit status and messages back into failures. Scripts are chains of shell fragments: enter
 * the folder, extend PATH, then exec a program or print a report. ssh_arguments() quotes the
 * finished script once more for the remote shell. The folder fragment exits with 72 or 73 and
 * probe_exit() maps those numbers back, so the two must change together. The environment for ssh
 * is a few fixed variables plus a filtered copy of this process's own.
 */
#include "agents/ssh/ssh_texts.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include <unistd.h>

#include "libs/core/text/unicode.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace vz::agents {
namespace {

// In the order the ssh arguments list them.
constexpr std::array<std::string_view, 14> kFixedSshOptions = {
    "StrictHostKeyChecking=ask",
    "ForwardAgent=no",
    "ForwardX11=no",
    "ClearAllForwardings=yes",
    "PermitLocalCommand=no",
    "RemoteCommand=none",
    "ControlMaster=no",
    "ControlPath=none",
    "ConnectTimeout=15",
    "ServerAliveInterval=15",
    "ServerAliveCountMax=3",
    "PreferredAuthentications=publickey",
    "PasswordAuthentication=no",
    "KbdInteractiveAuthentication=no",
};

// Variables that may pass from this process to ssh; others are dropped. Names must match exactly,
// including case. The length is written out: a number that is too small does not compile, and one
// that is too large adds empty names.
constexpr std::array<std::string_view, 22> kInheritedSshVariables = {
    "SSH_AUTH_SOCK",
    "HOME",
    "USERPROFILE",
    "ProgramData",
    "SystemRoot",
    "WINDIR",
    "PATH",
    "TEMP",
    "TMP",
    "SystemDrive",
    "ComSpec",
    "PATHEXT",
    "APPDATA",
    "LOCALAPPDATA",
    "ProgramFiles",
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "XAUTHORITY",
    "XDG_RUNTIME_DIR",
    "DBUS_SESSION_BUS_ADDRESS",
    "LANG",
    "LC_CTYPE",
};

// $HOME is left for the remote shell to expand when it runs the assignment in
// agent_path_command().
constexpr std::string_view kUserProgramFolders =
    "$HOME/.local/bin:$HOME/.claude/local:$HOME/.npm-global/bin:$HOME/.bun/bin:$HOME/.volta/bin:"
    "$HOME/.local/share/mise/shims:$HOME/.asdf/shims:/opt/homebrew/bin:/usr/local/bin";

// Phrases must be in lower case, because probe_exit() lowers ssh's output but not these.
struct FailurePhrases {
  SshFailure failure;
  std::array<std::string_view, 6> phrases;  // empty entries end the list
};

// ssh's own failures (exit 255) by what it printed; the first group that
// matches wins, so a host-key failure beats a refused connection.
constexpr std::array<FailurePhrases, 6> kSshFailurePhrases = {{
    {SshFailure::HostNotFound,
     {"could not resolve hostname", "no such host is known", "name or service not known", "nodename nor servname",
      "temporary failure in name resolution"}},
    {SshFailure::HostKeyRejected, {"host key verification failed", "remote host identification has changed"}},
    {SshFailure::ConnectionRefused, {"connection refused"}},
    {SshFailure::Unreachable,
     {"timed out", "no route to host", "network is unreachable", "host is unreachable", "connection reset"}},
    {SshFailure::KeyUnusable,
     {"unprotected private key file", "bad permissions", "load key", "invalid format", "no such identity",
      "not accessible"}},
    {SshFailure::AuthDenied,
     {"permission denied", "too many authentication failures", "no more authentication methods"}},
}};

struct FailureText {
  std::string_view code;
  std::string_view message;
};

// Indexed by the numeric value of SshFailure, so the rows must follow the order of the
// enumerators. A forgotten last row would compile and give empty texts.
constexpr std::array<FailureText, kSshFailureCount> kFailureTexts = {{
    {"ssh_client_unavailable",
     "OpenSSH Client is unavailable. On Windows, install OpenSSH Client from Optional features, then reconnect."},
    {"ssh_host_not_found", "This machine name could not be found. Check the name, or use its IP address."},
    {"ssh_unreachable",
     "The machine did not answer. Check that it is online, the VPN or Tailscale is connected, and the port is "
     "right."},
    {"ssh_connection_refused",
     "The machine refused the connection. Check that its SSH server is running and the port is right."},
    {"ssh_host_key_rejected",
     "The machine's identity was not verified. If its host key changed as expected, update known_hosts, then "
     "reconnect."},
    {"ssh_auth_denied",
     "The machine did not accept your SSH key. Velmora signs in with SSH keys or your SSH agent, not passwords. "
     "Check the username, SSH agent, or key selected in Advanced."},
    {"ssh_key_unusable",
     "OpenSSH could not use that key. Choose the private key, not the .pub file, and check its permissions."},
    {"ssh_connection_timeout",
     "The SSH connection timed out. Check the machine address and finish any open key or machine verification "
     "prompt, then reconnect."},
    {"ssh_folder_unavailable",
     "The remote project folder could not be opened. Check that it exists and your SSH account can access it."},
    {"ssh_folder_disallowed",
     "Choose a project folder, such as ~/projects/my-app. The home folder, filesystem root and protected folders "
     "cannot be workspaces."},
    {"ssh_host_unsupported", "Remote SSH workspaces require a Linux or macOS machine."},
    {"ssh_shell_output",
     "Connected, but the remote login shell printed unexpected output. Make startup files quiet for "
     "non-interactive shells, then reconnect."},
    {"ssh_connection_failed",
     "Could not connect. Check your SSH key, machine identity and folder. Remote machines must run Linux or macOS."},
}};

// Changes only A to Z, whatever the locale, and so leaves the bytes of multi-byte UTF-8 characters
// alone.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

// The folder as the remote `cd` takes it: "~/rest" becomes "$HOME"/'rest'.
std::string folder_target(std::string_view folder) {
  // The shell does not expand a tilde inside quotes, so the home part becomes "$HOME" in double
  // quotes and only the rest is quoted literally.
  if (folder.starts_with("~/")) return "\"$HOME\"/" + shell_quote(folder.substr(2));
  return shell_quote(folder);
}

}  // namespace

std::string_view message(SshSetupError error) {
  switch (error) {
    case SshSetupError::InvalidLaunch:
      return "the provider launch is invalid";
    case SshSetupError::ExecutableUnavailable:
      return "the provider executable is unavailable";
  }
  return "the provider launch is invalid";
}

// at() throws for a value beyond the table instead of reading past its end.
std::string_view code(SshFailure failure) { return kFailureTexts.at(static_cast<std::size_t>(failure)).code; }
std::string_view message(SshFailure failure) { return kFailureTexts.at(static_cast<std::size_t>(failure)).message; }

// Between single quotes the shell takes every character literally except the quote itself. That
// one closes the text, is added in double quotes and opens the text again: it's becomes
// 'it'"'"'s'. Empty text gives '', which is still one argument. A NUL is copied through;
// ssh_arguments() is where it is refused.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::expected<std::vector<std::string>, SshSetupError> ssh_arguments(const SshWorkspace& workspace,
                                                                     std::string_view remote_script,
                                                                     SshTerminal terminal) {
  // Checked before anything else, since host, user name and port enter the arguments as they are.
  if (!SshWorkspace::validate(workspace)) return std::unexpected(SshSetupError::InvalidLaunch);
  // Program arguments are C strings, so a NUL would cut the script short.
  if (remote_script.find('\0') != std::string_view::npos) return std::unexpected(SshSetupError::InvalidLaunch);
  std::vector<std::string> arguments;
  // "-tt" forces a remote terminal even if ssh's own input is not one; "-T" asks for none, so the
  // streams of a batch command are not altered by one.
  arguments.emplace_back(terminal == SshTerminal::Interactive ? "-tt" : "-T");
  arguments.emplace_back("-p");
  arguments.push_back(std::to_string(workspace.port));
  // ssh keeps the first value it gets for an option and reads its command line before the
  // configuration files, so these values win over the user's configuration.
  for (std::string_view option : kFixedSshOptions) {
    arguments.emplace_back("-o");
    arguments.emplace_back(option);
  }
  // Batch callers read standard error, where ssh's notices would mix with the answer. Errors are
  // still printed, and probe_exit() depends on them.
  if (terminal == SshTerminal::Batch) {
    arguments.emplace_back("-o");
    arguments.emplace_back("LogLevel=ERROR");
  }
  if (!workspace.username.empty()) {
    arguments.emplace_back("-l");
    arguments.push_back(workspace.username);
  }
  if (workspace.identity_file) {
    const std::string& identity = workspace.identity_file->native();
    if (!core::is_valid_utf8(identity)) return std::unexpected(SshSetupError::InvalidLaunch);
    arguments.emplace_back("-i");
    arguments.push_back(identity);
    // Otherwise ssh may also offer other keys from the agent, and the server may give up before
    // the chosen one is tried.
    arguments.emplace_back("-o");
    arguments.emplace_back("IdentitiesOnly=yes");
  }
  arguments.emplace_back("--");
  arguments.push_back(workspace.host);
  // The account's shell receives this one string and replaces itself with a login shell that runs
  // the script. The script is therefore parsed twice, which is why text already quoted inside it
  // is quoted again here.
  arguments.push_back("exec \"${SHELL:-/bin/sh}\" -lc " + shell_quote(remote_script));
  return arguments;
}

std::string directory_command(const SshWorkspace& workspace) {
  return "h=$(cd \"$HOME\" && pwd -P) || exit 72; cd " + folder_target(workspace.folder) +
         " || exit 72; p=$(pwd -P) || exit 72; case \"$p\" in "
         "/|\"$h\"|\"$h\"/.ssh|\"$h\"/.ssh/*|\"$h\"/.aws|\"$h\"/.aws/*|\"$h\"/Library|\"$h\"/Library/*) exit 73;; "
         "esac; ";
}

// If all programs are found already, the part after || is skipped and PATH stays as it is.
// Otherwise an interactive login shell prints its PATH between two markers, so that startup noise
// can be cut off: "hi__VZEN_PATH__/a:/b__VZEN_END__" leaves "/a:/b". Its input is /dev/null, so it
// cannot swallow input meant for the provider. The list must not be empty, as the shell rejects a
// brace group without a command.
std::string agent_path_command(std::span<const std::string_view> programs) {
  std::string tests;
  for (std::string_view program : programs) {
    if (!tests.empty()) tests += " && ";
    tests += "command -v " + shell_quote(program) + " >/dev/null 2>&1";
  }
  // The login shell's PATH goes in front of the current one and the usual install folders go last,
  // so those count only for programs not found earlier.
  return "{ " + tests +
         "; } || { p=$(\"${SHELL:-/bin/sh}\" -ilc 'printf \"%s%s%s\" __VZEN_PATH__ \"$PATH\" __VZEN_END__' "
         "</dev/null 2>/dev/null); case \"$p\" in *__VZEN_PATH__*__VZEN_END__*) p=${p##*__VZEN_PATH__}; "
         "p=${p%%__VZEN_END__*}; [ -n \"$p\" ] && PATH=$p:$PATH;; esac; PATH=$PATH:" +
         std::string(kUserProgramFolders) + "; export PATH; }; ";
}

std::expected<std::vector<std::string>, SshSetupError> provider_arguments(const SshWorkspace& workspace,
                                                                          std::string_view program,
                                                                          std::span<const std::string> arguments) {
  if (program != "claude" && program != "codex") return std::unexpected(SshSetupError::InvalidLaunch);
  const std::array<std::string_view, 1> programs = {program};
  // Through exec the provider takes the shell's place, so its streams and exit status become those
  // of the remote command.
  std::string script = directory_command(workspace) + agent_path_command(programs) + "exec " + shell_quote(program);
  for (const std::string& argument : arguments) {
    // ssh_arguments() still searches the finished script for a NUL.
    if (!core::is_valid_utf8(argument)) return std::unexpected(SshSetupError::InvalidLaunch);
    script += ' ';
    script += shell_quote(argument);
  }
  return ssh_arguments(workspace, script, SshTerminal::Batch);
}

// Prints the marker, the system, the physical folder and then one line for each agent found, the
// order in which the answer is read. The marker follows the folder check, so a refused folder
// yields only its exit status. Everything goes to standard error, which leaves standard output to
// noise from startup files. The closing `exit 0` hides the status of the loop, which is non-zero
// when codex is missing.
std::string probe_script(const SshWorkspace& workspace) {
  constexpr std::array<std::string_view, 2> kAgents = {"claude", "codex"};
  return "{ " + directory_command(workspace) + "printf '" + std::string(kSshProbeMarker) + "\\n'; uname -s; pwd -P; " +
         agent_path_command(kAgents) +
         "for a in claude codex; do command -v \"$a\" >/dev/null 2>&1 && printf '%s\\n' \"$a\"; done; exit 0; } >&2";
}

// An empty result means only that the command ended well; the answer lines still have to be read.
std::optional<SshFailure> probe_exit(std::optional<int> exit_code, std::span<const std::string> stderr_lines) {
  if (!exit_code) return SshFailure::ConnectionFailed;
  switch (*exit_code) {
    case 0:
      return std::nullopt;
    case 72:
      return SshFailure::FolderUnavailable;
    case 73:
      return SshFailure::FolderDisallowed;
    // ssh's own error status, and the only one for which its messages are searched.
    case 255:
      break;
    default:
      return SshFailure::ConnectionFailed;
  }
  std::string joined;
  for (const std::string& line : stderr_lines) {
    // The newline keeps a phrase from matching across the end of one line and the start of the
    // next.
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  const std::string text = ascii_lower(joined);
  // Table order decides, not the order of printing: "Load key ... invalid format" together with
  // "Permission denied" gives KeyUnusable.
  for (const FailurePhrases& group : kSshFailurePhrases) {
    for (std::string_view phrase : group.phrases) {
      if (!phrase.empty() && text.find(phrase) != std::string::npos) return group.failure;
    }
  }
  return SshFailure::ConnectionFailed;
}

SshEnvironmentSources current_ssh_environment_sources() {
  SshEnvironmentSources sources;
  std::error_code error;
  // This link exists on Linux. If it cannot be read, own_executable stays unset and
  // ssh_environment() reports ExecutableUnavailable.
  const std::filesystem::path own = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && !own.empty()) sources.own_executable = own.native();
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The first equals sign splits the entry, so "A=b=c" gives the name A and the value "b=c".
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    sources.inherited.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return sources;
}

std::expected<std::vector<pty::EnvironmentEntry>, SshSetupError> ssh_environment(const SshEnvironmentSources& sources) {
  if (!sources.own_executable || sources.own_executable->empty() || !core::is_valid_utf8(*sources.own_executable)) {
    return std::unexpected(SshSetupError::ExecutableUnavailable);
  }
  // ssh is told to start this same program for its prompts, with "force" making it do so even when
  // a terminal is present. DISPLAY is a default that an inherited value replaces.
  std::vector<pty::EnvironmentEntry> environment = {
      {"SSH_ASKPASS", *sources.own_executable},
      {"SSH_ASKPASS_REQUIRE", "force"},
      {"VELMORA_SSH_ASKPASS", "1"},
      {"DISPLAY", ":0"},
  };
  for (const auto& [name, value] : sources.inherited) {
    if (std::ranges::find(kInheritedSshVariables, name) == kInheritedSshVariables.end()) continue;
    if (!core::is_valid_utf8(name) || !core::is_valid_utf8(value)) continue;
    // Keeps names unique, and the last duplicate wins. Of the four fixed entries only DISPLAY can
    // be overwritten, because the other names are not in the inherited list.
    auto existing = std::ranges::find_if(environment, [&](const auto& entry) { return entry.first == name; });
    if (existing != environment.end()) {
      existing->second = value;
    } else {
      environment.emplace_back(name, value);
    }
  }
  return environment;
}

std::expected<std::vector<pty::EnvironmentEntry>, SshSetupError> ssh_environment() {
  return ssh_environment(current_ssh_environment_sources());
}

// Judges the name alone and does not open the file: "id.PUB" counts, "id.pub.bak" does not.
bool is_public_key_file(std::string_view path) {
  const std::filesystem::path name = std::filesystem::path(path).lexically_normal().filename();
  // A trailing separator leaves an empty file name: take the last component.
  std::filesystem::path last = name;
  // For "keys/id.pub/" the loop ends with "id.pub", the last component that is not empty.
  if (last.empty()) {
    for (const auto& component : std::filesystem::path(path).lexically_normal()) {
      if (!component.empty()) last = component;
    }
  }
  const std::string& text = last.native();
  if (text.empty() || text == "." || text == ".." || text == "/") return false;
  const std::size_t dot = text.rfind('.');
  // A dot in first place marks a hidden file and not an extension, so ".pub" is no public key.
  if (dot == std::string::npos || dot == 0) return false;
  return ascii_lower(text.substr(dot + 1)) == "pub";
}

}  // namespace vz::agents
