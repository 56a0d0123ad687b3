#include "platform/contracts.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/async_test.hpp"

namespace vz::platform {
namespace {

using core::PlatformError;
using pty::EnvironmentEntry;

const std::string kKeyring = "cli_auth_credentials_store=\"keyring\"";

// A minimal provider environment with an inherited PATH, an inherited
// CODEX_HOME in another spelling and a pair that is not UTF-8.
AgentEnvironmentSources fixed_sources(std::vector<std::string> inherited_flags = {}) {
  return AgentEnvironmentSources{
      .minimal_provider_environment =
          [] {
            return std::vector<EnvironmentEntry>{
                {"HOME", "/home/me"},
                {"PATH", "/usr/bin"},
                {"codex_home", "/old/codex"},
                {"LANG", std::string("bad\xff", 4)},
            };
          },
      .inherited_keyring_flags = [flags = std::move(inherited_flags)] { return flags; },
  };
}

AgentTerminalLaunch agent_launch() {
  return AgentTerminalLaunch{
      .executable = "/usr/bin/codex",
      .search_path = "/opt/agents/bin:/usr/bin",
      .executable_override = std::nullopt,
      .inherit_keyring_flags = false,
      .arguments = {"--model", "x"},
      .working_directory = "/home/me/project",
      .codex_home = std::nullopt,
      .claude_home = std::nullopt,
      .columns = 120,
      .rows = 40,
  };
}

TEST(IntoTerminalLaunch, PathOnlyWithoutHomes) {
  pty::TerminalLaunch out = into_terminal_launch(agent_launch(), fixed_sources({"-c", kKeyring}));
  EXPECT_EQ(out.executable, "/usr/bin/codex");
  EXPECT_EQ(out.arguments, (std::vector<std::string>{"--model", "x"}));
  EXPECT_EQ(out.environment, (std::vector<EnvironmentEntry>{{"PATH", "/opt/agents/bin:/usr/bin"}}));
  EXPECT_EQ(out.working_directory, "/home/me/project");
  EXPECT_EQ(out.columns, 120);
  EXPECT_EQ(out.rows, 40);

  AgentTerminalLaunch without_path = agent_launch();
  without_path.search_path.reset();
  EXPECT_TRUE(into_terminal_launch(without_path, fixed_sources()).environment.empty());

  AgentTerminalLaunch non_utf8_path = agent_launch();
  non_utf8_path.search_path = std::string("/opt/\xfe", 6);
  EXPECT_TRUE(into_terminal_launch(non_utf8_path, fixed_sources()).environment.empty());
}

TEST(IntoTerminalLaunch, CodexHomeReplacesEnvironmentAndAddsKeyringArguments) {
  AgentTerminalLaunch launch = agent_launch();
  launch.codex_home = "/data/CodexAccounts/homes/a";
  pty::TerminalLaunch out = into_terminal_launch(launch, fixed_sources());
  EXPECT_EQ(out.arguments, (std::vector<std::string>{"-c", kKeyring, "--model", "x"}));
  EXPECT_EQ(out.environment, (std::vector<EnvironmentEntry>{
                                 {"HOME", "/home/me"},
                                 {"PATH", "/usr/bin"},
                                 {"CODEX_HOME", "/data/CodexAccounts/homes/a"},
                                 {"PATH", "/opt/agents/bin:/usr/bin"},
                             }));
}

TEST(IntoTerminalLaunch, InheritedKeyringFlagsOnlyWhenAskedAndWithoutCodexHome) {
  AgentTerminalLaunch asked = agent_launch();
  asked.inherit_keyring_flags = true;
  EXPECT_EQ(into_terminal_launch(asked, fixed_sources({"-c", kKeyring})).arguments,
            (std::vector<std::string>{"-c", kKeyring, "--model", "x"}));
  // This process is not in a managed home: nothing to inherit.
  EXPECT_EQ(into_terminal_launch(asked, fixed_sources({})).arguments, (std::vector<std::string>{"--model", "x"}));

  // A Codex home brings its own flags once, never the inherited ones twice.
  asked.codex_home = "/h";
  EXPECT_EQ(into_terminal_launch(asked, fixed_sources({"-c", kKeyring})).arguments,
            (std::vector<std::string>{"-c", kKeyring, "--model", "x"}));
}

TEST(IntoTerminalLaunch, ClaudeHomeAddsNoArgumentsAndKeepsTheAgentPath) {
  AgentTerminalLaunch launch = agent_launch();
  launch.claude_home = "/data/ClaudeAccounts/b";
  pty::TerminalLaunch out = into_terminal_launch(launch, fixed_sources());
  EXPECT_EQ(out.arguments, (std::vector<std::string>{"--model", "x"}));
  EXPECT_EQ(out.environment.back(), (EnvironmentEntry{"PATH", "/opt/agents/bin:/usr/bin"}));

  // With both homes the Claude step rebuilds the environment, the Codex
  // arguments stay, and the PATH in force is still the agent's.
  launch.codex_home = "/data/CodexAccounts/homes/a";
  out = into_terminal_launch(launch, fixed_sources());
  EXPECT_EQ(out.arguments, (std::vector<std::string>{"-c", kKeyring, "--model", "x"}));
  EXPECT_EQ(out.environment, (std::vector<EnvironmentEntry>{
                                 {"HOME", "/home/me"},
                                 {"PATH", "/usr/bin"},
                                 {"codex_home", "/old/codex"},
                                 {"CLAUDE_CONFIG_DIR", "/data/ClaudeAccounts/b"},
                                 {"PATH", "/opt/agents/bin:/usr/bin"},
                             }));
}

TEST(IntoTerminalLaunch, ExecutableOverrideRunsInstead) {
  AgentTerminalLaunch launch = agent_launch();
  launch.executable_override = "/usr/local/bin/wrapper";
  EXPECT_EQ(into_terminal_launch(launch, fixed_sources()).executable, "/usr/local/bin/wrapper");
}

TEST(ValidateBrowserNavigation, AcceptsOnlyPlainWebAddresses) {
  const std::vector<std::string> accepted = {
      "https://example.com/docs/page?q=1&r=two#top",
      "http://localhost:5173/",
      "http://127.0.0.1:8080",
      "HTTPS://Example.COM/x",
      "https://[::1]:3000/a",
  };
  for (const auto& text : accepted) {
    auto url = validate_browser_navigation(text);
    ASSERT_TRUE(url.has_value()) << text;
    EXPECT_EQ(url->buffer(), text);
  }
  std::string longest = "https://example.com/" + std::string(65'536 - 20, 'a');
  ASSERT_EQ(longest.size(), 65'536u);
  EXPECT_TRUE(validate_browser_navigation(longest).has_value());

  const std::vector<std::string> refused = {
      longest + "a",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "ftp://example.com/",
      "https://user@example.com/",
      "https://user:secret@example.com/",
      "https://:secret@example.com/",
      "https://example.com/\tx",
      "https://example.com/\xc2\x85",  // U+0085
      "https://exa\nmple.com/",
      "https:///path-only",
      "https:example.com",
      "example.com",
      "/relative/path",
      "",
      "https://example.com/ space",
  };
  for (const auto& text : refused) EXPECT_FALSE(validate_browser_navigation(text).has_value()) << text;
}

class NoAgents final : public TerminalBackend {
 public:
  boost::asio::awaitable<SessionResult> spawn(pty::TerminalLaunch) override {
    co_return std::unexpected(PlatformError::OperationFailed);
  }
};

class NoWsl final : public WslBackend {
 public:
  boost::asio::awaitable<std::expected<std::vector<std::string>, PlatformError>> distributions() override {
    co_return std::vector<std::string>{"Ubuntu"};
  }
  boost::asio::awaitable<SessionResult> launch(WslLaunch) override {
    co_return std::unexpected(PlatformError::Unavailable);
  }
};

TEST(ContractDefaults, AgentSpawnAndAgentProbeAreUnavailable) {
  NoAgents backend;
  SessionResult spawned = vz::testing::run_to_completion(backend.spawn_agent(agent_launch()));
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error(), PlatformError::Unavailable);

  NoWsl wsl;
  auto probed = vz::testing::run_to_completion(wsl.probe_agents());
  ASSERT_FALSE(probed.has_value());
  EXPECT_EQ(probed.error(), PlatformError::Unavailable);
}

TEST(LinuxAdapters, WslHasNoDistributionsAndLaunchesNothing) {
  NativeWslBackend wsl;
  auto listed = vz::testing::run_to_completion(wsl.distributions());
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), PlatformError::Unavailable);
  WslLaunch launch;
  launch.distribution = "Ubuntu";
  SessionResult launched = vz::testing::run_to_completion(wsl.launch(std::move(launch)));
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error(), PlatformError::Unavailable);
  auto probed = vz::testing::run_to_completion(wsl.probe_agents());
  ASSERT_FALSE(probed.has_value());
  EXPECT_EQ(probed.error(), PlatformError::Unavailable);
}

