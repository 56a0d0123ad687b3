/*
 * Loads and saves the pane layout of one workspace as a versioned settings document. Both ways
 * first check that the workspace exists, then hand the row to the settings-document functions,
 * which work by `kLayoutRules` on a load. Reading turns on `read_stored_workspace_layout`, which
 * decides whether a row's text is a usable layout. The functions that take a `Database` lock the
 * writer themselves, and the awaitable ones pass those same functions to the service as a body to
 * run.
 */
#include "persistence/workspaces/workspace_layout_store.hpp"

#include <utility>

#include "libs/core/try.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/row_helpers.hpp"

namespace vz::persistence {

using domain::WorkspacePaneState;

namespace {

constexpr std::string_view kLayoutKeyPrefix = "workspace-layout:";

constexpr SettingsDocumentRules kLayoutRules{
    .current_version = kWorkspaceLayoutRowVersion,
    .future_notice = {"future_workspace_layout",
                      "This workspace layout was created by a newer build and is read-only."},
    .recovered_notice = {"workspace_layout_recovered",
                         "A damaged workspace layout was preserved for recovery and was not restored."},
    .quarantine_reason = "invalid_workspace_layout",
};

AppError invalid_layout() { return AppError::invalid_request("The workspace layout is invalid."); }

DbResult<WorkspaceLayoutLoad> load_on(Connection& writer, const core::Uuid& workspace_id) {
  VZ_TRY(ensure_workspace_exists(writer, workspace_id));
  // Two levels of optional carry two answers. An empty outer one says the text is damaged, so the
  // row is set aside; a filled outer one holds the value to return. The empty inner value given
  // below stands for a workspace with nothing stored, which is no error.
  auto decode = [&workspace_id](std::uint16_t version,
                                std::string_view text) -> std::optional<std::optional<WorkspacePaneState>> {
    auto layout = read_stored_workspace_layout(workspace_id, version, text);
    if (!layout) return std::nullopt;
    return std::optional<WorkspacePaneState>(std::move(*layout));
  };
  return load_settings_document(writer, workspace_layout_key(workspace_id), kLayoutRules,
                                std::optional<WorkspacePaneState>{}, decode);
}

DbResult<void> save_on(Connection& writer, const WorkspacePaneState& layout, std::string_view text) {
  VZ_TRY(ensure_workspace_exists(writer, layout.workspace_id));
  return save_settings_document(writer, workspace_layout_key(layout.workspace_id), kWorkspaceLayoutRowVersion, text);
}

}  // namespace

std::string workspace_layout_key(const core::Uuid& workspace_id) {
  return std::string(kLayoutKeyPrefix) + workspace_id.to_string();
}

std::optional<WorkspacePaneState> read_stored_workspace_layout(const core::Uuid& workspace_id, std::uint16_t version,
                                                               std::string_view text) {
  // On a load, a newer row is answered as read-only and not as damaged; this test keeps a direct
  // caller from getting a layout out of such a row.
  if (version > kWorkspaceLayoutRowVersion) return std::nullopt;
  auto layout = domain::parse_workspace_pane_state(text);
  if (!layout) return std::nullopt;
  // The row and its text are written together; a text of another version
  // than its row was not written by a save.
  if (layout->schema_version != version || layout->workspace_id != workspace_id) return std::nullopt;
  // Version 1 differs only in its number. Version 0 keeps its own, which
  // validation refuses.
  if (version == 1) layout->schema_version = kWorkspaceLayoutRowVersion;
  // Validation accepts only the current number, so it has to come after the lift: a sound version
  // 1 row checked earlier would count as damaged.
  if (!layout->validate()) return std::nullopt;
  return std::move(*layout);
}

DbResult<WorkspaceLayoutLoad> load_workspace_layout(const Database& database, const core::Uuid& workspace_id) {
  auto writer = VZ_TRY(database.lock());
  return load_on(*writer, workspace_id);
}

DbResult<void> save_workspace_layout(const Database& database, const WorkspacePaneState& layout) {
  if (!layout.validate()) return std::unexpected(invalid_layout());
  // The text is made before the lock is taken, so the writer is held only for the database work.
  const std::string text = core::write_json(domain::to_json(layout));
  auto writer = VZ_TRY(database.lock());
  return save_on(*writer, layout, text);
}

boost::asio::awaitable<DbResult<WorkspaceLayoutLoad>> load_workspace_layout(PersistenceService service,
                                                                            core::Uuid workspace_id) {
  auto body = [workspace_id](const Database& database) { return load_workspace_layout(database, workspace_id); };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<void>> save_workspace_layout(PersistenceService service, WorkspacePaneState layout) {
  // Checked here as well as in the blocking overload, so an invalid layout is answered without
  // queueing any work.
  if (!layout.validate()) co_return std::unexpected(invalid_layout());
  // The closure owns the layout, because the body runs after this function has handed it over.
  auto body = [layout = std::move(layout)](const Database& database) {
    return save_workspace_layout(database, layout);
  };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
