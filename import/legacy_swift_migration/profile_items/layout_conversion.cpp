/*
 * Converts one tab's JSON into a PaneTab by walking its tree depth first. convert_tab starts
 * convert_node at depth 0, which hands each node to convert_split or convert_leaf, and a split
 * calls convert_node again for its children. An empty optional drops just that subtree, and the
 * tab goes only when nothing of its tree is left. TabWalk lasts for one tab, whereas the occupant
 * set and the tally belong to the caller, so earlier tabs can affect later ones. Children must be
 * visited in document order, because the first leaf to be kept claims its occupant and supplies
 * the default title.
 */
#include "import/legacy_swift_migration/profile_items/layout_conversion.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "libs/core/text/unicode.hpp"

namespace vz::import::legacy_swift_migration::layouts {
namespace {

using Reason = MigrationReason;

// Matches the two words exactly. Any other axis gives none, and the split is then dropped with
// everything below it.
std::optional<domain::PaneAxis> axis_of(const core::Json& node) {
  const core::Json* axis = core::find_member(node, "axis");
  if (axis == nullptr || !axis->is_string()) return std::nullopt;
  if (*axis == "horizontal") return domain::PaneAxis::Horizontal;
  if (*axis == "vertical") return domain::PaneAxis::Vertical;
  return std::nullopt;
}

// The number entries of "sizes", in order; other entries are left out.
std::vector<double> sizes_of(const core::Json& node) {
  std::vector<double> sizes;
  const core::Json* listed = core::find_member(node, "sizes");
  if (listed == nullptr || !listed->is_array()) return sizes;
  for (const core::Json& entry : *listed) {
    // Skipping an entry moves the later ones forward: [1, "x", 3] becomes {1, 3}, so of three
    // children the third has no size and all get equal shares.
    if (entry.is_number()) sizes.push_back(entry.get<double>());
  }
  return sizes;
}

// Weights over their sum, or equal shares when any weight is missing. The
// weights are taken relative to the largest first, so that sizes near the
// top of the number range cannot overflow the sum and give zero shares.
std::vector<double> ratios_of(const std::vector<double>& weights) {
  double largest = 0;
  bool complete = true;
  for (double weight : weights) {
    // A single weight of 0 makes the whole list incomplete, since a share cannot be worked out for
    // just one child.
    complete = complete && weight > 0;
    largest = std::max(largest, weight);
  }
  double sum = 0;
  // For 1.5e308 and 0.5e308 the relative weights are 1 and 1/3, their sum is 4/3 and the ratios
  // are 0.75 and 0.25. The division happens only when every weight is above 0, so largest is never
  // 0 here.
  for (double weight : weights) sum += complete ? weight / largest : 0;
  const double count = static_cast<double>(weights.size());
  std::vector<double> ratios;
  for (double weight : weights) ratios.push_back(complete && sum > 0 ? (weight / largest) / sum : 1.0 / count);
  return ratios;
}

std::optional<domain::PaneNode> convert_split(const core::Json& node, const PaneRecordIndex& panes,
                                              OccupantSet& occupants, std::size_t depth, TabWalk& walk,
                                              LayoutContext& context, Tally& tally) {
  const auto axis = axis_of(node);
  const auto id = uuid_member(node, "id");
  // Checked before any child is visited. A leaf claims its occupant as it converts, so refusing
  // the split afterwards would leave panes claimed that appear in no tree.
  if (!axis || !id) return std::nullopt;
  const std::vector<double> sizes = sizes_of(node);
  // Counted before the children, so that they see one place less. The place is not given back when
  // the split collapses, so the count may exceed the nodes kept but never falls below them.
  ++walk.nodes;
  const core::Json* children = core::find_member(node, "children");
  if (children == nullptr || !children->is_array() || children->empty()) return std::nullopt;
  std::vector<domain::PaneNode> kept;
  std::vector<double> weights;
  // k is the position in the older list, not in kept, so a dropped child does not shift the sizes.
  // With [1, 5, 3] and the middle child gone, the weights are 1 and 3 and the ratios 0.25 and
  // 0.75.
  for (std::size_t k = 0; k < children->size(); ++k) {
    auto child = convert_node((*children)[k], panes, occupants, depth + 1, walk, context, tally);
    if (!child) continue;
    kept.push_back(std::move(*child));
    // An infinite size would turn into NaN when divided by itself in ratios_of, so it counts as
    // missing, as do zero and negative sizes.
    const bool sized = k < sizes.size() && std::isfinite(sizes[k]) && sizes[k] > 0;
    weights.push_back(sized ? sizes[k] : 0);
  }
  if (kept.empty()) return std::nullopt;
  // The child takes the split's place under its own id; the split's id, axis and sizes disappear.
  if (kept.size() == 1) return std::move(kept.front());
  return domain::PaneNode::split(derived_id("layout-split", *id), *axis, std::move(kept), ratios_of(weights));
}

// The leaf's occupant and its title; none drops the leaf.
std::optional<std::pair<domain::PaneKind, std::string>> leaf_occupant(const core::Uuid& pane_id,
                                                                      const PaneRecordIndex& panes,
                                                                      LayoutContext& context, Tally& tally) {
  const auto found = panes.find(pane_id);
  if (found == panes.end()) {
    tally.note(Reason::PaneNotSupported);
    return std::nullopt;
  }
  const PaneRecord& record = found->second;
  if (record.kind == "thread") {
    std::optional<core::Uuid> thread;
    // The map is optional. A null pointer and a pane missing from the map both lead to a fresh
    // thread.
    if (context.pane_threads != nullptr) {
      if (const auto carried = context.pane_threads->find(pane_id); carried != context.pane_threads->end()) {
        thread = carried->second;
      }
    }
    if (!thread) {
      tally.note(Reason::ThreadPaneStartsFresh);
      // Derived from the pane's UUID and not random, so a rerun gives the pane the same thread id.
      thread = derived_id("layout-thread", pane_id);
    }
    return std::pair<domain::PaneKind, std::string>(domain::ThreadPane{.thread_id = *thread}, "Thread");
  }
  if (record.kind == "browser") {
    tally.note(Reason::BrowserAddressNotKept);
    return std::nullopt;
  }
  if (record.kind != "terminal") {
    tally.note(Reason::PaneNotSupported);
    return std::nullopt;
  }
  auto terminal = convert_terminal(pane_id, *record.payload, context, tally);
  if (!terminal) return std::nullopt;
  return std::pair<domain::PaneKind, std::string>(std::move(terminal->occupant), std::move(terminal->leaf_title));
}

std::optional<domain::PaneNode> convert_leaf(const core::Json& node, const PaneRecordIndex& panes,
                                             OccupantSet& occupants, TabWalk& walk, LayoutContext& context,
                                             Tally& tally) {
  const auto pane_id = uuid_member(node, "paneID");
  if (!pane_id) return std::nullopt;
  auto occupant = leaf_occupant(*pane_id, panes, context, tally);
  if (!occupant) return std::nullopt;
  // Comes before the node count and the title, so a repeated pane uses up no place in the tree and
  // cannot name the tab. The drop itself adds no reason to the tally.
  if (!occupants.insert(domain::occupant_id(occupant->first)).second) return std::nullopt;
  ++walk.nodes;
  // Set once, by the first leaf kept. Later leaves leave it alone.
  if (!walk.title) walk.title = std::move(occupant->second);
  return domain::PaneNode::leaf(derived_id("layout-leaf", *pane_id), std::move(occupant->first));
}

// Follows the first child down to a leaf. This relies on splits having children, which holds
// because convert_split builds one only from two or more.
core::Uuid first_leaf(const domain::PaneNode& root) {
  const domain::PaneNode* node = &root;
  while (const domain::PaneSplit* split = node->as_split()) node = &split->children.front();
  return node->id();
}

std::optional<std::string> custom_title(const core::Json& tab) {
  const core::Json* title = core::find_member(tab, "customTitle");
  if (title == nullptr || !title->is_string()) return std::nullopt;
  const std::string_view trimmed = core::trim_white_space(title->get_ref<const std::string&>());
  // Measured after trimming and in Unicode scalars, not bytes. A title that is too long is refused
  // rather than cut: 100 characters pass, 101 fall back to the first leaf's title.
  if (trimmed.empty() || core::scalar_count(trimmed) > kMaxTabTitleChars || core::has_control(trimmed)) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

}  // namespace

std::optional<domain::PaneNode> convert_node(const core::Json& node, const PaneRecordIndex& panes,
                                             OccupantSet& occupants, std::size_t depth, TabWalk& walk,
                                             LayoutContext& context, Tally& tally) {
  // Both limits are tested before a node is read, which also bounds the recursion on a deeply
  // nested document. Whatever lies past a limit is dropped without a reason, and the part already
  // converted is kept.
  if (depth > domain::kMaxPaneDepth || walk.nodes >= domain::kMaxPaneNodes || !node.is_object()) return std::nullopt;
  const core::Json* kind = core::find_member(node, "kind");
  if (kind == nullptr || !kind->is_string()) return std::nullopt;
  if (*kind == "split") return convert_split(node, panes, occupants, depth, walk, context, tally);
  if (*kind == "leaf") return convert_leaf(node, panes, occupants, walk, context, tally);
  return std::nullopt;
}

std::optional<std::pair<core::Uuid, domain::PaneTab>> convert_tab(const core::Json& tab, const PaneRecordIndex& panes,
                                                                  OccupantSet& occupants, LayoutContext& context,
                                                                  Tally& tally) {
  const auto id = uuid_member(tab, "id");
  if (!id) return std::nullopt;
  const core::Json* root_node = core::find_member(tab, "root");
  if (root_node == nullptr) return std::nullopt;
  // New for each tab, so the node limit and the default title start over while occupants carries
  // on from the tabs before.
  TabWalk walk;
  auto root = convert_node(*root_node, panes, occupants, 0, walk, context, tally);
  if (!root) return std::nullopt;
  // Must be worked out before root is moved into the tab below.
  core::Uuid focused = first_leaf(*root);
  if (const auto pane = uuid_member(tab, "focusedPaneID")) {
    const core::Uuid wanted = derived_id("layout-leaf", *pane);
    // The older focused pane may have been dropped or may belong to no leaf of this tab. Focus
    // then stays on the first leaf, so it always names a leaf in the tree.
    if (root->contains_leaf(wanted)) focused = wanted;
  }
  std::string title = custom_title(tab).value_or(walk.title.value_or(std::string()));
  domain::PaneTab converted{
      .id = derived_id("layout-tab", *id), .title = std::move(title), .root = std::move(*root), .focused_leaf_id = focused};
  return std::pair(*id, std::move(converted));
}

}  // namespace vz::import::legacy_swift_migration::layouts
