#include "terminals/commands/terminal_requests.hpp"

#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::terminals {
namespace {

namespace codec = core::codec;

constexpr auto kTerminalOwner = codec::custom<domain::TerminalOwner>(
    [](const core::Json& value, const std::string& path) { return domain::read_terminal_owner(value, path); },
    [](const domain::TerminalOwner& owner) { return domain::to_json(owner); });

constexpr auto kEngine = codec::custom<domain::AgentEngine>(
    [](const core::Json& value, const std::string& path) { return domain::read_agent_engine(value, path); },
    [](const domain::AgentEngine& engine) { return domain::to_json(engine); });

constexpr codec::Policy kStrict{.positional = codec::Positional::Allowed};

constexpr auto kStartRequest = codec::record<StartTerminalRequest>(
    "StartTerminalRequest", kStrict, codec::field("sessionId", &StartTerminalRequest::session_id),
    codec::field("owner", &StartTerminalRequest::owner, kTerminalOwner),
    codec::field("rows", &StartTerminalRequest::rows), codec::field("columns", &StartTerminalRequest::columns),
    codec::field("confirmedByBuilder", &StartTerminalRequest::confirmed_by_builder));

constexpr auto kWriteRequest = codec::record<WriteTerminalRequest>(
    "WriteTerminalRequest", kStrict, codec::field("sessionId", &WriteTerminalRequest::session_id),
    codec::field("owner", &WriteTerminalRequest::owner, kTerminalOwner),
    codec::field("input", &WriteTerminalRequest::input));

constexpr auto kResizeRequest = codec::record<ResizeTerminalRequest>(
    "ResizeTerminalRequest", kStrict, codec::field("sessionId", &ResizeTerminalRequest::session_id),
    codec::field("owner", &ResizeTerminalRequest::owner, kTerminalOwner),
    codec::field("columns", &ResizeTerminalRequest::columns), codec::field("rows", &ResizeTerminalRequest::rows));

constexpr auto kTerminateRequest = codec::record<TerminateTerminalRequest>(
    "TerminateTerminalRequest", kStrict, codec::field("sessionId", &TerminateTerminalRequest::session_id),
    codec::field("owner", &TerminateTerminalRequest::owner, kTerminalOwner));

constexpr auto kLayoutRequest = codec::record<LoadWorkspaceLayoutRequest>(
    "LoadWorkspaceLayoutRequest", kStrict, codec::field("workspaceId", &LoadWorkspaceLayoutRequest::workspace_id));

constexpr auto kSeat = codec::record<LaunchWorkspaceSeatRequest>(
    "LaunchWorkspaceSeatRequest", kStrict, codec::field("engine", &LaunchWorkspaceSeatRequest::engine, kEngine),
    codec::field("startup", &LaunchWorkspaceSeatRequest::startup),
    codec::field("label", &LaunchWorkspaceSeatRequest::label));

// The reader takes more seats than a launch may have, so that too many
// seats are answered with the launch's own sentence.
constexpr std::size_t kMaxSeatsRead = 64;

constexpr auto kLaunchRequest = codec::record<LaunchWorkspaceTerminalsRequest>(
    "LaunchWorkspaceTerminalsRequest", kStrict,
    codec::field("workspaceId", &LaunchWorkspaceTerminalsRequest::workspace_id),
    codec::field("requestId", &LaunchWorkspaceTerminalsRequest::request_id),
    codec::field("seats", &LaunchWorkspaceTerminalsRequest::seats,
                 codec::array_of(codec::nested(kSeat), kMaxSeatsRead)),
    codec::field("task", &LaunchWorkspaceTerminalsRequest::task),
    codec::field("columns", &LaunchWorkspaceTerminalsRequest::columns),
    codec::field("rows", &LaunchWorkspaceTerminalsRequest::rows),
    codec::field("confirmedByBuilder", &LaunchWorkspaceTerminalsRequest::confirmed_by_builder));

constexpr domain::CommandError kRequestInvalid{"invalid_request", "The terminal request is invalid."};
constexpr domain::CommandError kSessionInvalid{"invalid_request", "The terminal session is invalid."};
constexpr domain::CommandError kInputTooLarge{"invalid_request", "Terminal input is too large."};
constexpr domain::CommandError kDimensionsInvalid{"invalid_request", "The terminal dimensions are invalid."};
constexpr domain::CommandError kLaunchInvalid{"invalid_request", "The workspace session launch request is invalid."};

bool is_dimension(std::uint16_t value, std::uint16_t least = 1) {
  return value >= least && value <= kMaxTerminalDimension;
}

bool seat_is_valid(const LaunchWorkspaceSeatRequest& seat) {
  if (seat.startup && !is_typed_text(*seat.startup, kMaxLaunchTextBytes, true)) return false;
  return !seat.label || is_seat_label(*seat.label);
}

}  // namespace

