/*
 * Checks the rules by which a provider launch turns an engine, arguments and folders into the
 * argument list and environment of a child process. Most tests build a launch through the fixture,
 * apply setters to it, then read `arguments()`, `arguments_for_spawn()` or `environment()` and
 * compare the whole result, so the order of entries counts as well as their presence. Setters may
 * take a value that only the later read refuses. Refusals come back as error values, which the
 * tests inspect without expecting exceptions.
 */
#include "agents/process/provider_launch.hpp"
#include "tests/support/error_of.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.hpp"

namespace vz::agents {
namespace {

namespace fs = std::filesystem;
using domain::AgentEngine;
using Args = std::vector<std::string>;

using vz::testing::error_of;

// GoogleTest builds a new fixture for each test, so folders and links made by one test are not
// seen through `dir_` by another.
class LaunchTest : public ::testing::Test {
 protected:
  // Dereferences without a check, so it relies on the temporary folder being accepted. Tests that
  // expect a refusal call the factory themselves.
  ProviderWorkingDirectory here() { return *ProviderWorkingDirectory::try_from_backend_path(dir_.path()); }
  ProviderProcessLaunch launch(AgentEngine kind, Args arguments) {
    return *ProviderProcessLaunch::try_new_with_additional_directories(kind, std::move(arguments), here(),
                                                                       ProviderInputMode::StdinChunk);
  }
  // Returns the canonical spelling because the tests compare paths exactly, and a temporary folder
  // may itself be reached through a link. An existing folder is no error, so a parent can be asked
  // for after its child.
  fs::path folder(const std::string& name) {
    fs::create_directories(dir_.path() / name);
    return fs::canonical(dir_.path() / name);
  }
  testing::TempDir dir_;
};

TEST_F(LaunchTest, OnlyTheFiveProviderEnginesLaunch) {
  // Walks the engine list instead of naming engines, so one added to that list is checked without
  // a change here.
  for (AgentEngine engine : domain::all_agent_engines()) {
    auto made = ProviderProcessLaunch::try_new_with_additional_directories(engine, {}, here(), ProviderInputMode::None);
    EXPECT_EQ(made.has_value(), is_provider_engine(engine)) << domain::agent_engine_id(engine);
    if (!made) {
      EXPECT_EQ(made.error(), ProviderProcessError::InvalidLaunch);
    }
  }
  // The loop only compares two answers with each other and would pass if both were wrong in the
  // same way. These two lines pin one engine on each side.
  EXPECT_TRUE(is_provider_engine(AgentEngine::Grok));
  EXPECT_FALSE(is_provider_engine(AgentEngine::Gemini));
}

TEST_F(LaunchTest, ArgumentLimits) {
  struct Case {
    const char* what;
    Args arguments;
    bool valid;
  };
  // Each limit is tested at its last accepted value and one past it. The size limit covers the
  // arguments together: 262,144 bytes plus the one byte of "y" make 262,145 and are refused,
  // though neither argument is too long alone. The NUL case needs the explicit length 3, since a
  // plain literal would end at the NUL and give the valid "a".
  const Case cases[] = {
      {"1,024 arguments", Args(1024, "a"), true},
      {"1,025 arguments", Args(1025, "a"), false},
      {"exactly 256 KiB", Args{std::string(262'144, 'x')}, true},
      {"one byte more", Args{std::string(262'144, 'x'), "y"}, false},
      {"a NUL byte", Args{std::string("a\0b", 3)}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_provider_arguments(c.arguments).has_value(), c.valid) << c.what;
}

TEST_F(LaunchTest, WorkingDirectoryChecks) {
  const fs::path inside = folder("root/inside");
  const fs::path beside = folder("beside");
  fs::create_directory_symlink(inside, dir_.path() / "link");
  const fs::path root = fs::canonical(dir_.path() / "root");

  // The file system root may be a working directory but not an extra folder, so the two checks
  // must stay separate.
  EXPECT_TRUE(ProviderWorkingDirectory::try_from_backend_path("/").has_value());
  EXPECT_EQ(error_of(canonical_provider_directory("/")), ProviderProcessError::InvalidLaunch);
  EXPECT_EQ(error_of(ProviderWorkingDirectory::try_from_backend_path("relative/folder")),
            ProviderProcessError::InvalidLaunch);
  // The path is absolute, so it is not refused for being relative as the one before it is; it has
  // 4,097 characters.
  EXPECT_EQ(error_of(ProviderWorkingDirectory::try_from_backend_path("/" + std::string(4096, 'a'))),
            ProviderProcessError::InvalidLaunch);
  // Links are followed for a folder the user gave, never for extra folders.
  auto followed = ProviderWorkingDirectory::try_from_backend_path(dir_.path() / "link");
  // Stops the test here on failure, because the next line dereferences the result.
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->path(), inside);
  EXPECT_FALSE(canonical_provider_directory(dir_.path() / "link").has_value());

  // An app-owned folder must lie strictly below its root: the root itself is refused, and so is a
  // sibling under the same parent.
  EXPECT_FALSE(ProviderWorkingDirectory::try_from_app_owned_path(root, root).has_value());
  EXPECT_TRUE(ProviderWorkingDirectory::try_from_app_owned_path(root, inside).has_value());
  EXPECT_FALSE(ProviderWorkingDirectory::try_from_app_owned_path(root, beside).has_value());
}

TEST_F(LaunchTest, ExtraFoldersBecomeEachProgramsOwnArguments) {
  const fs::path a = folder("a");
  const fs::path b = folder("b");
  auto codex = launch(AgentEngine::Codex, {"exec", "--json"});
  codex.set_additional_directories({a, b});
  // Codex gets the flag again before each folder, and the folders come ahead of the subcommand.
  EXPECT_EQ(*codex.arguments_for_spawn(std::nullopt), (Args{"--add-dir", a, "--add-dir", b, "exec", "--json"}));

  auto claude = launch(AgentEngine::ClaudeCode, {"-p"});
  claude.set_additional_directories({a, b});
  // Here one flag is followed by all the folders, again ahead of the launch's own arguments.
  EXPECT_EQ(*claude.arguments_for_spawn(std::nullopt), (Args{"--add-dir", a, b, "-p"}));

  auto cursor = launch(AgentEngine::Cursor, {"acp"});
  cursor.set_additional_directories({a});
  // The setter took the folder without complaint; the refusal appears only when the spawn
  // arguments are built, so callers must check that result.
  EXPECT_EQ(error_of(cursor.arguments_for_spawn(std::nullopt)), ProviderProcessError::InvalidLaunch);

  auto dotted = launch(AgentEngine::Codex, {});
  // This path leads to the existing folder `b`, which was accepted above under its canonical
  // spelling. It is the ".." in the spelling that is refused.
  dotted.set_additional_directories({a / ".." / "b"});
  EXPECT_EQ(error_of(dotted.arguments_for_spawn(std::nullopt)), ProviderProcessError::InvalidLaunch);
}

TEST_F(LaunchTest, AManagedCodexHomeKeepsCredentialsInTheKeyring) {
  // The test never creates this folder: a home passed at spawn is recognised by the form of its
  // path.
  const std::string managed = "/data/CodexAccounts/homes/5f0c6b8e-2f7d-4a51-9a36-2b1f0d8c7e11";
  const Args keyring = {"-c", "cli_auth_credentials_store=\"keyring\""};
  auto codex = launch(AgentEngine::Codex, {"exec"});
  Args expected = keyring;
  expected.emplace_back("exec");
  EXPECT_EQ(*codex.arguments_for_spawn(managed), expected);
  // Near misses of the managed form: "home" for "homes", a last part that is no UUID, and a path
  // that is not absolute. Each is still a valid home, so the launch succeeds and merely lacks the
  // keyring option.
  for (const std::string other :
       {"/data/CodexAccounts/home/5f0c6b8e-2f7d-4a51-9a36-2b1f0d8c7e11", "/data/CodexAccounts/homes/not-a-uuid",
        "data/CodexAccounts/homes/5f0c6b8e-2f7d-4a51-9a36-2b1f0d8c7e11"}) {
    EXPECT_EQ(*codex.arguments_for_spawn(other), Args{"exec"}) << other;
  }

  // With an explicit `CodexHome` the last part need not be a UUID: "acct" is enough, and the
  // keyring option is already in `arguments()` before any spawn.
  const fs::path accounts = folder("CodexAccounts");
  const fs::path home = folder("CodexAccounts/homes/acct");
  auto homed =
      ProviderProcessLaunch::with_codex_home(launch(AgentEngine::Codex, {"exec"}), *CodexHome::create(accounts, home));
  ASSERT_TRUE(homed);
  EXPECT_EQ(homed->arguments(), expected);
  // Inherited entries are dropped whatever the case of their name, and the launch's own home is
  // appended last. Three entries go in and two come out, so the child cannot pick up an old home.
  auto env = *homed->environment({{"codex_home", "/old"}, {"CODEX_HOME", "/older"}, {"HOME", "/h"}});
  EXPECT_EQ(env, (std::vector<pty::EnvironmentEntry>{{"HOME", "/h"}, {"CODEX_HOME", home}}));

  // A home must be an existing folder below the accounts folder, not that folder itself.
  EXPECT_FALSE(CodexHome::create(accounts, accounts).has_value());
  EXPECT_FALSE(CodexHome::create(accounts, accounts / "missing").has_value());
  EXPECT_EQ(error_of(ProviderProcessLaunch::with_codex_home(launch(AgentEngine::ClaudeCode, {}),
                                                            *CodexHome::create(accounts, home))),
            ProviderProcessError::InvalidLaunch);
  EXPECT_EQ(error_of(native_disk_spelling(R"(\\?\nodrive)")), ProviderProcessError::InvalidLaunch);
}

// The desktop session reaches only the programs that need it: the keyring
// for a Codex that keeps its credentials there, the display too for a
// program that opens the browser.
TEST_F(LaunchTest, OnlyProgramsThatUseTheKeyringOrTheBrowserReachTheDesktopSession) {
  // `CODEX_HOME` must stay last, because the unmanaged case below changes it through `back()`.
  // `XDG_SESSION_TYPE` is in neither expected list and so shows that unlisted desktop variables
  // are held back.
  const std::vector<pty::EnvironmentEntry> inherited = {
      {"HOME", "/h"},
      {"DISPLAY", ":7"},
      {"WAYLAND_DISPLAY", "wayland-1"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
      {"XDG_RUNTIME_DIR", "/run/user/1000"},
      {"XDG_CURRENT_DESKTOP", "GNOME"},
      {"XDG_SESSION_TYPE", "wayland"},
      {"CODEX_HOME", "/data/CodexAccounts/homes/5f0c6b8e-2f7d-4a51-9a36-2b1f0d8c7e11"},
  };
  const auto names = [](const std::vector<pty::EnvironmentEntry>& environment) {
    Args found;
    for (const auto& entry : environment) found.push_back(entry.first);
    return found;
  };
  const Args bus = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
  const Args browser = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                        "XDG_CURRENT_DESKTOP"};
  // Leaves out the two names that are not about the desktop, so an empty result means no desktop
  // access at all. The remaining names keep their inherited order, which `bus` and `browser`
  // follow.
  const auto added = [&](const ProviderProcessLaunch& made) {
    Args found = names(*made.environment(inherited));
    std::erase_if(found, [](const std::string& name) { return name == "HOME" || name == "CODEX_HOME"; });
    return found;
  };

  EXPECT_EQ(added(launch(AgentEngine::ClaudeCode, {"-p"})), Args{});
  auto signing_in = launch(AgentEngine::ClaudeCode, {"auth", "login"});
  signing_in.set_desktop_access(DesktopAccess::Browser);
  EXPECT_EQ(added(signing_in), browser);
  // A Codex in an account home, given or inherited, reaches the keyring.
  const fs::path home = folder("CodexAccounts/homes/acct");
  auto homed = ProviderProcessLaunch::with_codex_home(launch(AgentEngine::Codex, {"app-server"}),
                                                      *CodexHome::create(folder("CodexAccounts"), home));
  ASSERT_TRUE(homed);
  EXPECT_EQ(added(*homed), bus);
  // No home is given here; the managed path in the inherited environment is enough.
  EXPECT_EQ(added(launch(AgentEngine::Codex, {"exec"})), bus);
  auto unmanaged = inherited;
  // With an ordinary home the same Codex launch loses the session bus, while `CODEX_HOME` itself
  // is still passed on.
  unmanaged.back().second = "/home/me/.codex";
  EXPECT_TRUE(names(*launch(AgentEngine::Codex, {"exec"}).environment(unmanaged)) == (Args{"HOME", "CODEX_HOME"}));
  // Values that could not be passed on stay behind.
  EXPECT_EQ(desktop_session_environment({{"DISPLAY", ""}, {"XDG_RUNTIME_DIR", std::string("/r\0x", 4)},
                                         {"DBUS_SESSION_BUS_ADDRESS", "\xff"}, {"display", ":1"}},
                                        DesktopAccess::Browser),
            std::vector<pty::EnvironmentEntry>{});
}

TEST_F(LaunchTest, CodexReachesTheGatewayThroughAnEnvironmentVariableOnly) {
  const std::string token = "gateway-token-0123456789";
  auto codex = launch(AgentEngine::Codex, {"exec", "--json", "--", "prompt"});
  // The request must be set before the gateway is configured; the last case of this test omits it
  // and is refused.
  codex.set_plugin_gateway_request({});
  ASSERT_TRUE(
      codex.configure_plugin_gateway("http://127.0.0.1:4100/mcp", core::SecretText(token), "Be kind", std::nullopt));
  // The options go in just before "--". Placed after it, they would count as prompt text.
  EXPECT_EQ(
      codex.arguments(),
      (Args{
          "exec", "--json", "-c",
          R"(mcp_servers.velmora_plugins={enabled=true,url="http://127.0.0.1:4100/mcp",bearer_token_env_var="VELMORA_MCP_SESSION_TOKEN",default_tools_approval_mode="approve"})",
          "-c", R"(developer_instructions="Be kind")", "--", "prompt"}));
  const auto spawned = codex.arguments_for_spawn(std::nullopt);
  ASSERT_TRUE(spawned);
  // Searches inside each argument, so a token embedded in a longer configuration value would be
  // found too.
  for (const std::string& argument : *spawned) {
    EXPECT_EQ(argument.find(token), std::string::npos);
  }
  auto env = *codex.environment({});
  EXPECT_EQ(env.back(), (pty::EnvironmentEntry{"VELMORA_MCP_SESSION_TOKEN", token}));

  auto resumed = launch(AgentEngine::Codex, {"exec", "resume", "id", "--"});
  resumed.set_plugin_gateway_request({});
  ASSERT_TRUE(resumed.configure_plugin_gateway("http://127.0.0.1:4100/mcp", core::SecretText("t"), "", std::nullopt));
  // For a resumed session the options stand between "exec" and "resume". "resume" moves from index
  // 1 to 5, so four arguments are inserted even with empty instructions.
  EXPECT_EQ(resumed.arguments()[1], "-c");
  EXPECT_EQ(resumed.arguments()[5], "resume");

  // Without "--" or "resume" there is no known place for the options, and configuring fails.
  auto neither = launch(AgentEngine::Codex, {"exec"});
  neither.set_plugin_gateway_request({});
  EXPECT_FALSE(neither.configure_plugin_gateway("http://127.0.0.1:4100/mcp", core::SecretText("t"), "", std::nullopt));

  // Each URL breaks the one accepted form: plain http, the numeric loopback host, an explicit port
  // and exactly "/mcp", with no query or user name.
  for (const char* url : {"http://localhost:4100/mcp", "https://127.0.0.1:4100/mcp", "http://127.0.0.1/mcp",
                          "http://127.0.0.1:4100/mcp/", "http://127.0.0.1:4100/mcp?x=1", "http://u@127.0.0.1:1/mcp"}) {
    auto refused = launch(AgentEngine::Codex, {"exec", "--"});
    refused.set_plugin_gateway_request({});
    EXPECT_FALSE(refused.configure_plugin_gateway(url, core::SecretText("t"), "", std::nullopt)) << url;
  }
  auto unidentified = launch(AgentEngine::Codex, {"exec", "--"});
  EXPECT_FALSE(
      unidentified.configure_plugin_gateway("http://127.0.0.1:4100/mcp", core::SecretText("t"), "", std::nullopt));
}

TEST_F(LaunchTest, ClaudeCodeGetsTheGatewayConfigurationAsAPathInAPrivateFolder) {
  const fs::path folder = dir_.path() / "private";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  const fs::path config = folder / "configuration.pipe";
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  auto claude = launch(AgentEngine::ClaudeCode, {"-p", "--mcp-config", "{}", "--safe-mode", "--disallowedTools",
                                                 "mcp__*,Bash", "--append-system-prompt", "Base."});
  claude.set_plugin_gateway_request({});
  ASSERT_TRUE(
      claude.configure_plugin_gateway("http://127.0.0.1:4100/mcp", core::SecretText("secret-token"), " More.", config));
  // The inline "{}" gives way to the path and "--safe-mode" is dropped. "mcp__*" leaves the denied
  // list, where it would also match the gateway's own tools, while "Bash" stays. The extra prompt
  // is joined as it is, so its leading space is the separator, and "--allowedTools" is added
  // because the launch had none.
  EXPECT_EQ(claude.arguments(),
            (Args{"-p", "--mcp-config", config, "--disallowedTools", "Bash,mcp__diruru__*", "--append-system-prompt",
                  "Base. More.", "--allowedTools", "mcp__velmora_plugins__*"}));
  EXPECT_FALSE(claude.carries_gateway_token());
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The folder was set to 0755 above, so 0700 can only come from configuring the gateway.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Covers lists that are already there. Adding to an empty denied list leaves a leading comma,
  // and an existing "--allowedTools" value is extended in place, so the indexes checked below do
  // not shift.
  auto empty_list = launch(AgentEngine::ClaudeCode, {"--mcp-config", "x", "--disallowedTools", "", "--allowedTools",
                                                     "Read", "--append-system-prompt", ""});
  empty_list.set_plugin_gateway_request({});
  ASSERT_TRUE(empty_list.configure_plugin_gateway("http://127.0.0.1:1/mcp", core::SecretText("t"), "", config));
  EXPECT_EQ(empty_list.arguments()[3], ",mcp__diruru__*");
  EXPECT_EQ(empty_list.arguments()[5], "Read,mcp__velmora_plugins__*");

  // Inline configuration (the old form, which would put the token in argv) is refused.
  auto inline_config =
      launch(AgentEngine::ClaudeCode, {"--mcp-config", "x", "--disallowedTools", "", "--append-system-prompt", ""});
  // The request is set, so the refusal must come from the configuration argument.
  inline_config.set_plugin_gateway_request({});
  EXPECT_FALSE(inline_config.configure_plugin_gateway("http://127.0.0.1:1/mcp", core::SecretText("t"), "",
                                                      fs::path(R"({"mcpServers":{"t":"secret"}})")));
}

TEST_F(LaunchTest, AccountScopeKeys) {
  const auto agent = *core::Uuid::parse("11111111-2222-4333-8444-555555555555");
  const auto workspace = *core::Uuid::parse("66666666-7777-4888-9999-aaaaaaaaaaaa");
  auto scoped = ProviderProcessLaunch::with_account_scope(launch(AgentEngine::Codex, {}), agent, workspace);
  EXPECT_EQ(scoped.account_scope(), (Args{"agent:" + agent.to_string(), "workspace:" + workspace.to_string()}));
  // A second call replaces the scope instead of adding to it: without an agent, the earlier agent
  // key is gone.
  scoped = ProviderProcessLaunch::with_account_scope(std::move(scoped), std::nullopt, workspace);
  EXPECT_EQ(scoped.account_scope(), (Args{"workspace:" + workspace.to_string()}));
}

TEST(ProviderProcessErrors, EveryKindHasItsCodeAndText) {
  // Written out by hand, so a new error kind is checked only once it has a row here.
  const std::tuple<ProviderProcessError, const char*, const char*> table[] = {
      {ProviderProcessError::InvalidLaunch, "invalid_launch", "the provider launch is invalid"},
      {ProviderProcessError::ExecutableUnavailable, "executable_unavailable", "the provider executable is unavailable"},
      {ProviderProcessError::UnsupportedExecutableType, "unsupported_executable_type",
       "the provider executable type is unsupported"},
      {ProviderProcessError::UnresolvableBatchShim, "unresolvable_batch_shim",
       "the provider batch shim has no resolvable package target or runtime"},
      {ProviderProcessError::InvalidFrame, "invalid_frame", "the provider frame is invalid"},
      {ProviderProcessError::InvalidInputMode, "invalid_input_mode", "the provider input mode is invalid"},
      {ProviderProcessError::OperationFailed, "operation_failed", "the provider process operation failed"},
  };
  // The bindings are not named `code` and `text`, since those names would hide the functions
  // called in the loop.
  for (const auto& [error, c, t] : table) {
    EXPECT_EQ(code(error), c);
    EXPECT_EQ(text(error), t);
  }
}

}  // namespace
}  // namespace vz::agents
