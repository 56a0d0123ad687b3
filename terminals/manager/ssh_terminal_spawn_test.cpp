/*
 * Opens terminals over SSH against a test server on the loopback address and checks what the
 * remote side printed. Each test runs one session to its end marker through a shared helper, which
 * spawns, admits and then reads it. Where the server cannot start, the tests are skipped.
 */
#include "terminals/manager/ssh_terminal_spawn.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "terminals/manager/terminal_manager_test_support.hpp"
#include "tests/support/ssh_test_server.hpp"

namespace vz::terminals {
namespace {

using domain::AgentEngine;
namespace fs = std::filesystem;

class SshTerminals : public terminals::testing::ManagerFixture {
 protected:
  void SetUp() override {
    if (std::string why = server_.start(); !why.empty()) GTEST_SKIP() << why;
    // The space in the name makes the remote folder change depend on correct quoting.
    project_ = server_.dir().path() / "project dir";
    fs::create_directories(project_);
  }

  agents::SshWorkspace workspace() const {
    return agents::SshWorkspace{"127.0.0.1",    vz::testing::current_user(), project_.string(),
                                server_.port(), server_.user_key(),          {}};
  }

  agents::SshTerminalOptions options() const {
    agents::SshTerminalOptions options;
    options.ssh_program = server_.client().string();
    options.environment = agents::SshEnvironmentSources{"/bin/false", {{"PATH", "/usr/bin:/bin"}}};
    return options;
  }

  // Spawning does not admit the session, so it is admitted here before it is read by its id.
  std::string run_to_exit(AgentEngine engine, std::optional<std::string> initial) {
    auto session = run(spawn_ssh(manager, workspace(), engine, std::move(initial), 80, 24, options()));
    EXPECT_TRUE(session.has_value());
    if (!session) return {};
    const auto owner = terminals::testing::workspace_owner();
    auto admitted = run(manager.admit_spawned(*session, owner, TerminalSize{80, 24}));
    EXPECT_TRUE(admitted.has_value());
    return read_until(owner, admitted->session_id, "__done__", 200).text;
  }

  vz::testing::SshTestServer server_;
  fs::path project_;
};

TEST_F(SshTerminals, AShellTerminalRunsItsCommandInTheRemoteFolder) {
  // The shell joins the two quoted halves into `__done__`, while the echoed input line does not
  // contain that word, so the read cannot stop at the echo.
  const std::string text = run_to_exit(AgentEngine::Terminal, "pwd; echo __do''ne__; exit");
  EXPECT_NE(text.find(project_.string()), std::string::npos) << text;
  EXPECT_NE(text.find("__done__"), std::string::npos) << text;
}

TEST_F(SshTerminals, AnAgentTerminalRunsTheRemoteProgramWithItsInitialText) {
  fs::create_directories(server_.home() / ".local/bin");
  const fs::path claude =
      server_.dir().write("home/.local/bin/claude", "#!/bin/sh\nprintf '[%s]' \"$@\"; pwd; echo __done__\n");
  fs::permissions(claude, fs::perms::owner_all);
  const std::string text = run_to_exit(AgentEngine::ClaudeCode, "it's $(date)");
  EXPECT_NE(text.find("[--][it's $(date)]"), std::string::npos) << text;
  EXPECT_NE(text.find(project_.string()), std::string::npos) << text;
}

}  // namespace
}  // namespace vz::terminals
