#pragma once

// Putting folders into the workspace registry, and turning a stored local
// workspace back into a folder a feature may work in.
//
// Enrolment is idempotent per folder: a local folder is identified by its
// canonical root, an SSH workspace by host, user name, port and folder.
// Enrolling the same folder again returns the same id and shows a hidden
// workspace again (unpinned and unplaced, its custom name kept).
//
// Resolution runs every time a feature is about to use a local workspace:
// the stored root is canonicalised again and judged by the root rules again,
// so a folder that vanished, moved behind a link or became forbidden is
// refused at use. It never writes.

#include <cstdint>
#include <expected>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "libs/core/uuid.hpp"
#include "persistence/connection.hpp"
#include "persistence/database.hpp"
#include "persistence/workspaces/ssh_workspace.hpp"
#include "persistence/workspaces/workspace_root.hpp"
#include "persistence/workspaces/workspace_rows.hpp"

namespace vz::persistence {

class PersistenceService;

struct EnrolledWorkspace {
  WorkspaceSummary summary;  // available, no ssh member
  bool inserted = false;     // false when an existing row was found
};

// Whether enrolling a folder that already has a row marks it opened now and
// shows it again (the user added it) or leaves it exactly as it is (carried
// over from the older application).
enum class EnrolTouch : std::uint8_t { Touch, Keep };

namespace workspace_store {

// Looks the canonical root up (hidden rows included) and either returns the
// existing row (touched or not) or inserts a new row with `new_id`.
DbResult<EnrolledWorkspace> enroll_row(Connection& connection, const core::Uuid& new_id,
                                       const PreparedEnrollment& prepared, EnrolTouch touch);

// Enrols or refreshes an SSH workspace in one transaction: the stored record
// is replaced, the last-opened time set and the row shown again; its names,
// creation time, pin and place stay. Refused descriptions and folder names
// write nothing, and neither does "The SSH workspace was not saved.".
DbResult<WorkspaceSummary> enroll_ssh(Connection& connection, const SshWorkspace& workspace);

}  // namespace workspace_store

// The picked folder is checked first, before the writer is taken; a refused
// folder writes nothing.
std::expected<EnrolledWorkspace, WorkspaceEnrollmentError> add_workspace(const Database& database,
                                                                         const core::Uuid& new_id,
                                                                         const std::filesystem::path& picked,
                                                                         const std::filesystem::path& home,
                                                                         const XdgHomes& xdg);
// The same without touching an existing row (the Mac app migration).
std::expected<EnrolledWorkspace, WorkspaceEnrollmentError> adopt_workspace(const Database& database,
                                                                           const core::Uuid& new_id,
                                                                           const std::filesystem::path& picked,
                                                                           const std::filesystem::path& home,
                                                                           const XdgHomes& xdg);

// The current canonical root of a local workspace (hidden ones too). An id
// without a local row is "The workspace does not exist."; a folder that is
// gone, unreachable or now somewhere else is AppError::WorkspaceMissing; a
// root the rules now refuse is AppError::InvalidRequest with the rule's
// sentence. The reader is released before the file system is touched.
DbResult<std::filesystem::path> resolve_workspace_root(const Database& database, const core::Uuid& workspace_id,
                                                       const std::filesystem::path& home, const XdgHomes& xdg);

// --- Facade (one blocking-pool body each; see persistence_service.hpp) -----
// The XDG folders are read from the environment on the calling task.

// Draws the id for a possible new row before the body starts.
boost::asio::awaitable<std::expected<EnrolledWorkspace, WorkspaceEnrollmentError>> add_workspace(
    PersistenceService service, std::filesystem::path picked, std::filesystem::path home);
boost::asio::awaitable<std::expected<EnrolledWorkspace, WorkspaceEnrollmentError>> adopt_workspace(
    PersistenceService service, core::Uuid new_id, std::filesystem::path folder, std::filesystem::path home);
boost::asio::awaitable<DbResult<WorkspaceSummary>> add_ssh_workspace(PersistenceService service,
                                                                     SshWorkspace workspace);
boost::asio::awaitable<DbResult<std::filesystem::path>> resolve_workspace_root(PersistenceService service,
                                                                               core::Uuid workspace_id,
                                                                               std::filesystem::path home);

}  // namespace vz::persistence
