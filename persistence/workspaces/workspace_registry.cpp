/*
 * Reads and edits the list of workspaces kept in the table `workspaces`, and answers the command
 * that copies a workspace's path. The functions in `workspace_store` do the SQL on a connection
 * they are lent, and the awaitable functions wrap them in closures that the service runs with a
 * reader or the writer. Moving, renaming and pinning go through `edit_then_list`, so their callers
 * get the new list back in the same step. Hiding only sets a flag, which is why queries for listed
 * workspaces filter on `hidden_from_list = 0` while `workspace_exists` does not.
 * `copy_workspace_path` sits on top: it checks the request, opens a session effect and only then
 * reads the path.
 */
#include "persistence/workspaces/workspace_registry.hpp"

#include <algorithm>
#include <utility>

#include "libs/core/files/child_visible_path.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/log.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/row_helpers.hpp"
#include "persistence/transaction.hpp"
#include "persistence/workspaces/ssh_workspace.hpp"

namespace vz::persistence {

namespace {

// Counted in Unicode scalars, not bytes: 255 two-byte letters take 510 bytes and still fit.
constexpr std::size_t kMaxWorkspaceNameChars = 255;

// One answer for a hidden workspace and for an unknown id, because the filtered queries find no
// row in either case.
AppError not_listed() { return AppError::invalid_request("The workspace is not in the list."); }

// The ids of one group in list order.
DbResult<std::vector<std::string>> group_ids(Connection& connection, bool pinned) {
  // `rail_order IS NULL` is 0 for placed rows and 1 for the rest, which puts placed rows first;
  // SQLite by itself sorts NULL before numbers. Places 1, NULL and 0 therefore come out as 0, 1,
  // NULL. This has to stay the order of the shown list, or a target index would mean a different
  // place here than on screen.
  auto query =
      VZ_TRY(connection.prepare("SELECT id FROM workspaces WHERE hidden_from_list = 0 AND pinned = ?1 "
                                "ORDER BY rail_order IS NULL, rail_order, created_at_unix_ms, id"));
  VZ_TRY(query.bind_all(pinned));
  std::vector<std::string> ids;
  for (;;) {
    auto row = VZ_TRY(query.step());
    if (!row) break;
    auto id = VZ_TRY(query.column_text(0));
    ids.push_back(std::move(id));
  }
  return ids;
}

// Numbers the ids from 0 in the order given. The caller passes the whole group, so after a move no
// member of it is left without a place.
DbResult<void> write_rail_order(Connection& connection, const std::vector<std::string>& ids) {
  // The places only make sense together, so they are committed as one: a failure halfway must not
  // leave old and new numbers mixed.
  auto transaction = VZ_TRY(Transaction::begin(connection, TransactionKind::Deferred));
  auto update = VZ_TRY(connection.prepare("UPDATE workspaces SET rail_order = ?1 WHERE id = ?2"));
  for (std::size_t position = 0; position < ids.size(); ++position) {
    VZ_TRY(update.bind_all(static_cast<std::int64_t>(position), ids[position]));
    VZ_TRY(update.run());
    // A SQLite statement that has been stepped must be reset before it can take the next pair of
    // values.
    update.reset();
  }
  return transaction.commit();
}

// Text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  // Valid text is returned byte for byte; only other input is decoded and encoded again.
  if (core::is_valid_utf8(bytes)) return std::string(bytes);
  std::string text;
  core::for_each_scalar(bytes, [&text](char32_t scalar) { core::append_utf8(text, scalar); });
  return text;
}

DbResult<std::vector<WorkspaceSummary>> listed_summaries(Connection& connection) {
  auto rows = VZ_TRY(workspace_store::list_rows(connection));
  return into_summaries(std::move(rows));
}

// An edit and the list after it under one hold of the writer.
template <typename Edit>
boost::asio::awaitable<DbResult<std::vector<WorkspaceSummary>>> edit_then_list(PersistenceService service, Edit edit) {
  auto body = [edit = std::move(edit)](Connection& writer) -> DbResult<std::vector<WorkspaceSummary>> {
    // A failed edit returns its error from here, and no list is read.
    VZ_TRY(edit(writer));
    return listed_summaries(writer);
  };
  auto pending = service.write(std::move(body));
  co_return co_await std::move(pending);
}

}  // namespace

