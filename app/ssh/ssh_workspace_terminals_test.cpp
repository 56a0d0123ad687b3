// Terminals of an SSH workspace through the program's dispatcher, against a
// real OpenSSH server: a workspace shell, a launch pane running an agent and
// a workspace launch, each running in the remote folder.

#include <set>

#include "app/ssh/ssh_commands_test_fixture.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/manager/terminal_manager.hpp"

namespace vz::app::ssh::testing {
namespace {

// Starts each test with the remote project already enrolled, so that the tests deal only with
// terminals.
class SshWorkspaceTerminals : public SshCommandsTest {
 protected:
  void SetUp() override {
    SshCommandsTest::SetUp();
    // A fatal failure or a skip in the base SetUp returns only from that function. Without this
    // check the connection would be tried with no server running.
    if (HasFatalFailure() || IsSkipped()) return;
    remote_ = id_of(connect_remote_project());
    // id_of turns a missing or unreadable id into the nil one, so this also catches a refused
    // connection.
    ASSERT_FALSE(remote_.is_nil());
  }

  core::Json remote_shell_owner() const {
    return core::Json{{"kind", "workspace"}, {"workspaceId", remote_.to_string()}, {"profile", {{"kind", "default"}}}};
  }
  // The default pane id is made anew on every call, so two calls describe two different panes. A
  // test that addresses one pane repeatedly must keep the returned owner or pass the pane id
  // itself.
  core::Json remote_pane_owner(std::string engine, std::string pane = core::Uuid::v4().to_string()) const {
    return core::Json{
        {"kind", "workspaceLaunch"}, {"workspaceId", remote_.to_string()}, {"paneId", pane}, {"engine", engine}};
  }

  // A remote program that shows its arguments and the folder it runs in.
  void install_remote_agent(const std::string& name) {
    // printf repeats its format for each argument, so the arguments "--" and "a b" print as
    // "[--][a b]" and their boundaries stay visible. The marker comes last: once it shows, the
    // arguments and the folder have been printed too.
    const fs::path program =
        server_.dir().write("home/.local/bin/" + name, "#!/bin/sh\nprintf '[%s]' \"$@\"; pwd; echo agent-done\n");
    fs::permissions(program, fs::perms::owner_all);
  }

  // True means only that the command was accepted. What the remote side did with the input has to
  // be read from the terminal.
  bool write(core::Uuid session, const core::Json& owner, std::string input) {
    return call("write_terminal",
                request(core::Json{{"sessionId", session.to_string()}, {"owner", owner}, {"input", std::move(input)}}))
        .has_value();
  }

  // A set, so that comparing two moments does not depend on the order in which the manager lists
  // its sessions.
  std::set<core::Uuid> live() const {
    auto ids = services_->terminals->terminal_manager->session_ids();
    return {ids.begin(), ids.end()};
  }

