#pragma once

// Planning one change of a mutating Agent tool before anything is touched:
// the digest of the call's input, the exact new text of the one file it
// changes, the revision that file must have now and the one it will have
// afterwards. A receipt stores the digest and both revisions, so that a
// repeated call can tell from the file alone whether the write happened.
//
// Planning is deterministic: the same call over the same file gives the same
// text and revisions. The one outside input, the time stamp `skill_used`
// writes, is fixed once and kept in the receipt as its plan marker.
//
// Memory texts are planned in the normal form the home stores them in
// (MemoryLedger::to_text), so that the planned post-revision is the
// revision the file really has after the write.
//
// Pure functions; any thread. The steps that read the profile and the home
// live with the executor.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agents/mind/agent_home_files.hpp"
#include "agents/mind/agent_mind_snapshot.hpp"
#include "agents/tools/agent_tool_call.hpp"
#include "agents/tools/agent_tool_error.hpp"
#include "persistence/agents/agent_tool_receipts.hpp"

namespace vz::domain {
struct AgentProfile;
}

namespace vz::agents {

struct LearnedSkillDocument;

struct PlannedMemoryWrite {
  AgentMemoryTarget target = AgentMemoryTarget::Memory;
  std::string text;
  std::string expected_revision;
  std::uint64_t budget = 0;
};
struct PlannedSkillWrite {
  std::string skill_id;
  std::string text;
  std::string expected_revision;
};

struct PreparedMutation {
  std::string pre_revision;
  std::string post_revision;
  std::string result;  // the answer once the change is applied
  std::variant<PlannedMemoryWrite, PlannedSkillWrite> write;
  std::optional<std::string> target_id;    // the skill id
  std::optional<std::string> plan_marker;  // the skill's usage time stamp
  std::string target_kind;                 // "memory", "user" or "skill"

  persistence::AgentToolReceiptPlan receipt_plan() const;
};

// The tool name a receipt records; none for a call that changes no file of
// the home (searches, schedules, mail).
std::optional<std::string_view> mutation_tool_name(const AgentToolCall& call);
// SHA-256 over length-prefixed fields (64-bit big-endian byte counts), as
// 64 lower-case hex digits; none for a call that is not a mutation.
std::optional<std::string> input_digest(const AgentToolCall& call);
// {"ok":true,"schemaVersion":1,"target":...,"tool":...}, or without
// "target" for skill_used; CapabilityUnavailable for any other call.
AgentToolResult<std::string> mutation_result(const AgentToolCall& call);

// The memory file a memory call changes; none for other calls.
std::optional<AgentMemoryTarget> memory_call_target(const AgentToolCall& call);

// SHA-256 of the text's bytes, 64 lower-case hex digits.
std::string source_revision(std::string_view text);

// The character budget of a memory file: 1,375 for USER.md; MEMORY.md the
// profile's own budget, or 2,200.
std::uint64_t memory_budget(const domain::AgentProfile& profile, AgentMemoryTarget target);

// How a failure of the home maps onto the executor's kinds.
AgentToolExecutorError map_mind_error(const AgentMindError& error);

// The memory file of a memory call changed as the call asks.
AgentToolResult<PreparedMutation> plan_memory_mutation(const AgentToolCall& call, const AgentMindSnapshot& snapshot,
                                                       std::uint64_t budget);
// The one skill of the snapshot whose id is exactly `name`.
AgentToolResult<std::string> planned_skill_id(const tool_call::SkillUsed& call, const AgentMindSnapshot& snapshot);
// The skill's usage recorded in its loaded file, stamped `timestamp`.
AgentToolResult<PreparedMutation> plan_skill_use(const tool_call::SkillUsed& call, const AgentMindSnapshot& snapshot,
                                                 const LearnedSkillDocument& loaded, std::string timestamp);

// Rewrites the "uses", "last_used" and (with an outcome) "last_outcome"
// lines of the skill file's metadata block, adding a block when it has
// none; none when the block is opened and never closed.
std::optional<std::string> record_skill_use(std::string_view text, std::uint64_t uses, std::string_view last_used,
                                            std::optional<std::string_view> outcome);

// RFC 3339 in UTC ("2026-03-01T10:00:00.12Z"): the fraction only when the
// milliseconds are not zero, with the fewest digits. Before the epoch, or
// past 9999-12-30T22:00:00Z, the epoch itself.
std::string skill_use_timestamp(std::int64_t unix_ms);
std::string skill_use_timestamp();

}  // namespace vz::agents
