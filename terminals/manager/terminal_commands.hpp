#pragma once

// The window's terminal commands that read, join and list terminals, as the
// command bodies run them: `read_terminal_output`, `attach_terminal` and
// `list_terminal_profiles`. The command surface has already refused callers
// other than the main window and read the request strictly.
//
// Failures are answered from fixed codes and sentences by the terminal
// operation's failure kind; an operation that failed is also reported to
// crash telemetry as "terminal_operation_failed". Any task of the runtime.

#include <expected>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "domain/shell/terminal_owner.hpp"
#include "domain/usage/usage_meter.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/platform_error.hpp"
#include "libs/core/uuid.hpp"
#include "libs/pty_host/terminal_session.hpp"
#include "terminals/assist/session_assist.hpp"
#include "terminals/manager/terminal_start_result.hpp"

namespace vz::terminals {

class TerminalManager;
struct TerminalReadReply;

// {"sessionId", "owner"}: an object with exactly those members.
struct ReadTerminalOutputRequest {
  core::Uuid session_id;
  domain::TerminalOwner owner;
};
VZ_DESCRIBED(ReadTerminalOutputRequest);
std::expected<ReadTerminalOutputRequest, core::JsonError> read_read_terminal_output_request(
    const core::Json& value, const std::string& path = "$");

// {"sessionId", "owner"} in any order, or the array [sessionId, owner].
struct AttachTerminalRequest {
  core::Uuid session_id;
  domain::TerminalOwner owner;
};
VZ_DESCRIBED(AttachTerminalRequest);
std::expected<AttachTerminalRequest, core::JsonError> read_attach_terminal_request(const core::Json& value,
                                                                                   const std::string& path = "$");

// The refusal of a request that names no session or an owner that may not
// be used; nothing when it may go on.
std::optional<domain::CommandFailure> attach_request_refusal(const AttachTerminalRequest& request);

// The failure answer of a terminal operation's failure kind.
domain::CommandFailure terminal_command_failure(core::PlatformError kind);

// What the commands reach of the account-scoped registry (sign-out ends the
// terminals registered in it). Absent until the sign-in session exists.
class AccountTerminals {
 public:
  virtual ~AccountTerminals() = default;
  virtual boost::asio::awaitable<void> track_terminal(core::Uuid session) = 0;
  virtual boost::asio::awaitable<void> forget_terminal(core::Uuid session) = 0;
};

using CommandReply = std::expected<core::Json, domain::CommandFailure>;

// One answer of `read_terminal_output` as the window receives it:
// {"kind", "sequence"?, "bytesBase64"?, "replay"?, "status"?,
// "turnStartedAtUnixMs"?, "workTitle"?, "waitingForInput"?, "usage"?,
// "assist"?, "handedBack"?}, in that order, each optional member left out
// when absent. "handedBack" ({"code", "signal"}, null when not known) is the
// agent's exit once its pane was handed back to a shell.
struct TerminalReadView {
  enum class Kind : std::uint8_t { Output, Exited, Idle };
  Kind kind = Kind::Idle;
  std::optional<std::uint64_t> sequence;      // output and exited
  std::optional<core::Bytes> bytes;           // output, as standard Base64
  std::optional<bool> replay;                 // true for output given again; absent otherwise
  std::optional<pty::TerminalExitStatus> status;  // exited
  std::optional<std::int64_t> turn_started_at_unix_ms;
  std::optional<std::string> work_title;
  std::optional<bool> waiting_for_input;  // present for a session with hook tracking
  std::optional<domain::PaneUsage> usage;  // the pane's usage, when it reports to the meter
  std::optional<GhostView> assist;
  std::optional<pty::TerminalExitStatus> handed_back;

  bool operator==(const TerminalReadView&) const = default;
};
VZ_DESCRIBED(TerminalReadView);
TerminalReadView read_view(TerminalReadReply reply);
core::Json to_json(const TerminalReadView& view);

boost::asio::awaitable<std::expected<TerminalReadView, domain::CommandFailure>> read_terminal_output(
    TerminalManager manager, AccountTerminals* accounts, ReadTerminalOutputRequest request);
// The start result, none (JSON null) when there is nothing to join, or a
// failure.
using AttachReply = std::expected<std::optional<TerminalStartResult>, domain::CommandFailure>;
boost::asio::awaitable<AttachReply> attach_terminal(TerminalManager manager, AccountTerminals* accounts,
                                                    AttachTerminalRequest request);
// {"schemaVersion": 1, "profiles": [...]}.
boost::asio::awaitable<CommandReply> list_terminal_profiles(TerminalManager manager);

}  // namespace vz::terminals
