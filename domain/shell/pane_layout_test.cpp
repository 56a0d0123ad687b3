/*
 * Tests the pane layout tree: its structural checks, its id queries, and its JSON reading and
 * writing. Small builders make trees with numbered ids, and valid_tree runs the checks with fresh
 * id sets, so one case cannot affect the next. Building and judging are separate steps: the
 * builders can make trees that break the rules, and the JSON reader also accepts some trees that
 * the checks refuse. Writing is compared as exact text, so member order matters there.
 */
#include "domain/shell/pane_layout.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "tests/support/json_text.hpp"

namespace vz::domain {
namespace {

// Distinct, readable ids: n in the last bytes.
core::Uuid layout_id(unsigned n) {
  // The fixed first byte keeps the id from being nil even for n = 0. For n = 5001 (0x1389) the
  // last two bytes are 0x13 and 0x89. Only the low 16 bits of n are kept, so numbers must stay
  // below 65536 to be distinct.
  core::Uuid::ByteArray bytes{};
  bytes[0] = 0x10;
  bytes[14] = static_cast<std::uint8_t>(n >> 8);
  bytes[15] = static_cast<std::uint8_t>(n);
  return core::Uuid(bytes);
}

using vz::testing::json;
using vz::testing::repeat;

PaneNode terminal_leaf(unsigned node, unsigned session, std::optional<std::string> label = std::nullopt) {
  return PaneNode::leaf(layout_id(node), TerminalPane{layout_id(session), std::nullopt, std::move(label)});
}

// The id sets and the node counter live for one call, so uniqueness and the node limit apply
// within a single tree and cases can reuse the same numbers. The root is at depth 0.
bool valid_tree(const PaneNode& root) {
  std::unordered_set<core::Uuid> node_ids;
  std::unordered_set<core::Uuid> occupant_ids;
  std::size_t visited = 0;
  return root.validate_into(node_ids, occupant_ids, 0, visited);
}

// A split of `count` terminal leaves sharing the extent equally.
PaneNode fan(std::size_t count) {
  // The split itself counts as a node, so a fan of 63 leaves makes a tree of 64 nodes.
  std::vector<PaneNode> children;
  for (unsigned i = 0; i < count; ++i) children.push_back(terminal_leaf(100 + i, 500 + i));
  return PaneNode::split(layout_id(1), PaneAxis::Vertical, std::move(children),
                         std::vector<double>(count, 1.0 / count));
}

// Splits nested so that the deepest leaf has depth `depth`.
PaneNode chain(std::size_t depth) {
  // Starts from a leaf at depth 0 and pushes it one level down with each wrap; the split made last
  // is the root. chain(16) has 16 splits and 17 leaves, 33 nodes in all, well below the 64 that
  // fan shows to be valid, so only the depth can decide the verdict.
  PaneNode node = terminal_leaf(1000, 2000);
  for (unsigned level = 0; level < depth; ++level) {
    std::vector<PaneNode> children;
    children.push_back(std::move(node));
    children.push_back(terminal_leaf(3000 + level, 4000 + level));
    node = PaneNode::split(layout_id(5000 + level), PaneAxis::Horizontal, std::move(children), {0.5, 0.5});
  }
  return node;
}

// The number of ratios does not depend on the number of leaves, which lets a case build a split
// whose two lists differ in length.
PaneNode two_leaves(std::vector<double> ratios, std::size_t leaves = 2) {
  std::vector<PaneNode> children;
  for (unsigned i = 0; i < leaves; ++i) children.push_back(terminal_leaf(10 + i, 20 + i));
  return PaneNode::split(layout_id(1), PaneAxis::Vertical, std::move(children), std::move(ratios));
}

// Several refused ratio lists still sum to 1, such as 0.0 with 1.0 or -0.5 with 1.5, so they can
// fail only because of a single ratio. The split with one child likewise has a matching ratio of
// 1.0.
TEST(PaneLayoutCheck, RatiosNodesAndDepth) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    PaneNode tree;
    bool valid;
  };
  // The sums 1.001 and 0.999 get different verdicts because of double rounding around a tolerance
  // of 0.001: 1.001 - 1 comes out just below it, and 1 - 0.999 just above. The smallest subnormal
  // passes because it is greater than zero, and adding it to 1.0 gives exactly 1.0.
  const Case cases[] = {
      {"single leaf", terminal_leaf(1, 2), true},
      {"split with one child", two_leaves({1.0}, 1), false},
      {"halves", two_leaves({0.5, 0.5}), true},
      {"sum 1.001", two_leaves({0.5, 0.501}), true},
      {"sum 0.999", two_leaves({0.5, 0.499}), false},
      {"thirds", two_leaves({0.333, 0.333, 0.333}, 3), true},
      {"three children two ratios", two_leaves({0.5, 0.5}, 3), false},
      {"zero", two_leaves({0.0, 1.0}), false},
      {"negative zero", two_leaves({-0.0, 1.0}), false},
      {"negative", two_leaves({-0.5, 1.5}), false},
      {"nan", two_leaves({nan, 0.5}), false},
      {"infinity", two_leaves({inf, 0.5}), false},
      {"smallest subnormal", two_leaves({std::numeric_limits<double>::denorm_min(), 1.0}), true},
      {"64 nodes", fan(63), true},
      {"65 nodes", fan(64), false},
      {"depth 16", chain(16), true},
      {"depth 17", chain(17), false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_tree(c.tree), c.valid) << c.name;
}

TEST(PaneLayoutCheck, NodeAndOccupantIds) {
  // The enclosing split takes node id 1, so a leaf passed in with node id 1 collides with its own
  // parent.
  auto pair = [](PaneNode a, PaneNode b) {
    std::vector<PaneNode> children;
    children.push_back(std::move(a));
    children.push_back(std::move(b));
    return PaneNode::split(layout_id(1), PaneAxis::Vertical, std::move(children), {0.5, 0.5});
  };
  struct Case {
    const char* name;
    PaneNode tree;
    bool valid;
  };
  // Node ids and occupant ids are separate sets: 20 is a node in one leaf and a session in the
  // other, and the tree is valid. Occupants share one set whatever their kind, so a terminal and a
  // browser both using 30 are refused.
  const Case cases[] = {
      {"same node id twice", pair(terminal_leaf(7, 20), terminal_leaf(7, 21)), false},
      {"leaf reuses the split's id", pair(terminal_leaf(1, 20), terminal_leaf(2, 21)), false},
      {"nil node id", PaneNode::leaf(core::Uuid{}, ThreadPane{layout_id(2)}), false},
      {"nil occupant id", PaneNode::leaf(layout_id(1), ThreadPane{core::Uuid{}}), false},
      {"node id equals another leaf's occupant", pair(terminal_leaf(20, 21), terminal_leaf(22, 20)), true},
      {"terminal and browser share an occupant",
       pair(terminal_leaf(2, 30), PaneNode::leaf(layout_id(3), BrowserPane{layout_id(30)})), false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_tree(c.tree), c.valid) << c.name;
}

TEST(PaneLayoutCheck, TerminalLabelsAndRuntimeTexts) {
  const std::string nbsp = "\xC2\xA0";
  struct LabelCase {
    std::optional<std::string> label;
    bool valid;
  };
  // Length is counted in characters, not bytes: 80 copies of a four-byte emoji take 320 bytes and
  // pass, while 81 plain letters fail. An absent label is valid but an empty one is not. The
  // literal with U+0085, a control character, is split in two because a hex escape takes in every
  // hex digit that follows, and b is one.
  const LabelCase labels[] = {
      {repeat("\xF0\x9F\x98\x80", 80), true},
      {repeat("a", 81), false},
      {"", false},
      {" tab", false},
      {"tab" + nbsp, false},
      {"a\tb", false},
      {"a\xC2\x85"
       "b",
       false},
      {std::nullopt, true},
      {"build" + nbsp + "logs", true},
  };
  for (const auto& c : labels) EXPECT_EQ(valid_tree(terminal_leaf(1, 2, c.label)), c.valid) << c.label.value_or("-");

  const WorkspaceTerminalRuntime good{layout_id(9), AgentEngine::Codex, "Reviewer",
                                      std::nullopt, std::nullopt,       std::nullopt};
  EXPECT_TRUE(good.validate());
  // Applies a change to a copy of good, so each refusal below comes from a single member. Going
  // through a leaf shows that the tree checks reach into a terminal's runtime.
  auto with = [&](auto change) {
    WorkspaceTerminalRuntime runtime = good;
    change(runtime);
    return PaneNode::leaf(layout_id(1), TerminalPane{layout_id(2), runtime, std::nullopt});
  };
  EXPECT_TRUE(valid_tree(with([](auto&) {})));
  EXPECT_FALSE(valid_tree(with([](auto& r) { r.pane_id = core::Uuid{}; })));
  EXPECT_FALSE(valid_tree(with([](auto& r) { r.display_name = ""; })));
  EXPECT_FALSE(valid_tree(with([](auto& r) { r.role_label = repeat("r", 33); })));
  EXPECT_TRUE(valid_tree(with([](auto& r) { r.role_label = repeat("r", 32); })));
  EXPECT_FALSE(valid_tree(with([](auto& r) { r.work_title = repeat("w", 81); })));
  EXPECT_FALSE(valid_tree(with([](auto& r) { r.agent_name = repeat("n", 65); })));
  EXPECT_FALSE(valid_tree(with([](auto& r) { r.display_name = repeat("d", 256); })));
}

TEST(PaneLayoutQueries, CollectAndContain) {
  const PaneNode tree = two_leaves({0.5, 0.5});
  std::vector<core::Uuid> nodes;
  tree.collect_node_ids(nodes);
  EXPECT_EQ(nodes, (std::vector<core::Uuid>{layout_id(1), layout_id(10), layout_id(11)}));
  std::vector<core::Uuid> occupants;
  tree.collect_occupant_ids(occupants);
  EXPECT_EQ(occupants, (std::vector<core::Uuid>{layout_id(20), layout_id(21)}));
  EXPECT_TRUE(tree.contains_leaf(layout_id(11)));
  EXPECT_FALSE(tree.contains_leaf(layout_id(1)));   // the split itself
  EXPECT_FALSE(tree.contains_leaf(layout_id(20)));  // an occupant, not a node

  // chain(3) has splits 5000, 5001 and 5002, with 5002 as the root and leaf 1000 at the bottom.
  // The search has to pass through the inner splits without matching them.
  const PaneNode nested = chain(3);
  EXPECT_FALSE(nested.contains_leaf(layout_id(5001)));  // a split inside the tree
  EXPECT_TRUE(nested.contains_leaf(layout_id(1000)));
}

TEST(PaneLayoutJson, WritesAbsentMembersAsTheFormFixes) {
  EXPECT_EQ(core::write_json(to_json(terminal_leaf(1, 2))),
            R"({"type":"leaf","id":"10000000-0000-0000-0000-000000000001",)"
            R"("occupant":{"kind":"terminal","sessionId":"10000000-0000-0000-0000-000000000002"}})");
  // The three absent texts are not written alike: the role label and work title appear as null,
  // while the agent name is left out altogether.
  const WorkspaceTerminalRuntime runtime{layout_id(9), AgentEngine::ClaudeCode, "Lead", std::nullopt, std::nullopt,
                                         std::nullopt};
  EXPECT_EQ(core::write_json(to_json(runtime)),
            R"({"kind":"workspaceLaunch","paneId":"10000000-0000-0000-0000-000000000009","engine":"claude-code",)"
            R"("displayName":"Lead","roleLabel":null,"workTitle":null})");
  EXPECT_EQ(core::write_json(to_json(PaneKind{CanvasPane{layout_id(3)}})),
            R"({"kind":"canvas","canvasId":"10000000-0000-0000-0000-000000000003"})");
  const std::string split = core::write_json(to_json(two_leaves({0.25, 0.75})));
  EXPECT_TRUE(split.starts_with(R"({"type":"split","id":"10000000-0000-0000-0000-000000000001","axis":"vertical",)"
                                R"("children":[{"type":"leaf",)"))
      << split;
  EXPECT_TRUE(split.ends_with(R"(}}],"ratios":[0.25,0.75]})")) << split;
}

TEST(PaneLayoutJson, EveryOccupantRoundTrips) {
  WorkspaceTerminalRuntime runtime{layout_id(9), AgentEngine::GitHubCopilot, "Lead", "QA", "Fix the build", "Scout"};
  std::vector<PaneNode> children;
  children.push_back(PaneNode::leaf(layout_id(10), TerminalPane{layout_id(20), runtime, "main"}));
  children.push_back(PaneNode::leaf(layout_id(11), BrowserPane{layout_id(21)}));
  children.push_back(PaneNode::leaf(layout_id(12), ThreadPane{layout_id(22)}));
  children.push_back(PaneNode::leaf(layout_id(13), FilesPane{layout_id(23)}));
  children.push_back(PaneNode::leaf(layout_id(14), AppsPane{layout_id(24)}));
  children.push_back(PaneNode::leaf(layout_id(15), CanvasPane{layout_id(25)}));
  const PaneNode tree =
      PaneNode::split(layout_id(1), PaneAxis::Horizontal, std::move(children), {0.1, 0.2, 0.3, 0.15, 0.15, 0.1});
  const std::string text = core::write_json(to_json(tree));
  auto read = read_pane_node(json(text));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, tree);
  EXPECT_EQ(core::write_json(to_json(*read)), text);
}

TEST(PaneLayoutJson, ReadingAcceptsAliasesPositionsAndGatheredForms) {
  const std::string session = R"("10000000-0000-0000-0000-000000000002")";
  auto snake = read_pane_kind(json(R"({"kind":"terminal","session_id":)" + session + "}"));
  ASSERT_TRUE(snake.has_value()) << snake.error().to_string();
  EXPECT_EQ(core::write_json(to_json(*snake)), R"({"kind":"terminal","sessionId":)" + session + "}");

  struct Case {
    std::string text;
    bool ok;
  };
  // Members can come in any order, but both spellings of one member together are refused, as are
  // unknown members. Tags are case-sensitive. In array form a terminal may drop its runtime and
  // label from the end, while a files pane has nothing after its id, so an extra null fails. A
  // runtime object may leave out the work title, but a runtime array must hold its place with
  // null.
  const Case occupants[] = {
      {R"({"sessionId":)" + session + R"(,"kind":"terminal"})", true},
      {R"({"kind":"terminal","sessionId":)" + session + R"(,"session_id":)" + session + "}", false},
      {R"({"kind":"terminal","sessionId":)" + session + R"(,"extra":1})", false},
      {R"({"kind":"Terminal","sessionId":)" + session + "}", false},
      {R"({"kind":"browser","surface_id":"{10000000-0000-0000-0000-000000000002}"})", true},
      {R"({"kind":"browser","surfaceId":"urn:uuid:10000000-0000-0000-0000-000000000002"})", true},
      {R"({"kind":"browser","surfaceId":"10000000000000000000000000000002"})", true},
      {R"({"kind":"browser","surfaceId":"not-a-uuid"})", false},
      {R"({"kind":"apps","launcher_id":)" + session + "}", true},
      {R"({"kind":"thread"})", false},
      {R"(["terminal",)" + session + "]", true},
      {R"(["terminal",)" + session + R"(,null,"label"])", true},
      {R"(["terminal",)" + session + R"(,null,"label",1])", false},
      {R"(["terminal"])", false},
      {R"(["files",)" + session + R"(,null])", false},
      {R"({"kind":"terminal","sessionId":)" + session + R"(,"runtime":{"kind":"workspaceLaunch","pane_id":)" + session +
           R"(,"engine":{"codex":{}},"display_name":"Lead","role_label":null}})",
       true},
      {R"({"kind":"terminal","sessionId":)" + session + R"(,"runtime":["workspaceLaunch",)" + session +
           R"(,"codex","Lead",null,null]})",
       true},
      {R"({"kind":"terminal","sessionId":)" + session + R"(,"runtime":["workspaceLaunch",)" + session +
           R"(,"codex","Lead",null]})",
       false},
      {R"({"kind":"terminal","sessionId":)" + session + R"(,"runtime":{"kind":"workspaceLaunch","paneId":)" + session +
           R"(,"engine":"codex"}})",
       false},
  };
  for (const auto& c : occupants) {
    auto read = read_pane_kind(json(c.text));
    EXPECT_EQ(read.has_value(), c.ok) << c.text << (read ? "" : "\n" + read.error().to_string());
  }

  // An axis can be given by name, by index, or as an object with one member holding an empty
  // object or null. The index must be an integer in range, so both 2 and 0.0 fail.
  const Case axes[] = {{R"("vertical")", true},
                       {"1", true},
                       {R"({"horizontal":{}})", true},
                       {R"({"horizontal":null})", true},
                       {"2", false},
                       {R"("Vertical")", false},
                       {"-1", false},
                       {"0.0", false}};
  for (const auto& c : axes) EXPECT_EQ(read_pane_axis(json(c.text)).has_value(), c.ok) << c.text;
  EXPECT_EQ(read_pane_axis(json("1")), PaneAxis::Horizontal);

  // The type member is required but may come last. The split in array form reads although
  // valid_tree would refuse its single child, since reading does not apply the structural checks.
  // Its ratio is a whole number, which is accepted too.
  const Case nodes[] = {
      {R"({"id":"10000000-0000-0000-0000-000000000001","occupant":["thread",)" + session + "]}", false},
      {R"({"occupant":["thread",)" + session + R"(],"id":"10000000-0000-0000-0000-000000000001","type":"leaf"})", true},
      {R"(["split","10000000-0000-0000-0000-000000000001",0,[["leaf","10000000-0000-0000-0000-000000000003",)"
       R"(["thread",)" +
           session + R"(]]],[1]])",
       true},
      {R"({"type":"split","id":"10000000-0000-0000-0000-000000000001","axis":"vertical","children":[],)"
       R"("ratios":["0.5"]})",
       false},
  };
  for (const auto& c : nodes) {
    auto read = read_pane_node(json(c.text));
    EXPECT_EQ(read.has_value(), c.ok) << c.text << (read ? "" : "\n" + read.error().to_string());
  }
}

// A document of splits nested `levels` deep, built in memory (the text
// parser's own depth cap would stop it earlier). The deep member is added
// last: growing an object afterwards would copy what it holds.
core::Json nested_document(std::size_t levels) {
  // The same leaf, ids included, is used at each level. The repeated ids do no harm because the
  // reader leaves uniqueness to the checks.
  core::Json leaf = json(R"({"type":"leaf","id":"10000000-0000-0000-0000-000000000001",)"
                         R"("occupant":{"kind":"thread","threadId":"10000000-0000-0000-0000-000000000002"}})");
  const core::Json split_members =
      json(R"({"type":"split","id":"10000000-0000-0000-0000-000000000003","axis":"vertical","ratios":[0.5,0.5]})");
  core::Json node = leaf;
  for (std::size_t i = 0; i < levels; ++i) {
    // Copies only the small template that has no children. The growing node is moved, so the cost
    // of a level does not rise with depth.
    core::Json split = split_members;
    core::Json children = core::Json::array();
    children.push_back(std::move(node));
    children.push_back(leaf);
    split["children"] = std::move(children);
    node = std::move(split);
  }
  return node;
}

TEST(PaneLayoutJson, NestingIsCappedWhileReading) {
  // Within the cap the tree reads; the checks judge it afterwards.
  EXPECT_TRUE(read_pane_node(nested_document(kMaxPaneDepth + 1)).has_value());
  // The cap is inclusive: exactly kMaxPaneReadDepth levels of splits read, and one more fails.
  EXPECT_TRUE(read_pane_node(nested_document(kMaxPaneReadDepth)).has_value());
  auto over = read_pane_node(nested_document(kMaxPaneReadDepth + 1));
  // ASSERT ends the test here on a wrong result, because calling error() on an expected that holds
  // a value is undefined.
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().message.find("nested deeper"), std::string::npos) << over.error().to_string();
  // Far deeper than the stack could hold if the reader recursed first.
  auto hostile = read_pane_node(nested_document(20'000));
  ASSERT_FALSE(hostile.has_value());
  EXPECT_NE(hostile.error().message.find("nested deeper"), std::string::npos);
}

}  // namespace
}  // namespace vz::domain
