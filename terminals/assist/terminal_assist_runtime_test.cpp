/*
 * Checks how a runtime lays its shell integration scripts into a folder and what it then adds to
 * the launch of each shell. The fixture tests build a runtime with create over an in-memory
 * history and a temporary folder, then look at the folder or ask launch_overrides for arguments,
 * environment and token. The two are tied together: without an integration folder, zsh starts with
 * no overrides. ZDOTDIR of the test process is shared state, so one test sets and clears it around
 * its calls.
 */
#include "terminals/assist/terminal_assist_runtime.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "terminals/assist/integration_scripts.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::terminals {
namespace {

// The order of the members matters: history is built from pool and clock, so both must come before
// it and are destroyed after it.
struct RuntimeFixture : ::testing::Test {
  vz::testing::TempDir data;
  core::ManualClock clock;
  core::BlockingPool pool{1};
  persistence::HistoryService history = persistence::HistoryService::open_in_memory(pool, clock);
};

using Env = std::vector<std::pair<std::string, std::string>>;

// The first entry of that name wins. A missing name answers "<absent>", so it can't be mistaken
// for a variable set to an empty value.
std::string value(const Env& environment, std::string_view name) {
  for (const auto& [key, v] : environment) {
    if (key == name) return v;
  }
  return "<absent>";
}

TEST_F(RuntimeFixture, ItWritesTheScriptsIntoAPrivateFolder) {
  auto runtime = TerminalAssistRuntime::create(history, data.path());
  ASSERT_TRUE(runtime->integration_folder());
  const std::filesystem::path folder = data / "terminal-assist";
  EXPECT_EQ(*runtime->integration_folder(), folder);
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions to compare.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  for (std::string_view name :
       {".zshenv", ".zprofile", ".zshrc", "integration.zsh", "integration.bash", "bashrc", "profile.ps1"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / name)) << name;
  }
  // The folder's own path is written into the text of bashrc, so the script belongs to this one
  // data folder.
  EXPECT_NE(vz::testing::read_file(folder / "bashrc").find("VZEN_INTEGRATION_DIR=\"" + folder.string() + "\""),
            std::string::npos);
}

TEST_F(RuntimeFixture, OverridesByShell) {
  auto runtime = TerminalAssistRuntime::create(history, data.path());
  const std::string folder = (data / "terminal-assist").string();
  ::unsetenv("ZDOTDIR");
  // With ZDOTDIR cleared the count is exact: the three entries checked below and no fourth for a
  // previous value.
  auto zsh = runtime->launch_overrides("/usr/bin/zsh", ShellFamily::Posix);
  EXPECT_TRUE(zsh.arguments.empty());
  ASSERT_EQ(zsh.environment.size(), 3u);
  EXPECT_EQ(value(zsh.environment, "ZDOTDIR"), folder);
  EXPECT_EQ(value(zsh.environment, "VZEN_SHELL_INTEGRATION_DIR"), folder);
  ASSERT_TRUE(zsh.assist_token);
  EXPECT_EQ(value(zsh.environment, "VZEN_ASSIST_TOKEN"), *zsh.assist_token);
  ::setenv("ZDOTDIR", "/home/u/zdot", 1);
  // The user's own ZDOTDIR is about to be replaced by the integration folder, so its old value
  // travels along in a fourth entry.
  auto zsh_with_own = runtime->launch_overrides("/bin/zsh", ShellFamily::Posix);
  ::unsetenv("ZDOTDIR");
  ASSERT_EQ(zsh_with_own.environment.size(), 4u);
  EXPECT_EQ(value(zsh_with_own.environment, "__VZEN_ORIG_ZDOTDIR"), "/home/u/zdot");

  auto bash = runtime->launch_overrides("/usr/bin/bash", ShellFamily::Posix);
  EXPECT_EQ(bash.arguments, (std::vector<std::string>{"--rcfile", folder + "/bashrc"}));
  EXPECT_EQ(bash.environment.size(), 2u);

  // The program's file name must match exactly: "zsh5" is longer than a known name and "Bash"
  // differs in case, so neither gets arguments, environment or a token.
  for (std::string_view other : {"/bin/sh", "/usr/bin/zsh5", "/usr/bin/Bash", "/usr/bin/fish"}) {
    auto none = runtime->launch_overrides(other, ShellFamily::Posix);
    EXPECT_TRUE(none.arguments.empty() && none.environment.empty() && !none.assist_token) << other;
  }
  auto ps = runtime->launch_overrides("pwsh", ShellFamily::PowerShell);
  EXPECT_EQ(ps.arguments.size(), 5u);
  auto cmd = runtime->launch_overrides("cmd.exe", ShellFamily::CommandPrompt);
  ASSERT_TRUE(cmd.assist_token);
  // In cmd's prompt codes $e is ESC, $P the current folder and $G the ">" sign. The token stands
  // in both escape sequences, and what stays visible is the usual "folder> ".
  EXPECT_EQ(value(cmd.environment, "PROMPT"),
            "$e]9;9;" + *cmd.assist_token + ";$P$e\\$e]133;A;" + *cmd.assist_token + "$e\\$P$G ");

  // A fresh token per launch: 32 lower-case hex digits.
  const std::string a = *runtime->launch_overrides("/bin/bash", ShellFamily::Posix).assist_token;
  const std::string b = *runtime->launch_overrides("/bin/bash", ShellFamily::Posix).assist_token;
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// A folder or script that can't be used must not stop terminals from starting: create still
// answers a runtime, only one without integration.
TEST_F(RuntimeFixture, NoIntegrationWhereTheFolderCannotBePrivateOrAScriptIsALink) {
  struct Case {
    std::string_view name;
    std::function<void(const std::filesystem::path& folder)> prepare;
  };
  const Case cases[] = {
      {"folder is a link",
       [&](const std::filesystem::path& folder) {
         std::filesystem::create_directories(data / "elsewhere");
         std::filesystem::create_directory_symlink(data / "elsewhere", folder);
       }},
      {"script is a link",
       [&](const std::filesystem::path& folder) {
         std::filesystem::create_directories(folder);
         data.write("target", "keep");
         std::filesystem::create_symlink(data / "target", folder / ".zshrc");
       }},
      {"folder is a file", [&](const std::filesystem::path& folder) { std::ofstream(folder) << "x"; }},
  };
  int round = 0;
  for (const Case& c : cases) {
    // Each round gets a base of its own (case0, case1, case2), so what one case prepares can't
    // affect the next.
    const std::filesystem::path base = data / ("case" + std::to_string(round++));
    std::filesystem::create_directories(base);
    c.prepare(base / "terminal-assist");
    auto runtime = TerminalAssistRuntime::create(history, base);
    EXPECT_FALSE(runtime->integration_folder()) << c.name;
    auto overrides = runtime->launch_overrides("/usr/bin/zsh", ShellFamily::Posix);
    EXPECT_TRUE(overrides.environment.empty() && !overrides.assist_token) << c.name;
  }
  // The linked script was not written through: its target still holds the text put there before
  // create ran.
  EXPECT_EQ(vz::testing::read_file(data / "target"), "keep");
}

TEST(IntegrationScripts, TheFolderIsTakenLiterally) {
  // Dollar sign, backtick, double quote and backslash each gain a backslash, so $HOME stays text.
  // The space needs none, as the result is meant to stand inside double quotes.
  EXPECT_EQ(double_quoted_shell_text("/a b/$HOME/`x`/\"q\"\\"), "/a b/\\$HOME/\\`x\\`/\\\"q\\\"\\\\");
}

}  // namespace
}  // namespace vz::terminals
