/*
 * Translates the enums of a tool call to their wire texts and classifies a parsed call by the
 * variant alternative it holds. Tool names go out through a table indexed by enum value and come
 * back through a scan of the same table, so both directions agree; outcomes and rejections go out
 * through switches. The functions keep no state, and the texts they return are views of string
 * literals that live as long as the program.
 */
#include "agents/tools/agent_tool_call.hpp"

#include <array>

namespace vz::agents {
namespace {

// The order must follow the enumerators of AgentToolName: MemoryAdd is 0 and reads "memory_add",
// AgentSend is 8 and reads "agent_send". If kAgentToolCount grows without a name here, the last
// slot becomes an empty view.
constexpr std::array<std::string_view, kAgentToolCount> kToolWireNames = {
    "memory_add",     "memory_update", "memory_forget", "memory_search", "session_search",
    "skill_used",     "schedule",      "agents_list",   "agent_send"};

// Merges the lambdas into one overload set, so std::visit selects a handler by the type of the
// alternative.
template <class... Fs>
struct CallVisitor : Fs... {
  using Fs::operator()...;
};

}  // namespace

std::string_view tool_wire_name(AgentToolName name) { return kToolWireNames.at(static_cast<std::size_t>(name)); }

std::optional<AgentToolName> tool_from_wire_name(std::string_view wire) {
  for (std::size_t i = 0; i < kToolWireNames.size(); ++i) {
    if (kToolWireNames[i] == wire) return static_cast<AgentToolName>(i);
  }
  return std::nullopt;
}

std::string_view skill_outcome_name(AgentSkillOutcome outcome) {
  switch (outcome) {
    case AgentSkillOutcome::Ok: return "ok";
    case AgentSkillOutcome::Revised: return "revised";
    case AgentSkillOutcome::Failed: return "failed";
  }
  return "ok";
}

AgentToolName call_tool(const AgentToolCall& call) {
  using N = AgentToolName;
  // The generic lambda takes the five schedule forms, because a non-template handler wins when
  // both match. A new alternative without its own lambda still compiles and is reported as
  // Schedule.
  return std::visit(CallVisitor{
                        [](const tool_call::SessionSearch&) { return N::SessionSearch; },
                        [](const tool_call::MemoryAdd&) { return N::MemoryAdd; },
                        [](const tool_call::MemoryUpdate&) { return N::MemoryUpdate; },
                        [](const tool_call::MemoryForget&) { return N::MemoryForget; },
                        [](const tool_call::MemorySearch&) { return N::MemorySearch; },
                        [](const tool_call::SkillUsed&) { return N::SkillUsed; },
                        [](const tool_call::AgentsList&) { return N::AgentsList; },
                        [](const tool_call::AgentSend&) { return N::AgentSend; },
                        [](const auto&) { return N::Schedule; },
                    },
                    call);
}

bool call_only_reads(const AgentToolCall& call) {
  return std::holds_alternative<tool_call::SessionSearch>(call) ||
         std::holds_alternative<tool_call::MemorySearch>(call) ||
         std::holds_alternative<tool_call::ScheduleList>(call) || std::holds_alternative<tool_call::AgentsList>(call);
}

std::string_view rejection_name(AgentToolRejection rejection) {
  switch (rejection) {
    case AgentToolRejection::Oversized: return "oversized";
    case AgentToolRejection::InvalidRequest: return "invalid_request";
    case AgentToolRejection::UnsupportedSchema: return "unsupported_schema";
    case AgentToolRejection::ToolUnavailable: return "tool_unavailable";
    case AgentToolRejection::InvalidArguments: return "invalid_arguments";
    case AgentToolRejection::IdempotencyKeyRequired: return "idempotency_key_required";
    case AgentToolRejection::InvalidIdempotencyKey: return "invalid_idempotency_key";
    case AgentToolRejection::EmptyText: return "empty_text";
    case AgentToolRejection::TextTooLong: return "text_too_long";
    case AgentToolRejection::CredentialRefused: return "credential_refused";
  }
  return "invalid_request";
}

}  // namespace vz::agents
