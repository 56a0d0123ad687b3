/*
 * Converts approvals and decisions between C++ values and JSON through declarative codecs. One
 * name table per enum feeds both its codec and its name function, so reading, writing and naming
 * share a spelling, and the approval's record codec uses the risk codec for its risk member. Text
 * output takes one path: value to JSON, JSON to string, string to stream.
 */
#include "domain/chat/runs/tool_approval.hpp"

#include <ostream>
#include <utility>

#include <nlohmann/json.hpp>

#include "libs/core/json/json_codec.hpp"

namespace vz::domain {
namespace {

// A new enumerator needs a row here, because the codec and remote_approval_risk_name both take its
// spelling from this table. Changing a spelling changes the JSON that readers of an approval see.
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

namespace codec = core::codec;

constexpr auto kRisk = codec::enumeration(kRiskNames);
constexpr auto kDecision = codec::enumeration(kDecisionNames);

// The order of the field calls is the member order of the JSON, so a new or moved field changes
// the written bytes. An approval without detail still gets the member, as "detail":null.
constexpr auto kApproval = codec::record<PendingToolApproval>(
    "PendingToolApproval", codec::field("id", &PendingToolApproval::id),
    codec::field("toolName", &PendingToolApproval::tool_name), codec::field("title", &PendingToolApproval::title),
    codec::field("detail", &PendingToolApproval::detail), codec::field("risk", &PendingToolApproval::risk, kRisk),
    codec::field("impact", &PendingToolApproval::impact));

}  // namespace

std::string_view remote_approval_risk_name(RemoteApprovalRisk risk) {
  return core::enum_name<RemoteApprovalRisk>(risk, kRiskNames);
}

core::Json to_json(RemoteApprovalRisk risk) { return kRisk.write(risk); }

std::expected<RemoteApprovalRisk, core::JsonError> read_remote_approval_risk(const core::Json& value,
                                                                             const std::string& path) {
  return kRisk.read(value, path);
}

core::Json to_json(const PendingToolApproval& approval) { return kApproval.write(approval); }

std::string write_pending_tool_approval(const PendingToolApproval& approval) {
  return core::write_json(to_json(approval));
}

// Delegates to the string form so that the two overloads cannot drift apart; the whole text is
// built in memory before the stream sees any of it.
void write_pending_tool_approval(const PendingToolApproval& approval, std::ostream& out) {
  out << write_pending_tool_approval(approval);
}

std::string_view tool_approval_decision_name(ToolApprovalDecision decision) {
  return core::enum_name<ToolApprovalDecision>(decision, kDecisionNames);
}

std::expected<ToolApprovalDecision, core::JsonError> read_tool_approval_decision(const core::Json& value,
                                                                                 const std::string& path) {
  return kDecision.read(value, path);
}

}  // namespace vz::domain
