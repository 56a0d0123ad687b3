#pragma once

// The window's terminal host commands: the status view (also the reply of
// the restart and of both preference switches), the host's session list,
// ending one session, replacing the host, the two preference switches and
// deleting the saved scrollback of ended sessions. Each takes one argument
// `request`, an object of exactly its members or an array of their values
// in member order; the dispatcher refuses every caller but the main window
// before a body runs. "schemaVersion" must be 1; commands that end or
// discard something need "confirmedByBuilder" true. Host failures reach the
// page as "terminal_session_not_found" (the host's not_found) or
// "terminal_host_unavailable" (anything else). Bodies run on the task
// runtime; file work runs on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/persistence_service.hpp"
#include "terminals/terminal_host/host_gate.hpp"
#include "terminals/terminal_host/host_supervisor.hpp"

namespace vz::terminals {

class WorkspaceRoots;

// The terminal host's own folder, as the commands that read its sessions'
// saved files take it.
struct TerminalHostFolder {
  std::filesystem::path path;
};

// Opens the path from new terminals to the terminal host (keeping agents
// running asks for it); empty where there is no host path to open.
struct TerminalHostPath {
  std::function<void()> open;
};

struct TerminalHostReadRequest {
  std::uint16_t schema_version = 0;
};
struct TerminalHostConfirmedRequest {
  std::uint16_t schema_version = 0;
  bool confirmed_by_builder = false;
};
struct TerminalHostSessionKillRequest {
  std::uint16_t schema_version = 0;
  core::Uuid session_id;
  bool confirmed_by_builder = false;
};
// The two preference switches.
struct TerminalHostSwitchRequest {
  std::uint16_t schema_version = 0;
  bool enabled = false;
};

VZ_DESCRIBED(TerminalHostReadRequest);
VZ_DESCRIBED(TerminalHostConfirmedRequest);
VZ_DESCRIBED(TerminalHostSessionKillRequest);
VZ_DESCRIBED(TerminalHostSwitchRequest);

// {"schemaVersion":1,"status":{"mode",...},"saveScrollback","gate":{...}}:
// the status holds the host's members only in mode "host" and the reason
// only in mode "inProcess".
struct TerminalHostStatusView {
  std::uint16_t schema_version = 1;
  SupervisorStatus status;
  bool save_scrollback = true;
  GateView gate;
};
VZ_DESCRIBED(TerminalHostStatusView);

using TerminalHostReply = std::expected<TerminalHostStatusView, domain::CommandFailure>;

boost::asio::awaitable<std::expected<TerminalHostStatusView, domain::CommandFailure>> status_view(
    persistence::PersistenceService persistence, HostSupervisor& supervisor, const HostGate& gate);

// Deletes the history folder of every session under `sessions_folder`
// that is not in `live` and did not start at or after `listed_at_unix_ms`
// (a session started after the list was taken is not known to be ended).
// Never fails; answers how many folders went. Blocking.
std::uint32_t clear_saved_scrollback(const std::filesystem::path& sessions_folder, const std::set<core::Uuid>& live,
                                     std::int64_t listed_at_unix_ms);

boost::asio::awaitable<TerminalHostReply> terminal_host_status(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<HostSupervisor> supervisor,
    std::shared_ptr<HostGate> gate, TerminalHostReadRequest request);
struct HostSessionList;
boost::asio::awaitable<std::expected<HostSessionList, domain::CommandFailure>> terminal_host_sessions_list(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<HostSupervisor> supervisor,
    std::shared_ptr<WorkspaceRoots> roots, std::shared_ptr<TerminalHostFolder> folder,
    std::shared_ptr<core::BlockingPool> blocking, TerminalHostReadRequest request);
boost::asio::awaitable<std::expected<void, domain::CommandFailure>> terminal_host_session_kill(
    std::shared_ptr<HostSupervisor> supervisor, TerminalHostSessionKillRequest request);
boost::asio::awaitable<TerminalHostReply> terminal_host_restart(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<HostSupervisor> supervisor,
    std::shared_ptr<HostGate> gate, TerminalHostConfirmedRequest request);
boost::asio::awaitable<TerminalHostReply> terminal_host_set_persistence(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<HostSupervisor> supervisor,
    std::shared_ptr<HostGate> gate, TerminalHostSwitchRequest request);
boost::asio::awaitable<TerminalHostReply> terminal_host_set_keep_agents_running(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<HostSupervisor> supervisor,
    std::shared_ptr<HostGate> gate, std::shared_ptr<TerminalHostPath> host_path, TerminalHostSwitchRequest request);
// {"schemaVersion":1,"cleared"}: how many saved histories went.
struct ClearedHostScrollback {
  std::uint16_t schema_version = 1;
  std::uint32_t cleared = 0;
};
VZ_DESCRIBED(ClearedHostScrollback);

boost::asio::awaitable<std::expected<ClearedHostScrollback, domain::CommandFailure>> terminal_host_clear_scrollback(
    std::shared_ptr<HostSupervisor> supervisor, std::shared_ptr<TerminalHostFolder> folder,
    std::shared_ptr<const core::Clock> clock, std::shared_ptr<core::BlockingPool> blocking,
    TerminalHostConfirmedRequest request);

}  // namespace vz::terminals
