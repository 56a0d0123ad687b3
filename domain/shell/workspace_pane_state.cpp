// unity-build: excluded (defines valid_title, which chat/chat_item.cpp defines for the whole domain)
#include "domain/shell/workspace_pane_state.hpp"

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "domain/value_json.hpp"
#include "libs/core/unicode.hpp"

namespace vz::domain {
namespace {

bool valid_title(std::string_view title) {
  return core::scalar_count(title) <= kMaxPaneTabTitleChars && !core::has_control(title);
}

// Adds `ids` to `seen`; false when one of them was there already, from an
// earlier tab.
bool add_unseen(std::unordered_set<core::Uuid>& seen, const std::vector<core::Uuid>& ids) {
  for (const core::Uuid& id : ids) {
    if (seen.contains(id)) return false;
  }
  seen.insert(ids.begin(), ids.end());
  return true;
}

}  // namespace

bool PaneLayout::validate() const {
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
  if (tabs.empty()) return !active_tab_id && !fullscreen_leaf_id;
  if (!active_tab_id) return false;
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
    if (!valid_title(tab.title)) return false;
    if (!PaneLayout{tab.root, tab.focused_leaf_id, std::nullopt}.validate()) return false;
    std::vector<core::Uuid> ids;
    tab.root.collect_node_ids(ids);
    if (!add_unseen(node_ids, ids)) return false;
    ids.clear();
    tab.root.collect_occupant_ids(ids);
    for (const core::Uuid& id : ids) {
      if (id.is_nil()) return false;
    }
    if (!add_unseen(occupant_ids, ids)) return false;
  }
  return !fullscreen_leaf_id || active->root.contains_leaf(*fullscreen_leaf_id);
}

core::Json to_json(const PaneTab& tab) {
  core::Json out = core::Json::object();
  out["id"] = uuid_json(tab.id);
  out["title"] = tab.title;
  out["root"] = to_json(tab.root);
  out["focusedLeafId"] = uuid_json(tab.focused_leaf_id);
  return out;
}

core::Json to_json(const WorkspacePaneState& state) {
  core::Json out = core::Json::object();
  out["schemaVersion"] = state.schema_version;
  out["workspaceId"] = uuid_json(state.workspace_id);
  core::Json tabs = core::Json::array();
  for (const PaneTab& tab : state.tabs) tabs.push_back(to_json(tab));
  out["tabs"] = std::move(tabs);
  out["activeTabId"] = optional_uuid_json(state.active_tab_id);
  out["fullscreenLeafId"] = optional_uuid_json(state.fullscreen_leaf_id);
  return out;
}

std::expected<PaneTab, core::JsonError> read_pane_tab(const core::Json& value, const std::string& path) {
  static constexpr std::string_view kNames[] = {"id", "title", "root", "focusedLeafId"};
  core::JsonObjectReader reader(value, path, "PaneTab", kNames);
  PaneTab tab;
  tab.id = uuid_member(reader, "id");
  tab.title = reader.string("title");
  if (auto root = reader.nested<PaneNode>("root", read_pane_node)) tab.root = std::move(*root);
  tab.focused_leaf_id = uuid_member(reader, "focusedLeafId");
  if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
  return tab;
}

std::expected<WorkspacePaneState, core::JsonError> read_workspace_pane_state(const core::Json& value,
                                                                             const std::string& path) {
  static constexpr std::string_view kNames[] = {"schemaVersion", "workspaceId", "tabs", "activeTabId",
                                                "fullscreenLeafId"};
  core::JsonObjectReader reader(value, path, "WorkspacePaneState", kNames);
  WorkspacePaneState state;
  state.schema_version = reader.integer_as<std::uint16_t>("schemaVersion");
  state.workspace_id = uuid_member(reader, "workspaceId");
  auto tabs = reader.nested<std::vector<PaneTab>>("tabs", [](const core::Json& list, const std::string& p) {
    return core::read_array<PaneTab>(list, p, read_pane_tab);
  });
  if (tabs) state.tabs = std::move(*tabs);
  state.active_tab_id = optional_uuid_member(reader, "activeTabId");
  state.fullscreen_leaf_id = optional_uuid_member(reader, "fullscreenLeafId");
  if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
  return state;
}

std::expected<WorkspacePaneState, core::JsonError> parse_workspace_pane_state(std::string_view text) {
  return read_json_text<WorkspacePaneState>(
      text, [](const core::Json& value, const std::string& path) { return read_workspace_pane_state(value, path); });
}

}  // namespace vz::domain
