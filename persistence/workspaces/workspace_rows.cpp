/*
 * Reads the visible workspaces from the database and turns them into summaries for the window.
 * list_workspace_rows steps through the query and read_row decodes each row, telling a database
 * failure, which ends the listing, from an unreadable row, which is merely left out. The file
 * system is touched later, in into_summaries, so the listing itself does not wait on slow drives.
 */
#include "persistence/workspaces/workspace_rows.hpp"

#include <system_error>
#include <utility>

#include "libs/core/log.hpp"
#include "libs/core/try.hpp"
#include "persistence/row_helpers.hpp"
#include "persistence/workspaces/ssh_workspace.hpp"

namespace vz::persistence {

namespace {

// The rail's part of a stored SSH record, read with the strict record
// decoder, so the first screen and the registry list leave out exactly the
// same rows.
std::optional<SshWorkspaceView> decode_ssh_view(std::string_view text) {
  auto workspace = decode_ssh(text);
  if (!workspace) return std::nullopt;
  return SshWorkspace::view(*workspace);
}

// One row of the listing query, or none when the row is unreadable.
DbResult<std::optional<ListedWorkspace>> read_row(Statement& row) {
  // The column numbers here follow the select list in list_workspace_rows; changing one means
  // changing the other.
  auto ssh_json = VZ_TRY(row.column_optional_text(4));
  ListedWorkspace listed;
  if (ssh_json) {
    // A record that is present but does not decode drops the row. Going on would treat an SSH
    // workspace as a local folder.
    listed.ssh = decode_ssh_view(*ssh_json);
    if (!listed.ssh) return std::optional<ListedWorkspace>();
  }
  auto id_text = VZ_TRY(row.column_text(0));
  auto id = parse_uuid(std::move(id_text));
  if (!id) return std::optional<ListedWorkspace>();
  listed.id = *id;
  if (!listed.ssh) {
    auto root = VZ_TRY(row.column_text(6));
    listed.canonical_root = std::filesystem::path(std::move(root));
  }
  listed.display_name = VZ_TRY(row.column_text(1));
  listed.created_at_unix_ms = VZ_TRY(row.column_int64(2));
  listed.last_opened_at_unix_ms = VZ_TRY(row.column_int64(3));
  listed.pinned = VZ_TRY(row.column_int64(5)) != 0;
  return std::optional<ListedWorkspace>(std::move(listed));
}

}  // namespace

WorkspaceSummary ListedWorkspace::into_summary() && {
  bool available = true;
  if (!ssh) {
    std::error_code error;
    // The overload with an error code reports failures there instead of throwing, so one bad
    // folder cannot end the whole conversion.
    available = canonical_root && std::filesystem::is_directory(*canonical_root, error) && !error;
  }
  return WorkspaceSummary{
      .ssh = std::move(ssh),
      .id = id,
      .display_name = std::move(display_name),
      .created_at_unix_ms = created_at_unix_ms,
      .last_opened_at_unix_ms = last_opened_at_unix_ms,
      .pinned = pinned,
      .available = available,
  };
}

DbResult<std::vector<ListedWorkspace>> list_workspace_rows(Connection& connection) {
  // "rail_order IS NULL" is 0 for placed rows and 1 for the rest. Without it SQLite would sort the
  // nulls, and so the unplaced rows, first.
  auto query = VZ_TRY(connection.prepare(
      "SELECT id, COALESCE(custom_name, display_name), created_at_unix_ms, last_opened_at_unix_ms, ssh_json, "
      "pinned, canonical_root FROM workspaces WHERE hidden_from_list = 0 "
      "ORDER BY pinned DESC, rail_order IS NULL, rail_order, created_at_unix_ms, id"));
  std::vector<ListedWorkspace> rows;
  std::uint64_t skipped = 0;
  for (;;) {
    auto more = VZ_TRY(query.step());
    if (!more) break;
    auto row = VZ_TRY(read_row(query));
    if (row) {
      rows.push_back(std::move(*row));
    } else {
      ++skipped;
    }
  }
  if (skipped != 0) core::log_warn("workspaces.unreadable_rows_skipped", {{"skipped", skipped}});
  return rows;
}

std::vector<WorkspaceSummary> into_summaries(std::vector<ListedWorkspace> rows) {
  std::vector<WorkspaceSummary> summaries;
  summaries.reserve(rows.size());
  for (ListedWorkspace& row : rows) summaries.push_back(std::move(row).into_summary());
  return summaries;
}

}  // namespace vz::persistence
