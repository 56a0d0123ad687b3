#pragma once

// The briefing: the standing instructions an Agent's program receives with
// every turn. It is Markdown composed from the Agent's profile, the current
// snapshot of its home, the display labels of its home and places and what
// the coming turn may use. Every free text passes the prompt redaction, the
// Agent's own stored text stands between random fence lines, and every
// section has its own bound in grapheme clusters (24,000 for the whole)
// and of four bytes a cluster (96,000 bytes for the whole).
//
// Pure apart from the random fence ids; any thread may call it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/mind/agent_mind_snapshot.hpp"
#include "domain/agent/agent_profile.hpp"

namespace vz::agents {

inline constexpr std::size_t kBriefingMaxGraphemes = 24'000;
// Every bound in clusters is also one of four bytes a cluster: a cluster
// may join any number of characters, and the briefing travels in one
// command-line argument, which the system caps at 131,072 bytes. Text of
// four-byte characters, one a cluster, is never cut by it.
inline constexpr std::size_t kBriefingBytesPerGrapheme = 4;
inline constexpr std::size_t kBriefingMaxBytes = kBriefingMaxGraphemes * kBriefingBytesPerGrapheme;
inline constexpr std::size_t kBriefingMaxPlaces = 64;
inline constexpr std::size_t kBriefingMaxCapabilities = 64;

struct AgentBriefingLocations {
  std::string home_label;
  std::string memory_label;
  std::string user_label;
  std::string skills_label;
  std::string work_label;
  std::vector<std::string> place_labels;

  // The labels every caller passes: "Agent home", "Agent home/MEMORY.md" ...
  // and "Place 1" to "Place <places>".
  static AgentBriefingLocations standard(std::size_t places);
};

struct BriefingPlugin {
  std::string plugin_id;
  std::string display_name;
  std::vector<std::string> tool_names;
};

struct AgentBriefingCapabilities {
  std::vector<std::string> teammates{};
  std::vector<BriefingPlugin> plugins{};
  bool memory_tools = false;
  bool skill_tools = false;
  bool schedule_tool = false;
  bool teammate_tools = false;
};

// In the order the checks run.
enum class AgentBriefingError : std::uint8_t { InvalidProfile, AgentMismatch, InvalidLocation, InvalidCapability, TooLarge };
std::string_view code(AgentBriefingError error);

// 32 lower-case hex digits for one fence; the default draws a random
// version-4 UUID. Tests pass a fixed sequence.
using FenceIdSource = std::function<std::string()>;
std::string random_fence_id();

std::expected<std::string, AgentBriefingError> compose_agent_briefing(const domain::AgentProfile& profile,
                                                                      const AgentMindSnapshot& snapshot,
                                                                      const AgentBriefingLocations& locations,
                                                                      const AgentBriefingCapabilities& capabilities,
                                                                      const FenceIdSource& fence_ids = random_fence_id);

// Not empty, no white space at either end, no control character, at most
// 256 (display labels) or 100 (capability names) grapheme clusters.
bool valid_display_label(std::string_view text);
bool valid_capability_display_name(std::string_view text);

// The engine's name as the briefing writes it ("Claude Code", "DeepSeek").
std::string_view briefing_engine_name(domain::AgentEngine engine);

// At most `limit` clusters and four bytes a cluster; a cut text ends with a
// visible marker.
std::string truncate_graphemes(std::string_view text, std::size_t limit);
std::string bounded_section(std::string_view header, std::string_view body, std::string_view footer,
                            std::size_t limit);
std::string bounded_fenced_section(std::string_view header, std::string_view body, std::string_view footer,
                                   std::size_t limit, const FenceIdSource& fence_ids);

}  // namespace vz::agents
