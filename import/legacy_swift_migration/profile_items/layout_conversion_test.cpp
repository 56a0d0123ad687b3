/*
 * Builds small tab documents as JSON text, converts them with convert_tab and checks the tree,
 * ids, focus, title and tallied reasons. The helpers leaf, split and tab nest to form a document,
 * and the numbers passed to them choose records from fixture_document. The occupant set lives as
 * long as the test and is not reset by convert, so a test clears it between independent
 * conversions and leaves it alone when it checks several tabs of one workspace.
 */
#include "import/legacy_swift_migration/profile_items/layout_conversion.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vz::import::legacy_swift_migration::testing::layout_tree_cases {
namespace {

using Reason = MigrationReason;
using Reasons = std::map<Reason, std::uint32_t>;

// Pane n of the fixture document: terminals 1-199, thread 200, browser 201,
// a "canvas" 202; 203 has no record.
std::string pane(int n) { return fmt::format("9a000000-0000-4000-8000-{:012}", n); }
core::Uuid pane_id(int n) { return core::Uuid::parse(pane(n)).value(); }
std::string split_id(int n) { return fmt::format("5b000000-0000-4000-8000-{:012}", n); }
constexpr std::string_view kTab = "7a000000-0000-4000-8000-000000000001";

std::string leaf(int n) { return fmt::format(R"({{"kind": "leaf", "paneID": "{}"}})", pane(n)); }
// sizes is inserted as raw JSON, so a case can pass something that is not an array. An empty
// string leaves the member out altogether.
std::string split(const std::vector<std::string>& children, std::string_view sizes = "", int id = 1,
                  std::string_view axis = "vertical") {
  std::string list;
  for (const std::string& child : children) list += (list.empty() ? "" : ",") + child;
  const std::string sized = sizes.empty() ? "" : fmt::format(R"(, "sizes": {})", sizes);
  return fmt::format(R"({{"kind": "split", "axis": "{}", "id": "{}"{}, "children": [{}]}})", axis, split_id(id), sized,
                     list);
}
// extra is raw JSON placed after the root and has to begin with its own comma.
std::string tab(const std::string& root, std::string_view extra = "") {
  return fmt::format(R"({{"id": "{}", "root": {}{}}})", kTab, root, extra);
}

core::Json fixture_document() {
  std::string panes;
  // Gives more terminals than a tree can hold, so tests of the limits can use a different pane for
  // every leaf and lose none as duplicates.
  for (int n = 1; n < 200; ++n) {
    panes += fmt::format(R"({{"kind": "terminal", "payload": {{"id": "{}"}}}},)", pane(n));
  }
  panes += fmt::format(R"({{"kind": "thread", "payload": {{"id": "{}", "thread": {{}}}}}},)", pane(200));
  panes += fmt::format(R"({{"kind": "browser", "payload": {{"id": "{}"}}}},)", pane(201));
  panes += fmt::format(R"({{"kind": "canvas", "payload": {{"id": "{}"}}}})", pane(202));
  return core::parse_json("{\"panes\": [" + panes + "]}").value();
}

// A chain of splits at depths 0 to 16, each holding a leaf and the next
// split; the last one holds two leaves at depth 17.
std::string deep_chain(int depth = 0) {
  // The two leaves at depth 17 are past the limit, so this split ends up empty and is dropped. Its
  // parent is left with leaf 16 alone and collapses into it, which leaves leaves 1 to 16.
  if (depth == 16) return split({leaf(100), leaf(101)}, "", depth + 1);
  return split({leaf(depth + 1), deep_chain(depth + 1)}, "", depth + 1);
}

// Counts occupants, which equals the number of leaves because each leaf holds one.
std::size_t leaf_count(const domain::PaneNode& node) {
  std::vector<core::Uuid> occupants;
  node.collect_occupant_ids(occupants);
  return occupants.size();
}

struct Converted {
  std::optional<std::pair<core::Uuid, domain::PaneTab>> tab;
  Tally tally;
};

class LayoutTrees : public ::testing::Test {
 protected:
  Converted convert(const std::string& text) {
    // The tally starts empty on every call, so the reasons compared belong to one conversion only.
    Converted out;
    out.tab = layouts::convert_tab(core::parse_json(text).value(), panes_, occupants_, context_, out.tally);
    return out;
  }

