#pragma once

// One tab of the older Mac application's workspace layout as a `PaneTab` of
// this application: its split tree converted node by node (at most 17
// levels and 64 nodes, the limits the layout checks enforce), ratios from
// the older sizes or equal shares, a split left with one child replaced by
// that child, every id derived from the older UUIDs so that a rerun gives
// the same tab, the focused leaf and the title chosen. Leaves resolve
// through the pane record index (pane_records.hpp); an occupant already
// placed in the same workspace drops its later leaf.
//
// A tab object: {"id", "root", "focusedPaneID", "customTitle"}. A node:
// {"kind": "split", "axis": "horizontal" | "vertical", "id", "sizes",
// "children"} or {"kind": "leaf", "paneID"}.
//
// Blocking, through `convert_terminal`.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "domain/shell/workspace_pane_state.hpp"
#include "import/legacy_swift_migration/profile_items/pane_records.hpp"

namespace vz::import::legacy_swift_migration::layouts {

inline constexpr std::size_t kMaxTabTitleChars = 100;

// The occupant ids (terminal sessions, threads) placed in one workspace.
using OccupantSet = std::unordered_set<core::Uuid>;

// The tab's older UUID and the converted tab; none drops the tab.
std::optional<std::pair<core::Uuid, domain::PaneTab>> convert_tab(const core::Json& tab, const PaneRecordIndex& panes,
                                                                  OccupantSet& occupants, LayoutContext& context,
                                                                  Tally& tally);

// The bookkeeping of one tab while its tree converts.
struct TabWalk {
  std::size_t nodes = 0;
  std::optional<std::string> title;
};

std::optional<domain::PaneNode> convert_node(const core::Json& node, const PaneRecordIndex& panes,
                                             OccupantSet& occupants, std::size_t depth, TabWalk& walk,
                                             LayoutContext& context, Tally& tally);

}  // namespace vz::import::legacy_swift_migration::layouts
