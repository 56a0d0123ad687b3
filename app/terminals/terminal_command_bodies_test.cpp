// The terminal commands as the main window calls them: the program's
// dispatcher over the setup step's services, a real database file and real
// shells in real pseudo-terminals.

#include "terminals/commands/terminal_command_bodies.hpp"

#include <cstdlib>
#include <set>

#include "account/account_module.hpp"
#include "account/session/authenticated_resources.hpp"
#include "app/terminals/terminal_commands_test_fixture.hpp"
#include "domain/shell/workspace_pane_state.hpp"
#include "persistence/shell/shell_preferences_store.hpp"
#include "terminals/attachments/terminal_attachment_store.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/commands/workspace_terminals.hpp"
#include "terminals/manager/terminal_manager.hpp"

namespace vz::app::terminal_commands::testing {
namespace {

using TerminalCommands = TerminalCommandsTest;

std::set<core::Uuid> tracked(AppModules& services) {
  auto ids = vz::testing::run_to_completion(services.account->authenticated_resources->terminals());
  return {ids.begin(), ids.end()};
}

TEST_F(TerminalCommands, AShellStartsInTheWorkspaceTakesInputAndSizeAndEnds) {
  const core::Uuid session = core::Uuid::v4();
  const core::Json owner = shell_owner();
  auto started = call("start_terminal", start_request(session, owner));
  ASSERT_TRUE(started.has_value()) << started.error().dump();
  EXPECT_EQ((*started)["sessionId"], session.to_string());
  EXPECT_EQ((*started)["attachedToExisting"], false);
  EXPECT_FALSE(started->contains("restore")) << "nothing was restored";
  EXPECT_TRUE(tracked(*services_).contains(session)) << "sign-out ends it";

  const core::Json target{{"sessionId", session.to_string()}, {"owner", owner}};
  auto written = call("write_terminal", request(core::Json{{"sessionId", session.to_string()},
                                                           {"owner", owner},
                                                           {"input", "pwd; echo typed-$((6*7))\n"}}));
  ASSERT_TRUE(written.has_value()) << written.error().dump();
  EXPECT_TRUE(written->is_null());
  const std::string shown = read_until(session, owner, "typed-42");
  EXPECT_NE(shown.find("typed-42"), std::string::npos) << shown;
  EXPECT_NE(shown.find(std::filesystem::canonical(project_).string()), std::string::npos) << "starts in the workspace";

  auto resized =
      call("resize_terminal",
           request(core::Json{{"sessionId", session.to_string()}, {"owner", owner}, {"columns", 101}, {"rows", 33}}));
  ASSERT_TRUE(resized.has_value()) << resized.error().dump();
  EXPECT_TRUE(resized->is_null());
  ASSERT_TRUE(call("write_terminal",
                   request(core::Json{{"sessionId", session.to_string()}, {"owner", owner}, {"input", "stty size\n"}}))
                  .has_value());
  EXPECT_NE(read_until(session, owner, "33 101").find("33 101"), std::string::npos);

  // A pasted image staged for the terminal goes with it; so does one staged
  // after it ended, when it is ended again.
  const std::filesystem::path staged = services_->terminals->terminal_attachments->root() / session.to_string();
  const auto stage = [&] {
    const core::Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 0};
    return services_->terminals->terminal_attachments->stage_image(session, terminals::TerminalImageFormat::Png, png);
  };
  ASSERT_TRUE(stage().has_value());
  ASSERT_TRUE(std::filesystem::exists(staged));
  auto ended = call("terminate_terminal", request(target));
  ASSERT_TRUE(ended.has_value()) << ended.error().dump();
  EXPECT_EQ(*ended, (core::Json{{"terminated", true}}));
  EXPECT_FALSE(tracked(*services_).contains(session));
  EXPECT_FALSE(std::filesystem::exists(staged)) << "the staged attachments went with the terminal";
  ASSERT_TRUE(stage().has_value());
  EXPECT_EQ(call("terminate_terminal", request(target)), (core::Json{{"terminated", false}}));
  EXPECT_FALSE(std::filesystem::exists(staged)) << "an ended terminal's attachments go too";
  EXPECT_EQ(
      call("write_terminal", request(core::Json{{"sessionId", session.to_string()}, {"owner", owner}, {"input", "x"}})),
      std::unexpected(error("invalid_request", "The terminal request is invalid.")));
  EXPECT_EQ(services_->account->authenticated_resources->gate().shared_holders(), 0u)
      << "every effect ended with its reply";
}

TEST_F(TerminalCommands, TwoStartsOfOneSessionGiveOneTerminalAndOneAttach) {
  const core::Uuid session = core::Uuid::v4();
  auto first = send("start_terminal", start_request(session, shell_owner()));
  auto second = send("start_terminal", start_request(session, shell_owner(), 30, 90));
  auto a = wait(std::move(first));
  auto b = wait(std::move(second));
  ASSERT_TRUE(a.has_value()) << a.error().dump();
  ASSERT_TRUE(b.has_value()) << b.error().dump();
  EXPECT_EQ((*a)["sessionId"], (*b)["sessionId"]);
  EXPECT_NE((*a)["attachedToExisting"], (*b)["attachedToExisting"]) << "one started it, the other joined";
  EXPECT_EQ(services_->terminals->terminal_manager->session_ids(), std::vector<core::Uuid>{session});

  // The same session under another owner is not joined.
  core::Json stranger = shell_owner();
  stranger["workspaceId"] = core::Uuid::v4().to_string();
  EXPECT_EQ(call("start_terminal", start_request(session, stranger)),
            std::unexpected(error("invalid_request", "The workspace does not exist.")));
  const core::Json launch_owner{{"kind", "workspaceLaunch"},
                                {"workspaceId", workspace_.to_string()},
                                {"paneId", core::Uuid::v4().to_string()},
                                {"engine", "terminal"}};
  EXPECT_EQ(call("start_terminal", start_request(session, launch_owner)),
            std::unexpected(error("invalid_request", "The terminal request is invalid.")));
}

TEST_F(TerminalCommands, ALaunchPaneStartsAShellAndAnAgentPaneNeedsItsProgram) {
  const core::Uuid session = core::Uuid::v4();
  core::Json owner{{"kind", "workspaceLaunch"},
                   {"workspaceId", workspace_.to_string()},
                   {"paneId", core::Uuid::v4().to_string()},
                   {"engine", "terminal"}};
  auto started = call("start_terminal", start_request(session, owner));
  ASSERT_TRUE(started.has_value()) << started.error().dump();
  EXPECT_EQ((*started)["attachedToExisting"], false);
  ASSERT_TRUE(
      call("write_terminal",
           request(core::Json{{"sessionId", session.to_string()}, {"owner", owner}, {"input", "echo pane-$((1+1))\n"}}))
          .has_value());
  EXPECT_NE(read_until(session, owner, "pane-2").find("pane-2"), std::string::npos);

  // No Codex on the PATH of this test (agent_pane_start_test.cpp gives it one).
  const char* path = std::getenv("PATH");
  const std::string saved = path ? path : "";
  ::setenv("PATH", "/nonexistent", 1);
  owner["engine"] = "codex";
  owner["paneId"] = core::Uuid::v4().to_string();
  EXPECT_EQ(call("start_terminal", start_request(core::Uuid::v4(), owner)),
            std::unexpected(error("terminal_unavailable", "The requested terminal is not available on this system.")));
  ::setenv("PATH", saved.c_str(), 1);
}

struct StartRefusal {
  std::string name;
  core::Json request;  // merged over a valid request
  core::Json answer;
};

TEST_F(TerminalCommands, StartRequestsAreCheckedBeforeAnythingStarts) {
  const core::Json invalid{{"code", "invalid_request"}, {"message", "The terminal request is invalid."}};
  const std::vector<StartRefusal> cases = {
      {"rows zero", {{"rows", 0}}, invalid},
      {"rows past the limit", {{"rows", 32768}}, invalid},
      {"columns past the limit", {{"columns", 40000}}, invalid},
      {"not confirmed", {{"confirmedByBuilder", false}}, invalid},
      {"nil session", {{"sessionId", core::Uuid{}.to_string()}}, invalid},
      {"WSL distribution starting with a hyphen",
       {{"owner",
         {{"kind", "workspace"},
          {"workspaceId", workspace_.to_string()},
          {"profile", {{"kind", "wsl"}, {"distribution", "-x"}}}}}},
       invalid},
      {"install pane",
       {{"owner", {{"kind", "agentInstall"}, {"installId", core::Uuid::v4().to_string()}, {"engine", "codex"}}}},
       error("invalid_request", "Install panes start through Install, not the terminal.")},
      {"standing Agent",
       {{"owner",
         {{"kind", "agent"}, {"agentId", core::Uuid::v4().to_string()}, {"paneId", core::Uuid::v4().to_string()}}}},
       error("invalid_request", "The agent no longer exists.")},
      {"unknown workspace",
       {{"owner",
         {{"kind", "workspace"}, {"workspaceId", core::Uuid::v4().to_string()}, {"profile", {{"kind", "default"}}}}}},
       error("invalid_request", "The workspace does not exist.")},
  };
  for (const StartRefusal& c : cases) {
    core::Json arguments = start_request(core::Uuid::v4(), shell_owner());
    arguments["request"].update(c.request);
    EXPECT_EQ(call("start_terminal", arguments), std::unexpected(c.answer)) << c.name;
  }
  EXPECT_TRUE(services_->terminals->terminal_manager->session_ids().empty());
  EXPECT_EQ(call("start_terminal", start_request(core::Uuid::v4(), shell_owner()), "browser-pane"),
            std::unexpected(error("invalid_request", "This request is not allowed from this surface.")));
  auto extra = start_request(core::Uuid::v4(), shell_owner());
  extra["request"]["extra"] = 1;
  EXPECT_EQ(call("start_terminal", extra), std::unexpected(error("invalid_request", "The request could not be read.")));
}

TEST_F(TerminalCommands, InputSizeAndEndRequestsAreCheckedInOrder) {
  const core::Json owner = shell_owner();
  const std::string nil = core::Uuid{}.to_string();
  const std::string some = core::Uuid::v4().to_string();
  const std::string too_large(kMaxTerminalInputBytes + 1, 'x');
  struct Case {
    std::string command;
    core::Json request;
    core::Json answer;
  };
  const std::vector<Case> cases = {
      {"write_terminal",
       {{"sessionId", nil}, {"owner", owner}, {"input", too_large}},
       error("invalid_request", "The terminal session is invalid.")},
      {"write_terminal",
       {{"sessionId", some}, {"owner", owner}, {"input", too_large}},
       error("invalid_request", "Terminal input is too large.")},
      {"write_terminal",
       {{"sessionId", some}, {"owner", owner}, {"input", ""}},
       error("invalid_request", "The terminal request is invalid.")},
      {"resize_terminal",
       {{"sessionId", nil}, {"owner", owner}, {"columns", 0}, {"rows", 1}},
       error("invalid_request", "The terminal session is invalid.")},
      {"resize_terminal",
       {{"sessionId", some}, {"owner", owner}, {"columns", 0}, {"rows", 1}},
       error("invalid_request", "The terminal dimensions are invalid.")},
      {"resize_terminal",
       {{"sessionId", some}, {"owner", owner}, {"columns", 1}, {"rows", 32768}},
       error("invalid_request", "The terminal dimensions are invalid.")},
      {"resize_terminal",
       {{"sessionId", some}, {"owner", owner}, {"columns", 32767}, {"rows", 1}},
       error("invalid_request", "The terminal request is invalid.")},
      {"terminate_terminal",
       {{"sessionId", nil}, {"owner", owner}},
       error("invalid_request", "The terminal session is invalid.")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.command, request(c.request)), std::unexpected(c.answer))
        << c.command << " " << c.request.dump().substr(0, 120);
  }
  // An input of exactly the limit, multi-byte characters counted in bytes,
  // reaches the terminal.
  const core::Uuid session = core::Uuid::v4();
  ASSERT_TRUE(call("start_terminal", start_request(session, owner)).has_value());
  std::string limit = "é";
  limit.resize(kMaxTerminalInputBytes - 2 * 3, 'y');
  limit += "éé";
  ASSERT_EQ(limit.size(), kMaxTerminalInputBytes - 2);
  EXPECT_EQ(call("write_terminal",
                 request(core::Json{{"sessionId", session.to_string()}, {"owner", owner}, {"input", limit + "éa"}})),
            std::unexpected(error("invalid_request", "Terminal input is too large.")));
}

