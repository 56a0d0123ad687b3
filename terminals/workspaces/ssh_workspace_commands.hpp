#pragma once

// The two window commands that accept a workspace living on another machine:
// `connect_ssh_workspace` (a new one, from what the user typed, optionally
// with a private key chosen in a file dialog) and `reconnect_ssh_workspace`
// (an enrolled one, from its stored description). Both prove the machine
// and folder with the SSH workspace probe, then enrol what the machine
// confirmed (its physical folder and the agents found there) under the
// workspace list lock.
//
// Locks, in order: the workspace dialog lock (tried, never waited for: one
// connection, folder picker or removal confirmation at a time), the
// workspace list lock (only around the enrolment), the signed-in session's
// effect (never across the probe or the dialog; the probe checks the session
// every 500 ms instead). Nothing is written before the probe succeeded.
//
// The bodies run as tasks of the shared runtime.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "agents/ssh/ssh_probe.hpp"
#include "domain/app_error.hpp"
#include "domain/command_caller.hpp"
#include "domain/shell/workspace_summary.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::core {
class AsyncMutex;
class Clock;
}  // namespace vz::core

namespace vz::account {
class AuthenticatedResources;
class SessionLeases;
}  // namespace vz::account
namespace vz::agents {
struct SshTerminalOptions;
}
namespace vz::platform {
class Dialogs;
}

namespace vz::pty {
class ChildReaper;
}

namespace vz::terminals::workspaces {

struct ConnectSshWorkspaceRequest {
  std::string host;
  std::string username;
  std::string folder;
  std::uint16_t port = 22;
  bool choose_key = false;
};

struct ReconnectSshWorkspaceRequest {
  core::Uuid workspace_id;
};

// Read strictly: every key required, unknown and repeated keys refused; the
// reconnect request also as a one-element array.
VZ_DESCRIBED(ConnectSshWorkspaceRequest);
VZ_DESCRIBED(ReconnectSshWorkspaceRequest);

// The key file dialog's answer: a chosen local path, nothing (cancelled), or
// a failure (the dialog could not be shown or gave no local path).
struct KeyDialogFailed {};
using KeyChoice = std::expected<std::optional<std::filesystem::path>, KeyDialogFailed>;

struct SshWorkspaceCommandContext {
  core::AsyncMutex* dialog_lock = nullptr;
  core::AsyncMutex* list_lock = nullptr;
  const persistence::PersistenceService* persistence = nullptr;
  const core::Clock* clock = nullptr;
  account::AuthenticatedResources* resources = nullptr;
  std::shared_ptr<const account::SessionLeases> sign_in;
  // Shows "Choose SSH key" and waits for the user.
  std::function<boost::asio::awaitable<KeyChoice>()> choose_key;
  // How ssh is run: its program and environment (normally /usr/bin/ssh and
  // `ssh_environment()`); `still_allowed` is set by the commands.
  agents::SshProbeOptions probe;
  // Set when ssh's environment could not be built (this program's own path
  // is unknown): a probe then fails to connect without starting ssh.
  bool environment_unavailable = false;
};

struct WorkspaceDesk;

// The probe's failure as the window sees it.
domain::CommandError ssh_command_error(agents::SshFailure failure);

// The enrolled workspace's summary, or none when the key dialog was
// cancelled.
boost::asio::awaitable<std::expected<std::optional<domain::WorkspaceSummary>, domain::CommandFailure>> connect_with(
    SshWorkspaceCommandContext& context, std::string caller, ConnectSshWorkspaceRequest request);

// The re-enrolled workspace's summary.
boost::asio::awaitable<std::expected<domain::WorkspaceSummary, domain::CommandFailure>> reconnect_with(
    SshWorkspaceCommandContext& context, std::string caller, ReconnectSshWorkspaceRequest request);

// `connect_ssh_workspace` and `reconnect_ssh_workspace`: the commands above
// with the program's workspace locks, its key file dialog, its store and
// sign-in, and the ssh client the program runs.
boost::asio::awaitable<std::expected<std::optional<domain::WorkspaceSummary>, domain::CommandFailure>>
connect_ssh_workspace(domain::CommandCaller caller, std::shared_ptr<persistence::PersistenceService> persistence,
                      std::shared_ptr<const core::Clock> clock,
                      std::shared_ptr<account::AuthenticatedResources> resources,
                      std::shared_ptr<const account::SessionLeases> session, std::shared_ptr<WorkspaceDesk> desk,
                      std::shared_ptr<platform::Dialogs> dialogs, std::shared_ptr<agents::SshTerminalOptions> client,
                      std::shared_ptr<pty::ChildReaper> reaper, ConnectSshWorkspaceRequest request);
boost::asio::awaitable<std::expected<domain::WorkspaceSummary, domain::CommandFailure>> reconnect_ssh_workspace(
    domain::CommandCaller caller, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<const core::Clock> clock, std::shared_ptr<account::AuthenticatedResources> resources,
    std::shared_ptr<const account::SessionLeases> session, std::shared_ptr<WorkspaceDesk> desk,
    std::shared_ptr<agents::SshTerminalOptions> client, std::shared_ptr<pty::ChildReaper> reaper,
    ReconnectSshWorkspaceRequest request);

}  // namespace vz::terminals::workspaces
