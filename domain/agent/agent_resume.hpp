#pragma once

// Resuming an agent program's own conversation when its pane reopens after a
// restart. The conversation (session) id comes from outside (the program
// reported it through a hook), so it must match the engine's own id shape
// before it ever reaches a command line: no option-looking text, nothing a
// shell or argument parser could read differently.
//
// Pure functions: callable from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/agent/agent_engine.hpp"

namespace vz::domain {

inline constexpr std::size_t kProviderSessionMaxBytes = 512;

// 1 to 512 bytes of ASCII letters, digits, "-", "." and "_", not beginning
// with "-", and the engine's own shape (a UUID, "ses_...", "T-..."); engines
// that cannot resume accept no id. The id is tested exactly as given.
bool valid_provider_session(AgentEngine engine, std::string_view id);

// The trimmed id, a hyphenated UUID lower-cased, when it is valid for the engine.
std::optional<std::string> normalized_provider_session(AgentEngine engine, std::string_view raw);

// The program arguments that resume the conversation, or nothing when the id
// is not valid for the engine or the engine cannot resume.
std::optional<std::vector<std::string>> resume_arguments(AgentEngine engine, std::string_view id);

}  // namespace vz::domain
