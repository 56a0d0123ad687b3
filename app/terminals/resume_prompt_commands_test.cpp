// The start-up resume prompt through the program's dispatcher, over a real
// main database file with a saved workspace layout and continuity records,
// and real pseudo-terminals: who is asked about, the pane hold of
// `start_terminal`, the answer and the always-resume preference.

#include "app/terminals/terminal_commands_test_fixture.hpp"
#include "app/test_support/fake_app_handle.hpp"
#include "domain/shell/pane_layout.hpp"
#include "domain/shell/workspace_pane_state.hpp"
#include "persistence/agents/agent_pane_continuity.hpp"
#include "persistence/agents/agent_resume_preferences.hpp"
#include "persistence/persistence_test_support.hpp"
#include "persistence/shell/app_lifecycle.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/manager/agents/continuity_sink.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "tests/support/platform_fakes.hpp"

namespace vz::app::terminal_commands::testing {
namespace {

// The conversation given to the agent pane. The resume answer must leave exactly this id in the
// pane's record.
constexpr std::string_view kConversation = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// Says it is up and waits for a line.
constexpr std::string_view kWaitingAgent = "echo \"agent-up:$*\"\nread line\n";

class ResumePromptCommands : public TerminalCommandsTest {
 protected:
  void SetUp() override {
    programs_.emplace(dir_.path(), std::initializer_list<const char*>{"claude", "codex"}, std::string(kWaitingAgent));
    TerminalCommandsTest::SetUp();
  }
  void TearDown() override { programs_.reset(); }

  // Saves a layout of one tab: a Claude Code pane labelled "Fixer" whose
  // record holds a conversation, and a plain terminal pane.
  void save_layout_with_agent() {
    // `pane_` ties the pieces together: the layout, the continuity record assigned below and the
    // owner in `agent_owner` must all carry it, or the prompt and the hold would concern different
    // panes.
    domain::TerminalPane agent{.session_id = agent_session_,
                               .runtime = domain::WorkspaceTerminalRuntime{.pane_id = pane_,
                                                                           .engine = domain::AgentEngine::ClaudeCode,
                                                                           .display_name = "Claude Code",
                                                                           .role_label = std::nullopt,
                                                                           .work_title = std::nullopt,
                                                                           .agent_name = std::nullopt},
                               .label = "Fixer"};
    // The counterpart that must not be asked about. With it in the layout, an expected total of 1
    // shows that plain terminals are left out.
    domain::TerminalPane plain{.session_id = core::Uuid::v4(),
                               .runtime = domain::WorkspaceTerminalRuntime{.pane_id = core::Uuid::v4(),
                                                                           .engine = domain::AgentEngine::Terminal,
                                                                           .display_name = "Terminal",
                                                                           .role_label = std::nullopt,
                                                                           .work_title = std::nullopt,
                                                                           .agent_name = std::nullopt},
                               .label = std::nullopt};
    // Kept in a variable because the tab's `focused_leaf_id` has to name a leaf that exists in its
    // tree.
    const core::Uuid first = core::Uuid::v4();
    std::vector<domain::PaneNode> leaves{domain::PaneNode::leaf(first, agent),
                                         domain::PaneNode::leaf(core::Uuid::v4(), plain)};
    const core::Uuid tab = core::Uuid::v4();
    // `active_tab_id` already names the tab that is only pushed below, so both must use the same
    // `tab` id.
    domain::WorkspacePaneState layout{
        .workspace_id = workspace_, .tabs = {}, .active_tab_id = tab, .fullscreen_leaf_id = std::nullopt};
    layout.tabs.push_back(
        {.id = tab,
         .title = "Main",
         .root = domain::PaneNode::split(core::Uuid::v4(), domain::PaneAxis::Vertical, std::move(leaves), {0.5, 0.5}),
         .focused_leaf_id = first});
    // Saved through the command rather than written to the database, so the layout passes the same
    // path as one sent by the window.
    auto saved = call("save_workspace_layout", request(core::Json{{"layout", domain::to_json(layout)}}));
    ASSERT_TRUE(saved.has_value()) << saved.error().dump();
    // Workspace, pane and engine repeat those of the layout's agent pane. The layout alone holds
    // no conversation; that comes from the record written from this context.
    const ContinuityContext context{.root = std::filesystem::canonical(project_).string(),
                                    .directory = std::nullopt,
                                    .pane = pane_,
                                    .workspace = workspace_,
                                    .account = persistence::AgentPaneAccount::external(),
                                    .origin = persistence::AgentPaneOrigin::Native,
                                    .engine = domain::AgentEngine::ClaudeCode};
    // Run to completion so that the record exists before a test asks for the prompt.
    auto assigned = vz::testing::run_to_completion(
        services_->terminals->continuity_sink->assign(context, std::string(kConversation), {}, false));
    ASSERT_TRUE(assigned.has_value());
  }

