#pragma once

// Each workspace's pane layout as the settings document
// "workspace-layout:<workspace id>" (row version 2; version 1 lifted in
// memory; above 2 a newer build's). Text: the JSON form of
// `WorkspacePaneState`, whose own "schemaVersion" must equal the row's and
// whose "workspaceId" must name the workspace of the key; a layout that
// breaks either, or that `WorkspacePaneState::validate` refuses, is damaged
// and set aside with reason "invalid_workspace_layout".
//
// Loads and saves need the workspace to exist ("The workspace does not
// exist."). The `Database` functions take the writer themselves and block.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "domain/shell/workspace_pane_state.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/database.hpp"
#include "persistence/settings_document.hpp"

namespace vz::persistence {

class PersistenceService;

inline constexpr std::uint16_t kWorkspaceLayoutRowVersion = 2;

// Usable: the layout at version 2, or none when none is stored. Read-only
// ("future_workspace_layout") and recovered ("workspace_layout_recovered"):
// none.
using WorkspaceLayoutLoad = SettingsLoad<std::optional<domain::WorkspacePaneState>>;

// "workspace-layout:" and the id in lower-case hyphenated form.
std::string workspace_layout_key(const core::Uuid& workspace_id);

// The layout a stored row of `workspace_id` gives, lifted to version 2, or
// none when it is damaged.
std::optional<domain::WorkspacePaneState> read_stored_workspace_layout(const core::Uuid& workspace_id,
                                                                       std::uint16_t version, std::string_view text);

DbResult<WorkspaceLayoutLoad> load_workspace_layout(const Database& database, const core::Uuid& workspace_id);

// Refuses a layout that validation refuses ("The workspace layout is
// invalid.") before anything is locked; then needs the workspace, refuses a
// newer build's row (UnsupportedSchema) and upserts the layout at version
// 2 under its own workspace's key.
DbResult<void> save_workspace_layout(const Database& database, const domain::WorkspacePaneState& layout);

boost::asio::awaitable<DbResult<WorkspaceLayoutLoad>> load_workspace_layout(PersistenceService service,
                                                                            core::Uuid workspace_id);
boost::asio::awaitable<DbResult<void>> save_workspace_layout(PersistenceService service,
                                                             domain::WorkspacePaneState layout);

}  // namespace vz::persistence