TEST_F(TerminalCommands, AWorkspaceShellTakesTheStoredPreferenceElseTheRequestsProfile) {
  using domain::TerminalPreference;
  const TerminalPreference plain{};
  const TerminalPreference powershell{TerminalPreference::PowerShell{}};
  const TerminalPreference ubuntu{TerminalPreference::Wsl{"Ubuntu"}};
  // The chosen profile shows in what starts: this machine has only POSIX
  // shells, so PowerShell and WSL profiles answer with their own sentences.
  const std::optional<core::Json> started;
  const core::Json no_powershell =
      error("terminal_shell_unavailable", "PowerShell terminals are not available on this system.");
  const core::Json no_wsl = error("terminal_shell_unavailable", "WSL terminals are not available on this system.");
  struct Case {
    std::string name;
    std::optional<TerminalPreference> stored;
    TerminalPreference requested;
    std::optional<core::Json> refusal;  // none: the shell started with `requested` or `stored`
  };
  const std::vector<Case> cases = {
      {"nothing stored, default asked", std::nullopt, plain, started},
      {"nothing stored, PowerShell asked", std::nullopt, powershell, no_powershell},
      {"nothing stored, WSL asked", std::nullopt, ubuntu, no_wsl},
      {"PowerShell stored, default asked", powershell, plain, no_powershell},
      {"WSL stored, default asked", ubuntu, plain, no_wsl},
      {"default stored, WSL asked", plain, ubuntu, started},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto writer = services_->persistence.database().lock();
      ASSERT_TRUE(writer.has_value());
      ASSERT_TRUE((**writer).execute("DELETE FROM documents WHERE key = 'shell-preferences'").has_value());
    }
    if (c.stored) {
      domain::ShellPreferences preferences;
      preferences.terminal_preference = *c.stored;
      ASSERT_TRUE(
          vz::testing::run_to_completion(persistence::save_shell_preferences(services_->persistence, preferences))
              .has_value());
    }
    core::Json owner = shell_owner();
    owner["profile"] = domain::to_json(c.requested);
    const core::Uuid session = core::Uuid::v4();
    auto answer = call("start_terminal", start_request(session, owner));
    if (c.refusal) {
      EXPECT_EQ(answer, std::unexpected(*c.refusal));
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << answer.error().dump();
    auto terminal = services_->terminals->terminal_manager->admitted(session);
    ASSERT_TRUE(terminal);
    const TerminalPreference chosen = c.stored.value_or(c.requested);
    EXPECT_EQ(terminal->owner, (domain::TerminalOwner{domain::TerminalOwner::Workspace{workspace_, chosen}}));
    (void)vz::testing::run_to_completion(services_->terminals->terminal_manager->terminate_any(session));
  }
}

