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
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_entry.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json.hpp"
#include "libs/core/uuid.hpp"
#include "terminals/terminal_host/host_gate.hpp"
#include "terminals/terminal_host/host_supervisor.hpp"

namespace vz::app {

struct AppServices;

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

std::expected<TerminalHostReadRequest, core::JsonError> read_terminal_host_read_request(const core::Json& value,
                                                                                        const std::string& path = "$");
std::expected<TerminalHostConfirmedRequest, core::JsonError> read_terminal_host_confirmed_request(
    const core::Json& value, const std::string& path = "$");
std::expected<TerminalHostSessionKillRequest, core::JsonError> read_terminal_host_session_kill_request(
    const core::Json& value, const std::string& path = "$");
std::expected<TerminalHostSwitchRequest, core::JsonError> read_terminal_host_switch_request(
    const core::Json& value, const std::string& path = "$");

struct TerminalHostStatusView {
  terminals::SupervisorStatus status;
  bool save_scrollback = true;
  terminals::GateView gate;
};

// {"schemaVersion":1,"status":{"mode",...},"saveScrollback","gate":{...}}.
core::Json to_json(const TerminalHostStatusView& view);

using TerminalHostReply = std::expected<core::Json, domain::CommandFailure>;

boost::asio::awaitable<std::expected<TerminalHostStatusView, domain::CommandFailure>> status_view(
    const AppServices& services);

// Deletes the history folder of every session under `sessions_folder`
// that is not in `live` and did not start at or after `listed_at_unix_ms`
// (a session started after the list was taken is not known to be ended).
// Never fails; answers how many folders went. Blocking.
std::uint32_t clear_saved_scrollback(const std::filesystem::path& sessions_folder, const std::set<core::Uuid>& live,
                                     std::int64_t listed_at_unix_ms);

boost::asio::awaitable<TerminalHostReply> terminal_host_status_body(commands::CommandScope& scope,
                                                                    std::shared_ptr<AppServices> services,
                                                                    TerminalHostReadRequest request);
boost::asio::awaitable<TerminalHostReply> terminal_host_sessions_list_body(commands::CommandScope& scope,
                                                                           std::shared_ptr<AppServices> services,
                                                                           TerminalHostReadRequest request);
boost::asio::awaitable<TerminalHostReply> terminal_host_session_kill_body(commands::CommandScope& scope,
                                                                          std::shared_ptr<AppServices> services,
                                                                          TerminalHostSessionKillRequest request);
boost::asio::awaitable<TerminalHostReply> terminal_host_restart_body(commands::CommandScope& scope,
                                                                     std::shared_ptr<AppServices> services,
                                                                     TerminalHostConfirmedRequest request);
boost::asio::awaitable<TerminalHostReply> terminal_host_set_persistence_body(commands::CommandScope& scope,
                                                                             std::shared_ptr<AppServices> services,
                                                                             TerminalHostSwitchRequest request);
boost::asio::awaitable<TerminalHostReply> terminal_host_set_keep_agents_running_body(
    commands::CommandScope& scope, std::shared_ptr<AppServices> services, TerminalHostSwitchRequest request);
boost::asio::awaitable<TerminalHostReply> terminal_host_clear_scrollback_body(commands::CommandScope& scope,
                                                                              std::shared_ptr<AppServices> services,
                                                                              TerminalHostConfirmedRequest request);

}  // namespace vz::app

namespace vz::app::commands {

template <>
struct ArgumentReader<TerminalHostReadRequest> : ReadWith<TerminalHostReadRequest, read_terminal_host_read_request> {};
template <>
struct ArgumentReader<TerminalHostConfirmedRequest>
    : ReadWith<TerminalHostConfirmedRequest, read_terminal_host_confirmed_request> {};
template <>
struct ArgumentReader<TerminalHostSessionKillRequest>
    : ReadWith<TerminalHostSessionKillRequest, read_terminal_host_session_kill_request> {};
template <>
struct ArgumentReader<TerminalHostSwitchRequest>
    : ReadWith<TerminalHostSwitchRequest, read_terminal_host_switch_request> {};

}  // namespace vz::app::commands