  core::Uuid remote_;
};

TEST_F(SshWorkspaceTerminals, AWorkspaceShellRunsInTheRemoteFolder) {
  const core::Uuid session = core::Uuid::v4();
  auto started = call("start_terminal", start_request(session, remote_shell_owner()));
  ASSERT_TRUE(started.has_value()) << started.error().dump();
  EXPECT_EQ((*started)["sessionId"], session.to_string());
  EXPECT_FALSE(started->contains("restore"));
  // The terminal may echo the typed line, but that holds "$((40+2))". Only a shell that evaluated
  // it prints "remote-42", so the echo cannot satisfy the wait.
  ASSERT_TRUE(write(session, remote_shell_owner(), "pwd; echo remote-$((40+2))\n"));
  const std::string text = read_remote_until(session, remote_shell_owner(), "remote-42");
  EXPECT_NE(text.find("remote-42"), std::string::npos) << text;
  // pwd runs before the echo, so its output is already in the text when the marker arrives.
  EXPECT_NE(text.find(remote_project_.string()), std::string::npos) << text;

  // A second start of the same pane joins the running ssh.
  auto again = call("start_terminal", start_request(session, remote_shell_owner()));
  ASSERT_TRUE(again.has_value()) << again.error().dump();
  EXPECT_EQ((*again)["attachedToExisting"], true);
  // Still one session after two starts: the second made no new terminal.
  EXPECT_EQ(live(), std::set<core::Uuid>{session});
}

TEST_F(SshWorkspaceTerminals, ALaunchPaneRunsItsAgentRemotelyAndStartsFresh) {
  install_remote_agent("codex");
  const core::Uuid session = core::Uuid::v4();
  // Kept in a variable because the start and the later read must name the same pane.
  const core::Json owner = remote_pane_owner("codex");
  auto started = call("start_terminal", start_request(session, owner));
  ASSERT_TRUE(started.has_value()) << started.error().dump();
  EXPECT_EQ((*started)["restore"], (core::Json{{"kind", "startedFresh"}, {"reason", "ssh"}}));
  const std::string text = read_remote_until(session, owner, "agent-done");
  EXPECT_NE(text.find(remote_project_.string()), std::string::npos) << text;

  // Only shells, Claude Code and Codex run over ssh.
  const std::set<core::Uuid> before = live();
  EXPECT_EQ(call("start_terminal", start_request(core::Uuid::v4(), remote_pane_owner("gemini"))),
            std::unexpected(error("invalid_request", "The terminal request is invalid.")));
  EXPECT_EQ(live(), before);
}

TEST_F(SshWorkspaceTerminals, ALaunchPutsEachSeatsPromptIntoItsRemoteCommand) {
  install_remote_agent("claude");
  const auto launch = [&](core::Json seats) {
    return call("launch_workspace_terminals", request(core::Json{{"workspaceId", remote_.to_string()},
                                                                 {"requestId", core::Uuid::v4().to_string()},
                                                                 {"seats", std::move(seats)},
                                                                 {"task", ""},
                                                                 {"columns", 80},
                                                                 {"rows", 24},
                                                                 {"confirmedByBuilder", true}}));
  };
  const core::Json shell_seat{{"engine", "terminal"}, {"startup", "echo seat-$((40+2))"}, {"label", nullptr}};
  // The quote and the "$(date)" would break or be expanded if the prompt reached the remote shell
  // unquoted.
  const core::Json agent_seat{{"engine", "claude-code"}, {"startup", "it's $(date)"}, {"label", nullptr}};
  auto launched = launch(core::Json::array({shell_seat, agent_seat}));
  ASSERT_TRUE(launched.has_value()) << launched.error().dump();
  const core::Json& slots = (*launched)["slots"];
  ASSERT_EQ(slots.size(), 2u);
  // Rebuilds the owner from the slot's own engine and pane id, since the launch chose the pane and
  // a default id would name another one.
  const auto output = [&](const core::Json& slot, std::string_view needle) {
    const core::Uuid session = *core::Uuid::parse(slot["sessionId"].get<std::string>());
    return read_remote_until(
        session, remote_pane_owner(slot["engine"].get<std::string>(), slot["paneId"].get<std::string>()), needle);
  };
  EXPECT_NE(output(slots[0], "seat-42").find("seat-42"), std::string::npos);
  // The prompt arrives as the agent's argument, untouched, and is not typed
  // into the terminal again.
  const std::string agent = output(slots[1], "agent-done");
  // Two arguments: the separate "--", then the whole prompt as one, with its space, quote and
  // "$(date)" unchanged.
  EXPECT_NE(agent.find("[--][it's $(date)]"), std::string::npos) << agent;
  // This sequence opens a bracketed paste, the form in which pasted text reaches a terminal.
  EXPECT_EQ(agent.find("\x1b[200~"), std::string::npos) << agent;

  // A seat that cannot run over ssh ends the seats started before it.
  const core::Json gemini_seat{{"engine", "gemini"}, {"startup", nullptr}, {"label", nullptr}};
  const std::set<core::Uuid> before = live();
  EXPECT_EQ(launch(core::Json::array({shell_seat, gemini_seat})),
            std::unexpected(error("invalid_request", "The terminal request is invalid.")));
  EXPECT_EQ(live(), before);
}

}  // namespace
}  // namespace vz::app::ssh::testing
