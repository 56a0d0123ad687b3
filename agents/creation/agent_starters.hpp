#pragma once

// The starter skills this program ships: five SKILL.md documents that the
// builder can give any standing Agent. The catalog is compiled in and never
// changes while the program runs; any thread may read it without a lock.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vz::agents {

// The catalog version the window must speak to list it.
inline constexpr std::uint16_t kAgentStarterCatalogVersion = 1;

struct AgentStarterSkill {
  std::string_view id;        // kebab-case; the skill id it installs under
  std::string_view title;     // short display title
  std::string_view summary;   // one line for the catalog
  std::string_view markdown;  // the whole SKILL.md: LF line ends, a final newline
};

// The five starters in catalog order: keep-a-memory, write-a-skill,
// research-a-question, draft-for-a-reader, root-cause.
std::span<const AgentStarterSkill> agent_starter_catalog();

// The starter whose id is exactly `id` (byte for byte: no trimming, no case
// folding); none for anything else.
std::optional<AgentStarterSkill> agent_starter_skill(std::string_view id);

}  // namespace vz::agents
