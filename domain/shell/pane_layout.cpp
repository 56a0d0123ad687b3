/*
 * Checks pane trees, walks them and converts them to and from JSON. Reading enters at
 * read_pane_node and recurses through read_node, which picks read_leaf or read_split by the "type"
 * tag and carries the depth along. A tree that reads well may still break the rules on ids, sizes
 * and ratios; validate_into judges those in a separate walk that shares its id sets and node count
 * across all branches. The name tables at the top tie enum values and variant alternatives to
 * their JSON spelling by position, so their order matters.
 */
#include "domain/shell/pane_layout.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/value_json.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/try.hpp"

namespace vz::domain {
namespace {

// Indexed by the value of PaneAxis when writing and cast back to it when reading, so the order
// must follow the enum. The numeric form in read_pane_axis relies on the same order.
constexpr std::array<std::string_view, 2> kAxisNames = {"vertical", "horizontal"};
// read_node takes index 0 as a leaf and the other as a split, so "leaf" must stay first.
constexpr std::array<std::string_view, 2> kNodeTags = {"leaf", "split"};
// Same order as the alternatives of PaneKind and the records in kPaneKind; change the three
// together.
constexpr std::array<std::string_view, 6> kOccupantTags = {"terminal", "browser", "thread", "files", "apps", "canvas"};
constexpr std::array<std::string_view, 1> kRuntimeTags = {"workspaceLaunch"};

// Absent text passes; text that is present must meet the same rule as required text.
bool optional_visible(const std::optional<std::string>& text, std::size_t max_chars) {
  return !text || valid_visible_text(*text, max_chars);
}

// Each ratio must be finite and above zero, and the sum must lie within 0.001 of 1. Three times
// 0.3333 gives 0.9999 and passes; three times 0.33 gives 0.99 and fails. An empty list sums to 0
// and fails too.
bool valid_ratios(const std::vector<double>& ratios) {
  double sum = 0.0;
  for (double ratio : ratios) {
    // NaN fails the comparison, so it is refused with zero and negatives.
    if (!std::isfinite(ratio) || !(ratio > 0.0)) return false;
    sum += ratio;
  }
  // Huge finite ratios can add up to infinity, which is also outside the tolerance.
  return std::fabs(sum - 1.0) <= kPaneRatioTolerance;
}

// The set belongs to the whole walk, so one occupant shown by two leaves fails at the second leaf,
// however far apart they are in the tree.
bool valid_leaf(const PaneLeaf& leaf, std::unordered_set<core::Uuid>& occupant_ids) {
  const core::Uuid occupant = occupant_id(leaf.occupant);
  // The nil test comes first, so a nil id never enters the set; insert reports false in `second`
  // when the id was already there.
  if (occupant.is_nil() || !occupant_ids.insert(occupant).second) return false;
  // Only a terminal carries more than its id, so the other occupants need no further check.
  if (const auto* terminal = std::get_if<TerminalPane>(&leaf.occupant)) {
    if (terminal->runtime && !terminal->runtime->validate()) return false;
    if (!optional_visible(terminal->label, kMaxTerminalLabelChars)) return false;
  }
  return true;
}

// Takes whole numbers as well as fractions, so 1 reads as 1.0. Sign and sum are left to
// valid_ratios.
std::expected<double, core::JsonError> read_ratio(const core::Json& value, const std::string& path) {
  if (!value.is_number()) {
    return std::unexpected(
        core::JsonError{path, fmt::format("invalid type: {}, expected a number", core::json_type_name(value))});
  }
  return value.get<double>();
}

namespace codec = core::codec;

// The tag of the runtime is checked by read_workspace_terminal_runtime
// first; the record then reads it like its other members. Older layouts
// spelled the members in snake_case.
constexpr auto kRuntime = codec::record<WorkspaceTerminalRuntime>(
    "WorkspaceTerminalRuntime", {.positional = codec::Positional::Allowed, .positional_minimum = 6},
    codec::constant("kind", kRuntimeTags[0]),
    codec::field("paneId", &WorkspaceTerminalRuntime::pane_id).also_read_as("pane_id"),
    codec::field("engine", &WorkspaceTerminalRuntime::engine,
                 codec::custom<AgentEngine>(
                     [](const core::Json& value, const std::string& path) {
                       // Gathered whole with the runtime, so {"name": {}} also names an engine.
                       return read_agent_engine(value, path, core::EnumForm::Gathered);
                     },
                     [](AgentEngine engine) { return to_json(engine); })),
    codec::field("displayName", &WorkspaceTerminalRuntime::display_name).also_read_as("display_name"),
    codec::field("roleLabel", &WorkspaceTerminalRuntime::role_label).also_read_as("role_label"),
    codec::field("workTitle", &WorkspaceTerminalRuntime::work_title).also_read_as("work_title"),
    codec::field("agentName", &WorkspaceTerminalRuntime::agent_name).also_read_as("agent_name").omit_when_empty());

// Goes through the public reader rather than kRuntime itself, so that a runtime inside a terminal
// pane also has its tag checked first.
constexpr auto kRuntimeCodec = codec::custom<WorkspaceTerminalRuntime>(
    [](const core::Json& value, const std::string& path) { return read_workspace_terminal_runtime(value, path); },
    [](const WorkspaceTerminalRuntime& runtime) { return to_json(runtime); });

// Shared by the five records that hold just an id; the terminal's record sets its own policy
// because it also gives a positional minimum.
constexpr codec::Policy kOccupant{.positional = codec::Positional::Allowed};

// Each occupant holds its id under its own key, also read in snake_case.
constexpr auto kPaneKind = codec::internal<PaneKind>(
    "PaneKind", "kind", kOccupantTags,
    codec::record<TerminalPane>("PaneKind", {.positional = codec::Positional::Allowed, .positional_minimum = 1},
                                codec::field("sessionId", &TerminalPane::session_id).also_read_as("session_id"),
                                codec::field("runtime", &TerminalPane::runtime, kRuntimeCodec).omit_when_empty(),
                                codec::field("label", &TerminalPane::label).omit_when_empty()),
    codec::record<BrowserPane>("PaneKind", kOccupant,
                               codec::field("surfaceId", &BrowserPane::surface_id).also_read_as("surface_id")),
    codec::record<ThreadPane>("PaneKind", kOccupant,
                              codec::field("threadId", &ThreadPane::thread_id).also_read_as("thread_id")),
    codec::record<FilesPane>("PaneKind", kOccupant,
                             codec::field("resourceId", &FilesPane::resource_id).also_read_as("resource_id")),
    codec::record<AppsPane>("PaneKind", kOccupant,
                            codec::field("launcherId", &AppsPane::launcher_id).also_read_as("launcher_id")),
    codec::record<CanvasPane>("PaneKind", kOccupant,
                              codec::field("canvasId", &CanvasPane::canvas_id).also_read_as("canvas_id")));

// Declared ahead because read_split and read_node call each other.
std::expected<PaneNode, core::JsonError> read_node(const core::Json& value, const std::string& path, std::size_t depth);

std::expected<PaneNode, core::JsonError> read_leaf(const core::Json& value, const std::string& path) {
  static constexpr std::string_view kNames[] = {"type", "id", "occupant"};
  core::JsonObjectReader reader(value, path, "PaneNode", kNames);
  // The value is dropped, since read_node has already judged the tag. "type" must still be listed
  // in kNames, because finish is told to refuse unknown members.
  reader.member("type");
  PaneLeaf leaf;
  leaf.id = uuid_member(reader, "id");
  // A failed member does not return here; the leaf keeps its default occupant and the function
  // goes on to finish, whose result decides whether the node is returned.
  if (auto occupant = reader.nested<PaneKind>("occupant", read_pane_kind)) leaf.occupant = std::move(*occupant);
  VZ_TRY(reader.finish(core::UnknownMembers::Refuse));
  return PaneNode{std::move(leaf)};
}

// Children and ratios are read independently and their counts are not compared here; validate_into
// does that.
std::expected<PaneNode, core::JsonError> read_split(const core::Json& value, const std::string& path,
                                                    std::size_t depth) {
  static constexpr std::string_view kNames[] = {"type", "id", "axis", "children", "ratios"};
  core::JsonObjectReader reader(value, path, "PaneNode", kNames);
  reader.member("type");
  PaneSplit split;
  split.id = uuid_member(reader, "id");
  if (auto axis = reader.nested<PaneAxis>("axis", read_pane_axis)) split.axis = *axis;
  // Each child is read one level deeper than this split. The depth must be passed on, or the cap
  // in read_node would never be reached.
  auto read_child = [depth](const core::Json& child, const std::string& child_path) {
    return read_node(child, child_path, depth + 1);
  };
  auto children =
      reader.nested<std::vector<PaneNode>>("children", [&](const core::Json& list, const std::string& list_path) {
        return core::read_array<PaneNode>(list, list_path, read_child);
      });
  if (children) split.children = std::move(*children);
  auto ratios = reader.nested<std::vector<double>>("ratios", [](const core::Json& list, const std::string& p) {
    return core::read_array<double>(list, p, read_ratio);
  });
  if (ratios) split.ratios = std::move(*ratios);
  VZ_TRY(reader.finish(core::UnknownMembers::Refuse));
  return PaneNode{std::move(split)};
}

// Depth 32 is still read and depth 33 refused, as the cap is twice the checked limit of 16. The
// error carries the path of the node that went too deep.
std::expected<PaneNode, core::JsonError> read_node(const core::Json& value, const std::string& path,
                                                   std::size_t depth) {
  // Checked before descending: the document's own nesting must not decide
  // how deep this recursion goes.
  if (depth > kMaxPaneReadDepth) {
    return std::unexpected(
        core::JsonError{path, fmt::format("pane layout nested deeper than {} levels", kMaxPaneReadDepth)});
  }
  auto tag = VZ_TRY(read_tag(value, "type", kNodeTags, path, "PaneNode"));
  // Only the split branch needs the depth, because a leaf has no child nodes.
  if (tag == 0) return read_leaf(value, path);
  return read_split(value, path, depth);
}

}  // namespace

// The pane id and display name are required, while the other three texts may be absent. The engine
// is not examined.
bool WorkspaceTerminalRuntime::validate() const {
  return !pane_id.is_nil() && valid_visible_text(display_name, kMaxDisplayNameChars) &&
         optional_visible(role_label, kMaxRoleLabelChars) && optional_visible(work_title, kMaxWorkTitleChars) &&
         optional_visible(agent_name, kMaxAgentNameChars);
}

core::Uuid occupant_id(const PaneKind& occupant) {
  // The alternatives name their id differently, so each has its own branch. A new alternative
  // needs one too, or the lambda would reach its end without returning a value.
  return std::visit(
      [](const auto& pane) -> core::Uuid {
        using T = std::decay_t<decltype(pane)>;
        if constexpr (std::is_same_v<T, TerminalPane>) return pane.session_id;
        if constexpr (std::is_same_v<T, BrowserPane>) return pane.surface_id;
        if constexpr (std::is_same_v<T, ThreadPane>) return pane.thread_id;
        if constexpr (std::is_same_v<T, FilesPane>) return pane.resource_id;
        if constexpr (std::is_same_v<T, AppsPane>) return pane.launcher_id;
        if constexpr (std::is_same_v<T, CanvasPane>) return pane.canvas_id;
      },
      occupant);
}

// Comparing the children recurses through PaneNode, which is still incomplete where PaneSplit is
// declared. Ratios are compared exactly, without the tolerance, so two valid layouts that differ
// by a rounding error are unequal.
bool operator==(const PaneSplit& a, const PaneSplit& b) {
  return a.id == b.id && a.axis == b.axis && a.children == b.children && a.ratios == b.ratios;
}

PaneNode PaneNode::leaf(core::Uuid id, PaneKind occupant) { return PaneNode{PaneLeaf{id, std::move(occupant)}}; }

// Checks nothing: too few children or a wrong number of ratios only shows up in validate_into.
PaneNode PaneNode::split(core::Uuid id, PaneAxis axis, std::vector<PaneNode> children, std::vector<double> ratios) {
  return PaneNode{PaneSplit{id, axis, std::move(children), std::move(ratios)}};
}

// The reference points into this node, so it must not outlive the node or a change of its value.
const core::Uuid& PaneNode::id() const {
  if (const auto* leaf = as_leaf()) return leaf->id;
  return std::get<PaneSplit>(value).id;
}

bool PaneNode::validate_into(std::unordered_set<core::Uuid>& node_ids, std::unordered_set<core::Uuid>& occupant_ids,
                             std::size_t depth, std::size_t& visited) const {
  // Counted before anything else, so the walk ends at the 65th node however wide the tree is.
  // Depth 16 passes and depth 17 fails.
  ++visited;
  if (visited > kMaxPaneNodes || depth > kMaxPaneDepth) return false;
  // Node ids and occupant ids go into separate sets, so a leaf may have the same UUID as its
  // occupant, but no two nodes may share one.
  if (id().is_nil() || !node_ids.insert(id()).second) return false;
  if (const auto* leaf = as_leaf()) return valid_leaf(*leaf, occupant_ids);
  const PaneSplit& split = std::get<PaneSplit>(value);
  // The counts must agree before the ratios are summed, as valid_ratios sees only the ratios and
  // cannot tell that one is missing.
  if (split.children.size() < 2 || split.ratios.size() != split.children.size()) return false;
  if (!valid_ratios(split.ratios)) return false;
  // After a failure the sets and the count keep what was added so far, so another walk needs fresh
  // ones.
  for (const PaneNode& child : split.children) {
    if (!child.validate_into(node_ids, occupant_ids, depth + 1, visited)) return false;
  }
  return true;
}

bool PaneNode::contains_leaf(const core::Uuid& wanted) const {
  if (const auto* leaf = as_leaf()) return leaf->id == wanted;
  for (const PaneNode& child : std::get<PaneSplit>(value).children) {
    if (child.contains_leaf(wanted)) return true;
  }
  return false;
}

// Appends without clearing `out`. A split A over leaves B and C adds A, B, C.
void PaneNode::collect_node_ids(std::vector<core::Uuid>& out) const {
  out.push_back(id());
  if (const auto* split = as_split()) {
    for (const PaneNode& child : split->children) child.collect_node_ids(out);
  }
}

// Also appends, and skips splits: the same tree adds the occupant of B, then that of C. Nil and
// repeated ids are passed on as they are.
void PaneNode::collect_occupant_ids(std::vector<core::Uuid>& out) const {
  if (const auto* leaf = as_leaf()) {
    out.push_back(occupant_id(leaf->occupant));
    return;
  }
  for (const PaneNode& child : std::get<PaneSplit>(value).children) child.collect_occupant_ids(out);
}

// ---------------------------------------------------------------------------
// Writing

core::Json to_json(PaneAxis axis) { return core::Json(kAxisNames[static_cast<std::size_t>(axis)]); }

core::Json to_json(const WorkspaceTerminalRuntime& runtime) { return kRuntime.write(runtime); }

core::Json to_json(const PaneKind& occupant) { return kPaneKind.write(occupant); }

// The members written here must match the kNames lists in read_leaf and read_split, which refuse
// others; a member added here alone would make the output unreadable.
core::Json to_json(const PaneNode& node) {
  core::Json out = core::Json::object();
  if (const auto* leaf = node.as_leaf()) {
    out["type"] = "leaf";
    out["id"] = uuid_json(leaf->id);
    out["occupant"] = to_json(leaf->occupant);
    return out;
  }
  const PaneSplit& split = std::get<PaneSplit>(node.value);
  out["type"] = "split";
  out["id"] = uuid_json(split.id);
  out["axis"] = to_json(split.axis);
  // Children and ratios are written in their stored order, because position alone ties a ratio to
  // its child.
  core::Json children = core::Json::array();
  for (const PaneNode& child : split.children) children.push_back(to_json(child));
  out["children"] = std::move(children);
  // A non-finite ratio comes out as null; the checks never pass one.
  core::Json ratios = core::Json::array();
  for (double ratio : split.ratios) ratios.push_back(ratio);
  out["ratios"] = std::move(ratios);
  return out;
}

// ---------------------------------------------------------------------------
// Reading

std::expected<PaneAxis, core::JsonError> read_pane_axis(const core::Json& value, const std::string& path) {
  // Also by position among the two values, as older layouts stored it.
  if (value.is_number_integer() || value.is_number_unsigned()) {
    // Only integers get here, so 0 is vertical, 1 is horizontal, and 2 or -1 is an error. A
    // fraction such as 1.0 falls through to the name reader and is not taken as a position.
    if (value == 0) return PaneAxis::Vertical;
    if (value == 1) return PaneAxis::Horizontal;
    return std::unexpected(core::JsonError{path, "invalid value: integer, expected variant index 0 <= i < 2"});
  }
  auto index = VZ_TRY(core::read_enum_index(value, kAxisNames, path, core::EnumForm::Gathered));
  return static_cast<PaneAxis>(index);
}

std::expected<WorkspaceTerminalRuntime, core::JsonError> read_workspace_terminal_runtime(const core::Json& value,
                                                                                         const std::string& path) {
  // Run only for its error: the table has a single tag, so the index says nothing.
  VZ_TRY(read_tag(value, "kind", kRuntimeTags, path, "WorkspaceTerminalRuntime"));
  return kRuntime.read(value, path);
}

std::expected<PaneKind, core::JsonError> read_pane_kind(const core::Json& value, const std::string& path) {
  return kPaneKind.read(value, path);
}

// The root counts as depth 0. A tree 20 levels deep is therefore read in full and refused only
// later, by validate_into.
std::expected<PaneNode, core::JsonError> read_pane_node(const core::Json& value, const std::string& path) {
  return read_node(value, path, 0);
}

}  // namespace vz::domain
