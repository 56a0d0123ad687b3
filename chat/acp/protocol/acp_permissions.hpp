#pragma once

// The agent's "session/request_permission": the policy that allows or
// rejects a tool call by its kind, the thread's run mode, the session's
// read-only flag and where its paths lead; the requests it cannot decide,
// parked for the user with an approval id; and the answers sent back.
//
// The client keeps no grants of its own: a user's "allow for this
// session" is passed on as the agent's allow-always option, and every
// request is judged afresh.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat/acp/acp_session_state.hpp"
#include "chat/acp/protocol/acp_fs_boundary.hpp"
#include "domain/chat/chat_run_mode.hpp"
#include "domain/chat/runs/tool_approval.hpp"

namespace vz::chat::acp {

// The most permission requests waiting for the user at once.
inline constexpr std::size_t kAcpMaxParkedApprovals = 32;

// Ordered from least to most serious.
enum class PathScope : std::uint8_t { Inside, Outside, EnvironmentFile };

struct PermissionDecision {
  enum class Kind : std::uint8_t { Allow, Deny, Ask };
  Kind kind = Kind::Deny;
  domain::RemoteApprovalRisk risk = domain::RemoteApprovalRisk::Unknown;
  std::string reason;  // for Ask

  static PermissionDecision allow() { return {Kind::Allow, domain::RemoteApprovalRisk::Unknown, {}}; }
  static PermissionDecision deny() { return {Kind::Deny, domain::RemoteApprovalRisk::Unknown, {}}; }
  static PermissionDecision ask(domain::RemoteApprovalRisk risk, std::string reason) {
    return {Kind::Ask, risk, std::move(reason)};
  }
  friend bool operator==(const PermissionDecision&, const PermissionDecision&) = default;
};

inline constexpr std::string_view kAskNeedsPermission = "This action needs your permission.";
inline constexpr std::string_view kAskRunsCommand = "Runs a command outside the current automatic permission set.";
inline constexpr std::string_view kAskChangesMode = "Changes the agent's permission mode.";
inline constexpr std::string_view kAskEnvironmentFile = "Touches an environment file that may hold secrets.";
inline constexpr std::string_view kAskOutsideWorkspace = "Reaches a file outside this workspace.";

struct AcpPermissionPolicy {
  static PermissionDecision decision(std::string_view kind, domain::ChatRunMode run_mode, bool read_only,
                                     PathScope scope);
  // The offered option for a decision, by the decision's preferred option
  // kinds; nothing when none fits.
  static std::optional<std::string> option_id(domain::ToolApprovalDecision decision, const core::Json& options);
};

// "acp-perm-<n>" for a numeric id, "acp-perm-s<hex>" for a text id of at
// most 48 bytes; nothing for a longer one.
std::optional<std::string> approval_key(const RequestId& id);

// {"outcome": {"outcome": "selected", "optionId": id}} or
// {"outcome": {"outcome": "cancelled"}}.
core::Json permission_outcome(const std::optional<std::string>& option_id);

// The paths a tool call names: each entry a path, or nothing for an entry
// that has none.
std::vector<std::optional<std::string>> permission_paths(const core::Json* tool_call);

// The most serious scope over the paths, with the first path (as the agent
// gave it) that had it; none for Inside. Blocking.
std::pair<PathScope, std::optional<std::string>> scope_of_paths(const FsBoundary& boundary,
                                                                const std::vector<std::optional<std::string>>& paths);

// Answers the request now or parks it for the user.
boost::asio::awaitable<void> handle_permission(Shared& shared, IncomingRequest request);

}  // namespace vz::chat::acp
