#pragma once

// The pane tree of one workspace tab: splits divide their area among two or
// more children in given proportions, leaves show one occupant each (a
// terminal, a browser surface, a chat thread, a files resource, an apps
// launcher or a canvas). Plain values: the window sends them, the database
// stores them inside the workspace's layout document, and every path that
// accepts a tree runs the checks here first (through WorkspacePaneState).
//
// Reading builds the value only; the limits are the checks' business. The
// reader does cap how deep splits may nest, so that a hostile document cannot
// drive the recursion arbitrarily deep before any check runs.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "domain/agent/agent_engine.hpp"
#include "domain/visible_text.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::domain {

inline constexpr std::size_t kMaxPaneNodes = 64;
inline constexpr std::size_t kMaxPaneDepth = 16;  // the root has depth 0
// Deeper than any tree the checks accept, so reading never refuses a tree
// that the checks would judge; it only bounds the recursion.
inline constexpr std::size_t kMaxPaneReadDepth = 2 * kMaxPaneDepth;
inline constexpr double kPaneRatioTolerance = 0.001;

inline constexpr std::size_t kMaxTerminalLabelChars = 80;
inline constexpr std::size_t kMaxDisplayNameChars = 255;
inline constexpr std::size_t kMaxRoleLabelChars = 32;
inline constexpr std::size_t kMaxWorkTitleChars = 80;
inline constexpr std::size_t kMaxAgentNameChars = 64;

enum class PaneAxis : std::uint8_t { Vertical, Horizontal };

// The launch record of a terminal pane started for a workspace launch seat
// (its one variant, "workspaceLaunch").
struct WorkspaceTerminalRuntime {
  core::Uuid pane_id;
  AgentEngine engine = AgentEngine::Terminal;
  std::string display_name;
  std::optional<std::string> role_label;
  std::optional<std::string> work_title;
  std::optional<std::string> agent_name;

  bool validate() const;

  friend bool operator==(const WorkspaceTerminalRuntime&, const WorkspaceTerminalRuntime&) = default;
};

// The occupants of a leaf. Each holds one UUID, its occupant id.
struct TerminalPane {
  core::Uuid session_id;
  std::optional<WorkspaceTerminalRuntime> runtime;
  std::optional<std::string> label;
  friend bool operator==(const TerminalPane&, const TerminalPane&) = default;
};
struct BrowserPane {
  core::Uuid surface_id;
  friend bool operator==(const BrowserPane&, const BrowserPane&) = default;
};
struct ThreadPane {
  core::Uuid thread_id;
  friend bool operator==(const ThreadPane&, const ThreadPane&) = default;
};
struct FilesPane {
  core::Uuid resource_id;
  friend bool operator==(const FilesPane&, const FilesPane&) = default;
};
struct AppsPane {
  core::Uuid launcher_id;
  friend bool operator==(const AppsPane&, const AppsPane&) = default;
};
struct CanvasPane {
  core::Uuid canvas_id;
  friend bool operator==(const CanvasPane&, const CanvasPane&) = default;
};

using PaneKind = std::variant<TerminalPane, BrowserPane, ThreadPane, FilesPane, AppsPane, CanvasPane>;

core::Uuid occupant_id(const PaneKind& occupant);

struct PaneNode;

struct PaneLeaf {
  core::Uuid id;
  PaneKind occupant;
  friend bool operator==(const PaneLeaf&, const PaneLeaf&) = default;
};

struct PaneSplit {
  core::Uuid id;
  PaneAxis axis = PaneAxis::Vertical;
  std::vector<PaneNode> children;  // owned; copying copies the subtree
  std::vector<double> ratios;      // one share per child, in child order
  friend bool operator==(const PaneSplit&, const PaneSplit&);
};

// A node of the tree. Copying copies the whole subtree.
struct PaneNode {
  std::variant<PaneLeaf, PaneSplit> value;

  static PaneNode leaf(core::Uuid id, PaneKind occupant);
  static PaneNode split(core::Uuid id, PaneAxis axis, std::vector<PaneNode> children, std::vector<double> ratios);

  const core::Uuid& id() const;
  const PaneLeaf* as_leaf() const { return std::get_if<PaneLeaf>(&value); }
  const PaneSplit* as_split() const { return std::get_if<PaneSplit>(&value); }

  // Checks this subtree at `depth`, adding its node ids and occupant ids to
  // the sets and its nodes to `visited` (all three shared by one walk of one
  // tree; a whole tree starts with empty sets, depth 0 and 0 visited). The
  // walk stops at the first failure, which does not say which rule failed.
  [[nodiscard]] bool validate_into(std::unordered_set<core::Uuid>& node_ids,
                                   std::unordered_set<core::Uuid>& occupant_ids, std::size_t depth,
                                   std::size_t& visited) const;

  // Whether a leaf with node id `id` lies in this subtree. A split's own id
  // never matches.
  bool contains_leaf(const core::Uuid& id) const;
  // Node ids depth first, each parent before its children.
  void collect_node_ids(std::vector<core::Uuid>& out) const;
  // Occupant ids of the leaves, first to last.
  void collect_occupant_ids(std::vector<core::Uuid>& out) const;

  friend bool operator==(const PaneNode&, const PaneNode&) = default;
};

core::Json to_json(PaneAxis axis);
core::Json to_json(const WorkspaceTerminalRuntime& runtime);
core::Json to_json(const PaneKind& occupant);
core::Json to_json(const PaneNode& node);

std::expected<PaneAxis, core::JsonError> read_pane_axis(const core::Json& value, const std::string& path = "$");
std::expected<WorkspaceTerminalRuntime, core::JsonError> read_workspace_terminal_runtime(const core::Json& value,
                                                                                         const std::string& path = "$");
std::expected<PaneKind, core::JsonError> read_pane_kind(const core::Json& value, const std::string& path = "$");
// Refuses splits nested more than kMaxPaneReadDepth levels below the root.
std::expected<PaneNode, core::JsonError> read_pane_node(const core::Json& value, const std::string& path = "$");

}  // namespace vz::domain
