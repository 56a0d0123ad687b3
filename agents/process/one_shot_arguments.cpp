/*
 * Builds the argument lists for running two command-line assistants once, without tools and with
 * JSON output. Each function returns a new vector without the program's name and keeps no state;
 * the second appends its fixed feature list to the other arguments.
 */
#include "agents/process/one_shot_arguments.hpp"

#include <array>

namespace vz::agents {
namespace {

// The size is written out and must match the names: one name too many does not compile, while one
// too few leaves an empty name at the end, which would be passed on as a feature.
constexpr std::array<std::string_view, 22> kCodexOneShotDisabledFeatures = {
    "shell_tool",       "unified_exec", "apps",         "plugins",        "remote_plugin",
    "hooks",            "multi_agent",  "memories",     "browser_use",    "browser_use_external",
    "computer_use",     "in_app_browser", "image_generation", "view_image", "code_mode",
    "code_mode_host",   "skill_search", "skill_mcp_dependency_install", "workspace_dependencies",
    "goals",            "artifact",     "tool_suggest",
};

}  // namespace

// An option's value is the element right after it, so the pairs must stay together. The JSON
// values are whole arguments and need no shell quoting. The prompt is copied, so the view has to
// last only for the call.
std::vector<std::string> one_shot_claude_arguments(std::string_view system_prompt) {
  return {"-p",
          "--output-format",
          "stream-json",
          "--verbose",
          "--include-partial-messages",
          "--tools",
          "",
          "--no-session-persistence",
          "--setting-sources",
          "user",
          "--disable-slash-commands",
          "--no-chrome",
          "--settings",
          R"({"disableAllHooks":true,"autoMemoryEnabled":false})",
          "--strict-mcp-config",
          "--mcp-config",
          R"({"mcpServers":{}})",
          "--permission-mode",
          "plan",
          "--system-prompt",
          std::string(system_prompt)};
}

// The quotes inside values such as `approval_policy="never"` are part of the argument. The folder
// is passed on as given, without a check that it exists.
std::vector<std::string> one_shot_codex_arguments(const std::filesystem::path& working_folder) {
  std::vector<std::string> arguments = {"exec",
                                        "--ignore-user-config",
                                        "--ignore-rules",
                                        "--ephemeral",
                                        "--json",
                                        "--skip-git-repo-check",
                                        "--color",
                                        "never",
                                        "-s",
                                        "read-only",
                                        "-c",
                                        R"(approval_policy="never")",
                                        "-c",
                                        R"(web_search="disabled")",
                                        "-c",
                                        "project_doc_max_bytes=0",
                                        "-c",
                                        "mcp_servers={}",
                                        "-c",
                                        R"(model_reasoning_effort="low")",
                                        "--cd",
                                        working_folder.string()};
  // Each name adds two elements, so 22 names add 44 to the 22 above, 66 in all.
  for (std::string_view feature : kCodexOneShotDisabledFeatures) {
    arguments.emplace_back("--disable");
    arguments.emplace_back(feature);
  }
  return arguments;
}

}  // namespace vz::agents
