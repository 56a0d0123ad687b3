#pragma once

// A tool use that waits for the user's consent, and the user's answer.
//
// An engine raises a `PendingToolApproval` with the engine event
// `ApprovalRequested`; the chat run keeps it, shows it to the window and
// mirrors it to a paired phone, and the answer comes back as a
// `ToolApprovalDecision`. The JSON form of an approval is what the window and
// the companion mirror read, so its member order is fixed.
//
// Plain values; any thread may use them.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/json/json.hpp"

namespace vz::domain {

// Risk class of an approval, shared with the companion link's wire types.
// JSON: "creditUse", "externalWrite", "unknown", "command", "fileChange".
enum class RemoteApprovalRisk : std::uint8_t { CreditUse, ExternalWrite, Unknown, Command, FileChange };

std::string_view remote_approval_risk_name(RemoteApprovalRisk risk);
core::Json to_json(RemoteApprovalRisk risk);
std::expected<RemoteApprovalRisk, core::JsonError> read_remote_approval_risk(const core::Json& value,
                                                                             const std::string& path = "$");

// Fields in JSON member order.
struct PendingToolApproval {
  std::string id;  // named again by ApprovalResolved
  std::string tool_name;
  std::string title;
  std::optional<std::string> detail;  // written as null when absent
  RemoteApprovalRisk risk = RemoteApprovalRisk::Unknown;
  std::string impact;  // what allowing it will do

  // All six fields, strings byte for byte. The companion mirror uses it to
  // tell whether the approval it shows is still the pending one.
  friend bool operator==(const PendingToolApproval&, const PendingToolApproval&) = default;
};

// The six members in the order above, every one present.
core::Json to_json(const PendingToolApproval& approval);
// The compact text of that value, into a string or a stream; both give the
// same bytes.
std::string write_pending_tool_approval(const PendingToolApproval& approval);
void write_pending_tool_approval(const PendingToolApproval& approval, std::ostream& out);

// JSON: "allowOnce", "allowForSession", "deny", "denyAndStop".
enum class ToolApprovalDecision : std::uint8_t { AllowOnce, AllowForSession, Deny, DenyAndStop };

std::string_view tool_approval_decision_name(ToolApprovalDecision decision);
// Exactly one of the four names, case-sensitive ({"name": null} is the
// reader's alternative spelling of a plain name); an unknown name fails with
// the four names listed, an object or array carrying content with an
// invalid-type error.
std::expected<ToolApprovalDecision, core::JsonError> read_tool_approval_decision(const core::Json& value,
                                                                                 const std::string& path = "$");

}  // namespace vz::domain