namespace workspace_store {

// Besides the flag, this gives `set_pinned` and `move_to` their check that the workspace is listed
// at all.
DbResult<bool> listed_pinned(Connection& connection, const core::Uuid& workspace_id) {
  auto query = VZ_TRY(connection.prepare("SELECT pinned FROM workspaces WHERE id = ?1 AND hidden_from_list = 0"));
  VZ_TRY(query.bind_all(workspace_id));
  auto row = VZ_TRY(query.step());
  if (!row) return std::unexpected(not_listed());
  auto pinned = VZ_TRY(query.column_int64(0));
  return pinned != 0;
}

DbResult<void> set_pinned(Connection& connection, const core::Uuid& workspace_id, bool pinned) {
  auto current = VZ_TRY(listed_pinned(connection, workspace_id));
  // Without this return, pinning a pinned workspace would run the update below and lose its place
  // in the group.
  if (current == pinned) return {};
  // A place number counts only within one group. Carried over, place 2 of the old group would drop
  // the workspace among unrelated rows of the new one; as NULL it goes after the placed rows.
  auto update = VZ_TRY(connection.prepare("UPDATE workspaces SET pinned = ?1, rail_order = NULL WHERE id = ?2"));
  VZ_TRY(update.bind_all(pinned, workspace_id));
  return update.run();
}

// The index is the place the workspace has after the move. With a, b, c, d and a moved to 2, the
// erase leaves b, c, d and the insert gives b, c, a, d. An index of 9 in that group is cut to 3
// and means last.
DbResult<void> move_to(Connection& connection, const core::Uuid& workspace_id, std::uint32_t target_index) {
  auto pinned = VZ_TRY(listed_pinned(connection, workspace_id));
  auto ids = VZ_TRY(group_ids(connection, pinned));
  const std::string id_text = workspace_id.to_string();
  auto found = std::ranges::find(ids, id_text);
  // Past this point the group has at least one member, so `ids.size() - 1` below cannot wrap
  // around.
  if (found == ids.end()) return std::unexpected(not_listed());
  const auto current = static_cast<std::size_t>(found - ids.begin());
  const std::size_t target = std::min<std::size_t>(target_index, ids.size() - 1);
  // Returning here leaves the group unwritten, so members that had no place yet stay without one.
  if (target == current) return {};
  ids.erase(found);
  // Counts from a fresh `begin()`, since the erase made `found` invalid. The group is one shorter
  // now, but `target` is at most its new size, so the insert stays in range.
  ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(target), id_text);
  return write_rail_order(connection, ids);
}

DbResult<std::optional<std::string>> normalize_workspace_name(std::string_view name) {
  // The trim comes first, so outer white space does not count towards the limit, and a name of
  // white space alone means clearing the custom name and is no error.
  const std::string_view trimmed = core::trim_white_space(name);
  if (trimmed.empty()) return std::optional<std::string>();
  if (core::scalar_count(trimmed) > kMaxWorkspaceNameChars) {
    return std::unexpected(AppError::invalid_request("Use a workspace name of 255 characters or fewer."));
  }
  // Ill-formed UTF-8 cannot be stored as a name either; it gets the same
  // answer as other unusable characters.
  if (core::has_control(trimmed) || !core::is_valid_utf8(trimmed)) {
    return std::unexpected(
        AppError::invalid_request("Use a workspace name without line breaks or control characters."));
  }
  return std::optional<std::string>(std::string(trimmed));
}

DbResult<void> rename(Connection& connection, const core::Uuid& workspace_id, std::string_view name) {
  // The name is judged before the workspace is looked up, so a bad name for an unlisted workspace
  // is answered with the error about the name.
  auto normalized = VZ_TRY(normalize_workspace_name(name));
  auto query = VZ_TRY(connection.prepare("SELECT display_name FROM workspaces WHERE id = ?1 AND hidden_from_list = 0"));
  VZ_TRY(query.bind_all(workspace_id));
  auto row = VZ_TRY(query.step());
  if (!row) return std::unexpected(not_listed());
  auto display_name = VZ_TRY(query.column_text(0));
  // A custom name equal to the folder's own is stored as none. For a folder named "api", renaming
  // to " api " trims to the same text and clears the custom name.
  if (normalized && *normalized == display_name) normalized.reset();

  auto update = VZ_TRY(connection.prepare("UPDATE workspaces SET custom_name = ?1 WHERE id = ?2"));
  VZ_TRY(update.bind_all(normalized, workspace_id));
  return update.run();
}

