/*
 * Turns a chat's settings and prompt into a complete launch: the engine's argument list, the text
 * for its standard input, its folders and its account scope. The general builder applies the
 * turn's authority, settles planning and hand-off, and only then builds arguments, because each of
 * those changes what they contain. The named-agent builder checks ownership and engine first,
 * delegates to the general one, and then adds the agent's scope and its plugin gateway request.
 * Any refusal on the way returns an error and no launch.
 */
#include "chat/runs/launch/provider_turn_launch.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "agents/process/provider_directory.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/provider_configuration.hpp"
#include "domain/chat/chat_plan.hpp"
#include "domain/chat/cursor_model.hpp"
#include "libs/core/try.hpp"

namespace vz::chat {

namespace {

using domain::AgentEngine;
using domain::ChatApplicationError;
using domain::ChatApplicationErrorKind;
using domain::ChatRunMode;
using domain::ChatThread;

ChatApplicationError launch_provider_unavailable() {
  return ChatApplicationError::plain(ChatApplicationErrorKind::ProviderUnavailable);
}

// The text value of the first option named `id`, when it has one.
std::optional<std::string> first_text_option(const ChatThread& thread, std::string_view id) {
  for (const auto& option : thread.provider_options) {
    if (option.id != id) continue;
    if (const auto* text = std::get_if<std::string>(&option.value)) return *text;
    // The first option with this id decides. If it holds no text, a later one with the same id is
    // not consulted.
    return std::nullopt;
  }
  return std::nullopt;
}

// A routine id is optional, but one that is present and nil disqualifies the chat just as a nil
// profile does.
bool is_agent_owned(const ChatThread& thread) {
  return thread.profile_id && !thread.profile_id->is_nil() && (!thread.routine_id || !thread.routine_id->is_nil());
}

// The result points into thread.plans, so it is valid only while that thread lives unchanged. An
// active id that matches no plan gives null, the same as having no active plan.
const domain::ChatPlan* active_plan(const ChatThread& thread) {
  if (!thread.active_plan_id) return nullptr;
  for (const auto& plan : thread.plans) {
    if (plan.id == *thread.active_plan_id) return &plan;
  }
  return nullptr;
}

std::vector<std::string> claude_arguments(const ChatThread& thread, bool planning, std::string_view briefing) {
  // Planning keeps this value whatever the chat's mode is: a FullAccess chat that is planning
  // still runs with "plan", and so without the bypass settings below.
  std::string_view permission = "plan";
  if (!planning) {
    switch (thread.mode) {
      case ChatRunMode::AcceptEdits:
        permission = "acceptEdits";
        break;
      case ChatRunMode::FullAccess:
        permission = "bypassPermissions";
        break;
      case ChatRunMode::ReadOnly:
        permission = "plan";
        break;
    }
  }
  const bool bypass = permission == "bypassPermissions";
  // Bash is withheld in every mode except bypass. An agent-owned chat in AcceptEdits ends up with
  // "Bash,mcp__*,SendMessage,ListAgents".
  std::string disallowed = bypass ? "mcp__*" : "Bash,mcp__*";
  if (is_agent_owned(thread)) disallowed += ",SendMessage,ListAgents";

  std::vector<std::string> arguments = {"-p",
                                        "--safe-mode",
                                        "--output-format",
                                        "stream-json",
                                        "--verbose",
                                        "--include-partial-messages",
                                        "--permission-mode",
                                        std::string(permission),
                                        "--mcp-config",
                                        R"({"mcpServers":{}})",
                                        "--strict-mcp-config",
                                        "--setting-sources",
                                        "user",
                                        "--disallowedTools",
                                        std::move(disallowed),
                                        "--append-system-prompt",
                                        std::string(briefing)};
  // The web tools are pre-approved only outside plan mode.
  if (permission != "plan") {
    arguments.emplace_back("--allowedTools");
    arguments.emplace_back("WebSearch,WebFetch");
  }
  if (bypass) arguments.emplace_back("--dangerously-skip-permissions");
  if (auto effort = first_text_option(thread, "effort")) {
    arguments.emplace_back("--effort");
    arguments.push_back(std::move(*effort));
  }
  if (thread.model) {
    arguments.emplace_back("--model");
    // One short model name is replaced by its full id; any other name is passed on as it stands.
    arguments.push_back(*thread.model == "fable" ? std::string("claude-fable-5-1") : *thread.model);
  }
  if (thread.resume_cursor) {
    arguments.emplace_back("--resume");
    arguments.push_back(*thread.resume_cursor);
  }
  return arguments;
}

std::vector<std::string> codex_arguments(const ChatThread& thread, bool planning,
                                         const std::filesystem::path& working_directory) {
  // Codex gets two sandbox levels here, so AcceptEdits and FullAccess both become
  // "workspace-write".
  const bool read_only = planning || thread.mode == ChatRunMode::ReadOnly;
  // Order matters: "--search" belongs to the top-level command and stands before "exec", while the
  // options of exec follow it and come before any "resume".
  std::vector<std::string> arguments = {"--search",
                                        "exec",
                                        "--ignore-user-config",
                                        "--json",
                                        "--skip-git-repo-check",
                                        "--color",
                                        "never",
                                        "--cd",
                                        working_directory.native(),
                                        "-s",
                                        read_only ? "read-only" : "workspace-write",
                                        "-c",
                                        R"(approval_policy="never")",
                                        "-c",
                                        R"(model_reasoning_summary="detailed")"};
  if (auto effort = first_text_option(thread, "reasoningEffort")) {
    arguments.emplace_back("-c");
    // The value of "-c" is read as TOML, so a string needs its own quotes: high becomes
    // model_reasoning_effort="high".
    arguments.push_back("model_reasoning_effort=\"" + *effort + "\"");
  }
  arguments.emplace_back("-m");
  // A model is always named, since the user's configuration is ignored and cannot supply one.
  arguments.push_back(thread.model ? *thread.model : std::string(kDefaultCodexModel));
  if (thread.resume_cursor) {
    arguments.emplace_back("resume");
    arguments.push_back(*thread.resume_cursor);
  }
  // "--" ends the options, and the "-" after it makes the program read its prompt from standard
  // input.
  arguments.emplace_back("--");
  arguments.emplace_back("-");
  return arguments;
}

// Canonical, distinct from the working folder and from each other.
std::expected<std::vector<std::filesystem::path>, ChatApplicationError> accepted_directories(
    const std::vector<std::filesystem::path>& directories, const std::filesystem::path& working_directory) {
  // Checked before any path is looked up. Each refusal here fails the whole launch; a bad or
  // repeated folder is not quietly dropped.
  if (directories.size() > kMaxAdditionalProviderDirectories) return std::unexpected(launch_provider_unavailable());
  std::vector<std::filesystem::path> accepted;
  accepted.reserve(directories.size());
  for (const auto& directory : directories) {
    auto canonical = agents::canonical_provider_directory(directory);
    if (!canonical) return std::unexpected(launch_provider_unavailable());
    // Compared after canonicalizing, so a symlink or a ".." path to the working folder is caught
    // too.
    if (agents::same_path(*canonical, working_directory)) return std::unexpected(launch_provider_unavailable());
    for (const auto& earlier : accepted) {
      if (agents::same_path(*canonical, earlier)) return std::unexpected(launch_provider_unavailable());
    }
    accepted.push_back(std::move(*canonical));
  }
  return accepted;
}

}  // namespace

// A pending plan action overrides the chat's plan flag in both directions: Implement makes the
// turn a working one even with the flag set, and any other action makes it a planning one even
// without it.
bool turn_is_planning(const ChatThread& thread) {
  if (!thread.pending_plan_action) return thread.plan;
  return thread.pending_plan_action->kind != domain::ChatPlanActionKind::Implement;
}

std::expected<ProviderTurnLaunch, ChatApplicationError> build_provider_launch_with_briefing(
    const ChatThread& original, std::string_view prompt, agents::ProviderWorkingDirectory working_directory,
    std::string_view briefing, const std::vector<std::filesystem::path>& additional_directories,
    TurnAuthority authority) {
  // The launch reads the chat's settings; only the hand-off's prompt and
  // whether the conversation is new read its transcript, from `original`.
  ChatThread thread = original.settings_copy();
  // Must come before validation and the argument lists, which read the mode from this copy.
  if (authority.read_only) thread.mode = ChatRunMode::ReadOnly;

  VZ_TRY(validate_provider_runtime_configuration(thread));

  const bool planning = turn_is_planning(thread);
  std::optional<std::string> previous_plan;
  const bool new_plan =
      thread.pending_plan_action && thread.pending_plan_action->kind == domain::ChatPlanActionKind::New;
  // A request for a new plan starts without the old one; other turns hand the active plan's text
  // to the planning prompt.
  if (!new_plan) {
    if (const auto* plan = active_plan(thread)) previous_plan = plan->markdown;
  }
  // The hand-off text is built first and then wrapped, so the planning instructions apply to the
  // whole of it.
  const std::string text = domain::planning_prompt(original.provider_handoff_prompt(prompt), planning, previous_plan);

  // A hand-off starts a new engine session. Clearing the cursor before the switch drops the resume
  // arguments and also makes Codex receive the briefing again.
  if (thread.needs_provider_handoff) thread.resume_cursor.reset();

  std::vector<std::string> arguments;
  std::string stdin_text;
  switch (thread.provider) {
    case AgentEngine::ClaudeCode:
      // Claude takes the briefing as an argument on every turn, resumed or not, so its input is
      // the prompt text alone.
      arguments = claude_arguments(thread, planning, briefing);
      stdin_text = text;
      break;
    case AgentEngine::Codex:
      arguments = codex_arguments(thread, planning, working_directory.path());
      // Codex gets the briefing inside its input, and only when a session starts; a resumed
      // session was given it on its first turn.
      if (thread.resume_cursor) {
        stdin_text = text;
      } else {
        // The 7 is the separator: two line breaks, three dashes, two line breaks. A briefing of
        // 100 bytes and a text of 20 reserve 127.
        stdin_text.reserve(briefing.size() + text.size() + 7);
        stdin_text.append(briefing).append("\n\n---\n\n").append(text);
      }
      break;
    default:
      return std::unexpected(unsupported_chat_engine());
  }
  if (!agents::validate_provider_arguments(arguments)) return std::unexpected(launch_provider_unavailable());

  auto directories = VZ_TRY(accepted_directories(additional_directories, working_directory.path()));
  // Translated only as a check, so that a list which becomes invalid once the folders are added
  // fails here and not at the spawn. This has to happen before arguments is moved into the launch.
  auto translated = agents::translate_additional_directories(thread.provider, arguments, directories);
  if (!translated || !agents::validate_provider_arguments(*translated)) {
    return std::unexpected(launch_provider_unavailable());
  }

  // The launch keeps the engine's own list; the spawn puts the folder
  // arguments in front of it (checked above).
  auto launch = agents::ProviderProcessLaunch::try_new_with_additional_directories(
      thread.provider, std::move(arguments), std::move(working_directory), agents::ProviderInputMode::StdinChunk);
  if (!launch) return std::unexpected(launch_provider_unavailable());
  launch->set_additional_directories(std::move(directories));
  auto scoped =
      agents::ProviderProcessLaunch::with_account_scope(std::move(*launch), thread.profile_id, thread.workspace_id);
  // The cursor is read from the copy, after a hand-off may have cleared it, and the transcript
  // from the original. A hand-off in a chat with four items has no cursor but is still not fresh.
  const bool fresh = !thread.resume_cursor && original.items.empty();
  return ProviderTurnLaunch{std::move(scoped), std::move(stdin_text), thread.id, fresh, std::nullopt};
}

std::expected<ProviderTurnLaunch, ChatApplicationError> build_named_agent_provider_launch(
    const ChatThread& thread, std::string_view prompt, agents::ProviderWorkingDirectory working_directory,
    std::string_view briefing, const std::vector<std::filesystem::path>& additional_directories, bool unattended,
    TurnAuthority authority) {
  // From here on profile_id is known to be present and not nil, which the dereferences below rely
  // on.
  if (!is_agent_owned(thread)) return std::unexpected(chat_not_found());
  if (auto valid = thread.validate_scoped(); !valid) return std::unexpected(chat_error(std::move(valid.error())));
  // Runs ahead of the general builder so that these engines get their own diagnostic instead of
  // its unsupported-engine error.
  switch (thread.provider) {
    case AgentEngine::OpenCode:
    case AgentEngine::Cursor:
    case AgentEngine::Grok:
      return std::unexpected(
          ChatApplicationError::provider_failed(domain::ProviderDiagnostic::AcpAgentChatUnsupported));
    case AgentEngine::ClaudeCode:
    case AgentEngine::Codex:
      break;
    default:
      return std::unexpected(chat_not_found());
  }
  auto built = build_provider_launch_with_briefing(thread, prompt, std::move(working_directory), briefing,
                                                   additional_directories, authority);
  if (!built) return built;

  const bool planning = turn_is_planning(thread);
  // The authority's limit was applied to the builder's private copy, and this thread still has its
  // own mode, so the limit must be counted again here.
  const bool read_only = planning || thread.mode == ChatRunMode::ReadOnly || authority.read_only;
  const ChatRunMode effective = authority.read_only ? ChatRunMode::ReadOnly : thread.mode;
  // Full access needs an attended turn, no planning, no read-only limit and the FullAccess mode
  // together. The same FullAccess chat run unattended gets neither read_only nor full_access.
  const bool full_access = !unattended && !planning && !read_only && effective == ChatRunMode::FullAccess;
  // The scope and the gateway request below take the same two flags, so the agent's tools and its
  // launch agree on what the turn may do.
  built->agent_scope = AgentLaunchScope{read_only, *thread.profile_id, thread.id, full_access};
  // The Agent's program reaches its plugins and its own tools through the
  // plugin gateway, with the thread's access.
  built->launch.set_plugin_gateway_request({.agent_id = *thread.profile_id,
                                            .thread_id = thread.id,
                                            .tools_agent_id = *thread.profile_id,
                                            .read_only = read_only,
                                            .full_access = full_access});
  return built;
}

}  // namespace vz::chat