  // Declared before panes_ because the index is built from it. The records refer to their payload
  // through a pointer, so the document has to stay alive and unchanged while they are used.
  core::Json document_ = fixture_document();
  layouts::PaneRecordIndex panes_ = layouts::pane_records(document_);
  layouts::OccupantSet occupants_;
  // Empty at first, so a thread pane starts fresh unless a test adds an entry. context_ holds the
  // address of this map, so later entries are seen without building the context again.
  std::map<core::Uuid, core::Uuid> threads_;
  layouts::LayoutContext context_{.carried_panes = {},
                                  .local_root = std::nullopt,
                                  .legacy_path = "~/code/app",
                                  .saved_sessions = nullptr,
                                  .pane_threads = &threads_,
                                  .workspace_id = core::Uuid::parse("3c000000-0000-4000-8000-000000000001").value(),
                                  .fallback_updated_at_ms = 1,
                                  .remote = false};
};

TEST_F(LayoutTrees, GiveSplitsTheirRatiosOrEqualShares) {
  // For [3, 1] the weights relative to the largest are 1 and 1/3, their sum is 4/3 and the ratios
  // are 0.75 and 0.25. A zero, negative, absent or misplaced size gives equal shares for all
  // children, not just for the one it concerns.
  const std::vector<std::pair<std::string, std::vector<double>>> cases = {
      {split({leaf(1), leaf(2)}, "[3, 1]"), {0.75, 0.25}},
      {split({leaf(1), leaf(2)}, "[0, 1]"), {0.5, 0.5}},
      {split({leaf(1), leaf(2)}, "[-1, 1]"), {0.5, 0.5}},
      {split({leaf(1), leaf(2)}, "[0, 0]"), {0.5, 0.5}},
      // Sizes whose sum overflows keep their proportions.
      {split({leaf(1), leaf(2)}, "[1.5e308, 0.5e308]"), {0.75, 0.25}},
      {split({leaf(1), leaf(2)}), {0.5, 0.5}},
      {split({leaf(1), leaf(2)}, R"("wide")"), {0.5, 0.5}},
      {split({leaf(1), leaf(2), leaf(3)}, R"([1, "x", 3])"), {1.0 / 3, 1.0 / 3, 1.0 / 3}},
      // A dropped child keeps its position among the sizes.
      {split({leaf(1), leaf(201), leaf(2)}, "[1, 5, 3]"), {0.25, 0.75}},
  };
  for (const auto& [root, ratios] : cases) {
    // Every case places panes 1 and 2 again. Without the reset, the second case would find both
    // already taken and give no tab.
    occupants_.clear();
    const Converted converted = convert(tab(root));
    ASSERT_TRUE(converted.tab.has_value()) << root;
    const domain::PaneSplit* made = converted.tab->second.root.as_split();
    // A split that had collapsed to a leaf would give null here, so this also shows that at least
    // two children were kept.
    ASSERT_NE(made, nullptr) << root;
    EXPECT_EQ(made->id, derived_id("layout-split", core::Uuid::parse(split_id(1)).value()));
    ASSERT_EQ(made->ratios.size(), ratios.size()) << root;
    for (std::size_t i = 0; i < ratios.size(); ++i) EXPECT_DOUBLE_EQ(made->ratios[i], ratios[i]) << root;
  }
}

TEST_F(LayoutTrees, DropWhatCannotBeCarriedAndCollapseWhatRemains) {
  struct Case {
    std::string name;
    std::string tab;
    bool kept;
    Reasons reasons;
    // Keeps its default in the rows that expect no tab, because the leaf count is compared only
    // after a conversion that gave one.
    std::size_t leaves = 0;
  };
  // Malformed input, such as a bad id, axis or kind, is dropped without a reason. A well-formed
  // leaf whose pane cannot be carried leaves exactly one.
  const std::vector<Case> cases = {
      {"tab id", fmt::format(R"({{"id": "x", "root": {}}})", leaf(1)), false, {}},
      {"no root", fmt::format(R"({{"id": "{}"}})", kTab), false, {}},
      {"diagonal", tab(split({leaf(1), leaf(2)}, "", 1, "diagonal")), false, {}},
      {"no children", tab(split({})), false, {}},
      {"kind", tab(R"({"kind": "stack"})"), false, {}},
      {"leaf id", tab(R"({"kind": "leaf", "paneID": 7})"), false, {}},
      {"no record", tab(leaf(203)), false, {{Reason::PaneNotSupported, 1}}},
      {"canvas", tab(leaf(202)), false, {{Reason::PaneNotSupported, 1}}},
      {"browser", tab(leaf(201)), false, {{Reason::BrowserAddressNotKept, 1}}},
      {"one child left", tab(split({leaf(201), leaf(1)})), true, {{Reason::BrowserAddressNotKept, 1}}, 1},
      {"depth 17", tab(deep_chain()), true, {}, 16},
      {"70 nodes", tab(split([] {
         std::vector<std::string> leaves;
         // One split and 69 leaves make 70 nodes. The split takes the first of the 64 places, so
         // 63 leaves are kept and the last six are dropped without a reason.
         for (int n = 1; n <= 69; ++n) leaves.push_back(leaf(n));
         return leaves;
       }())),
       true, {}, 63},
  };
  for (const Case& c : cases) {
    occupants_.clear();
    const Converted converted = convert(c.tab);
    EXPECT_EQ(converted.tab.has_value(), c.kept) << c.name;
    // Compared before the early continue, so the reasons of dropped tabs are checked too.
    EXPECT_EQ(converted.tally.reasons, c.reasons) << c.name;
    if (!converted.tab) continue;
    const domain::PaneTab& made = converted.tab->second;
    EXPECT_EQ(leaf_count(made.root), c.leaves) << c.name;
    EXPECT_EQ(converted.tab->first, core::Uuid::parse(kTab).value());
    EXPECT_EQ(made.id, derived_id("layout-tab", core::Uuid::parse(kTab).value()));
    // A tree the conversion gives always passes the layout checks.
    domain::WorkspacePaneState state{.workspace_id = context_.workspace_id, .tabs = {made}, .active_tab_id = made.id};
    EXPECT_TRUE(state.validate()) << c.name;
  }
  // The collapsed split is the terminal leaf itself.
  occupants_.clear();
  const Converted collapsed = convert(tab(split({leaf(201), leaf(1)})));
  ASSERT_NE(collapsed.tab->second.root.as_leaf(), nullptr);
  // The root has the id derived from the pane, not the one derived from the split it replaced.
  EXPECT_EQ(collapsed.tab->second.root.id(), derived_id("layout-leaf", pane_id(1)));
}

TEST_F(LayoutTrees, ChooseTheFocusedLeafAndTheTitle) {
  // The thread comes first, so pane 200 and "Thread" are the defaults. A case that expects pane 1
  // or another title therefore shows that the tab's own members were used.
  const std::string root = split({leaf(200), leaf(1)});
  struct Case {
    std::string extra;
    int focused;
    std::string title;
  };
  // Pane 201 has a record but no leaf in this tab, and 4 is not a UUID string, so both fall back
  // to the first leaf. The custom titles cover trimming, the limit at 100 against 101 characters,
  // a control character and a title of spaces only.
  const std::vector<Case> cases = {
      {fmt::format(R"(, "focusedPaneID": "{}")", pane(1)), 1, "Thread"},
      {fmt::format(R"(, "focusedPaneID": "{}")", pane(201)), 200, "Thread"},
      {R"(, "focusedPaneID": 4, "customTitle": "  Mine  ")", 200, "Mine"},
      {fmt::format(R"(, "customTitle": "{}")", std::string(101, 'c')), 200, "Thread"},
      {fmt::format(R"(, "customTitle": "{}")", std::string(100, 'c')), 200, std::string(100, 'c')},
      {R"(, "customTitle": "a\tb")", 200, "Thread"},
      {R"(, "customTitle": "   ")", 200, "Thread"},
  };
  for (const Case& c : cases) {
    occupants_.clear();
    const Converted converted = convert(tab(root, c.extra));
    ASSERT_TRUE(converted.tab.has_value()) << c.extra;
    EXPECT_EQ(converted.tab->second.focused_leaf_id, derived_id("layout-leaf", pane_id(c.focused))) << c.extra;
    EXPECT_EQ(converted.tab->second.title, c.title) << c.extra;
  }
}

TEST_F(LayoutTrees, GiveThreadPanesTheirCarriedChatOrAFreshOne) {
  Converted fresh = convert(tab(leaf(200)));
  ASSERT_TRUE(fresh.tab.has_value());
  EXPECT_EQ(fresh.tally.reasons, (Reasons{{Reason::ThreadPaneStartsFresh, 1}}));
  EXPECT_EQ(std::get<domain::ThreadPane>(fresh.tab->second.root.as_leaf()->occupant).thread_id,
            derived_id("layout-thread", pane_id(200)));

  // Pane 200 may get another thread id this time, but clearing the set keeps the second conversion
  // independent of the first.
  occupants_.clear();
  const core::Uuid carried = core::Uuid::parse("c4000000-0000-4000-8000-000000000001").value();
  threads_[pane_id(200)] = carried;
  Converted kept = convert(tab(leaf(200)));
  ASSERT_TRUE(kept.tab.has_value());
  // A pane with a carried thread is complete, so ThreadPaneStartsFresh must not be noted.
  EXPECT_TRUE(kept.tally.reasons.empty());
  EXPECT_EQ(std::get<domain::ThreadPane>(kept.tab->second.root.as_leaf()->occupant).thread_id, carried);
}

TEST_F(LayoutTrees, PlaceEachOccupantOnceInAWorkspace) {
  // In one tab, the second leaf of the same pane is dropped without a
  // reason; so is the same pane in a later tab of the workspace.
  Converted first = convert(tab(split({leaf(1), leaf(1), leaf(2)})));
  ASSERT_TRUE(first.tab.has_value());
  EXPECT_EQ(leaf_count(first.tab->second.root), 2u);
  EXPECT_TRUE(first.tally.reasons.empty());
  // The set is deliberately not cleared: pane 2 was placed by the first tab, so this tab loses its
  // only leaf and is dropped as a whole.
  Converted second = convert(tab(leaf(2)));
  EXPECT_FALSE(second.tab.has_value());
  EXPECT_TRUE(second.tally.reasons.empty());
  // A tab reusing the first tab's split id converts; the workspace's own
  // check refuses the pair.
  Converted third = convert(tab(split({leaf(3), leaf(4)})));
  ASSERT_TRUE(third.tab.has_value());
  domain::PaneTab other = third.tab->second;
  // Both tabs come from the same older tab id and so have the same derived id. A new one here
  // leaves the shared split id as the clash that validate() has to refuse.
  other.id = core::Uuid::v4();
  domain::WorkspacePaneState state{
      .workspace_id = context_.workspace_id, .tabs = {first.tab->second, other}, .active_tab_id = other.id};
  EXPECT_FALSE(state.validate());
}

TEST_F(LayoutTrees, ConvertTheSameTabToTheSameIdentifiers) {
  // The inner split has a number of its own, because two splits with one id in the same tree would
  // get the same derived id.
  const std::string text = tab(split({leaf(1), split({leaf(2), leaf(200)}, "[2, 2]", 2, "horizontal")}, "[1, 3]"));
  const Converted once = convert(text);
  // Needed for a true rerun. With the panes still marked as placed, the second conversion would
  // drop every leaf and give no tab.
  occupants_.clear();
  const Converted again = convert(text);
  // Two empty results would also compare equal, so the first is checked to hold a tab.
  ASSERT_TRUE(once.tab.has_value());
  EXPECT_EQ(once.tab, again.tab);
  EXPECT_EQ(core::write_json(domain::to_json(once.tab->second.root)),
            core::write_json(domain::to_json(again.tab->second.root)));
  EXPECT_TRUE(once.tab->second.root.contains_leaf(derived_id("layout-leaf", pane_id(200))));
  // The inner split is part of the tree, but contains_leaf answers for leaves only. convert_tab
  // relies on this when it checks the focused pane.
  EXPECT_FALSE(once.tab->second.root.contains_leaf(derived_id("layout-split", core::Uuid::parse(split_id(2)).value())));
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration::testing::layout_tree_cases
