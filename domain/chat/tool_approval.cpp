/*
 * Converts approvals and decisions to and from JSON by hand-written assignments and table lookups.
 * Each enum has one name table that both its name function and its reader use, so what is written
 * can be read back. An approval becomes a JSON object first, then compact text, and the stream
 * overload sends that same text.
 */
#include "domain/chat/tool_approval.hpp"

#include <ostream>
#include <utility>

#include <nlohmann/json.hpp>

namespace vz::domain {
namespace {

// Both directions search this table, so an enumerator without a row has neither a name to write
// nor a spelling to read.
constexpr std::pair<RemoteApprovalRisk, std::string_view> kRiskNames[] = {
    {RemoteApprovalRisk::CreditUse, "creditUse"},   {RemoteApprovalRisk::ExternalWrite, "externalWrite"},
    {RemoteApprovalRisk::Unknown, "unknown"},       {RemoteApprovalRisk::Command, "command"},
    {RemoteApprovalRisk::FileChange, "fileChange"},
};

constexpr std::pair<ToolApprovalDecision, std::string_view> kDecisionNames[] = {
    {ToolApprovalDecision::AllowOnce, "allowOnce"},
    {ToolApprovalDecision::AllowForSession, "allowForSession"},
    {ToolApprovalDecision::Deny, "deny"},
    {ToolApprovalDecision::DenyAndStop, "denyAndStop"},
};

}  // namespace

std::string_view remote_approval_risk_name(RemoteApprovalRisk risk) {
  return core::enum_name<RemoteApprovalRisk>(risk, kRiskNames);
}

core::Json to_json(RemoteApprovalRisk risk) { return core::Json(std::string(remote_approval_risk_name(risk))); }

std::expected<RemoteApprovalRisk, core::JsonError> read_remote_approval_risk(const core::Json& value,
                                                                             const std::string& path) {
  return core::read_enum<RemoteApprovalRisk>(value, kRiskNames, path);
}

// The assignments stand in the fixed member order, "id" first and "impact" last; keep that order
// when adding a member.
core::Json to_json(const PendingToolApproval& approval) {
  core::Json out = core::Json::object();
  out["id"] = approval.id;
  out["toolName"] = approval.tool_name;
  out["title"] = approval.title;
  // Absent detail is written as null instead of being left out, while an empty string stays "", so
  // readers can tell the two apart. Both arms are spelled as Json because the conditional needs
  // one common type.
  out["detail"] = approval.detail ? core::Json(*approval.detail) : core::Json(nullptr);
  out["risk"] = to_json(approval.risk);
  out["impact"] = approval.impact;
  return out;
}

std::string write_pending_tool_approval(const PendingToolApproval& approval) {
  return core::write_json(to_json(approval));
}

void write_pending_tool_approval(const PendingToolApproval& approval, std::ostream& out) {
  out << write_pending_tool_approval(approval);
}

std::string_view tool_approval_decision_name(ToolApprovalDecision decision) {
  return core::enum_name<ToolApprovalDecision>(decision, kDecisionNames);
}

// The path goes to the reader unchanged; it tells where in a larger document the value sits and
// defaults to "$", the root.
std::expected<ToolApprovalDecision, core::JsonError> read_tool_approval_decision(const core::Json& value,
                                                                                 const std::string& path) {
  return core::read_enum<ToolApprovalDecision>(value, kDecisionNames, path);
}

}  // namespace vz::domain
