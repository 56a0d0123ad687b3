#pragma once

// The workspace registry: the list of project folders in the rail, local
// ones and remote ones reached over SSH, kept in the table `workspaces`.
//
// Column meanings: `display_name` is the folder's own name from enrolment
// and never changes; `custom_name` is the user's name (shown instead when
// set); `canonical_root` is the canonical folder (or "ssh-workspace:<id>");
// `hidden_from_list` keeps a removed workspace's row and everything that
// refers to it; `pinned` puts a workspace in the first group; `rail_order`
// is its place within its group, NULL until the user moves something in
// that group. Rows are never deleted here.
//
// List order: pinned first; within a group placed rows by `rail_order`, then
// unplaced ones by creation time, then by id text.
//
// The store operations take a borrowed connection and run under the caller's
// guard; the facade functions at the end run them on the blocking pool (a
// writing body keeps the writer for the edit and the list that follows it,
// so the returned list shows the edit and nothing written in between).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/connection.hpp"
#include "persistence/database.hpp"
#include "persistence/workspaces/workspace_rows.hpp"

namespace vz::persistence {

class PersistenceService;

namespace workspace_store {

// The listed workspaces in list order (unreadable rows left out and counted
// in one warning).
inline DbResult<std::vector<ListedWorkspace>> list_rows(Connection& connection) {
  return list_workspace_rows(connection);
}
using persistence::into_summaries;

// Whether the listed workspace is pinned. A hidden workspace or an id without
// a row is "The workspace is not in the list."
DbResult<bool> listed_pinned(Connection& connection, const core::Uuid& workspace_id);

// Moves the workspace to the other group, unplaced there; nothing changes
// when it is already in the wanted group.
DbResult<void> set_pinned(Connection& connection, const core::Uuid& workspace_id, bool pinned);

// Places the workspace at `target_index` of its group (past the end means
// last) and every other member of the group around it, in one transaction.
// Nothing is written when the workspace is already there.
DbResult<void> move_to(Connection& connection, const core::Uuid& workspace_id, std::uint32_t target_index);

// The name trimmed of white space; none for an empty name (clear the custom
// name). More than 255 characters, or any control character, is refused.
DbResult<std::optional<std::string>> normalize_workspace_name(std::string_view name);

// Sets the custom name, or clears it for an empty name or the folder's own
// name.
DbResult<void> rename(Connection& connection, const core::Uuid& workspace_id, std::string_view name);

// Takes the workspace out of the list (unpinned, unplaced); its row and
// data stay. Hiding a hidden workspace succeeds.
DbResult<void> hide_from_list(Connection& connection, const core::Uuid& workspace_id);

// The path to copy: a local workspace's canonical root as a child process
// sees it, an SSH workspace's remote folder as written.
DbResult<std::string> display_path(Connection& connection, const core::Uuid& workspace_id);

}  // namespace workspace_store

// Whether a row exists, hidden or not. Takes a reader itself.
DbResult<bool> workspace_exists(const Database& database, const core::Uuid& workspace_id);

// --- Facade (one blocking-pool body each; see persistence_service.hpp) -----
// The facade functions of the stores take the service by value (a cheap
// copy of the handle): the awaitable they return starts later and must not
// depend on the caller's copy still being alive.

boost::asio::awaitable<DbResult<std::vector<WorkspaceSummary>>> listed_workspaces(PersistenceService service);
// None when the id is not listed (hidden, no row, or unreadable).
boost::asio::awaitable<DbResult<std::optional<WorkspaceSummary>>> listed_workspace(PersistenceService service,
                                                                                   core::Uuid workspace_id);
boost::asio::awaitable<DbResult<std::vector<WorkspaceSummary>>> move_workspace(PersistenceService service,
                                                                               core::Uuid workspace_id,
                                                                               std::uint32_t target_index);
boost::asio::awaitable<DbResult<std::vector<WorkspaceSummary>>> rename_workspace(PersistenceService service,
                                                                                 core::Uuid workspace_id,
                                                                                 std::string name);
boost::asio::awaitable<DbResult<std::vector<WorkspaceSummary>>> set_workspace_pinned(PersistenceService service,
                                                                                     core::Uuid workspace_id,
                                                                                     bool pinned);
boost::asio::awaitable<DbResult<void>> hide_workspace_from_list(PersistenceService service, core::Uuid workspace_id);
boost::asio::awaitable<DbResult<bool>> workspace_exists(PersistenceService service, core::Uuid workspace_id);
boost::asio::awaitable<DbResult<std::string>> listed_workspace_display_path(PersistenceService service,
                                                                            core::Uuid workspace_id);

// --- The copy-workspace-path window command --------------------------------

// The request: exactly {"supportedSchemaVersion": u16, "workspaceId": UUID}.
struct CopyWorkspacePathRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid workspace_id;
};
// The record as the front end sends it; the dispatcher refuses a request
// that does not read before the body runs.
VZ_DESCRIBED(CopyWorkspacePathRequest);
std::expected<CopyWorkspacePathRequest, core::JsonError> read_copy_workspace_path_request(const core::Json& request);

// The signed-in session's effect gate, as a command that acts for the
// session sees it. The sign-in adapters implement it over the session's
// lease; tests fake it.
class SessionEffectGate {
 public:
  // Held for one effect; dropping it ends the effect (a sign-out teardown
  // waits for every open effect).
  class Effect {
   public:
    virtual ~Effect() = default;
  };

  virtual ~SessionEffectGate() = default;
  // Begins one effect, or the command error made of the sign-in failure
  // (for example auth_required "Sign in to continue.").
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<Effect>, domain::CommandError>> begin_effect() = 0;
};

// The command body: the text the window copies for a workspace (the window
// writes the clipboard itself). Refuses, in this order and before any
// session or database work: a caller other than the main window, a request
// schema other than 1, the nil id. Then it holds one session effect while it
// reads the path on a reader. Logs `workspace.path_copied` on success.
boost::asio::awaitable<std::expected<std::string, domain::CommandFailure>> copy_workspace_path(
    PersistenceService service, std::shared_ptr<SessionEffectGate> session, std::string caller_label,
    CopyWorkspacePathRequest request);

}  // namespace vz::persistence
