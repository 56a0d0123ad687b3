/*
 * Tests the validity rules of the pane area and its JSON form. The helpers build a valid state
 * with predictable ids, and each validity case changes that state and calls validate. The JSON
 * tests go through parse_workspace_pane_state and show that reading and validating are separate: a
 * document can be read although its schema version would be refused by validate.
 */
#include "domain/shell/workspace_pane_state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vz::domain {
namespace {

// Puts `n` in the last two bytes, high byte first, so distinct values up to 65535 give distinct
// ids: 9999 is 0x270F and ends in 27 0f. The fixed first byte keeps the id from being nil even for
// 0. pane_state_id(1) is the 20000000-0000-0000-0000-000000000001 written out in the JSON tests.
core::Uuid pane_state_id(unsigned n) {
  core::Uuid::ByteArray bytes{};
  bytes[0] = 0x20;
  bytes[14] = static_cast<std::uint8_t>(n >> 8);
  bytes[15] = static_cast<std::uint8_t>(n);
  return core::Uuid(bytes);
}

// Tab n: a split (node 100n) of two terminal leaves (nodes 100n+1, 100n+2)
// showing sessions 100n+51 and 100n+52, focused on the first leaf.
PaneTab tab(unsigned n, std::string title = "Tab") {
  // The step of 100 keeps the tabs apart: tab 1 uses 100, 101, 102, 151 and 152, tab 2 uses 200,
  // 201, 202, 251 and 252. The cases below rely on these numbers to name a leaf, split or session
  // of a given tab.
  std::vector<PaneNode> children;
  children.push_back(PaneNode::leaf(pane_state_id(100 * n + 1),
                                    TerminalPane{pane_state_id(100 * n + 51), std::nullopt, std::nullopt}));
  children.push_back(PaneNode::leaf(pane_state_id(100 * n + 2), ThreadPane{pane_state_id(100 * n + 52)}));
  return PaneTab{pane_state_id(n), std::move(title),
                 PaneNode::split(pane_state_id(100 * n), PaneAxis::Vertical, std::move(children), {0.5, 0.5}),
                 pane_state_id(100 * n + 1)};
}

// Makes tabs 1 to `tabs` with the first one active. For 0 the active id stays absent, since a
// state without tabs is valid only without one.
WorkspacePaneState state_of(std::size_t tabs) {
  WorkspacePaneState state;
  state.workspace_id = pane_state_id(9999);
  for (unsigned i = 1; i <= tabs; ++i) state.tabs.push_back(tab(i));
  if (tabs > 0) state.active_tab_id = pane_state_id(1);
  return state;
}

TEST(WorkspacePaneState, ValidityRules) {
  // `change` is a plain function pointer, so the lambdas in the table cannot capture anything.
  // `tabs` is the number of tabs the state has before the change.
  struct Case {
    const char* name;
    void (*change)(WorkspacePaneState&);
    std::size_t tabs;
    bool valid;
  };
  // Apart from the tab count cases, each refused case starts from a state that is valid and
  // changes one thing, so the result can be traced to that rule. Tab 1 is active throughout unless
  // the case changes that, so ids from 200 to 252 belong to an inactive tab. The ids 77 and 4242
  // name nothing in the state.
  const Case cases[] = {
      {"no tabs", [](WorkspacePaneState&) {}, 0, true},
      {"no tabs, active tab", [](WorkspacePaneState& s) { s.active_tab_id = pane_state_id(1); }, 0, false},
      {"no tabs, full screen", [](WorkspacePaneState& s) { s.fullscreen_leaf_id = pane_state_id(101); }, 0, false},
      {"two tabs", [](WorkspacePaneState&) {}, 2, true},
      {"no active tab", [](WorkspacePaneState& s) { s.active_tab_id.reset(); }, 2, false},
      {"active tab unknown", [](WorkspacePaneState& s) { s.active_tab_id = pane_state_id(77); }, 2, false},
      {"32 tabs", [](WorkspacePaneState&) {}, 32, true},
      {"33 tabs", [](WorkspacePaneState&) {}, 33, false},
      {"schema 1", [](WorkspacePaneState& s) { s.schema_version = 1; }, 1, false},
      {"schema 3", [](WorkspacePaneState& s) { s.schema_version = 3; }, 1, false},
      {"nil workspace", [](WorkspacePaneState& s) { s.workspace_id = {}; }, 1, false},
      {"nil tab id", [](WorkspacePaneState& s) { s.tabs[1].id = {}; }, 2, false},
      {"repeated tab id", [](WorkspacePaneState& s) { s.tabs[1].id = s.tabs[0].id; }, 2, false},
      {"100-character title", [](WorkspacePaneState& s) { s.tabs[0].title = std::string(100, 't'); }, 1, true},
      {"101-character title", [](WorkspacePaneState& s) { s.tabs[0].title = std::string(101, 't'); }, 1, false},
      {"empty title", [](WorkspacePaneState& s) { s.tabs[0].title = ""; }, 1, true},
      {"padded title", [](WorkspacePaneState& s) { s.tabs[0].title = " logs "; }, 1, true},
      {"line feed in title", [](WorkspacePaneState& s) { s.tabs[0].title = "a\nb"; }, 1, false},
      {"U+0085 in title", [](WorkspacePaneState& s) { s.tabs[0].title = "a\xC2\x85"; }, 1, false},
      {"focus on a split", [](WorkspacePaneState& s) { s.tabs[0].focused_leaf_id = pane_state_id(100); }, 1, false},
      {"focus on another tab's leaf", [](WorkspacePaneState& s) { s.tabs[0].focused_leaf_id = pane_state_id(201); }, 2,
       false},
      {"focus on nothing", [](WorkspacePaneState& s) { s.tabs[0].focused_leaf_id = pane_state_id(4242); }, 1, false},
      {"inactive tab focus checked too", [](WorkspacePaneState& s) { s.tabs[1].focused_leaf_id = pane_state_id(4242); },
       2, false},
      {"node id in two tabs",
       [](WorkspacePaneState& s) {
         // Replaces the second leaf of tab 2 with one that takes node id 101 from tab 1. It keeps
         // session 252 and leaves the focused leaf 201 alone, so the node id is the only clash.
         std::get<PaneSplit>(s.tabs[1].root.value).children[1] =
             PaneNode::leaf(pane_state_id(101), ThreadPane{pane_state_id(252)});
       },
       2, false},
      {"one session in two tabs",
       [](WorkspacePaneState& s) {
         // The reverse of the case above: the leaf keeps its own node id 201, so the focus still
         // finds it, and only session 151 is shared with tab 1.
         std::get<PaneSplit>(s.tabs[1].root.value).children[0] =
             PaneNode::leaf(pane_state_id(201), TerminalPane{pane_state_id(151), std::nullopt, std::nullopt});
       },
       2, false},
      {"full screen in the active tab, not focused",
       [](WorkspacePaneState& s) { s.fullscreen_leaf_id = pane_state_id(102); }, 2, true},
      {"full screen in an inactive tab", [](WorkspacePaneState& s) { s.fullscreen_leaf_id = pane_state_id(201); }, 2,
       false},
      {"full screen on the active split", [](WorkspacePaneState& s) { s.fullscreen_leaf_id = pane_state_id(100); }, 2,
       false},
      {"broken tree in a tab",
       [](WorkspacePaneState& s) {
         // The tree is broken in the inactive tab, which shows that the structural checks run for
         // more than the active one.
         std::get<PaneSplit>(s.tabs[1].root.value).ratios = {1.0, 1.0};
       },
       2, false},
  };
  // A new state is built for each case, so no change carries over to the next one.
  for (const auto& c : cases) {
    WorkspacePaneState state = state_of(c.tabs);
    c.change(state);
    EXPECT_EQ(state.validate(), c.valid) << c.name;
  }
}

TEST(PaneLayout, FocusAndFullScreenMustNameLeaves) {
  // PaneLayout keeps a reference to the root, so the tab has to be a named object that outlives
  // the layouts made from it.
  const PaneTab only = tab(1);
  // The extra parentheses are needed because the preprocessor would otherwise split the braced
  // list at its commas into several macro arguments.
  EXPECT_TRUE((PaneLayout{only.root, pane_state_id(101), pane_state_id(102)}.validate()));
  EXPECT_FALSE((PaneLayout{only.root, pane_state_id(101), pane_state_id(100)}.validate()));
  EXPECT_FALSE((PaneLayout{only.root, pane_state_id(100), std::nullopt}.validate()));
  // A single leaf may be the whole tree. Its node id is 5 and the thread it shows is 6; the focus
  // goes by node id, so 6 is refused.
  const PaneNode leaf = PaneNode::leaf(pane_state_id(5), ThreadPane{pane_state_id(6)});
  EXPECT_TRUE((PaneLayout{leaf, pane_state_id(5), std::nullopt}.validate()));
  EXPECT_FALSE((PaneLayout{leaf, pane_state_id(6), std::nullopt}.validate()));
}

TEST(WorkspacePaneStateJson, WritesBothOptionalIdsAndRoundTrips) {
  // The text leaves out both optional ids. The reader takes them as absent, and the writer then
  // spells them out as null, so the text written is longer than the text read.
  const auto read = parse_workspace_pane_state(
      R"({"schemaVersion":2,"workspaceId":"20000000-0000-0000-0000-000000000001","tabs":[]})");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_FALSE(read->active_tab_id.has_value());
  EXPECT_FALSE(read->fullscreen_leaf_id.has_value());
  EXPECT_EQ(core::write_json(to_json(*read)),
            R"({"schemaVersion":2,"workspaceId":"20000000-0000-0000-0000-000000000001","tabs":[],)"
            R"("activeTabId":null,"fullscreenLeafId":null})");

  // Leaf 102 is in the active tab but is not the focused leaf, which is 101, so the two ids differ
  // and a mix-up between them would show.
  WorkspacePaneState state = state_of(2);
  state.fullscreen_leaf_id = pane_state_id(102);
  const std::string text = core::write_json(to_json(state));
  // Pins the names and order of the first tab members, which the round trip below would not notice
  // if both directions changed together.
  EXPECT_TRUE(text.find(R"("tabs":[{"id":"20000000-0000-0000-0000-000000000001","title":"Tab","root":{)") !=
              std::string::npos)
      << text;
  auto back = parse_workspace_pane_state(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, state);
  // Reading does not validate, so this is checked separately.
  EXPECT_TRUE(back->validate());
}

TEST(WorkspacePaneStateJson, ReadingRefusesWhatTheFormForbids) {
  // One id serves as workspace, tab, node and thread id alike, because the reader does not compare
  // ids with each other.
  const std::string ws = R"("20000000-0000-0000-0000-000000000001")";
  struct Case {
    std::string text;
    bool ok;
  };
  // Versions 1 and 3 are read successfully, since the version number is checked by validate. 65536
  // does not fit the 16-bit field, and -1 and 2.0 are not unsigned integers. The tab that is
  // refused lacks a title. The two array cases differ in length: five places are read, four are
  // refused.
  const Case cases[] = {
      {R"({"schemaVersion":1,"workspaceId":)" + ws + R"(,"tabs":[]})", true},
      {R"({"schemaVersion":3,"workspaceId":)" + ws + R"(,"tabs":[]})", true},
      {R"({"schemaVersion":65536,"workspaceId":)" + ws + R"(,"tabs":[]})", false},
      {R"({"schemaVersion":-1,"workspaceId":)" + ws + R"(,"tabs":[]})", false},
      {R"({"schemaVersion":2.0,"workspaceId":)" + ws + R"(,"tabs":[]})", false},
      {R"({"schemaVersion":2,"workspaceId":)" + ws + R"(,"tabs":[],"extra":1})", false},
      {R"({"schemaVersion":2,"workspaceId":)" + ws + R"(,"tabs":[],"activeTabId":null,"fullscreenLeafId":null})", true},
      {R"({"schemaVersion":2,"workspaceId":)" + ws + R"(})", false},
      {R"({"schemaVersion":2,"workspaceId":)" + ws + R"(,"tabs":[{"id":)" + ws + R"(,"root":["leaf",)" + ws +
           R"(,["thread",)" + ws + R"(]],"focusedLeafId":)" + ws + "}]}",
       false},
      {R"([2,)" + ws + R"(,[[)" + ws + R"(,"t",["leaf",)" + ws + R"(,["thread",)" + ws + R"(]],)" + ws +
           R"(]],null,null])",
       true},
      {R"([2,)" + ws + R"(,[],null])", false},
      {R"({"schemaVersion":2,"workspaceId":)" + ws + R"(,"tabs":[],"tabs":[]})", false},
  };
  for (const auto& c : cases) {
    auto read = parse_workspace_pane_state(c.text);
    // The message is built when the result is not the expected one, which includes a read that
    // wrongly succeeded, so error() is called only if there is an error.
    EXPECT_EQ(read.has_value(), c.ok) << c.text << (read ? "" : "\n" + read.error().to_string());
  }
}

TEST(WorkspacePaneStateJson, DeeplyNestedTextIsRefusedBeforeAnyTreeIsBuilt) {
  std::string deep = R"({"schemaVersion":2,"workspaceId":"20000000-0000-0000-0000-000000000001","tabs":[)";
  // The brackets are never closed, so the text is also incomplete. Looking for the nesting message
  // shows that the depth limit stopped the parser before it reached the end of the text.
  deep += std::string(100'000, '[');
  auto read = parse_workspace_pane_state(deep);
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().message.find("nesting deeper"), std::string::npos) << read.error().to_string();
}

}  // namespace
}  // namespace vz::domain
