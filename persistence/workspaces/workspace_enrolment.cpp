/*
 * Finds or creates the registry row for a folder and, in the other direction, turns a stored id
 * back into a folder on disk. Local enrolment checks the picked path, takes the writer and looks
 * the canonical root up before inserting. SSH enrolment does its look-up, upsert and read-back in
 * one transaction. Resolution reads the stored root, lets go of the reader and judges the folder
 * again. The coroutines at the end hand these blocking functions to PersistenceService and await
 * the outcome.
 */
#include "persistence/workspaces/workspace_enrolment.hpp"

#include <cerrno>
#include <limits>
#include <utility>

#include <sys/stat.h>

#include "libs/core/try.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/row_helpers.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {

namespace {

// An SSH folder's display name of this many bytes or more is refused.
constexpr std::size_t kMaxSshDisplayNameBytes = 256;

using EnrolResult = std::expected<EnrolledWorkspace, WorkspaceEnrollmentError>;

// An empty result means that no row has this root, which tells enroll_row to insert. With Keep
// nothing is written and the stored last-opened time is returned; with Touch the returned time is
// the one just written.
DbResult<std::optional<EnrolledWorkspace>> existing_row(Connection& connection, const PreparedEnrollment& prepared,
                                                        EnrolTouch touch) {
  auto query = VZ_TRY(connection.prepare(
      "SELECT id, COALESCE(custom_name, display_name), created_at_unix_ms, pinned, last_opened_at_unix_ms "
      "FROM workspaces WHERE canonical_root = ?1"));
  VZ_TRY(query.bind_all(prepared.canonical_root));
  auto row = VZ_TRY(query.step());
  if (!row) return std::optional<EnrolledWorkspace>();
  auto id_text = VZ_TRY(query.column_text(0));
  auto name = VZ_TRY(query.column_text(1));
  auto created = VZ_TRY(query.column_int64(2));
  auto pinned = VZ_TRY(query.column_int64(3));
  auto opened = VZ_TRY(query.column_int64(4));
  // The row can't be read after the reset, so the columns are taken before it. The SELECT is then
  // finished when the UPDATE runs on the same connection.
  query.reset();

  std::int64_t last_opened = opened;
  if (touch == EnrolTouch::Touch) {
    last_opened = now_unix_ms(connection);
    auto update = VZ_TRY(
        connection.prepare("UPDATE workspaces SET last_opened_at_unix_ms = ?1, hidden_from_list = 0 WHERE id = ?2"));
    VZ_TRY(update.bind_all(last_opened, id_text));
    VZ_TRY(update.run());
  }
  auto id = VZ_TRY(parse_uuid(std::move(id_text)));
  return std::optional<EnrolledWorkspace>(EnrolledWorkspace{
      .summary = WorkspaceSummary{.ssh = std::nullopt,
                                  .id = id,
                                  .display_name = std::move(name),
                                  .created_at_unix_ms = created,
                                  .last_opened_at_unix_ms = last_opened,
                                  .pinned = pinned != 0,
                                  .available = true},
      .inserted = false,
  });
}

// The last non-empty "/"-separated segment of a remote folder. A folder
// that is only the remote home ("~/") names no project folder.
DbResult<std::string> ssh_display_name(std::string_view folder) {
  std::string_view last;
  std::size_t last_start = 0;
  std::size_t start = 0;
  // For "/srv/app/" the pieces are empty at 0, "srv" at 1, "app" at 5 and empty at 9. Empty pieces
  // are skipped, so `last` ends as "app" with last_start 5, and the trailing slash makes no
  // difference.
  while (start <= folder.size()) {
    std::size_t end = folder.find('/', start);
    if (end == std::string_view::npos) end = folder.size();
    if (end > start) {
      last = folder.substr(start, end - start);
      last_start = start;
    }
    start = end + 1;
  }
  // The position tells two "~" cases apart: "~/" leaves "~" at 0 and is refused, while "/srv/~"
  // leaves it at 5 and counts as an ordinary folder name.
  if (last.empty() || (last == "~" && last_start == 0)) {
    return std::unexpected(AppError::invalid_request("Choose a project folder."));
  }
  if (last.size() >= kMaxSshDisplayNameBytes) {
    return std::unexpected(AppError::invalid_request("The folder name is too long."));
  }
  return std::string(last);
}

// The id decides the outcome. A new id inserts a row whose creation and last-opened times are
// equal, as ?4 fills both columns. A known id takes the conflict branch, which leaves the stored
// names, root and creation time alone and drops the values bound for them here.
DbResult<void> upsert_ssh_row(Connection& connection, const core::Uuid& id, std::string_view display_name,
                              std::string_view record) {
  const std::int64_t now = now_unix_ms(connection);
  // The root is derived from the id and not from the remote folder, so the same folder on two
  // hosts gives two different roots.
  const std::string root = std::string(kSshWorkspaceRootPrefix) + id.to_string();
  auto upsert = VZ_TRY(connection.prepare(
      "INSERT INTO workspaces(id, display_name, canonical_root, created_at_unix_ms, last_opened_at_unix_ms, ssh_json) "
      "VALUES (?1, ?2, ?3, ?4, ?4, ?5) ON CONFLICT(id) DO UPDATE SET ssh_json = excluded.ssh_json, "
      "last_opened_at_unix_ms = excluded.last_opened_at_unix_ms, hidden_from_list = 0"));
  VZ_TRY(upsert.bind_all(id, display_name, root, now, record));
  return upsert.run();
}

// The folder is judged before the writer is locked, so a refusal never reaches the database and
// the path checks don't hold up other writers. The guard then stays held across the look-up and
// the insert in enroll_row. Database errors come back as the App kind.
EnrolResult enroll_local(const Database& database, const core::Uuid& new_id, const std::filesystem::path& picked,
                         const std::filesystem::path& home, const XdgHomes& xdg, EnrolTouch touch) {
  auto prepared = VZ_TRY(prepare_enrollment(picked, home, xdg));
  auto writer = database.lock();
  if (!writer) return std::unexpected(WorkspaceEnrollmentError::app(writer.error()));
  auto enrolled = workspace_store::enroll_row(**writer, new_id, prepared, touch);
  if (!enrolled) return std::unexpected(WorkspaceEnrollmentError::app(enrolled.error()));
  return std::move(*enrolled);
}

// Turns a refusal by the root rules into the AppError that resolve_workspace_root returns. Kinds
// without a case of their own become invalid requests with their own sentence.
AppError root_refusal(const WorkspaceEnrollmentError& error) {
  switch (error.kind()) {
    case WorkspaceEnrollmentErrorKind::App:
      return *error.app_error();
    case WorkspaceEnrollmentErrorKind::FolderUnresolvable:
      return AppError::filesystem(error.io_error());
    default:
      return AppError::invalid_request(domain::StaticSentence::from_table(error.message()));
  }
}

// An SSH row has no local folder, so its id is filtered out and refused just like an unknown one.
// The reader is held only until this function returns.
DbResult<std::string> stored_local_root(const Database& database, const core::Uuid& workspace_id) {
  auto reader = VZ_TRY(database.read_lock());
  auto query = VZ_TRY(reader->prepare("SELECT canonical_root FROM workspaces WHERE id = ?1 AND ssh_json IS NULL"));
  VZ_TRY(query.bind_all(workspace_id));
  auto row = VZ_TRY(query.step());
  if (!row) return std::unexpected(AppError::invalid_request("The workspace does not exist."));
  return query.column_text(0);
}

bool is_folder(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Enrolment results with a failed or cancelled body folded into `App`.
boost::asio::awaitable<EnrolResult> run_enrolment(PersistenceService service, core::Uuid new_id,
                                                  std::filesystem::path picked, std::filesystem::path home,
                                                  EnrolTouch touch) {
  XdgHomes xdg = XdgHomes::from_environment();
  // The body owns its inputs, so it doesn't depend on this frame's parameters. Its result has two
  // layers: a refused folder is a completed body with an inner error, while the outer error means
  // that the body itself failed or was cancelled.
  auto body = [new_id, picked = std::move(picked), home = std::move(home), xdg = std::move(xdg),
               touch](const Database& database) -> DbResult<EnrolResult> {
    return enroll_local(database, new_id, picked, home, xdg, touch);
  };
  auto pending = service.run(std::move(body));
  auto outcome = co_await std::move(pending);
  if (!outcome) co_return EnrolResult(std::unexpect, WorkspaceEnrollmentError::app(outcome.error()));
  co_return std::move(*outcome);
}

}  // namespace

namespace workspace_store {

// `new_id` is used only if no row has the canonical root. Nothing here opens a transaction, so the
// caller has to hold the connection from the look-up to the insert.
DbResult<EnrolledWorkspace> enroll_row(Connection& connection, const core::Uuid& new_id,
                                       const PreparedEnrollment& prepared, EnrolTouch touch) {
  auto existing = VZ_TRY(existing_row(connection, prepared, touch));
  if (existing) return std::move(*existing);

  const std::int64_t now = now_unix_ms(connection);
  auto insert = VZ_TRY(connection.prepare(
      "INSERT INTO workspaces(id, display_name, canonical_root, created_at_unix_ms, last_opened_at_unix_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5)"));
  VZ_TRY(insert.bind_all(new_id, prepared.display_name, prepared.canonical_root, now, now));
  VZ_TRY(insert.run());
  return EnrolledWorkspace{
      .summary = WorkspaceSummary{.ssh = std::nullopt,
                                  .id = new_id,
                                  .display_name = prepared.display_name,
                                  .created_at_unix_ms = now,
                                  .last_opened_at_unix_ms = now,
                                  .pinned = false,
                                  .available = true},
      .inserted = true,
  };
}

DbResult<WorkspaceSummary> enroll_ssh(Connection& connection, const SshWorkspace& workspace) {
  auto record = VZ_TRY(encode_ssh(workspace));
  auto display_name = VZ_TRY(ssh_display_name(workspace.folder));

  // One transaction from the look-up to the read-back: a refusal at any
  // step, "not saved" included, leaves nothing behind.
  auto transaction = VZ_TRY(Transaction::begin(connection, TransactionKind::Immediate));
  auto found = VZ_TRY(find_ssh(connection, workspace));
  // The id of a match sends the upsert to its conflict branch. value_or evaluates its argument
  // either way, so a fresh id is drawn and dropped in that case.
  const core::Uuid id = found.value_or(core::Uuid::v4());
  VZ_TRY(upsert_ssh_row(connection, id, display_name, record));
  auto rows = VZ_TRY(list_workspace_rows(connection));
  for (ListedWorkspace& row : rows) {
    if (row.id != id) continue;
    // The commit waits until the row has been seen in the list. If the loop runs out, the
    // transaction goes out of scope uncommitted and the upsert is undone.
    VZ_TRY(transaction.commit());
    return std::move(row).into_summary();
  }
  return std::unexpected(AppError::invalid_request("The SSH workspace was not saved."));
}

}  // namespace workspace_store

std::expected<EnrolledWorkspace, WorkspaceEnrollmentError> add_workspace(const Database& database,
                                                                         const core::Uuid& new_id,
                                                                         const std::filesystem::path& picked,
                                                                         const std::filesystem::path& home,
                                                                         const XdgHomes& xdg) {
  return enroll_local(database, new_id, picked, home, xdg, EnrolTouch::Touch);
}

// A folder without a row is inserted just as in add_workspace; only the handling of an existing
// row differs.
std::expected<EnrolledWorkspace, WorkspaceEnrollmentError> adopt_workspace(const Database& database,
                                                                           const core::Uuid& new_id,
                                                                           const std::filesystem::path& picked,
                                                                           const std::filesystem::path& home,
                                                                           const XdgHomes& xdg) {
  return enroll_local(database, new_id, picked, home, xdg, EnrolTouch::Keep);
}

// The order of the checks decides which error is seen. The rules come before the comparison with
// the stored root, so a root that now leads through a link into a forbidden folder gets the rule's
// sentence and is not reported as missing.
DbResult<std::filesystem::path> resolve_workspace_root(const Database& database, const core::Uuid& workspace_id,
                                                       const std::filesystem::path& home, const XdgHomes& xdg) {
  auto stored = VZ_TRY(stored_local_root(database, workspace_id));  // the reader is released here
  auto canonical = canonicalize_path(stored);
  if (!canonical) {
    const int code = canonical.error().value();
    // A component that is gone, can't be searched or isn't a folder means that the workspace can't
    // be reached. Other codes, such as ELOOP for a loop of links, are passed on as file system
    // errors.
    if (code == ENOENT || code == EACCES || code == ENOTDIR) return std::unexpected(AppError::workspace_missing());
    return std::unexpected(AppError::filesystem(canonical.error()));
  }
  if (!is_folder(*canonical)) return std::unexpected(AppError::workspace_missing());
  if (auto valid = validate_workspace_root(*canonical, home, xdg); !valid) {
    return std::unexpected(root_refusal(valid.error()));
  }
  // Exact, component by component: on Linux a folder whose name differs only
  // in letter case is another folder, not the same one renamed.
  const std::filesystem::path stored_root(stored);
  // Containment in both directions amounts to equality. If the stored root /srv/app now leads to
  // /srv/app/v2, one test holds and the other fails, so a move into a subfolder is noticed too.
  if (!path_within(*canonical, stored_root) || !path_within(stored_root, *canonical)) {
    return std::unexpected(AppError::workspace_missing());
  }
  return std::move(*canonical);
}

boost::asio::awaitable<std::expected<EnrolledWorkspace, WorkspaceEnrollmentError>> add_workspace(
    PersistenceService service, std::filesystem::path picked, std::filesystem::path home) {
  auto pending = run_enrolment(service, core::Uuid::v4(), std::move(picked), std::move(home), EnrolTouch::Touch);
  co_return co_await std::move(pending);
}

// The id passed in may go unused, so callers have to take the workspace's id from the returned
// summary.
boost::asio::awaitable<std::expected<EnrolledWorkspace, WorkspaceEnrollmentError>> adopt_workspace(
    PersistenceService service, core::Uuid new_id, std::filesystem::path folder, std::filesystem::path home) {
  auto pending = run_enrolment(service, new_id, std::move(folder), std::move(home), EnrolTouch::Keep);
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<WorkspaceSummary>> add_ssh_workspace(PersistenceService service,
                                                                     SshWorkspace workspace) {
  auto body = [workspace = std::move(workspace)](Connection& writer) {
    return workspace_store::enroll_ssh(writer, workspace);
  };
  auto pending = service.write(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::filesystem::path>> resolve_workspace_root(PersistenceService service,
                                                                               core::Uuid workspace_id,
                                                                               std::filesystem::path home) {
  XdgHomes xdg = XdgHomes::from_environment();
  // run passes the Database and not a connection, which lets resolve_workspace_root hold a reader
  // for its query alone and do the file system work without one.
  auto body = [workspace_id, home = std::move(home), xdg = std::move(xdg)](const Database& database) {
    return resolve_workspace_root(database, workspace_id, home, xdg);
  };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