TEST(LinuxAdapters, FallbackVaultStoresNothingAndReadsEveryItemAsAbsent) {
  FallbackCredentialVault vault;
  VaultResult stored =
      vz::testing::run_to_completion(vault.store(CredentialItem::AuthSession, SecretBytes(std::string_view("token"))));
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(), PlatformError::Unavailable);
  auto read = vz::testing::run_to_completion(vault.retrieve(CredentialItem::AuthSession));
  ASSERT_TRUE(read.has_value()) << "a missing desktop vault is not an error for readers";
  EXPECT_FALSE(read->has_value());
  VaultResult removed = vz::testing::run_to_completion(vault.remove(CredentialItem::AuthSession));
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(), PlatformError::Unavailable);
}

TEST(CredentialItems, StoredNamesAreFixed) {
  EXPECT_EQ(item_name(CredentialItem::AuthSession), "auth-session-v1");
  EXPECT_EQ(item_name(CredentialItem::InstallationFingerprint), "installation-fingerprint-v1");
  EXPECT_EQ(item_name(CredentialItem::RemoteState), "remote-state-v1");
  EXPECT_EQ(item_name(CredentialItem::RemoteCheckpoint), "remote-checkpoint-v1");
  EXPECT_EQ(item_name(CredentialItem::PluginConnections), "plugin-connections-v1");
  EXPECT_EQ(static_cast<int>(CredentialItem::PluginConnections), 4);
}

TEST(SecretBytes, MovingLeavesNoCopyBehind) {
  SecretBytes secret(std::string_view("hunter2"));
  SecretBytes taken(std::move(secret));
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_EQ(core::as_text(taken.view()), "hunter2");
  SecretBytes other(std::string_view("x"));
  other = std::move(taken);
  EXPECT_TRUE(taken.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(core::as_text(other.view()), "hunter2");
  other.clear();
  EXPECT_TRUE(other.empty());
}

TEST(NotificationAuthorization, NamesRoundTripInOrder) {
  const std::vector<std::string_view> names = {"notDetermined", "denied", "authorized", "provisional"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto value = static_cast<NotificationAuthorization>(i);
    EXPECT_EQ(name(value), names[i]);
    EXPECT_EQ(parse_notification_authorization(names[i]), value);
  }
  EXPECT_FALSE(parse_notification_authorization("Authorized").has_value());
}

}  // namespace
}  // namespace vz::platform