VZ_DESCRIBE(kStartRequest)

VZ_DESCRIBE(kWriteRequest)

VZ_DESCRIBE(kResizeRequest)

VZ_DESCRIBE(kTerminateRequest)

VZ_DESCRIBE(kLayoutRequest)

VZ_DESCRIBE(kLaunchRequest)

std::expected<StartTerminalRequest, core::JsonError> read_start_terminal_request(const core::Json& value,
                                                                                 const std::string& path) {
  return kStartRequest.read(value, path);
}

std::expected<WriteTerminalRequest, core::JsonError> read_write_terminal_request(const core::Json& value,
                                                                                 const std::string& path) {
  return kWriteRequest.read(value, path);
}

std::expected<ResizeTerminalRequest, core::JsonError> read_resize_terminal_request(const core::Json& value,
                                                                                   const std::string& path) {
  return kResizeRequest.read(value, path);
}

std::expected<TerminateTerminalRequest, core::JsonError> read_terminate_terminal_request(const core::Json& value,
                                                                                         const std::string& path) {
  return kTerminateRequest.read(value, path);
}

std::expected<LoadWorkspaceLayoutRequest, core::JsonError> read_load_workspace_layout_request(const core::Json& value,
                                                                                              const std::string& path) {
  return kLayoutRequest.read(value, path);
}

std::expected<LaunchWorkspaceTerminalsRequest, core::JsonError> read_launch_workspace_terminals_request(
    const core::Json& value, const std::string& path) {
  return kLaunchRequest.read(value, path);
}

std::optional<domain::CommandError> start_request_refusal(const StartTerminalRequest& request) {
  const bool valid = request.confirmed_by_builder && !request.session_id.is_nil() && is_dimension(request.rows) &&
                     is_dimension(request.columns) && domain::terminal_owner_is_valid(request.owner);
  if (!valid) return kRequestInvalid;
  return std::nullopt;
}

std::optional<domain::CommandError> write_request_refusal(const WriteTerminalRequest& request) {
  if (request.session_id.is_nil()) return kSessionInvalid;
  if (request.input.size() > kMaxTerminalInputBytes) return kInputTooLarge;
  return std::nullopt;
}

std::optional<domain::CommandError> resize_request_refusal(const ResizeTerminalRequest& request) {
  if (request.session_id.is_nil()) return kSessionInvalid;
  if (!is_dimension(request.columns) || !is_dimension(request.rows)) return kDimensionsInvalid;
  return std::nullopt;
}

std::optional<domain::CommandError> terminate_request_refusal(const TerminateTerminalRequest& request) {
  if (request.session_id.is_nil()) return kSessionInvalid;
  return std::nullopt;
}

std::optional<domain::CommandError> launch_request_refusal(const LaunchWorkspaceTerminalsRequest& request) {
  const bool valid = request.confirmed_by_builder && !request.workspace_id.is_nil() && !request.request_id.is_nil() &&
                     !request.seats.empty() && request.seats.size() <= kMaxLaunchSeats &&
                     is_dimension(request.columns, 2) && is_dimension(request.rows) &&
                     is_typed_text(request.task, kMaxLaunchTextBytes, true);
  if (!valid) return kLaunchInvalid;
  for (const LaunchWorkspaceSeatRequest& seat : request.seats) {
    if (!seat_is_valid(seat)) return kLaunchInvalid;
  }
  return std::nullopt;
}

bool is_typed_text(std::string_view text, std::size_t max_bytes, bool line_feeds) {
  if (text.size() > max_bytes) return false;
  bool allowed = true;
  core::for_each_scalar(text, [&](char32_t c) {
    if (c == U'\t' || (line_feeds && c == U'\n')) return;
    if (core::is_control(c)) allowed = false;
  });
  return allowed;
}

bool is_seat_label(std::string_view label) {
  return label.size() <= kMaxSeatLabelBytes && core::scalar_count(label) <= kMaxSeatLabelCharacters &&
         is_typed_text(label, kMaxSeatLabelBytes, false);
}

}  // namespace vz::terminals
