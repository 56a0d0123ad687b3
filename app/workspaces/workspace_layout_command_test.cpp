/*
 * Checks that saving a workspace's pane layout stores the document first and only then trims the
 * continuity records of agent panes the layout no longer holds. One fixed pane tree feeds the
 * tests, which bend a single part of it to provoke each refusal. Where the order of calls matters,
 * a fake continuity writes down what it was asked; where the stored outcome matters, the command
 * goes through the dispatcher and the records are read back from the database.
 */
#include "terminals/commands/workspace_layout_command.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/settings_command_test_fixture.hpp"
#include "libs/core/log.hpp"
#include "persistence/agents/agent_pane_continuity.hpp"
#include "persistence/workspaces/workspace_layout_store.hpp"
#include "tests/support/json_text.hpp"

namespace vz::app {
namespace {

using domain::PaneNode;
using namespace terminals;  // NOLINT(google-build-using-namespace)
using domain::WorkspacePaneState;
using persistence::testing::numbered;

// Both literals must be valid UUIDs, because the parse result is dereferenced without a check.
const core::Uuid kWorkspace = *core::Uuid::parse("6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40");
const core::Uuid kOtherWorkspace = *core::Uuid::parse("0b7e4d2f-8c61-4f0e-b3a2-91d5c6e7f812");

// The two numbers are different identities: the session belongs to the terminal, while the pane id
// sits in the launch runtime. Pruning goes by the pane id, so tests expect 501 and 502, not 50 and
// 51.
domain::TerminalPane agent_terminal(int session, int pane) {
  domain::WorkspaceTerminalRuntime runtime;
  runtime.pane_id = numbered(pane);
  runtime.engine = domain::AgentEngine::ClaudeCode;
  runtime.display_name = "Claude Code";
  return domain::TerminalPane{numbered(session), runtime, std::nullopt};
}

// Tab 1: an agent pane (pane id 501) beside a split of a second agent pane
// (502) and a plain shell. Tab 2: a browser. `with_second_agent` false
// replaces pane 502 by a chat thread.
WorkspacePaneState layout(bool with_second_agent = true) {
  // Both variants keep node 11 and session 51, so they differ only in the kind of pane. A changed
  // prune set can then come only from the missing agent.
  std::vector<PaneNode> inner;
  inner.push_back(with_second_agent ? PaneNode::leaf(numbered(11), agent_terminal(51, 502))
                                    : PaneNode::leaf(numbered(11), domain::ThreadPane{numbered(51)}));
  inner.push_back(PaneNode::leaf(numbered(12), domain::TerminalPane{numbered(52), std::nullopt, std::nullopt}));
  std::vector<PaneNode> outer;
  outer.push_back(PaneNode::leaf(numbered(10), agent_terminal(50, 501)));
  outer.push_back(PaneNode::split(numbered(13), domain::PaneAxis::Horizontal, std::move(inner), {0.5, 0.5}));
  // The ids agree with each other: the last field of each tab names a leaf in that tab's own tree
  // (10 and 20), and the active tab is one of the two.
  WorkspacePaneState state;
  state.workspace_id = kWorkspace;
  state.tabs.push_back(domain::PaneTab{
      numbered(1), "Agents", PaneNode::split(numbered(14), domain::PaneAxis::Vertical, std::move(outer), {0.5, 0.5}),
      numbered(10)});
  state.tabs.push_back(domain::PaneTab{numbered(2), "Docs",
                                       PaneNode::leaf(numbered(20), domain::BrowserPane{numbered(60)}), numbered(20)});
  state.active_tab_id = numbered(1);
  return state;
}

// Records what the command asks of continuity, in order.
class RecordingContinuity final : public AgentPaneContinuity {
 public:
  // Writes the limit into the entry as milliseconds, so a test can check the time allowed as well
  // as the order.
  boost::asio::awaitable<void> flush(std::chrono::milliseconds limit) override {
    calls.push_back("flush " + std::to_string(limit.count()));
    co_return;
  }
  boost::asio::awaitable<persistence::DbResult<void>> prune(core::Uuid workspace_id,
                                                            std::unordered_set<core::Uuid> keep) override {
    // Recorded before the scripted failure, so a prune that fails still shows as asked for. The
    // calls pile up over several saves, while kept holds only the set of the latest prune.
    calls.push_back("prune " + workspace_id.to_string());
    kept = std::move(keep);
    if (fail_prune) co_return std::unexpected(domain::AppError::database("prune failed"));
    co_return persistence::DbResult<void>{};
  }

