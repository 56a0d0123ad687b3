/*
 * Checks the pane area of a workspace and converts it to and from JSON. The check has two levels:
 * PaneLayout::validate looks at one tree and the leaves named in it, and
 * WorkspacePaneState::validate runs that for each tab, then compares ids across tabs. The readers
 * call neither, so a state that was read successfully can still be invalid.
 */
#include "domain/shell/workspace_pane_state.hpp"

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "domain/value_json.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::domain {
namespace {

// The length is counted in Unicode scalar values, not bytes: a title of 100 two-byte characters
// takes 200 bytes and still fits.
bool valid_tab_title(std::string_view title) {
  return core::scalar_count(title) <= kMaxPaneTabTitleChars && !core::has_control(title);
}

// Adds `ids` to `seen`; false when one of them was there already, from an
// earlier tab.
bool add_unseen(std::unordered_set<core::Uuid>& seen, const std::vector<core::Uuid>& ids) {
  // Nothing is inserted until the loop has ended, so a repeat within `ids` itself is not noticed
  // here.
  for (const core::Uuid& id : ids) {
    if (seen.contains(id)) return false;
  }
  seen.insert(ids.begin(), ids.end());
  return true;
}

namespace codec = core::codec;

constexpr auto kPaneNode = codec::custom<PaneNode>(
    [](const core::Json& value, const std::string& path) { return read_pane_node(value, path); },
    [](const PaneNode& node) { return to_json(node); });

// The field order is part of the format: the positional form is read as [id, title, root,
// focusedLeafId], so moving a field would change what stored arrays mean.
constexpr auto kTab =
    codec::record<PaneTab>("PaneTab", {.positional = codec::Positional::Allowed}, codec::field("id", &PaneTab::id),
                           codec::field("title", &PaneTab::title), codec::field("root", &PaneTab::root, kPaneNode),
                           codec::field("focusedLeafId", &PaneTab::focused_leaf_id));

// In an object the last two members may be left out and read as absent. The positional form needs
// all five places, with null for an absent id.
constexpr auto kPaneState = codec::record<WorkspacePaneState>(
    "WorkspacePaneState", {.positional = codec::Positional::Allowed},
    codec::field("schemaVersion", &WorkspacePaneState::schema_version),
    codec::field("workspaceId", &WorkspacePaneState::workspace_id),
    codec::field("tabs", &WorkspacePaneState::tabs, codec::array_of(codec::nested(kTab))),
    codec::field("activeTabId", &WorkspacePaneState::active_tab_id),
    codec::field("fullscreenLeafId", &WorkspacePaneState::fullscreen_leaf_id));

}  // namespace

bool PaneLayout::validate() const {
  // These sets start empty on each call, so they know only this tree. Ids shared between tabs are
  // found by WorkspacePaneState::validate.
  std::unordered_set<core::Uuid> node_ids;
  std::unordered_set<core::Uuid> occupant_ids;
  std::size_t visited = 0;
  if (!root.validate_into(node_ids, occupant_ids, 0, visited)) return false;
  // contains_leaf never matches a split's own id, so an id naming a split
  // (the root included) is refused here.
  if (!root.contains_leaf(focused_leaf_id)) return false;
  return !fullscreen_leaf_id || root.contains_leaf(*fullscreen_leaf_id);
}

bool WorkspacePaneState::validate() const {
  if (schema_version != kWorkspacePaneStateSchemaVersion) return false;
  if (workspace_id.is_nil()) return false;
  if (tabs.size() > kMaxPaneTabs) return false;
  // Without tabs there is nothing either id could name, so both must be absent. With tabs, an
  // active one is required.
  if (tabs.empty()) return !active_tab_id && !fullscreen_leaf_id;
  if (!active_tab_id) return false;
  // Points into `tabs`, which this const method does not change, and is needed again for the full
  // screen check at the end.
  const PaneTab* active = nullptr;
  for (const PaneTab& tab : tabs) {
    if (tab.id == *active_tab_id) {
      active = &tab;
      break;
    }
  }
  if (active == nullptr) return false;

  std::unordered_set<core::Uuid> tab_ids;
  std::unordered_set<core::Uuid> node_ids;
  std::unordered_set<core::Uuid> occupant_ids;
  for (const PaneTab& tab : tabs) {
    if (tab.id.is_nil() || !tab_ids.insert(tab.id).second) return false;
    if (!valid_tab_title(tab.title)) return false;
    // No full screen leaf is passed, because that id belongs to the whole state. Passing it here
    // would refuse each tab that does not hold the leaf.
    if (!PaneLayout{tab.root, tab.focused_leaf_id, std::nullopt}.validate()) return false;
    std::vector<core::Uuid> ids;
    tab.root.collect_node_ids(ids);
    if (!add_unseen(node_ids, ids)) return false;
    ids.clear();
    tab.root.collect_occupant_ids(ids);
    // Nil is tested before the comparison with earlier tabs, so a single nil occupant is enough to
    // refuse the state.
    for (const core::Uuid& id : ids) {
      if (id.is_nil()) return false;
    }
    if (!add_unseen(occupant_ids, ids)) return false;
  }
  // `active` is not null here. Only its tree is searched, so a leaf of another tab cannot be shown
  // full screen.
  return !fullscreen_leaf_id || active->root.contains_leaf(*fullscreen_leaf_id);
}

core::Json to_json(const PaneTab& tab) { return kTab.write(tab); }

core::Json to_json(const WorkspacePaneState& state) { return kPaneState.write(state); }

std::expected<PaneTab, core::JsonError> read_pane_tab(const core::Json& value, const std::string& path) {
  return kTab.read(value, path);
}

std::expected<WorkspacePaneState, core::JsonError> read_workspace_pane_state(const core::Json& value,
                                                                             const std::string& path) {
  return kPaneState.read(value, path);
}

std::expected<WorkspacePaneState, core::JsonError> parse_workspace_pane_state(std::string_view text) {
  return read_json_text<WorkspacePaneState>(
      text, [](const core::Json& value, const std::string& path) { return read_workspace_pane_state(value, path); });
}

}  // namespace vz::domain