// The update has no filter on the hidden flag, and SQLite counts a matched row as changed even
// when its values stay the same. Hiding twice therefore still reports one change, and any other
// count means that the id has no row. The rest of the group keeps its numbers: hiding place 1 of
// 0, 1, 2 leaves 0 and 2, which sort as before.
DbResult<void> hide_from_list(Connection& connection, const core::Uuid& workspace_id) {
  if (workspace_id.is_nil()) return std::unexpected(AppError::invalid_request("The workspace identifier is invalid."));
  auto update = VZ_TRY(
      connection.prepare("UPDATE workspaces SET hidden_from_list = 1, pinned = 0, rail_order = NULL WHERE id = ?1"));
  VZ_TRY(update.bind_all(workspace_id));
  VZ_TRY(update.run());
  if (connection.changes() != 1) return std::unexpected(AppError::invalid_request("The workspace does not exist."));
  return {};
}

DbResult<std::string> display_path(Connection& connection, const core::Uuid& workspace_id) {
  auto query = VZ_TRY(
      connection.prepare("SELECT canonical_root, ssh_json FROM workspaces WHERE id = ?1 AND hidden_from_list = 0"));
  VZ_TRY(query.bind_all(workspace_id));
  auto row = VZ_TRY(query.step());
  if (!row) return std::unexpected(not_listed());
  auto ssh_json = VZ_TRY(query.column_optional_text(1));
  // The SSH column decides the kind. It must be tested first, because `canonical_root` of a remote
  // workspace holds a key made from its id and not a folder.
  if (ssh_json) {
    auto workspace = VZ_TRY(decode_ssh(*ssh_json));
    return std::move(workspace.folder);
  }
  auto root = VZ_TRY(query.column_text(0));
  // File names on some systems can hold bytes that are not UTF-8, while the reply is text. The
  // result is meant for showing and copying and need not equal the stored bytes.
  return lossy_utf8(core::child_visible_path(root));
}

}  // namespace workspace_store

DbResult<bool> workspace_exists(const Database& database, const core::Uuid& workspace_id) {
  auto reader = VZ_TRY(database.read_lock());
  // `EXISTS` yields one row whether or not the id is found, so a missing workspace is the answer
  // false and not an error.
  auto query = VZ_TRY(reader->prepare("SELECT EXISTS(SELECT 1 FROM workspaces WHERE id = ?1)"));
  VZ_TRY(query.bind_all(workspace_id));
  return query.single_bool();
}

