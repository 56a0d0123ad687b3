/*
 * Gives each executor failure its stable code and its sentence, reads stored codes back,
 * translates refusals of the receipt store, and serializes result documents within a byte bound.
 * The code table serves both directions, so a code written to a failed receipt returns as the same
 * error on replay.
 */
#include "agents/tools/agent_tool_error.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "domain/app_error.hpp"
#include "persistence/agents/agent_tool_receipts.hpp"

namespace vz::agents {
namespace {

using E = AgentToolExecutorError;

// Indexed by enum value, so it must keep the enumerators' order, with InternalError last. Receipts
// already stored hold these texts; changing one makes old receipts read back as InternalError.
constexpr std::array<std::string_view, kAgentToolExecutorErrorCount> kCodes = {
    "invalid_capability", "capability_unavailable",    "idempotency_conflict",    "memory_match_required",
    "capacity_exceeded",  "revision_conflict",         "skill_missing",           "skill_metadata_incomplete",
    "unsafe_persisted_result", "internal_error"};

// Rebuilds the value recursively: arrays keep their order, objects are refilled key by key in
// sorted order. {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
core::Json with_sorted_keys(const core::Json& value) {
  if (value.is_array()) {
    core::Json out = core::Json::array();
    for (const auto& item : value) out.push_back(with_sorted_keys(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::pair<std::string, const core::Json*>> members;
  members.reserve(value.size());
  // Pairs each key with a pointer into `value`, so sorting moves no subtrees; `value` outlives the
  // vector.
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::ranges::sort(members, {}, &std::pair<std::string, const core::Json*>::first);
  core::Json out = core::Json::object();
  for (const auto& [key, member] : members) out[key] = with_sorted_keys(*member);
  return out;
}

}  // namespace

std::string_view code(AgentToolExecutorError error) { return kCodes.at(static_cast<std::size_t>(error)); }

std::string_view message(AgentToolExecutorError error) {
  switch (error) {
    case E::InvalidCapability: return "The tool call does not belong to this Agent's chat.";
    case E::CapabilityUnavailable: return "This tool is not available here.";
    case E::IdempotencyConflict: return "The idempotency key of this tool call was used for another call.";
    case E::MemoryMatchRequired: return "No single memory entry matches the given text.";
    case E::CapacityExceeded: return "The change does not fit the space that is left.";
    case E::RevisionConflict: return "The file changed while the tool call was running. Try again.";
    case E::SkillMissing: return "No installed skill has that name.";
    case E::SkillMetadataIncomplete: return "The skill file opens a metadata block that is never closed.";
    case E::UnsafePersistedResult: return "The stored answer of this tool call is not valid.";
    case E::InternalError: return "The tool call failed.";
  }
  return "The tool call failed.";
}

AgentToolExecutorError from_code(std::string_view text) {
  // Stops before the last code, since "internal_error" and an unknown text both give the fallback
  // below.
  for (std::size_t i = 0; i + 1 < kCodes.size(); ++i) {
    if (kCodes[i] == text) return static_cast<E>(i);
  }
  return E::InternalError;
}

AgentToolResult<std::string> bounded_json(const core::Json& value) {
  std::string text;
  try {
    text = with_sorted_keys(value).dump();
  } catch (const std::exception&) {
    return std::unexpected(E::InternalError);
  }
  // Counts bytes of the written text, not characters: 24,000 passes and 24,001 is refused.
  if (text.size() > kToolResultMaxBytes) return std::unexpected(E::CapacityExceeded);
  return text;
}

AgentToolExecutorError map_persistence_error(const domain::AppError& error) {
  // Within this kind the sentence is the only distinction, so the comparison relies on the store's
  // own constants.
  if (error.kind() != domain::AppErrorKind::InvalidRequest) return E::InternalError;
  const std::string_view sentence = error.sentence();
  if (sentence == persistence::kReceiptLedgerFull) return E::CapacityExceeded;
  if (sentence == persistence::kReceiptKeyConflicts) return E::IdempotencyConflict;
  if (sentence == persistence::kReceiptThreadNotOwned) return E::InvalidCapability;
  return E::InternalError;
}

}  // namespace vz::agents
