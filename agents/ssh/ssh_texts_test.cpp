/*
 * Pins the exact argument vectors, remote shell texts, failure readings and child environment that
 * the ssh text functions produce, without starting ssh or a shell. Expected strings are written
 * out where the wording matters, and built from the tested functions where only their composition
 * is in question. Workspace inputs start from one valid description that a test then alters, so a
 * differing result points to the altered field. The tests share no mutable state, so their order
 * does not matter.
 */
#include "agents/ssh/ssh_texts.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vz::agents {
namespace {

// Valid as it stands, so a refusal can only come from what a test changed. The port reappears as
// "-p", "2222" in the expected vectors.
SshWorkspace workspace(std::string folder = "~/app", std::string user = "ann") {
  return SshWorkspace{"build.example", std::move(user), std::move(folder), 2222, std::nullopt, {}};
}

// Order counts, because the vectors are compared element by element: an option added to the
// builder must be added here at the same place. OpenSSH keeps the first value it obtains for such
// an option and reads the command line before its configuration files, so these win over a user's
// own settings. A silent server is given up after about 15 × 3 = 45 seconds.
std::vector<std::string> fixed_options() {
  return {"-o", "StrictHostKeyChecking=ask",
          "-o", "ForwardAgent=no",
          "-o", "ForwardX11=no",
          "-o", "ClearAllForwardings=yes",
          "-o", "PermitLocalCommand=no",
          "-o", "RemoteCommand=none",
          "-o", "ControlMaster=no",
          "-o", "ControlPath=none",
          "-o", "ConnectTimeout=15",
          "-o", "ServerAliveInterval=15",
          "-o", "ServerAliveCountMax=3",
          "-o", "PreferredAuthentications=publickey",
          "-o", "PasswordAuthentication=no",
          "-o", "KbdInteractiveAuthentication=no"};
}

TEST(SshTexts, ArgumentsPutEveryOptionBeforeTheDestination) {
  std::vector<std::string> expected = {"-tt", "-p", "2222"};
  for (auto& option : fixed_options()) expected.push_back(option);
  for (std::string tail : {"-l", "ann", "--", "build.example", "exec \"${SHELL:-/bin/sh}\" -lc 'echo hi'"}) {
    expected.push_back(tail);
  }
  EXPECT_EQ(ssh_arguments(workspace(), "echo hi", SshTerminal::Interactive).value(), expected);

  // An empty user name must drop "-l" altogether, which leaves the choice of user to ssh, and the
  // key file must bring "IdentitiesOnly=yes" with it so that ssh does not offer other keys from an
  // agent.
  SshWorkspace keyed = workspace("/srv/app", "");
  keyed.identity_file = "/home/ann/.ssh/id_ed25519";
  std::vector<std::string> batch = {"-T", "-p", "2222"};
  for (auto& option : fixed_options()) batch.push_back(option);
  for (std::string tail : {"-o", "LogLevel=ERROR", "-i", "/home/ann/.ssh/id_ed25519", "-o", "IdentitiesOnly=yes", "--",
                           "build.example", "exec \"${SHELL:-/bin/sh}\" -lc 'true'"}) {
    batch.push_back(tail);
  }
  EXPECT_EQ(ssh_arguments(keyed, "true", SshTerminal::Batch).value(), batch);
}

TEST(SshTexts, HostileDescriptionsAreRefusedBeforeAnyArgumentExists) {
  struct Case {
    const char* name;
    SshWorkspace workspace;
  };
  // Each case starts from a fresh valid workspace and breaks one field, so no case can pass
  // because of another one's change.
  auto with = [](auto change) {
    SshWorkspace w = workspace();
    change(w);
    return w;
  };
  const std::vector<Case> cases = {
      {"host as an option", with([](SshWorkspace& w) { w.host = "-oProxyCommand=touch /tmp/x"; })},
      {"host with a space", with([](SshWorkspace& w) { w.host = "build example"; })},
      {"host of 254 bytes", with([](SshWorkspace& w) { w.host = std::string(254, 'a'); })},
      {"user as an option", with([](SshWorkspace& w) { w.username = "-oProxyCommand=x"; })},
      {"user with a colon", with([](SshWorkspace& w) { w.username = "ann:x"; })},
      {"user with a semicolon", with([](SshWorkspace& w) { w.username = "ann;id"; })},
      {"port 0", with([](SshWorkspace& w) { w.port = 0; })},
      {"folder ~", with([](SshWorkspace& w) { w.folder = "~"; })},
      {"relative folder", with([](SshWorkspace& w) { w.folder = "app"; })},
      {"folder with a line feed", with([](SshWorkspace& w) { w.folder = "/srv/a\nrm -rf ~"; })},
      {"relative identity file", with([](SshWorkspace& w) { w.identity_file = "id_ed25519"; })},
      {"identity file not UTF-8", with([](SshWorkspace& w) { w.identity_file = "/home/\xff/id"; })},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ssh_arguments(c.workspace, "true", SshTerminal::Batch).has_value()) << c.name;
  }
  // The explicit length 3 keeps the NUL inside the string; without it the text would end at "a"
  // and be a valid script. Program arguments end at the first NUL, so such a script could not
  // reach ssh whole.
  EXPECT_FALSE(ssh_arguments(workspace(), std::string("a\0b", 3), SshTerminal::Batch).has_value());
  SshWorkspace v6 = workspace();
  v6.host = "fe80::1";
  EXPECT_TRUE(ssh_arguments(v6, "true", SshTerminal::Batch).has_value());
  // 253 bytes is the longest host accepted; the table above holds the refused neighbour, 254.
  v6.host = std::string(253, 'a');
  EXPECT_TRUE(ssh_arguments(v6, "true", SshTerminal::Batch).has_value());
}

