#pragma once

// The command `save_workspace_layout`: the front end stores one
// workspace's pane layout, and afterwards the conversation-continuity
// records of agent panes that the saved layout no longer holds are retired.
// The caller must be the main window (checked by the command table before
// this body runs).
//
// The body runs on a task of the runtime. It waits for the blocking save,
// then for the continuity flush (at most 500 ms), then for the prune, and
// answers only after the prune has finished or failed; a failed prune is
// logged and does not fail the command.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "domain/shell/workspace_pane_state.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::terminals {

inline constexpr std::chrono::milliseconds kContinuityFlushLimit{500};

// The command's argument `request`.
struct SaveWorkspaceLayoutRequest {
  domain::WorkspacePaneState layout;

  friend bool operator==(const SaveWorkspaceLayoutRequest&, const SaveWorkspaceLayoutRequest&) = default;
};

// {"layout": <WorkspacePaneState>}, or the array holding just the layout;
// any other member is refused.
VZ_DESCRIBED(SaveWorkspaceLayoutRequest);
std::expected<SaveWorkspaceLayoutRequest, core::JsonError> read_save_workspace_layout_request(
    const core::Json& value, const std::string& path = "$");

// Adds to `panes` the pane id of every terminal leaf under `node` whose
// runtime is a workspace launch; other leaves add nothing.
void collect_workspace_launch_panes(const domain::PaneNode& node, std::unordered_set<core::Uuid>& panes);
// The launch pane ids of every tab of `layout`.
std::unordered_set<core::Uuid> workspace_launch_panes(const domain::WorkspacePaneState& layout);

// What saving a layout needs of agent pane continuity: its pending records
// written, then the records of the workspace's panes outside the layout
// retired. Implementations are shared by every command task.
class AgentPaneContinuity {
 public:
  virtual ~AgentPaneContinuity() = default;

  // Writes pending continuity records, waiting no longer than `limit`.
  virtual boost::asio::awaitable<void> flush(std::chrono::milliseconds limit) = 0;
  // Retires the records of `workspace_id`'s agent panes not in `keep`.
  virtual boost::asio::awaitable<persistence::DbResult<void>> prune(core::Uuid workspace_id,
                                                                    std::unordered_set<core::Uuid> keep) = 0;
};

// Refuses an invalid layout ("The workspace layout is invalid."), saves it
// (a failure is its AppError, with the report the dispatcher sends), then
// flushes and prunes `continuity`. Without a continuity (null: the program
// keeps no agent pane continuity records yet) the layout is saved and
// nothing is pruned. `continuity` must outlive the returned task.
boost::asio::awaitable<std::expected<void, domain::CommandFailure>> save_workspace_layout_pruning(
    persistence::PersistenceService persistence, AgentPaneContinuity* continuity, SaveWorkspaceLayoutRequest request);

class ContinuitySink;

// `save_workspace_layout`: stores one workspace's pane layout, then writes
// the sink's buffered continuity (at most 500 ms) and prunes agent pane
// continuity against the layout.
boost::asio::awaitable<std::expected<void, domain::CommandFailure>> save_workspace_layout(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<ContinuitySink> sink,
    SaveWorkspaceLayoutRequest request);

}  // namespace vz::terminals