boost::asio::awaitable<DbResult<std::vector<WorkspaceSummary>>> listed_workspaces(PersistenceService service) {
  auto body = [](Connection& reader) { return listed_summaries(reader); };
  auto pending = service.read(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::optional<WorkspaceSummary>>> listed_workspace(PersistenceService service,
                                                                                   core::Uuid workspace_id) {
  auto body = [workspace_id](Connection& reader) -> DbResult<std::optional<WorkspaceSummary>> {
    // Picks from the full list instead of querying by id, so the same rows count as listed here as
    // in `listed_workspaces`. An id that is not among them gives an empty value, not an error.
    auto rows = VZ_TRY(workspace_store::list_rows(reader));
    for (ListedWorkspace& row : rows) {
      if (row.id == workspace_id) return std::optional<WorkspaceSummary>(std::move(row).into_summary());
    }
    return std::optional<WorkspaceSummary>();
  };
  auto pending = service.read(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::vector<WorkspaceSummary>>> move_workspace(PersistenceService service,
                                                                               core::Uuid workspace_id,
                                                                               std::uint32_t target_index) {
  // The arguments are captured by value because the edit runs later, under the service.
  auto edit = [workspace_id, target_index](Connection& writer) {
    return workspace_store::move_to(writer, workspace_id, target_index);
  };
  auto pending = edit_then_list(service, std::move(edit));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::vector<WorkspaceSummary>>> rename_workspace(PersistenceService service,
                                                                                 core::Uuid workspace_id,
                                                                                 std::string name) {
  // The closure owns the name; `rename` only borrows it as a view, so the string has to live as
  // long as the edit.
  auto edit = [workspace_id, name = std::move(name)](Connection& writer) {
    return workspace_store::rename(writer, workspace_id, name);
  };
  auto pending = edit_then_list(service, std::move(edit));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::vector<WorkspaceSummary>>> set_workspace_pinned(PersistenceService service,
                                                                                     core::Uuid workspace_id,
                                                                                     bool pinned) {
  auto edit = [workspace_id, pinned](Connection& writer) {
    return workspace_store::set_pinned(writer, workspace_id, pinned);
  };
  auto pending = edit_then_list(service, std::move(edit));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<void>> hide_workspace_from_list(PersistenceService service, core::Uuid workspace_id) {
  // Does not go through `edit_then_list`: the caller gets success or the error, and no new list.
  auto body = [workspace_id](Connection& writer) { return workspace_store::hide_from_list(writer, workspace_id); };
  auto pending = service.write(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> workspace_exists(PersistenceService service, core::Uuid workspace_id) {
  // Uses `run` and not `read`, because the blocking overload takes its read lock from the
  // `Database` itself.
  auto body = [workspace_id](const Database& database) { return workspace_exists(database, workspace_id); };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::string>> listed_workspace_display_path(PersistenceService service,
                                                                            core::Uuid workspace_id) {
  auto body = [workspace_id](Connection& reader) { return workspace_store::display_path(reader, workspace_id); };
  auto pending = service.read(std::move(body));
  co_return co_await std::move(pending);
}

namespace {

// Exactly the two members, as an object.
constexpr auto kCopyWorkspacePathRequest = core::codec::record<CopyWorkspacePathRequest>(
    "CopyWorkspacePathRequest",
    core::codec::field("supportedSchemaVersion", &CopyWorkspacePathRequest::supported_schema_version),
    core::codec::field("workspaceId", &CopyWorkspacePathRequest::workspace_id));

}  // namespace

VZ_DESCRIBE(kCopyWorkspacePathRequest)

std::expected<CopyWorkspacePathRequest, core::JsonError> read_copy_workspace_path_request(const core::Json& request) {
  return kCopyWorkspacePathRequest.read(request, "$");
}

// The service, the gate and the strings are taken by value, so they live in the coroutine's frame
// across the awaits below.
boost::asio::awaitable<std::expected<std::string, domain::CommandFailure>> copy_workspace_path(
    PersistenceService service, std::shared_ptr<SessionEffectGate> session, std::string caller_label,
    CopyWorkspacePathRequest request) {
  using Reply = std::expected<std::string, domain::CommandFailure>;
  // The three checks need neither the session nor the database, so they come before the effect is
  // opened and a refused request costs no work there.
  if (caller_label != "main") {
    co_return Reply(std::unexpect,
                    domain::CommandError{"invalid_request", "This request is not allowed from this surface."});
  }
  // Any number but 1 is refused, including the 0 that a request holds by default.
  if (request.supported_schema_version != 1) {
    co_return Reply(std::unexpect,
                    domain::CommandError{"unsupported_schema", "This state was written by a newer Velmora build."});
  }
  if (request.workspace_id.is_nil()) {
    co_return Reply(std::unexpect, domain::CommandError{"invalid_request", "The workspace identifier is invalid."});
  }
  // Opened before the read and held until its result is known, so a sign-out has to wait for the
  // read to finish.
  auto effect = co_await session->begin_effect();
  if (!effect) co_return Reply(std::unexpect, effect.error());

  auto path = co_await listed_workspace_display_path(service, request.workspace_id);
  if (!path) {
    // This resets the held pointer, which ends the effect. It is done by hand on both ways out, so
    // that the effect is over before the reply is made and a sign-out does not wait longer than
    // the read needs.
    effect->reset();
    co_return Reply(std::unexpect, domain::CommandFailure(path.error()));
  }
  // Logs the id and not the path, which keeps folder names out of the log.
  core::log_info("workspace.path_copied", {{"workspace_id", request.workspace_id.to_string()}});
  effect->reset();
  co_return std::move(*path);
}

}  // namespace vz::persistence
