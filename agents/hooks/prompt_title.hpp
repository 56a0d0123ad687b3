#pragma once

// The short title of an agent's work, made from the prompt that a
// "UserPromptSubmit" hook reports: the first meaningful line of what the
// user typed, without pasted material (unless nothing else is there), at
// most 80 characters. Slash commands typed to the agent give no title.
// Pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "libs/core/json/json.hpp"

namespace vz::agents {

inline constexpr std::size_t kMaxTitleCharacters = 80;

// The title from the payload's "prompt", "user_prompt" or "userPrompt",
// the first of them (in that order) that yields one.
std::optional<std::string> prompt_title(const core::Json& payload);

// The title of one prompt text, or nothing.
std::optional<std::string> title_of_prompt(std::string_view prompt);

// The first line that is not empty once paste placeholders ("[Pasted text
// #…]", "[Pasted Content …]", "[Image #…]") are blanked and its words are
// joined by single spaces.
std::optional<std::string> first_meaningful_line(std::string_view text);


}  // namespace vz::agents