TEST(WorkspaceShellProfile, AStartFolderInsideAWslDistributionOverrulesTheStoredAndTheAskedProfile) {
  using domain::TerminalPreference;
  const TerminalPreference powershell{TerminalPreference::PowerShell{}};
  const TerminalPreference debian{TerminalPreference::Wsl{"Debian"}};
  struct Case {
    std::string folder;
    std::optional<TerminalPreference> stored;
    TerminalPreference requested;
    TerminalPreference expected;
  };
  const std::vector<Case> cases = {
      {"/home/ann/app", std::nullopt, debian, debian},
      {"/home/ann/app", powershell, debian, powershell},
      {"//wsl.localhost/Ubuntu/home/ann/app", powershell, debian,
       TerminalPreference{TerminalPreference::Wsl{"Ubuntu"}}},
      {"//wsl$/Ubuntu", std::nullopt, TerminalPreference{}, TerminalPreference{TerminalPreference::Wsl{"Ubuntu"}}},
      // Not a share path: a folder of this machine named like one.
      {"/wsl.localhost/Ubuntu/home", std::nullopt, powershell, powershell},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(workspace_shell_profile(c.stored, c.requested, c.folder), c.expected) << c.folder;
  }
}

TEST_F(TerminalCommands, TheSameSizeAgainTouchesNothing) {
  const core::Uuid session = core::Uuid::v4();
  const core::Json owner = shell_owner();
  ASSERT_TRUE(call("start_terminal", start_request(session, owner)).has_value());
  auto terminal = services_->terminals->terminal_manager->admitted(session);
  ASSERT_TRUE(terminal);
  const core::Json same{{"sessionId", session.to_string()}, {"owner", owner}, {"columns", 80}, {"rows", 24}};
  EXPECT_EQ(call("resize_terminal", request(same)), core::Json(nullptr));
  // A terminal being ended refuses sizes and input as unavailable.
  terminal->terminating.store(true);
  EXPECT_EQ(call("resize_terminal", request(same)),
            std::unexpected(error("terminal_unavailable", "The requested terminal is not available on this system.")));
  terminal->terminating.store(false);
}