TEST(SshTexts, FoldersAreQuotedSoTheRemoteShellSeesThemUnchanged) {
  // The quote is closed, a double-quoted ' is added, and the quote is opened again: 'it' then "'"
  // then 's'.
  EXPECT_EQ(shell_quote("it's"), "'it'\"'\"'s'");
  // Both $h and $p come from pwd -P, so a symbolic link that leads to the home or one of the
  // listed folders is compared by its real path.
  const std::string tail =
      " || exit 72; p=$(pwd -P) || exit 72; case \"$p\" in "
      "/|\"$h\"|\"$h\"/.ssh|\"$h\"/.ssh/*|\"$h\"/.aws|\"$h\"/.aws/*|\"$h\"/Library|\"$h\"/Library/*) exit 73;; esac; ";
  // $HOME stays in double quotes so that the remote shell expands it, and only the rest of the
  // folder is single-quoted. For "~/" that rest is empty and becomes ''.
  EXPECT_EQ(directory_command(workspace("~/")), "h=$(cd \"$HOME\" && pwd -P) || exit 72; cd \"$HOME\"/''" + tail);
  EXPECT_EQ(directory_command(workspace("~/my app")),
            "h=$(cd \"$HOME\" && pwd -P) || exit 72; cd \"$HOME\"/'my app'" + tail);
  EXPECT_EQ(directory_command(workspace("/srv/$(reboot)/it's")),
            "h=$(cd \"$HOME\" && pwd -P) || exit 72; cd '/srv/$(reboot)/it'\"'\"'s'" + tail);
}

TEST(SshTexts, TheAgentPathAndTheProviderCommand) {
  const std::array<std::string_view, 2> both = {"claude", "codex"};
  const std::string path = agent_path_command(both);
  // The && means the PATH is left alone only when both programs are found; one missing program is
  // enough to run the group after ||.
  EXPECT_TRUE(path.starts_with("{ command -v 'claude' >/dev/null 2>&1 && command -v 'codex' >/dev/null 2>&1; } || { "))
      << path;
  EXPECT_TRUE(path.ends_with(":/opt/homebrew/bin:/usr/local/bin; export PATH; }; ")) << path;

  const std::vector<std::string> arguments = {"--print", "it's; rm -rf ~"};
  auto ssh = provider_arguments(workspace("/srv/app"), "codex", arguments).value();
  EXPECT_EQ(ssh.front(), "-T");
  // Built from the tested functions, so this checks the order of the parts and the second round of
  // quoting; the wording of the parts is checked elsewhere.
  const std::string script = directory_command(workspace("/srv/app")) +
                             agent_path_command(std::array<std::string_view, 1>{"codex"}) +
                             "exec 'codex' '--print' 'it'\"'\"'s; rm -rf ~'";
  EXPECT_EQ(ssh.back(), "exec \"${SHELL:-/bin/sh}\" -lc " + shell_quote(script));
  EXPECT_FALSE(provider_arguments(workspace(), "bash", arguments).has_value());
  EXPECT_FALSE(provider_arguments(workspace(), "codex", std::vector<std::string>{"\xff"}).has_value());
}

TEST(SshTexts, TheProbeScriptWritesEverythingToStandardError) {
  const std::string script = probe_script(workspace("/srv/app"));
  EXPECT_TRUE(script.starts_with("{ " + directory_command(workspace("/srv/app")) +
                                 "printf 'VZEN_SSH_V1\\n'; uname -s; pwd -P; { command -v 'claude'"));
  // The closing redirection covers the whole group. The "exit 0" matters because the loop's status
  // is that of its last test: without codex the script would end with 1, which probe_exit reads as
  // a failed connection.
  EXPECT_TRUE(script.ends_with(
      "for a in claude codex; do command -v \"$a\" >/dev/null 2>&1 && printf '%s\\n' \"$a\"; done; exit 0; } >&2"));
}