  // Workspace, pane and engine must match the saved layout, since this is the owner whose start
  // the pending prompt holds back.
  core::Json agent_owner() const {
    return core::Json{{"kind", "workspaceLaunch"},
                      {"workspaceId", workspace_.to_string()},
                      {"paneId", pane_.to_string()},
                      {"engine", "claude-code"}};
  }

  shell::CommandReply prompt() { return call("resume_prompt_get", request(core::Json{{"schemaVersion", 1}})); }
  // `choice` decides about the panes asked about now, while `always_resume` sets the lasting
  // preference. They are separate fields, and the tests also combine `startFresh` with `true`.
  shell::CommandReply answer(std::string_view choice, bool always_resume) {
    return call("resume_prompt_answer",
                request(core::Json{{"schemaVersion", 1}, {"choice", choice}, {"alwaysResume", always_resume}}));
  }
  // A failed load and a missing record both come back empty, so tests assert that there is a
  // record before looking inside it.
  std::optional<persistence::AgentPaneContinuity> stored() {
    auto loaded = persistence::load_agent_pane_continuity(services_->persistence.database(), pane_);
    return loaded ? *loaded : std::nullopt;
  }
  // The reply when there is nothing to ask, also expected after an answer. A reason is present
  // even then; "restart" is what a run without a stored lifecycle record gives.
  static core::Json quiet() {
    return core::Json{{"schemaVersion", 1},
                      {"status", "quiet"},
                      {"reason", "restart"},
                      {"agents", core::Json::array()},
                      {"total", 0}};
  }

