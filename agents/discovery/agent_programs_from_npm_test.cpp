// Discovery against the real agent programs, installed from the npm registry
// into a temporary home as a user's global npm install would place them.
// Skips when the registry cannot be reached or the install takes too long.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agents/discovery/agent_probe.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents {
namespace {

namespace fs = std::filesystem;
using domain::AgentEngine;

bool run_command(const std::string& command) { return std::system(command.c_str()) == 0; }

TEST(AgentProgramsFromNpm, DiscoveryFindsEachWithItsEngineAndLaunchPath) {
  if (!run_command("command -v npm >/dev/null 2>&1")) GTEST_SKIP() << "npm is not installed";
  if (!run_command("timeout 30 npm view @openai/codex version >/dev/null 2>&1")) {
    GTEST_SKIP() << "the npm registry cannot be reached";
  }
  vz::testing::TempDir dir;
  const fs::path home = dir / "home";
  const fs::path prefix = home / ".npm-global";
  fs::create_directories(prefix);
  // Install scripts are not run: discovery only reads the programs.
  const std::string install = "timeout 240 npm install --global --prefix '" + prefix.string() +
                              "' --ignore-scripts --no-audit --no-fund --loglevel=error "
                              "@anthropic-ai/claude-code @openai/codex @google/gemini-cli opencode-ai >/dev/null 2>&1";
  if (!run_command(install)) GTEST_SKIP() << "installing the agent programs from npm failed or took over 240 s";

  AgentProbeEnvironment environment;
  environment.path = "/usr/bin:/bin";
  environment.home = home.string();
  const auto report = probe_current_platform(environment);
  ASSERT_TRUE(report.has_value()) << name(report.error());
  for (AgentEngine engine : {AgentEngine::ClaudeCode, AgentEngine::Codex, AgentEngine::Gemini, AgentEngine::OpenCode}) {
    const ResolvedAgentExecutable* found = report->find(engine);
    ASSERT_NE(found, nullptr) << domain::agent_engine_id(engine) << ": "
                              << report->absence_diagnostic(engine).value_or("");
    // Started by its npm link, with the npm folder first on its PATH.
    ASSERT_TRUE(found->shim().has_value()) << found->canonical_path();
    EXPECT_EQ(found->shim()->parent_path(), prefix / "bin");
    EXPECT_TRUE(found->canonical_path().string().starts_with((prefix / "lib/node_modules").string()))
        << found->canonical_path();
    ASSERT_TRUE(found->launch_path().has_value());
    EXPECT_TRUE(found->launch_path()->starts_with((prefix / "bin").string() + ":/usr/bin:/bin:"))
        << *found->launch_path();
    EXPECT_TRUE(cached_executable_is_current(*found));
  }
}

}  // namespace
}  // namespace vz::agents
