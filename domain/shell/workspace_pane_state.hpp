#pragma once

// The whole pane area of one workspace: its tabs in order, each with a title,
// a layout tree and a focused leaf; the active tab; and optionally the one
// leaf of the active tab shown full screen. The database keeps one state per
// workspace; the window, the layout commands and the migration all pass a
// state through `WorkspacePaneState::validate` before accepting it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/shell/pane_layout.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::domain {

inline constexpr std::uint16_t kWorkspacePaneStateSchemaVersion = 2;
inline constexpr std::size_t kMaxPaneTabs = 32;
inline constexpr std::size_t kMaxPaneTabTitleChars = 100;

// One tree with its focus, as a check sees it. A view over a tree that its
// owner keeps; it is not stored on its own.
struct PaneLayout {
  const PaneNode& root;
  core::Uuid focused_leaf_id;
  std::optional<core::Uuid> fullscreen_leaf_id;

  // The tree passes the structural checks and both ids name leaves of it.
  bool validate() const;
};

struct PaneTab {
  core::Uuid id;
  std::string title;  // may be empty; no control characters
  PaneNode root;
  core::Uuid focused_leaf_id;

  friend bool operator==(const PaneTab&, const PaneTab&) = default;
};

struct WorkspacePaneState {
  std::uint16_t schema_version = kWorkspacePaneStateSchemaVersion;
  core::Uuid workspace_id;
  std::vector<PaneTab> tabs;  // in tab order
  std::optional<core::Uuid> active_tab_id;
  std::optional<core::Uuid> fullscreen_leaf_id;

  // Answers only valid or invalid; callers decide what a failure means
  // (saving refuses the layout, loading treats the document as damaged).
  bool validate() const;

  friend bool operator==(const WorkspacePaneState&, const WorkspacePaneState&) = default;
};

// {"schemaVersion", "workspaceId", "tabs", "activeTabId", "fullscreenLeafId"},
// the last two always written (null when absent).
core::Json to_json(const PaneTab& tab);
core::Json to_json(const WorkspacePaneState& state);

// Reading refuses unknown and repeated members and takes the positional array
// form as well; it applies none of the limits.
std::expected<PaneTab, core::JsonError> read_pane_tab(const core::Json& value, const std::string& path = "$");
std::expected<WorkspacePaneState, core::JsonError> read_workspace_pane_state(const core::Json& value,
                                                                             const std::string& path = "$");
// The stored document's text, through the strict parser.
std::expected<WorkspacePaneState, core::JsonError> parse_workspace_pane_state(std::string_view text);

}  // namespace vz::domain