  std::optional<FakeAgentPrograms> programs_;
  const core::Uuid pane_ = core::Uuid::v4();
  // The session the layout remembers for the pane. The tests start terminals under other, new
  // session ids.
  const core::Uuid agent_session_ = core::Uuid::v4();
};

TEST_F(ResumePromptCommands, WithoutAgentPanesThePromptIsQuietAndBadRequestsAreRefused) {
  // No layout is saved in this test, so there is no agent pane to ask about.
  EXPECT_EQ(prompt(), quiet());
  EXPECT_EQ(call("resume_prompt_get", request(core::Json{{"schemaVersion", 1}}), "secondary"),
            std::unexpected(error("invalid_request", "This request is not allowed from this surface.")));
  // Shared by both commands, so reading the prompt and answering it must refuse a newer schema
  // with the same error.
  const auto newer = std::unexpected(error("unsupported_schema", "This state was written by a newer Velmora build."));
  EXPECT_EQ(call("resume_prompt_get", request(core::Json{{"schemaVersion", 2}})), newer);
  EXPECT_EQ(call("resume_prompt_answer",
                 request(core::Json{{"schemaVersion", 2}, {"choice", "resumeAll"}, {"alwaysResume", false}})),
            newer);
  // In turn: an unknown key with the required ones missing, a choice that does not exist, and a
  // valid choice without `alwaysResume`, which therefore has no default. Only the error code is
  // pinned.
  for (const core::Json& bad : {core::Json{{"schemaVersion", 1}, {"extra", 1}},
                                core::Json{{"schemaVersion", 1}, {"choice", "later"}, {"alwaysResume", false}},
                                core::Json{{"schemaVersion", 1}, {"choice", "resumeAll"}}}) {
    auto refused = call("resume_prompt_answer", request(bad));
    ASSERT_FALSE(refused.has_value()) << bad.dump();
    EXPECT_EQ(refused.error()["code"], "invalid_request") << bad.dump();
  }
}

TEST_F(ResumePromptCommands, TheReasonIsHowTheLastRunEnded) {
  // A clean quit of an older version: the application was updated since.
  auto record =
      persistence::app_lifecycle::AppLifecycleRecord::make(true, domain::AppExitIntent::Detach, "0.9.0", std::nullopt);
  // The record must be written before the first `prompt()`, because the reason is read once and
  // then kept.
  ASSERT_TRUE(vz::testing::run_to_completion(
                  persistence::app_lifecycle::write_app_lifecycle(services_->persistence, std::move(record)))
                  .has_value());
  // Only the reason changes. With no agent pane the prompt stays quiet, so an update by itself
  // does not make it ask.
  core::Json expected = quiet();
  expected["reason"] = "update";
  EXPECT_EQ(prompt(), expected);
  EXPECT_EQ(prompt(), expected) << "the reason is read once";
}

TEST_F(ResumePromptCommands, AnAskedPaneWaitsForTheAnswerThenStartsFresh) {
  save_layout_with_agent();
  // Capturing starts after the layout is saved, so the counts below cover just the prompt, the
  // answer and the starts.
  vz::app::testing::LogCapture log;
  // The title is the pane's label, "Fixer", not its display name "Claude Code". The total is 1
  // although the layout has two panes.
  EXPECT_EQ(prompt(), (core::Json{{"schemaVersion", 1},
                                  {"status", "pending"},
                                  {"reason", "restart"},
                                  {"agents",
                                   {{{"paneId", pane_.to_string()},
                                     {"engine", "claude-code"},
                                     {"title", "Fixer"},
                                     {"workspaceName", "project"}}}},
                                  {"total", 1}}));
  EXPECT_EQ(log.count("event=resume_prompt.scanned"), 1u) << "the scan runs once";

  const core::Uuid session = core::Uuid::v4();
  // The start is refused at once rather than kept waiting, so the caller has to try again after
  // the answer. The same `session` id is used for that below.
  EXPECT_EQ(call("start_terminal", start_request(session, agent_owner())),
            std::unexpected(error("terminal_resume_awaiting_choice", "Waiting for your answer to Resume agents.")));
  // The refused start must not leave the id admitted, as the later start uses it again.
  EXPECT_FALSE(services_->terminals->terminal_manager->admitted(session));
  auto shell = call("start_terminal", start_request(core::Uuid::v4(), shell_owner()));
  EXPECT_TRUE(shell.has_value()) << "a plain terminal is never held: " << shell.error().dump();

  // One answer does two things, checked separately below: it archives the conversation and stores
  // the preference. The reply already shows the prompt as quiet.
  EXPECT_EQ(answer("startFresh", true), quiet());
  EXPECT_EQ(log.count("event=resume_prompt.answered"), 1u);
  std::optional<persistence::AgentPaneContinuity> record = stored();
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->conversation) << "its conversation was archived";
  // The conversation moves into the history instead of being deleted, so one entry is expected
  // where there was none.
  ASSERT_EQ(record->history.size(), 1u);
  auto preferences = persistence::load_agent_resume_preferences(services_->persistence.database());
  ASSERT_TRUE(preferences.has_value());
  EXPECT_TRUE(preferences->always_resume);

  // A second answer changes nothing and says the prompt is quiet.
  EXPECT_EQ(answer("resumeAll", false), quiet());
  // The second answer asks for the opposite, `resumeAll` with `false`. The whole record is
  // compared, so bringing the conversation back or merely stamping a new time would fail.
  EXPECT_EQ(stored(), record);
  EXPECT_EQ(log.count("event=resume_prompt.answered"), 1u);

