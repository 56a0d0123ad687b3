#pragma once

// The requests of the window's terminal and workspace-launch commands, read
// strictly by the command frame before a body runs: every listed member is
// required unless said otherwise, unknown and repeated members are refused,
// and each record is also taken as a JSON array of its members in the order
// below. The checks that answer with the commands' own sentences come after
// the reading, in the functions here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "domain/agent/agent_engine.hpp"
#include "domain/app_error.hpp"
#include "domain/shell/terminal_owner.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::terminals {

inline constexpr std::uint16_t kMaxTerminalDimension = 32'767;
inline constexpr std::size_t kMaxTerminalInputBytes = 1'048'576;
inline constexpr std::size_t kMaxLaunchTextBytes = 8'192;
inline constexpr std::size_t kMaxSeatLabelCharacters = 32;
inline constexpr std::size_t kMaxSeatLabelBytes = 128;
inline constexpr std::size_t kMaxLaunchSeats = 6;

// `start_terminal`: {sessionId, owner, rows, columns, confirmedByBuilder}.
struct StartTerminalRequest {
  core::Uuid session_id;
  domain::TerminalOwner owner;
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
  bool confirmed_by_builder = false;
};

// `write_terminal`: {sessionId, owner, input}.
struct WriteTerminalRequest {
  core::Uuid session_id;
  domain::TerminalOwner owner;
  std::string input;
};

// `resize_terminal`: {sessionId, owner, columns, rows}.
struct ResizeTerminalRequest {
  core::Uuid session_id;
  domain::TerminalOwner owner;
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
};

// `terminate_terminal`: {sessionId, owner}.
struct TerminateTerminalRequest {
  core::Uuid session_id;
  domain::TerminalOwner owner;
};

// `load_workspace_layout`: {workspaceId}.
struct LoadWorkspaceLayoutRequest {
  core::Uuid workspace_id;
};

// One seat of a workspace launch: {engine, startup?, label?}; `startup`
// and `label` may be missing or null.
struct LaunchWorkspaceSeatRequest {
  domain::AgentEngine engine = domain::AgentEngine::Terminal;
  std::optional<std::string> startup;
  std::optional<std::string> label;

  friend bool operator==(const LaunchWorkspaceSeatRequest&, const LaunchWorkspaceSeatRequest&) = default;
};

// `launch_workspace_terminals`: {workspaceId, requestId, seats, task,
// columns, rows, confirmedByBuilder}.
struct LaunchWorkspaceTerminalsRequest {
  core::Uuid workspace_id;
  core::Uuid request_id;
  std::vector<LaunchWorkspaceSeatRequest> seats;
  std::string task;
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  bool confirmed_by_builder = false;
};

VZ_DESCRIBED(StartTerminalRequest);
VZ_DESCRIBED(WriteTerminalRequest);
VZ_DESCRIBED(ResizeTerminalRequest);
VZ_DESCRIBED(TerminateTerminalRequest);
VZ_DESCRIBED(LoadWorkspaceLayoutRequest);
VZ_DESCRIBED(LaunchWorkspaceTerminalsRequest);

std::expected<StartTerminalRequest, core::JsonError> read_start_terminal_request(const core::Json& value,
                                                                                 const std::string& path = "$");
std::expected<WriteTerminalRequest, core::JsonError> read_write_terminal_request(const core::Json& value,
                                                                                 const std::string& path = "$");
std::expected<ResizeTerminalRequest, core::JsonError> read_resize_terminal_request(const core::Json& value,
                                                                                   const std::string& path = "$");
std::expected<TerminateTerminalRequest, core::JsonError> read_terminate_terminal_request(const core::Json& value,
                                                                                         const std::string& path = "$");
std::expected<LoadWorkspaceLayoutRequest, core::JsonError> read_load_workspace_layout_request(
    const core::Json& value, const std::string& path = "$");
std::expected<LaunchWorkspaceTerminalsRequest, core::JsonError> read_launch_workspace_terminals_request(
    const core::Json& value, const std::string& path = "$");

// The refusals of the requests' own rules, in the order the commands make
// them; nothing when the request may go on.
std::optional<domain::CommandError> start_request_refusal(const StartTerminalRequest& request);
std::optional<domain::CommandError> write_request_refusal(const WriteTerminalRequest& request);
std::optional<domain::CommandError> resize_request_refusal(const ResizeTerminalRequest& request);
std::optional<domain::CommandError> terminate_request_refusal(const TerminateTerminalRequest& request);
// One sentence for every rule: "The workspace session launch request is
// invalid."
std::optional<domain::CommandError> launch_request_refusal(const LaunchWorkspaceTerminalsRequest& request);

// Text typed into a terminal on the user's behalf: at most `max_bytes` of
// UTF-8 with no control character (below U+0020, U+007F to U+009F) other
// than tab and, when `line_feeds`, line feed.
bool is_typed_text(std::string_view text, std::size_t max_bytes, bool line_feeds);
// A seat's role label: at most 32 characters and 128 bytes on one line.
bool is_seat_label(std::string_view label);

}  // namespace vz::terminals