  std::vector<std::string> calls;
  std::unordered_set<core::Uuid> kept;
  bool fail_prune = false;
};

// `save_workspace_layout` over a real database file: as the page calls it
// (through the program's dispatcher and catalog, pruning the stored
// continuity records), and its body with a recording continuity.
class SaveWorkspaceLayout : public testing::SettingsCommandTest {
 protected:
  // The base comes first because it prepares the database the workspace row goes into. Without
  // that row a save is refused with "The workspace does not exist."
  void SetUp() override {
    SettingsCommandTest::SetUp();
    add_workspace(kWorkspace);
  }
  // Removes the sink a test may have set: its lambda refers to a vector local to that test, so it
  // must not be called by later ones.
  void TearDown() override { core::set_log_sink({}); }

  std::int64_t documents() { return count("SELECT count(*) FROM documents"); }
  // Builds the request text as the page sends it, with the layout nested under request. The caller
  // defaults to the main window, the surface the command accepts.
  core::Json call_with(const WorkspacePaneState& state, std::string caller = "main") {
    return call("save_workspace_layout", R"({"request":{"layout":)" + core::write_json(domain::to_json(state)) + "}}",
                std::move(caller));
  }
  // The body alone, with the recording continuity.
  std::expected<void, domain::CommandFailure> save(WorkspacePaneState state) {
    // Skips the dispatcher, so neither the caller check nor the JSON reading takes part, and
    // failures arrive as CommandFailure values.
    return run(terminals::save_workspace_layout_pruning(service(), &continuity_,
                                                        SaveWorkspaceLayoutRequest{std::move(state)}));
  }

  RecordingContinuity continuity_;
};

TEST_F(SaveWorkspaceLayout, SavesThenFlushesThenPrunesAgainstTheAgentPanesItHolds) {
  ASSERT_TRUE(save(layout()).has_value());
  EXPECT_EQ(continuity_.calls, (std::vector<std::string>{"flush 500", "prune " + kWorkspace.to_string()}));
  // Only the panes with a launch runtime are kept. The plain shell with session 52 and the browser
  // pane add nothing to the set.
  EXPECT_EQ(continuity_.kept, (std::unordered_set<core::Uuid>{numbered(501), numbered(502)}));
  auto loaded = persistence::load_workspace_layout(database(), kWorkspace);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->value, layout());

