/*
 * Reads the request that carries a pane layout, saves the layout and then retires continuity
 * records of panes it no longer holds. The save comes first and decides the reply; flush and prune
 * follow only when it succeeded, and trouble in either is logged. The pruning step talks to an
 * AgentPaneContinuity interface, and SinkPaneContinuity joins that to the real sink and database.
 * The ids to keep are collected from the layout's tabs by walking each pane tree.
 */
#include "terminals/commands/workspace_layout_command.hpp"

#include <utility>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/log.hpp"
#include "persistence/agents/agent_pane_continuity.hpp"
#include "persistence/workspaces/workspace_layout_store.hpp"
#include "terminals/manager/agents/continuity_sink.hpp"

namespace vz::terminals {

namespace {

namespace codec = core::codec;

// The layout goes through the domain's own reader and writer, so its format is defined in one
// place and errors carry the path inside the request.
constexpr auto kSaveLayoutRequest = codec::record<SaveWorkspaceLayoutRequest>(
    "SaveWorkspaceLayoutRequest", {.positional = codec::Positional::Allowed},
    codec::field("layout", &SaveWorkspaceLayoutRequest::layout,
                 codec::custom<domain::WorkspacePaneState>(
                     [](const core::Json& value, const std::string& path) {
                       return domain::read_workspace_pane_state(value, path);
                     },
                     [](const domain::WorkspacePaneState& layout) { return domain::to_json(layout); })));

}  // namespace

VZ_DESCRIBE(kSaveLayoutRequest)

std::expected<SaveWorkspaceLayoutRequest, core::JsonError> read_save_workspace_layout_request(const core::Json& value,
                                                                                              const std::string& path) {
  return kSaveLayoutRequest.read(value, path);
}

// Walks the tree depth first and adds to the caller's set, so an id that occurs twice is kept
// once.
void collect_workspace_launch_panes(const domain::PaneNode& node, std::unordered_set<core::Uuid>& panes) {
  if (const domain::PaneSplit* split = node.as_split()) {
    for (const domain::PaneNode& child : split->children) collect_workspace_launch_panes(child, panes);
    return;
  }
  // A node that is no split is a leaf, so as_leaf() is dereferenced without a check; this relies
  // on the return above.
  const auto* terminal = std::get_if<domain::TerminalPane>(&node.as_leaf()->occupant);
  // A terminal pane without a runtime has no launch pane id to keep.
  if (terminal != nullptr && terminal->runtime) panes.insert(terminal->runtime->pane_id);
}

std::unordered_set<core::Uuid> workspace_launch_panes(const domain::WorkspacePaneState& layout) {
  std::unordered_set<core::Uuid> panes;
  for (const domain::PaneTab& tab : layout.tabs) collect_workspace_launch_panes(tab.root, panes);
  return panes;
}

boost::asio::awaitable<std::expected<void, domain::CommandFailure>> save_workspace_layout_pruning(
    persistence::PersistenceService persistence, AgentPaneContinuity* continuity, SaveWorkspaceLayoutRequest request) {
  if (!request.layout.validate()) {
    co_return std::unexpected(domain::CommandError{"invalid_request", "The workspace layout is invalid."});
  }
  // Has to be read, with the workspace id, before the layout is moved into the save below.
  std::unordered_set<core::Uuid> keep = workspace_launch_panes(request.layout);
  const core::Uuid workspace_id = request.layout.workspace_id;
  auto saved = co_await persistence::save_workspace_layout(persistence, std::move(request.layout));
  // Returning here leaves the continuity records untouched: pruning against a layout that was not
  // stored could retire records the stored one still needs.
  if (!saved) co_return std::unexpected(domain::CommandFailure(saved.error()));
  if (continuity == nullptr) co_return std::expected<void, domain::CommandFailure>{};

  // Pending records are written first, so the prune sees them.
  co_await continuity->flush(kContinuityFlushLimit);
  auto pruned = co_await continuity->prune(workspace_id, std::move(keep));
  // The layout is already stored at this point, so a failed prune must not report the save as
  // failed.
  if (!pruned) {
    core::log_warn("agent_pane_continuity.prune_failed",
                   {{"workspace_id", workspace_id.to_string()}, {"error", pruned.error().to_string()}});
  }
  co_return std::expected<void, domain::CommandFailure>{};
}

namespace {

// The stored continuity records, with the sink's buffered observations
// written first.
class SinkPaneContinuity final : public AgentPaneContinuity {
 public:
  SinkPaneContinuity(persistence::PersistenceService persistence, std::shared_ptr<ContinuitySink> sink)
      : persistence_(std::move(persistence)), sink_(std::move(sink)) {}

  boost::asio::awaitable<void> flush(std::chrono::milliseconds limit) override {
    // Without a sink there is nothing buffered to write, but the prune of stored records still
    // runs.
    if (!sink_) co_return;
    auto flushing = sink_->flush(limit);
    // A timeout is only logged, and the caller goes on to prune with whatever was written by then.
    if (!co_await std::move(flushing)) core::log_warn("agent_pane_continuity.flush_timed_out");
  }
  boost::asio::awaitable<persistence::DbResult<void>> prune(core::Uuid workspace_id,
                                                            std::unordered_set<core::Uuid> keep) override {
    auto pruning = persistence::prune_agent_pane_continuity(persistence_, workspace_id, std::move(keep));
    co_return co_await std::move(pruning);
  }

 private:
  persistence::PersistenceService persistence_;
  std::shared_ptr<ContinuitySink> sink_;
};

}  // namespace

boost::asio::awaitable<std::expected<void, domain::CommandFailure>> save_workspace_layout(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<ContinuitySink> sink,
    SaveWorkspaceLayoutRequest request) {
  // Awaited here, so that `persistence` and the continuity outlive the save.
  SinkPaneContinuity continuity(*persistence, std::move(sink));
  auto saved = save_workspace_layout_pruning(*persistence, &continuity, std::move(request));
  co_return co_await std::move(saved);
}

}  // namespace vz::terminals
