#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The argument lists of the short background programs (chat titles, Agent
// reflection): Claude Code or Codex answering one prompt with no tools, no
// hooks, no project files, no saved session and no servers of their own.
namespace vz::agents {

// Claude Code printing stream-JSON, in plan mode, with `system_prompt`.
std::vector<std::string> one_shot_claude_arguments(std::string_view system_prompt);

// `codex exec` emitting JSON in a read-only sandbox that never asks, run in
// `working_folder`, with every optional feature switched off.
std::vector<std::string> one_shot_codex_arguments(const std::filesystem::path& working_folder);

}  // namespace vz::agents
