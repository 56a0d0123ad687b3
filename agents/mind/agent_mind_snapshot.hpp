#pragma once

// What one Agent's home holds at a moment, as the window sees it and the
// briefing uses it: both memory texts with their revisions and times, the
// readable skills, and the read issues met on the way. A refresh never fails
// for one bad file: what cannot be read keeps the previous snapshot's value
// and is reported as an issue. A plain value, copied whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/agent/learned_skill.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::agents {

enum class ReadIssueCode : std::uint8_t {
  MemoryUnreadable,
  UserUnreadable,
  SkillsUnreadable,
  SkillUnreadable,
  SkillInvalid,
  SkillPathRejected,
  SkillCaseNonCanonical,
  SkillsTruncated,
};

std::string_view json_name(ReadIssueCode code);

struct ReadIssue {
  ReadIssueCode code = ReadIssueCode::MemoryUnreadable;
  std::optional<std::string> skill_id;
  std::optional<std::string> raw_revision;
  friend bool operator==(const ReadIssue&, const ReadIssue&) = default;
};

struct AgentMindSnapshot {
  std::uint16_t schema_version = 1;
  core::Uuid agent_id;
  std::string memory;
  std::string user;
  std::vector<domain::LearnedSkill> skills;
  std::optional<std::int64_t> memory_updated_at_unix_ms;
  std::optional<std::int64_t> user_updated_at_unix_ms;
  std::optional<std::string> memory_revision;
  std::optional<std::string> user_revision;
  std::vector<ReadIssue> read_issues;
  friend bool operator==(const AgentMindSnapshot&, const AgentMindSnapshot&) = default;
};

// The compact JSON form: keys in a fixed order, absent values as null.
core::Json to_json(const AgentMindSnapshot& snapshot);
VZ_DESCRIBED(AgentMindSnapshot);

// Bounds of one refresh.
inline constexpr std::size_t kMemoryFileMaxBytes = 262'144;
inline constexpr std::size_t kSkillsListingCap = 512;
inline constexpr std::uint64_t kSkillTextTotalMaxBytes = 8'388'608;

}  // namespace vz::agents