  // Same session and owner as the refused call, so only the answer given in between can explain
  // why it succeeds now.
  auto started = call("start_terminal", start_request(session, agent_owner()));
  ASSERT_TRUE(started.has_value()) << started.error().dump();
  EXPECT_EQ((*started)["restore"]["kind"], "startedFresh") << started->dump();
  EXPECT_EQ(read_until(session, agent_owner(), "agent-up:").find("--resume"), std::string::npos);
}

TEST_F(ResumePromptCommands, AlwaysResumeKeepsThePromptQuietAndHoldsNoPane) {
  // Set before the first `prompt()`, so the preference is already on when the prompt decides
  // whether to ask.
  ASSERT_TRUE(persistence::save_agent_resume_always(services_->persistence.database(), true).has_value());
  save_layout_with_agent();
  vz::app::testing::LogCapture log;
  EXPECT_EQ(prompt(), quiet());
  // The quiet reply alone could also mean that no agent pane was found. The log line shows that
  // the decision was made, and came out as not asking.
  EXPECT_EQ(log.count("asks=false"), 1u);
  auto started = call("start_terminal", start_request(core::Uuid::v4(), agent_owner()));
  // Only the hold's own code fails here. A start refused for another reason passes, because this
  // test is about the hold and not about the resume itself.
  EXPECT_TRUE(started.has_value() || started.error()["code"] != "terminal_resume_awaiting_choice")
      << "not held: " << started.error().dump();
}

TEST_F(ResumePromptCommands, ANewerPreferenceDocumentIsLeftAloneAndTheAnswerStillApplies) {
  {
    // The inner block releases the database lock before the commands below need the database.
    auto guard = services_->persistence.database().lock();
    ASSERT_TRUE(guard.has_value());
    // The document says `true` under schema 2. If its content were used, the prompt would be
    // quiet, so the pending status below shows that it is not.
    persistence::testing::exec(**guard,
                               "INSERT INTO documents(key, schema_version, document_json, updated_at_unix_ms) VALUES "
                               "('agent-resume-preferences', 2, '{\"schemaVersion\":2,\"alwaysResume\":true}', 1)");
  }
  save_layout_with_agent();
  vz::app::testing::LogCapture log;
  auto asked = prompt();
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ((*asked)["status"], "pending") << "always-resume of a newer build is taken as off";
  // The preference cannot be stored over the newer document, yet the answer is accepted and the
  // prompt closes. The failure only shows up in the log, once.
  EXPECT_EQ(answer("resumeAll", true), quiet());
  EXPECT_EQ(log.count("event=resume_prompt.preference_write_failed"), 1u);
  std::optional<persistence::AgentPaneContinuity> record = stored();
  // Tests for the record and its conversation together, so the id below is never read from an
  // empty value.
  ASSERT_TRUE(record && record->conversation);
  EXPECT_EQ(record->conversation->id, kConversation) << "resume keeps the conversation";
  // The reply is `false` although both the stored document and the answer just given say `true`.
  // `readOnly` tells the caller that the setting cannot be changed here.
  EXPECT_EQ(call("agent_resume_preferences_get", request(core::Json{{"schemaVersion", 1}})),
            (core::Json{{"schemaVersion", 1}, {"alwaysResume", false}, {"readOnly", true}}));
}

TEST_F(ResumePromptCommands, AHostWhoseSessionsCannotBeListedLeavesThePromptQuiet) {
  // The test keeps its own shared pointer so that it can still read the call count after handing
  // the host to the manager.
  auto host = std::make_shared<vz::testing::FakePersistentTerminalBackend>();
  // Set before the host is installed, so that every listing the prompt makes fails.
  host->list_failure = core::PlatformError::Unavailable;
  services_->terminals->terminal_manager->set_persistent_backend(host);
  // The same layout makes the prompt pending in the tests above, so a quiet reply here comes from
  // the failed listing and not from a lack of agent panes.
  save_layout_with_agent();
  vz::app::testing::LogCapture log;
  EXPECT_EQ(prompt(), quiet());
  EXPECT_EQ(log.count("event=resume_prompt.host_unknown"), 1u);
  // All three attempts belong to the single `prompt()` call above, and the unknown host is logged
  // once, not once per attempt.
  EXPECT_EQ(host->list_calls(), 3) << "the host is asked three times";
}

}  // namespace
}  // namespace vz::app::terminal_commands::testing
