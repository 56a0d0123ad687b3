#pragma once

// The window's commands that start, type into, resize and end terminals,
// launch a workspace's panes at once and load a workspace's pane layout.
// The command surface has already refused callers other than the main
// window and read the request strictly; each body then makes its own
// checks, acts as an effect of the signed-in session (held until it
// answers, so a sign-out waits for it) and answers JSON or a
// {"code", "message"} failure. Terminal failure kinds are answered from the
// terminal commands' fixed sentences; an operation that failed is also
// reported to crash telemetry as "terminal_operation_failed".

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_entry.hpp"
#include "app/terminals/terminal_requests.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json.hpp"

namespace vz::app {
struct AppServices;
}

namespace vz::app::commands {

template <>
struct ArgumentReader<terminal_commands::StartTerminalRequest>
    : ReadWith<terminal_commands::StartTerminalRequest, terminal_commands::read_start_terminal_request> {};
template <>
struct ArgumentReader<terminal_commands::WriteTerminalRequest>
    : ReadWith<terminal_commands::WriteTerminalRequest, terminal_commands::read_write_terminal_request> {};
template <>
struct ArgumentReader<terminal_commands::ResizeTerminalRequest>
    : ReadWith<terminal_commands::ResizeTerminalRequest, terminal_commands::read_resize_terminal_request> {};
template <>
struct ArgumentReader<terminal_commands::TerminateTerminalRequest>
    : ReadWith<terminal_commands::TerminateTerminalRequest, terminal_commands::read_terminate_terminal_request> {};
template <>
struct ArgumentReader<terminal_commands::LoadWorkspaceLayoutRequest>
    : ReadWith<terminal_commands::LoadWorkspaceLayoutRequest, terminal_commands::read_load_workspace_layout_request> {};
template <>
struct ArgumentReader<terminal_commands::LaunchWorkspaceTerminalsRequest>
    : ReadWith<terminal_commands::LaunchWorkspaceTerminalsRequest,
               terminal_commands::read_launch_workspace_terminals_request> {};

}  // namespace vz::app::commands

namespace vz::app::terminal_commands {

using TerminalCommandReply = boost::asio::awaitable<std::expected<core::Json, domain::CommandFailure>>;

// `start_terminal`: a workspace shell or a workspace launch's pane, started
// or joined; its `TerminalStartResult`.
TerminalCommandReply start_terminal_body(commands::CommandScope& scope, std::shared_ptr<AppServices> services,
                                         StartTerminalRequest request);
// The profile a workspace shell starts with: the stored preference when the
// user stored one, else the request's; a start folder inside a WSL
// distribution (a share path) overrules both with that distribution.
domain::TerminalPreference workspace_shell_profile(const std::optional<domain::TerminalPreference>& stored,
                                                   const domain::TerminalPreference& requested,
                                                   const std::filesystem::path& start_folder);
// `write_terminal`: the bytes of `input`, unfiltered; null.
TerminalCommandReply write_terminal_body(commands::CommandScope& scope, std::shared_ptr<AppServices> services,
                                         WriteTerminalRequest request);
// `resize_terminal`: null; the same size again touches nothing.
TerminalCommandReply resize_terminal_body(commands::CommandScope& scope, std::shared_ptr<AppServices> services,
                                          ResizeTerminalRequest request);
// `terminate_terminal`: {"terminated": whether this call ended it}.
TerminalCommandReply terminate_terminal_body(commands::CommandScope& scope, std::shared_ptr<AppServices> services,
                                             TerminateTerminalRequest request);
// `launch_workspace_terminals`: the started (or still running) panes.
TerminalCommandReply launch_workspace_terminals_body(commands::CommandScope& scope,
                                                     std::shared_ptr<AppServices> services,
                                                     LaunchWorkspaceTerminalsRequest request);
// `load_workspace_layout`: {"layout", "recoveryNotices", "readOnly"}.
TerminalCommandReply load_workspace_layout_body(commands::CommandScope& scope, std::shared_ptr<AppServices> services,
                                                LoadWorkspaceLayoutRequest request);

}  // namespace vz::app::terminal_commands
