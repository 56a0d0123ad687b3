#include "domain/agent/install_plan.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/error_of.hpp"

namespace vz::domain {
namespace {

using testing::error_of;

constexpr std::string_view kNoRecord = "!The engine has no install record.";
constexpr std::string_view kNoSignIn = "!The engine has no sign-in command.";
constexpr std::string_view kNoPrerequisite = "!The install method has no prerequisite.";
constexpr std::string_view kPackageManager = "!Install the prerequisite with your Linux distribution's package manager.";
constexpr std::string_view kWrongShell = "!The shell cannot run this installer.";
constexpr std::string_view kNoInstaller = "!The engine has no installer.";
constexpr std::string_view kNodeLine =
    "winget install --id OpenJS.NodeJS.LTS --exact --silent --accept-source-agreements --accept-package-agreements";
constexpr std::string_view kGitLine =
    "winget install --id Git.Git --exact --silent --accept-source-agreements --accept-package-agreements";

// What a plan gives: its display line, or "!" and the refusal.
std::string outcome(AgentEngine engine, AgentInstallAction action, InstallShell shell) {
  auto plan = install_plan(engine, action, shell);
  if (!plan) return "!" + std::string(plan.error().sentence());
  EXPECT_EQ(plan->shell_family, shell);
  EXPECT_FALSE(plan->args.empty());
  if (!plan->args.empty()) EXPECT_EQ(plan->args.back(), plan->display_line);
  return plan->display_line;
}

std::string irm(std::string_view url) { return "irm '" + std::string(url) + "' | iex"; }

struct Row {
  AgentEngine engine;
  std::string install[3];  // posix, PowerShell, Command Prompt
  std::string sign_in;     // the same for every family
  std::string prerequisite[3];
};

TEST(InstallPlan, EveryEngineActionAndShellOfTheBuiltInCatalog) {
  const std::string no_record(kNoRecord), no_prereq(kNoPrerequisite), wrong(kWrongShell), none(kNoInstaller);
  const std::string node(kNodeLine), git(kGitLine), manager(kPackageManager);
  const std::string copilot_winget =
      "winget install --id GitHub.Copilot --exact --accept-source-agreements --accept-package-agreements";
  const Row rows[] = {
      {AgentEngine::ClaudeCode,
       {"curl -fsSL https://claude.ai/install.sh | bash", irm("https://claude.ai/install.ps1"), wrong},
       "claude",
       {no_prereq, no_prereq, no_prereq}},
      {AgentEngine::Codex,
       {"curl -fsSL https://chatgpt.com/codex/install.sh | sh", irm("https://chatgpt.com/codex/install.ps1"), wrong},
       "codex login",
       {no_prereq, no_prereq, no_prereq}},
      {AgentEngine::Cursor,
       {"curl https://cursor.com/install -fsS | bash", irm("https://cursor.com/install?win32=true"), wrong},
       "cursor-agent login",
       {no_prereq, no_prereq, no_prereq}},
      {AgentEngine::Gemini,
       {"npm install -g @google/gemini-cli", "npm install -g @google/gemini-cli", "npm install -g @google/gemini-cli"},
       "gemini",
       {manager, node, node}},
      {AgentEngine::GitHubCopilot,
       {"curl -fsSL https://gh.io/copilot-install | bash", copilot_winget, copilot_winget},
       "copilot login",
       {no_prereq, no_prereq, no_prereq}},
      {AgentEngine::Droid,
       {"curl -fsSL https://app.factory.ai/cli | sh", irm("https://app.factory.ai/cli/windows"), wrong},
       "droid",
       {no_prereq, no_prereq, no_prereq}},
      {AgentEngine::OpenCode,
       {"curl -fsSL https://opencode.ai/install | bash", "npm install -g opencode-ai", "npm install -g opencode-ai"},
       "opencode auth login",
       {no_prereq, node, node}},
      {AgentEngine::DeepSeek, {none, none, none}, std::string(kNoSignIn), {no_prereq, no_prereq, no_prereq}},
      {AgentEngine::Grok,
       {"curl -fsSL https://x.ai/cli/install.sh | bash", irm("https://x.ai/cli/install.ps1"), wrong},
       "grok login",
       {no_prereq, no_prereq, no_prereq}},
      {AgentEngine::Kimi,
       {"curl -fsSL https://code.kimi.com/install.sh | bash", irm("https://code.kimi.com/install.ps1"), wrong},
       "kimi",
       {no_prereq, git, git}},
      {AgentEngine::Amp,
       {"curl -fsSL https://ampcode.com/install.sh | bash", irm("https://ampcode.com/install.ps1"), wrong},
       "amp login",
       {no_prereq, no_prereq, no_prereq}},
      {AgentEngine::Antigravity,
       {"curl -fsSL https://antigravity.google/cli/install.sh | bash", irm("https://antigravity.google/cli/install.ps1"),
        wrong},
       "agy",
       {no_prereq, no_prereq, no_prereq}},
      {AgentEngine::Aider,
       {"curl -LsSf https://aider.chat/install.sh | sh", irm("https://aider.chat/install.ps1"), wrong},
       std::string(kNoSignIn),
       {no_prereq, no_prereq, no_prereq}},
      {AgentEngine::Muse,
       {"curl -fsSL https://muse.meta.com/install.sh | bash", none, none},
       std::string(kNoSignIn),
       {no_prereq, no_prereq, no_prereq}},
      {AgentEngine::Terminal, {no_record, no_record, no_record}, no_record, {no_record, no_record, no_record}},
  };
  ASSERT_EQ(std::size(rows), kAgentEngineCount);
  const InstallShell shells[] = {InstallShell::Posix, InstallShell::PowerShell, InstallShell::CommandPrompt};
  for (const Row& row : rows) {
    for (std::size_t s = 0; s < 3; ++s) {
      SCOPED_TRACE(std::string(agent_engine_id(row.engine)) + " " + std::string(install_shell_name(shells[s])));
      EXPECT_EQ(outcome(row.engine, AgentInstallAction::Install, shells[s]), row.install[s]);
      EXPECT_EQ(outcome(row.engine, AgentInstallAction::SignIn, shells[s]), row.sign_in);
      EXPECT_EQ(outcome(row.engine, AgentInstallAction::Prerequisite, shells[s]), row.prerequisite[s]);
    }
  }
}

TEST(InstallPlan, EachFamilyWrapsTheLineItsOwnWay) {
  EXPECT_EQ(install_plan(AgentEngine::Codex, AgentInstallAction::SignIn, InstallShell::Posix)->args,
            (std::vector<std::string>{"-lc", "codex login"}));
  EXPECT_EQ(install_plan(AgentEngine::Codex, AgentInstallAction::SignIn, InstallShell::PowerShell)->args,
            (std::vector<std::string>{"-NoLogo", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", "codex login"}));
  EXPECT_EQ(install_plan(AgentEngine::Codex, AgentInstallAction::SignIn, InstallShell::CommandPrompt)->args,
            (std::vector<std::string>{"/D", "/S", "/C", "codex login"}));
  EXPECT_EQ(install_shell_of("/usr/bin/bash"), InstallShell::Posix);
  EXPECT_EQ(install_shell_of("/usr/bin/pwsh"), InstallShell::PowerShell);
  EXPECT_EQ(install_shell_of("C:/Windows/System32/cmd.exe"), InstallShell::CommandPrompt);
}

TEST(InstallPlan, TokensAndScriptUrls) {
  const std::string at_limit = "@scope/" + std::string(121, 'a');
  ASSERT_EQ(at_limit.size(), 128u);
  const std::pair<std::string, bool> tokens[] = {
      {at_limit, true}, {at_limit + "a", false}, {"", false},        {"a", true},
      {"my package", false}, {"c++", false},      {"a;b", false},     {"opencode-ai", true},
      {"GitHub.Copilot", true}, {"$(id)", false}, {"caf\xc3\xa9", false},
  };
  for (const auto& [token, allowed] : tokens) EXPECT_EQ(install_token_allowed(token), allowed) << token;

  const std::string long_url = "https://x.example/" + std::string(494, 'a');
  ASSERT_EQ(long_url.size(), 512u);
  const std::pair<std::string, bool> urls[] = {
      {"https://claude.ai/install.ps1", true},
      {"http://claude.ai/install.ps1", false},
      {"https:/", false},
      {"https://", true},  // 8 bytes: the smallest the rule lets through
      {long_url, true},
      {long_url + "a", false},
      {"https://a.example/\"x", false},
      {"https://a.example/'x", false},
      {"https://a.example/x;id", false},
      {"https://a.example/`id`", false},
      {"https://a.example/ x", false},
      {"https://a.example/\tx", false},
      {"https://a.example/\xc2\xa0x", false},  // no-break space
      {"https://a.example/\x7fx", false},
      {"https://a.example/install?win32=true", true},
  };
  for (const auto& [url, allowed] : urls) EXPECT_EQ(script_url_allowed(url), allowed) << url;
}

// A catalog of one engine whose values the plan must check.
EngineCatalog catalog_with(InstallRecord install) {
  EngineCatalog catalog;
  catalog.engines.push_back(EngineCatalogRecord{.swift_id = "codex",
                                                .wire_id = AgentEngine::Codex,
                                                .display_name = "Codex",
                                                .install = std::move(install)});
  return catalog;
}

TEST(InstallPlan, CatalogValuesThatBreakTheRulesAreRefused) {
  using M = InstallMethodRecord;
  const auto install = [](M windows, std::optional<std::vector<std::string>> login = std::nullopt) {
    return InstallRecord{.docs_url = "https://example.com",
                         .login_args = std::move(login),
                         .macos = M{M::Shell{"curl -fsSL https://example.com/i.sh | sh", std::nullopt}},
                         .windows = std::move(windows)};
  };
  struct Case {
    InstallRecord record;
    AgentInstallAction action;
    InstallShell shell;
    std::string_view message;
  };
  const Case cases[] = {
      {install(M{M::Npm{"my pkg", InstallPrerequisite::Node}}), AgentInstallAction::Install, InstallShell::CommandPrompt,
       "The npm package is malformed."},
      {install(M{M::Npm{std::string(129, 'a'), InstallPrerequisite::Node}}), AgentInstallAction::Install,
       InstallShell::PowerShell, "The npm package is malformed."},
      {install(M{M::Winget{"Git+Git"}}), AgentInstallAction::Install, InstallShell::PowerShell,
       "The winget id is malformed."},
      {install(M{M::PowerShell{"https://example.com/i.ps1'; rm -rf ~; '", std::nullopt}}), AgentInstallAction::Install,
       InstallShell::PowerShell, "The installer URL is malformed."},
      {install(M{M::Page{}}), AgentInstallAction::Install, InstallShell::PowerShell,
       "The engine installs from its docs page."},
      {install(M{M::Page{}}, std::vector<std::string>{"codex", ""}), AgentInstallAction::SignIn, InstallShell::Posix,
       "The sign-in command is malformed."},
      {install(M{M::Page{}}, std::vector<std::string>{"codex", "login;id"}), AgentInstallAction::SignIn,
       InstallShell::Posix, "The sign-in command is malformed."},
      {install(M{M::Page{}}, std::vector<std::string>{}), AgentInstallAction::SignIn, InstallShell::Posix,
       "The engine has no sign-in command."},
      // The shell is checked before the value it would not run anyway.
      {install(M{M::PowerShell{"http://bad", std::nullopt}}), AgentInstallAction::Install, InstallShell::CommandPrompt,
       "The shell cannot run this installer."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(install_plan(catalog_with(c.record), AgentEngine::Codex, c.action, c.shell)).sentence(),
              c.message);
  }
  auto one_byte = install_plan(catalog_with(install(M{M::Page{}}, std::vector<std::string>{"x"})), AgentEngine::Codex,
                               AgentInstallAction::SignIn, InstallShell::Posix);
  ASSERT_TRUE(one_byte);
  EXPECT_EQ(one_byte->display_line, "x");
}

}  // namespace
}  // namespace vz::domain
