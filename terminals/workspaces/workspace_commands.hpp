#pragma once

// `add_workspace`: the rail's "Add Workspace". It opens the native folder
// picker (in the folder that holds the local workspace added last, or the
// user folder), turns the chosen folder into a local path and enrols it in
// the workspace list, answering the new or shown-again workspace's summary,
// or JSON null when the user cancels. Picking the user folder (or one above
// it) explains the refusal in a message dialog that offers one more picker,
// opened in the user folder.
//
// Only the dialog lock and the command's lease on the session are held while
// a dialog is open; the list lock and the session's effect are taken only
// around the store's enrolment, so a sign-out is never held up by an open
// picker. The dialogs run on the main thread; these functions run on the
// task runtime and only await them.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "domain/shell/workspace_summary.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/workspaces/workspace_root.hpp"
#include "platform/desktop/dialogs.hpp"
#include "terminals/workspaces/workspace_desk.hpp"
#include "terminals/workspaces/workspace_requests.hpp"

namespace vz::account {
class AuthenticatedResources;
class EntitledCommand;
class SessionLeases;
}  // namespace vz::account

namespace vz::terminals::workspaces {

inline constexpr domain::CommandError kUnsupportedSchema{"unsupported_schema",
                                                         "This state was written by a newer Velmora build."};
inline constexpr domain::CommandError kPickerFailed{"workspace_picker_failed",
                                                    "The workspace picker could not be completed."};
inline constexpr domain::CommandError kNotLocal{
    "workspace_root_not_local", "Choose a folder on this computer rather than a network or cloud location."};

// The folder picker with `title`, opened at `starting_folder` when given:
// nothing when the user cancelled, the picked location, or
// workspace_picker_failed when the picker ended without answering.
boost::asio::awaitable<std::expected<std::optional<platform::PickedLocation>, domain::CommandError>>
pick_workspace_folder(platform::Dialogs& dialogs, std::string title,
                      std::optional<std::filesystem::path> starting_folder);

// The local path of a picked location: its path, or the path of a "file"
// URI on this computer; nothing for any other location.
std::optional<std::filesystem::path> local_folder_of(const platform::PickedLocation& picked);

// Enrols a picked folder: under the list lock and one effect of the
// session, the store's outcome (the summary, or why the folder cannot be a
// workspace); a command failure when the location is not local or the
// session refuses the effect.
using Enrolment = std::expected<domain::WorkspaceSummary, persistence::WorkspaceEnrollmentError>;
boost::asio::awaitable<std::expected<Enrolment, domain::CommandFailure>> enroll_selected_folder(
    const persistence::PersistenceService& persistence, WorkspaceDesk& desk, account::AuthenticatedResources& resources,
    account::EntitledCommand& entitled, platform::PickedLocation picked);

// The new or shown-again workspace, or none when the user cancelled.
boost::asio::awaitable<std::expected<std::optional<domain::WorkspaceSummary>, domain::CommandFailure>> add_workspace(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<WorkspaceDesk> desk,
    std::shared_ptr<platform::Dialogs> dialogs, std::shared_ptr<const account::SessionLeases> session,
    std::shared_ptr<account::AuthenticatedResources> resources, AddWorkspaceRequest request);

}  // namespace vz::terminals::workspaces
