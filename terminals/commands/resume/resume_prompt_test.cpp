// Which agent panes of the workspaces' layouts the start-up resume prompt
// asks about, and what its view shows of them.

#include "terminals/commands/resume/resume_prompt.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vz::terminals::resume_prompt_test {
namespace {

using domain::AgentEngine;

// Two workspace ids that differ only in their last digit, and a well-formed conversation id that
// the cases expect both Claude Code and Codex to accept.
const core::Uuid kHere = *core::Uuid::parse("0190c4f2-5a3b-7c1d-8e9f-0000000000a1");
const core::Uuid kElsewhere = *core::Uuid::parse("0190c4f2-5a3b-7c1d-8e9f-0000000000a2");
const std::string kConversation = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// The defaults describe a labelled Claude Code pane, so a case names only what it changes. Each
// new `Leaf` draws fresh random ids, whereas a copy keeps those of its source.
struct Leaf {
  core::Uuid session = core::Uuid::v4();
  core::Uuid pane = core::Uuid::v4();
  AgentEngine engine = AgentEngine::ClaudeCode;
  bool runtime = true;
  std::optional<std::string> label = "Fixer";
};

// The runtime's name is "Claude Code" whatever the engine, and differs from the default label
// "Fixer", so a candidate's title shows which of the two it came from. Without a runtime the node
// carries neither pane id nor engine.
domain::PaneNode leaf_node(const Leaf& leaf) {
  domain::TerminalPane terminal{.session_id = leaf.session, .runtime = std::nullopt, .label = leaf.label};
  if (leaf.runtime) {
    terminal.runtime.emplace();
    terminal.runtime->pane_id = leaf.pane;
    terminal.runtime->engine = leaf.engine;
    terminal.runtime->display_name = "Claude Code";
  }
  return domain::PaneNode::leaf(core::Uuid::v4(), terminal);
}

// One tab: the leaves side by side in one split, a thread pane last.
ScannedWorkspace workspace(core::Uuid id, const std::vector<Leaf>& leaves, bool eligible = true) {
  std::vector<domain::PaneNode> children;
  for (const Leaf& leaf : leaves) children.push_back(leaf_node(leaf));
  // Not a terminal, so it must never turn into a candidate. It also keeps the split from being
  // empty, so the ratios below never divide by zero: one leaf gives two children at 0.5 each,
  // three leaves give four at 0.25.
  children.push_back(domain::PaneNode::leaf(core::Uuid::v4(), domain::ThreadPane{core::Uuid::v4()}));
  std::vector<double> ratios(children.size(), 1.0 / static_cast<double>(children.size()));
  domain::PaneNode root =
      domain::PaneNode::split(core::Uuid::v4(), domain::PaneAxis::Vertical, std::move(children), std::move(ratios));
  domain::WorkspacePaneState layout;
  layout.workspace_id = id;
  layout.tabs.push_back({.id = core::Uuid::v4(), .title = "Tab", .root = std::move(root), .focused_leaf_id = {}});
  return ScannedWorkspace{.name = "project", .layout = std::move(layout), .workspace_id = id, .eligible = eligible};
}

// Without an id the record exists but has no conversation, which is not the same as a pane having
// no record.
persistence::AgentPaneContinuity record(core::Uuid workspace, AgentEngine engine, std::optional<std::string> id) {
  persistence::AgentPaneContinuity stored;
  stored.workspace_id = workspace;
  stored.engine = engine;
  if (id) stored.conversation = persistence::AgentConversation::assigned(std::move(*id));
  return stored;
}

// Carries a usable provider session every time, so a case that refuses it does so for its
// workspace, its engine or a continuity record that takes precedence.
persistence::LegacyAgentPane carried(core::Uuid workspace, AgentEngine engine) {
  persistence::LegacyAgentPane pane;
  pane.workspace_id = workspace;
  pane.engine = engine;
  pane.provider_session = kConversation;
  return pane;
}

// Keeps the order of the candidates, so comparing the result checks the scan order too.
std::vector<core::Uuid> panes_of(const std::vector<ResumeCandidate>& candidates) {
  std::vector<core::Uuid> panes;
  for (const ResumeCandidate& candidate : candidates) panes.push_back(candidate.pane_id);
  return panes;
}

// Each case: one leaf in the workspace `kHere`, its continuity record and
// carried-over record, and whether it is asked about.
TEST(ResumeCandidates, ARecordDecidesAloneAndACarriedOneOnlyWithoutIt) {
  // Resumable in every other respect, so only the `saved` flag can be what rules it out.
  auto saved = record(kHere, AgentEngine::ClaudeCode, kConversation);
  saved.saved = true;
  struct Case {
    const char* what;
    Leaf leaf;
    std::optional<persistence::AgentPaneContinuity> continuity;
    std::optional<persistence::LegacyAgentPane> legacy;
    // Three outcomes in one value: none means the pane is not asked about, false that it is found
    // through its continuity record, true that it is found through the carried-over one.
    std::optional<bool> asked_as_legacy;  // none: not asked
  };
  // Most cases with an unusable continuity record add a carried-over record that would be enough
  // by itself. An empty result there proves that the scan does not fall back to it.
  const Case cases[] = {
      {"a resumable record", {}, record(kHere, AgentEngine::ClaudeCode, kConversation), std::nullopt, false},
      {"a codex record",
       {.engine = AgentEngine::Codex},
       record(kHere, AgentEngine::Codex, kConversation),
       std::nullopt,
       false},
      {"no record, a carried one", {}, std::nullopt, carried(kHere, AgentEngine::ClaudeCode), true},
      {"no record at all", {}, std::nullopt, std::nullopt, std::nullopt},
      {"a record of another workspace",
       {},
       record(kElsewhere, AgentEngine::ClaudeCode, kConversation),
       carried(kHere, AgentEngine::ClaudeCode),
       std::nullopt},
      {"a record of another engine",
       {},
       record(kHere, AgentEngine::Codex, kConversation),
       carried(kHere, AgentEngine::ClaudeCode),
       std::nullopt},
      {"a record without conversation",
       {},
       record(kHere, AgentEngine::ClaudeCode, std::nullopt),
       carried(kHere, AgentEngine::ClaudeCode),
       std::nullopt},
      {"a saved record", {}, saved, carried(kHere, AgentEngine::ClaudeCode), std::nullopt},
      {"a conversation id the engine refuses",
       {},
       record(kHere, AgentEngine::ClaudeCode, "not an id"),
       carried(kHere, AgentEngine::ClaudeCode),
       std::nullopt},
      {"an engine that cannot resume",
       {.engine = AgentEngine::Aider},
       record(kHere, AgentEngine::Aider, kConversation),
       std::nullopt,
       std::nullopt},
      {"a carried one of another workspace",
       {},
       std::nullopt,
       carried(kElsewhere, AgentEngine::ClaudeCode),
       std::nullopt},
      {"a carried one of another engine", {}, std::nullopt, carried(kHere, AgentEngine::Codex), std::nullopt},
      {"a plain terminal runtime",
       {.engine = AgentEngine::Terminal},
       record(kHere, AgentEngine::Terminal, kConversation),
       std::nullopt,
       std::nullopt},
      {"a terminal without runtime",
       {.runtime = false},
       record(kHere, AgentEngine::ClaudeCode, kConversation),
       std::nullopt,
       std::nullopt},
  };
  for (const Case& entry : cases) {
    // Records are filed under the leaf's pane id even when the leaf has no runtime. In that case
    // the layout no longer names the pane, so the record cannot be reached.
    ContinuityMap continuity;
    LegacyPaneMap legacy;
    if (entry.continuity) continuity.emplace(entry.leaf.pane, *entry.continuity);
    if (entry.legacy) legacy.emplace(entry.leaf.pane, *entry.legacy);
    const auto found = select_candidates({workspace(kHere, {entry.leaf})}, {}, continuity, legacy);
    if (!entry.asked_as_legacy) {
      EXPECT_TRUE(found.empty()) << entry.what;
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << entry.what;
    // Compares the whole candidate, so the title has to be the label "Fixer" rather than the
    // runtime's name, and the `legacy` flag has to match the record that was used.
    EXPECT_EQ(found[0], (ResumeCandidate{.workspace_name = "project",
                                         .title = "Fixer",
                                         .pane_id = entry.leaf.pane,
                                         .workspace_id = kHere,
                                         .legacy = *entry.asked_as_legacy,
                                         .engine = entry.leaf.engine}))
        << entry.what;
  }
}

// Every pane here has a resumable record, so whatever is missing from the result was dropped for
// its session, its workspace or its repetition.
TEST(ResumeCandidates, LivePanesIneligibleWorkspacesAndRepeatedPanesAreLeftOut) {
  const Leaf live, first, untitled{.label = std::nullopt}, remote;
  // The same pane id under a new session id: the repetition has to be recognised by pane, since
  // the sessions differ.
  Leaf repeated = first;
  repeated.session = core::Uuid::v4();
  ContinuityMap continuity;
  for (const Leaf& leaf : {live, first, untitled}) {
    continuity.emplace(leaf.pane, record(kHere, AgentEngine::ClaudeCode, kConversation));
  }
  // Filed under the workspace that shows it, so that the ineligible flag alone keeps `remote` out.
  continuity.emplace(remote.pane, record(kElsewhere, AgentEngine::ClaudeCode, kConversation));
  ScannedWorkspace gone = workspace(kElsewhere, {remote}, false);
  // Eligible but without a layout: it must be passed over without ending the walk, because the
  // workspace that yields the one candidate comes after it.
  ScannedWorkspace no_layout{.name = "empty", .layout = std::nullopt, .workspace_id = kHere, .eligible = true};
  // `first` is shown first by a workspace its record is not of: only that
  // workspace counts for it, so it is asked about nowhere.
  const auto found =
      select_candidates({gone, workspace(kElsewhere, {repeated}), no_layout, workspace(kHere, {live, first, untitled})},
                        {live.session}, continuity, {});
  // In order: `remote` falls with its ineligible workspace, `repeated` claims the pane id of
  // `first` but its record names `kHere`, `live` is dropped by its session, and `first` is by then
  // a repeat. Only `untitled` is left.
  ASSERT_EQ(panes_of(found), (std::vector<core::Uuid>{untitled.pane}));
  EXPECT_EQ(found[0].title, std::optional<std::string>("Claude Code")) << "the runtime's name without a label";
  // Without the other workspace, `first` is asked about.
  EXPECT_EQ(panes_of(select_candidates({workspace(kHere, {live, first})}, {live.session}, continuity, {})),
            (std::vector<core::Uuid>{first.pane}));
}

TEST(ResumePromptView, ShowsTheFirst64OfAllCandidatesOnlyWhilePending) {
  Gate gate;
  gate.phase = GatePhase::Pending;
  gate.reason = PromptReason::Restart;
  // Six more than `kMaxPromptAgents`. The numbered names show which ones are kept: "w0" to "w63"
  // appear in the view, "w64" to "w69" only in the total.
  for (int i = 0; i < 70; ++i) {
    ResumeCandidate candidate;
    candidate.workspace_name = "w" + std::to_string(i);
    candidate.pane_id = core::Uuid::v4();
    gate.candidates.push_back(std::move(candidate));
  }
  ResumePromptView view = view_of(gate);
  EXPECT_EQ(view.status, "pending");
  EXPECT_EQ(view.reason, PromptReason::Restart);
  ASSERT_EQ(view.agents.size(), 64u);
  EXPECT_EQ(view.agents.front().workspace_name, "w0");
  EXPECT_EQ(view.agents.back().workspace_name, "w63");
  EXPECT_EQ(view.total, 70u);

  // A default view has no agents and a total of 0. Comparing whole views therefore shows that the
  // 70 candidates still in the gate are hidden in each phase other than pending, while its reason
  // is still reported.
  ResumePromptView quiet;
  quiet.reason = PromptReason::Restart;
  for (GatePhase phase : {GatePhase::Quiet, GatePhase::AnsweredResumeAll, GatePhase::AnsweredStartFresh}) {
    gate.phase = phase;
    EXPECT_EQ(view_of(gate), quiet);
  }
  // With no gate there is no reason to carry over, so the view falls back to `Quit` instead of the
  // `Restart` used above.
  quiet.reason = PromptReason::Quit;
  EXPECT_EQ(view_of(std::nullopt), quiet) << "no question built";
}

}  // namespace
}  // namespace vz::terminals::resume_prompt_test