TEST(SshTexts, FailedProbesAreReadFromSshsOwnWords) {
  struct Case {
    std::optional<int> exit;
    std::vector<std::string> lines;
    std::optional<SshFailure> failure;
  };
  // Standard error is consulted for exit code 255 alone, so "Permission denied" with code 1 stays
  // a general failure. A rejected host key wins over a refused connection in a later line, and
  // letter case is ignored.
  const std::vector<Case> cases = {
      {0, {"anything"}, std::nullopt},
      {72, {}, SshFailure::FolderUnavailable},
      {73, {}, SshFailure::FolderDisallowed},
      {std::nullopt, {}, SshFailure::ConnectionFailed},
      {1, {"Permission denied (publickey)."}, SshFailure::ConnectionFailed},
      {255, {"ssh: Could not resolve hostname nowhere: Name or service not known"}, SshFailure::HostNotFound},
      {255, {"Host key verification failed.", "connect: Connection refused"}, SshFailure::HostKeyRejected},
      {255, {"ssh: connect to host 127.0.0.1 port 1: Connection refused"}, SshFailure::ConnectionRefused},
      {255, {"ssh: connect to host 10.9.9.9 port 22: Connection timed out"}, SshFailure::Unreachable},
      {255, {"Load key \"/k\": invalid format"}, SshFailure::KeyUnusable},
      {255, {"ANN@BUILD: PERMISSION DENIED (PUBLICKEY)."}, SshFailure::AuthDenied},
      {255, {"kex_exchange_identification: read: Success"}, SshFailure::ConnectionFailed},
  };
  for (const Case& c : cases) EXPECT_EQ(probe_exit(c.exit, c.lines), c.failure) << (c.lines.empty() ? "" : c.lines[0]);
}

TEST(SshTexts, EveryFailureHasItsCodeAndSentence) {
  std::set<std::string_view> codes;
  // The cast covers each failure only while the enumerators run from 0 without gaps. The set then
  // shows that no two failures share a code.
  for (std::size_t i = 0; i < kSshFailureCount; ++i) {
    const auto failure = static_cast<SshFailure>(i);
    EXPECT_TRUE(code(failure).starts_with("ssh_"));
    EXPECT_TRUE(message(failure).ends_with("."));
    codes.insert(code(failure));
  }
  EXPECT_EQ(codes.size(), kSshFailureCount);
  EXPECT_EQ(code(SshFailure::ShellOutput), "ssh_shell_output");
  EXPECT_EQ(message(SshFailure::HostUnsupported), "Remote SSH workspaces require a Linux or macOS machine.");
}

TEST(SshTexts, TheChildEnvironmentMakesThisProgramTheAskpassHelper) {
  SshEnvironmentSources sources;
  sources.own_executable = "/opt/velmora/velmora-zenth-desktop";
  sources.inherited = {{"DISPLAY", ":7"},
                       {"HOME", "/home/ann"},
                       {"AWS_SECRET_ACCESS_KEY", "x"},
                       {"PATH", "/usr/bin"},
                       {"LANG", "C.\xff"},
                       {"SSH_AUTH_SOCK", "/run/agent"},
                       {"home", "/lower"},
                       {"LD_PRELOAD", "/tmp/evil.so"}};
  // The inherited DISPLAY replaces the default ":0" in its own place instead of being added a
  // second time. LANG is dropped because its value is not UTF-8, "home" because names match by
  // exact case, and the other two because they are not on the allow-list.
  const std::vector<pty::EnvironmentEntry> expected = {{"SSH_ASKPASS", "/opt/velmora/velmora-zenth-desktop"},
                                                       {"SSH_ASKPASS_REQUIRE", "force"},
                                                       {"VELMORA_SSH_ASKPASS", "1"},
                                                       {"DISPLAY", ":7"},
                                                       {"HOME", "/home/ann"},
                                                       {"PATH", "/usr/bin"},
                                                       {"SSH_AUTH_SOCK", "/run/agent"}};
  EXPECT_EQ(ssh_environment(sources).value(), expected);
  // Without its own path the program cannot name an askpass helper, so the result is an error and
  // not a shorter environment.
  sources.own_executable.reset();
  const auto missing = ssh_environment(sources);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), SshSetupError::ExecutableUnavailable);
  EXPECT_TRUE(current_ssh_environment_sources().own_executable.has_value());
}

TEST(SshTexts, PublicKeyFilesAreRecognisedByName) {
  struct Case {
    const char* path;
    bool public_key;
  };
  // Only the last extension counts, so "id.pub.bak" is no public key, while a trailing slash is
  // ignored. ".pub" alone has no stem and is refused.
  const std::vector<Case> cases = {
      {"/home/ann/.ssh/id_ed25519.pub", true},
      {"/k/ID.PUB", true},
      {"a.Pub", true},
      {"/k/key.pub/", true},
      {"/k/.pub", false},
      {"/k/id_ed25519", false},
      {"/k/id.pub.bak", false},
      {"/k/id.pubx", false},
      {"/k/id.", false},
      {"/", false},
      {"/k/..", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_public_key_file(c.path), c.public_key) << c.path;
}

}  // namespace
}  // namespace vz::agents