  // The second agent pane left the layout: the prune no longer keeps it.
  ASSERT_TRUE(save(layout(false)).has_value());
  // Leaf 11 is now a chat thread, so 502 has dropped out and 501 alone remains.
  EXPECT_EQ(continuity_.kept, (std::unordered_set<core::Uuid>{numbered(501)}));
}

TEST_F(SaveWorkspaceLayout, AFailedPruneIsLoggedAndTheSaveStillAnswers) {
  std::vector<std::string> lines;
  core::set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  continuity_.fail_prune = true;
  // The layout is already stored when the prune runs, so its failure does not turn the answer into
  // an error. The single document confirms the write, and the log line is the trace that remains.
  ASSERT_TRUE(save(layout()).has_value());
  EXPECT_EQ(documents(), 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("event=agent_pane_continuity.prune_failed"), std::string::npos) << lines.back();
}

TEST_F(SaveWorkspaceLayout, RefusedSavesNeitherFlushNorPrune) {
  WorkspacePaneState invalid = layout();
  // A title of 101 characters is enough to make the whole layout invalid.
  invalid.tabs[0].title = std::string(101, 't');
  WorkspacePaneState unknown = layout();
  unknown.workspace_id = numbered(999);
  // Plants a row with schema version 3 for the other workspace, whose row in the workspace table
  // is added below. With that workspace known, the save gets as far as the stored version and is
  // refused there.
  put("workspace-layout:" + kOtherWorkspace.to_string(), 3, "{}");
  WorkspacePaneState newer = layout();
  newer.workspace_id = kOtherWorkspace;
  add_workspace(kOtherWorkspace);
  struct Case {
    const char* name;
    WorkspacePaneState layout;
    domain::CommandError answer;
  };
  const Case cases[] = {
      {"invalid layout", invalid, {"invalid_request", "The workspace layout is invalid."}},
      {"unknown workspace", unknown, {"invalid_request", "The workspace does not exist."}},
      {"newer stored layout", newer, {"unsupported_schema", "This state was written by a newer Velmora build."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answered = save(c.layout);
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error().error, c.answer);
  }
  EXPECT_TRUE(continuity_.calls.empty());
  // The planted row is still the only one and has its old content: the refused saves neither
  // overwrote it nor added their own.
  EXPECT_EQ(rows(), "workspace-layout:" + kOtherWorkspace.to_string() + " 3 {}");
}

TEST_F(SaveWorkspaceLayout, ThePageSavesALayoutOnlyFromTheMainWindowAndOnlyAsItsRequestReads) {
  EXPECT_EQ(call_with(layout(), "settings"),
            error("invalid_request", "This request is not allowed from this surface."));
  // The extra field is refused even though its value is null. This is a reading failure with its
  // own message, unlike the invalid layout below, which reads well but breaks a layout rule.
  EXPECT_EQ(call("save_workspace_layout",
                 R"({"request":{"layout":)" + core::write_json(domain::to_json(layout())) + R"(,"workspaceId":null}})"),
            error("invalid_request", "The request could not be read."));
  WorkspacePaneState invalid = layout();
  invalid.tabs[0].title = std::string(101, 't');
  EXPECT_EQ(call_with(invalid), error("invalid_request", "The workspace layout is invalid."));
  EXPECT_EQ(documents(), 0);
  // Continuity records of the workspace's panes outside the layout are
  // retired: a confirmed conversation is kept as saved, the rest deleted.
  auto assign = [&](core::Uuid pane, std::string conversation) {
    // A failed ASSERT here leaves only the lambda, not the test.
    ASSERT_TRUE(persistence::edit_agent_pane_continuity(
                    database(), pane,
                    persistence::continuity_edit::Assign{kWorkspace, domain::AgentEngine::ClaudeCode,
                                                         persistence::AgentPaneOrigin::Native,
                                                         persistence::AgentPaneAccount::external(),
                                                         std::move(conversation), {}, false, 1})
                    .has_value());
  };
  assign(numbered(501), "0a1b2c3d-4e5f-4a6b-8c7d-000000000501");
  assign(numbered(777), "0a1b2c3d-4e5f-4a6b-8c7d-000000000777");
  assign(numbered(778), "0a1b2c3d-4e5f-4a6b-8c7d-000000000778");
  // The observation names the same conversation that pane 778 was assigned, which confirms it.
  // Pane 777 gets no observation and stays unconfirmed.
  persistence::AgentPaneObservation seen;
  seen.workspace_id = kWorkspace;
  seen.session = "0a1b2c3d-4e5f-4a6b-8c7d-000000000778";
  ASSERT_TRUE(persistence::edit_agent_pane_continuity(database(), numbered(778),
                                                      persistence::continuity_edit::Apply{seen, 2})
                  .has_value());
  EXPECT_EQ(call_with(layout()), saved());
  auto loaded = persistence::load_workspace_layout(database(), kWorkspace);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->value, layout());
  EXPECT_TRUE(reporter_->reports().empty());
  // The three records show the three outcomes: 501 is in the layout and is left as it was, 777 is
  // outside and unconfirmed and so deleted, 778 is outside but confirmed and so kept with saved
  // set.
  EXPECT_FALSE(persistence::load_agent_pane_continuity(database(), numbered(501)).value()->saved) << "in the layout";
  EXPECT_EQ(persistence::load_agent_pane_continuity(database(), numbered(777)).value(), std::nullopt);
  EXPECT_TRUE(persistence::load_agent_pane_continuity(database(), numbered(778)).value()->saved);
}

TEST_F(SaveWorkspaceLayout, TheRequestHoldsTheLayoutAndNothingElse) {
  const std::string text = core::write_json(domain::to_json(layout()));
  auto request = read_save_workspace_layout_request(vz::testing::json(R"({"layout":)" + text + "}"));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->layout, layout());
  // An unknown field is refused even beside a valid layout, and so is a request without one.
  EXPECT_FALSE(read_save_workspace_layout_request(vz::testing::json(R"({"layout":)" + text + R"(,"x":1})")));
  EXPECT_FALSE(read_save_workspace_layout_request(vz::testing::json("{}")));
}

TEST(WorkspaceLaunchPanes, OnlyWorkspaceLaunchTerminalsCount) {
  WorkspacePaneState plain;
  plain.workspace_id = kWorkspace;
  plain.tabs.push_back(domain::PaneTab{
      numbered(1), "Shell", PaneNode::leaf(numbered(10), domain::TerminalPane{numbered(50), std::nullopt, "zsh"}),
      numbered(10)});
  EXPECT_TRUE(workspace_launch_panes(plain).empty());
  // Pane 502 lies inside a split within a split, so the search goes through the whole tree. The
  // zsh terminal above is not counted because it has no launch runtime.
  EXPECT_EQ(workspace_launch_panes(layout()), (std::unordered_set<core::Uuid>{numbered(501), numbered(502)}));
}

}  // namespace
}  // namespace vz::app