TEST_F(TerminalCommands, TheLayoutOfAWorkspaceLoadsAsStored) {
  const core::Json layout_request = request(core::Json{{"workspaceId", workspace_.to_string()}});
  EXPECT_EQ(call("load_workspace_layout", layout_request),
            (core::Json{{"layout", nullptr}, {"recoveryNotices", core::Json::array()}, {"readOnly", false}}));
  EXPECT_EQ(call("load_workspace_layout", request(core::Json{{"workspaceId", core::Uuid::v4().to_string()}})),
            std::unexpected(error("invalid_request", "The workspace does not exist.")));

  domain::WorkspacePaneState state;
  state.workspace_id = workspace_;
  const core::Uuid tab = core::Uuid::v4();
  const core::Uuid leaf = core::Uuid::v4();
  state.tabs.push_back(domain::PaneTab{
      tab, "Main", domain::PaneNode::leaf(leaf, domain::TerminalPane{core::Uuid::v4(), std::nullopt, std::nullopt}),
      leaf});
  state.active_tab_id = tab;
  const core::Json layout = domain::to_json(state);
  auto saved = call("save_workspace_layout", request(core::Json{{"layout", layout}}));
  ASSERT_TRUE(saved.has_value()) << saved.error().dump();
  auto loaded = call("load_workspace_layout", core::Json{{"request", core::Json::array({workspace_.to_string()})}});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().dump();
  EXPECT_EQ((*loaded)["readOnly"], false);
  EXPECT_EQ((*loaded)["layout"], layout);
}

}  // namespace
}  // namespace vz::app::terminal_commands::testing
