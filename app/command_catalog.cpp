/*
 * Builds the command table at compile time by expanding the lines of command_catalog.inc through
 * three macros, which bind a task body, mark a command as unbuilt or bind a main-thread shell
 * body. The sorted name list is derived from that table during compilation, while the permission
 * sets are grouped anew on each call. Line order in the .inc file matters to the grouping, which
 * joins only neighbours, but not to the name list, which sorts its own copy. The refusals stand
 * apart from the table and depend only on an entry's Check value.
 */
#include "app/commands/command_catalog.hpp"

#include <algorithm>
#include <array>

#include "account/hosted_service/hosted_service_commands.hpp"
#include "account/sign_in/auth_session_commands.hpp"
#include "agents/commands/agent_arrangement_commands.hpp"
#include "agents/commands/agent_drafting_commands.hpp"
#include "agents/commands/agent_drafting_service.hpp"
#include "agents/commands/agent_mind_commands.hpp"
#include "agents/commands/agent_profile_commands.hpp"
#include "agents/commands/agent_resume_commands.hpp"
#include "agents/commands/launch_preset_commands.hpp"
#include "agents/discovery/agent_availability.hpp"
#include "agents/provider_accounts/account_commands.hpp"
#include "agents/provider_accounts/provider_accounts.hpp"
#include "agents/provider_accounts/sign_in/claude_sign_in.hpp"
#include "agents/usage/commands/agent_usage_commands.hpp"
#include "agents/usage/meter/usage_meter_commands.hpp"
#include "agents/usage/meter/usage_meter_hub.hpp"
#include "app/command_bodies.hpp"
#include "app/commands/shell_window_commands.hpp"
#include "browser/browser_commands.hpp"
#include "browser/external_links.hpp"
#include "chat/commands/agent_chat_commands.hpp"
#include "chat/commands/agent_deletion_commands.hpp"
#include "chat/commands/agent_messaging_commands.hpp"
#include "chat/commands/archived_chat_commands.hpp"
#include "chat/commands/chat_attachment_commands.hpp"
#include "chat/commands/chat_turn_commands.hpp"
#include "chat/commands/files/file_link_commands.hpp"
#include "chat/commands/files/files_commands.hpp"
#include "chat/commands/files/files_drafts_commands.hpp"
#include "chat/commands/files/files_text_commands.hpp"
#include "chat/commands/files/terminal_files_entry_command.hpp"
#include "chat/commands/general_chat_commands.hpp"
#include "chat/commands/manual_worktree_commands.hpp"
#include "chat/commands/provider_model_commands.hpp"
#include "chat/commands/run_control_commands.hpp"
#include "chat/commands/saved_prompts_commands.hpp"
#include "chat/commands/thread_grid_commands.hpp"
#include "chat/commands/transcript_search_commands.hpp"
#include "chat/commands/usage_meter_chat_commands.hpp"
#include "hosted/hosted_commands.hpp"
#include "import/legacy_swift_migration/migration_commands.hpp"
#include "import/profile_folder/legacy_import_commands.hpp"
#include "notifications/notification_commands.hpp"
#include "notifications/presence_commands.hpp"
#include "routines/commands/routine_commands.hpp"
#include "routines/commands/routine_run_commands.hpp"
#include "updates/update_commands.hpp"
#include "updates/update_restart.hpp"
#include "voice/dictation/dictation_commands.hpp"
#include "voice/dictation/dictation_settings_commands.hpp"
#include "voice/live/voice_live_commands.hpp"
#include "voice/persona/tavren_call_commands.hpp"
#include "voice/persona/tavren_memory_commands.hpp"
#include "voice/persona/tavren_reflection_commands.hpp"
#include "voice/voice_create/voice_create_commands.hpp"

// The states the bodies take, complete where their lookups are made.
#include "account/session/authenticated_resources.hpp"
#include "account/session/session_lease.hpp"
#include "account/session/signed_in_session.hpp"
#include "app/telemetry/telemetry_commands.hpp"
#include "app/telemetry/telemetry_state.hpp"
#include "chat/files/files_pane.hpp"
#include "chat/files/files_save.hpp"
#include "hosted/voice_requests.hpp"
#include "persistence/persistence_service.hpp"
#include "platform/browser/system_browser.hpp"
#include "platform/desktop/front_end_channels.hpp"
#include "plugins/service/plugin_commands.hpp"
#include "plugins/service/plugin_service.hpp"
#include "remote/ipc/remote_commands.hpp"
#include "tasks/commands/task_execution_commands.hpp"
#include "tasks/tickets/ticket_commands.hpp"
#include "terminals/commands/autopilot_restart.hpp"
#include "terminals/commands/resume/agent_pane_resume_commands.hpp"
#include "terminals/commands/resume/legacy_agent_sessions.hpp"
#include "terminals/commands/resume/resume_prompt_commands.hpp"
#include "terminals/commands/terminal_assist_commands.hpp"
#include "terminals/commands/terminal_command_bodies.hpp"
#include "terminals/commands/terminal_host_commands.hpp"
#include "terminals/commands/terminal_host_sessions.hpp"
#include "terminals/commands/terminal_view_commands.hpp"
#include "terminals/commands/workspace_changes_commands.hpp"
#include "terminals/commands/workspace_git_commands.hpp"
#include "terminals/commands/workspace_layout_command.hpp"
#include "terminals/commands/workspace_terminals.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/manager/workspace_roots.hpp"
#include "terminals/programs/agent_install_commands.hpp"
#include "terminals/programs/agent_install_service.hpp"
#include "terminals/workspaces/ssh_workspace_commands.hpp"
#include "terminals/workspaces/terminal_attachment_commands.hpp"
#include "terminals/workspaces/workspace_commands.hpp"
#include "terminals/workspaces/workspace_desk.hpp"
#include "terminals/workspaces/workspace_list_commands.hpp"
#include "updates/app_update_state.hpp"
#include "voice/dictation/dictation_controller.hpp"
#include "voice/live/voice_live_sockets.hpp"
#include "voice/persona/tavren_memory_service.hpp"
#include "voice/persona/voice_context_command.hpp"
#include "voice/vocalyn/vocalyn_commands.hpp"

namespace vz::app::commands {

namespace {

// The line gives the check as a bare enumerator name, so General becomes Check::General. The body
// is passed as a template argument and must therefore be declared by a header included above. The
// comma at the end makes each expansion one array element, so the lines need no separators.
#define VZ_BUILT(name, permission, arguments, check, cap, body) \
  bind_task<&body>(CommandData{name, permission, arguments, Check::check, Runs::Task, cap}),
// Takes no body, yet the entry still joins the table, so its name counts in the duplicate check
// and appears in the main window's list.
#define VZ_UNBUILT(name, permission, arguments, check, cap) \
  unbuilt(CommandData{name, permission, arguments, Check::check, Runs::Task, cap}),
// Fixes the check, the thread and the cap for shell commands. The macro itself doesn't keep a
// command out of the permission sets: is_shell_command decides that by name.
#define VZ_SHELL(name, permission, arguments, body) \
  bind_main_thread<&body>(CommandData{name, permission, arguments, Check::None, Runs::MainThread, kShellCommandCap}),

// The array's size is deduced from the number of expanded lines, so adding a command needs no
// count to be updated. Being constexpr, the table needs no set-up at run time and can be read
// before main starts.
constexpr std::array kCatalog = {
#include "app/command_catalog.inc"
};

#undef VZ_BUILT
#undef VZ_UNBUILT
#undef VZ_SHELL

// Sorts a copy, because the catalog's own order must stay as it is for permission_sets.
// string_view compares bytes, so usage_meter_refresh comes before usage_meter_subject: they first
// differ at 'r' and 's'.
constexpr std::array<std::string_view, kCatalog.size()> sorted_names() {
  std::array<std::string_view, kCatalog.size()> names{};
  for (std::size_t i = 0; i < kCatalog.size(); ++i) names[i] = kCatalog[i].data.name;
  std::sort(names.begin(), names.end());
  return names;
}

constexpr std::array kMainWindowCommands = sorted_names();
// Looking at neighbours is enough only because the names are sorted: two lines with the same name
// end up side by side, adjacent_find stops at them, and the build fails.
static_assert(std::adjacent_find(kMainWindowCommands.begin(), kMainWindowCommands.end()) == kMainWindowCommands.end(),
              "every command is named once");

constexpr domain::CommandError kGeneralRefusal{"invalid_request", "This request is not allowed from this surface."};

// The features whose failures are their bare message keep that form for
// their refusal too.
domain::CommandFailure message_only(std::string_view message) {
  // The error code is still filled in, although the form asks for the message alone. Every call
  // below passes a string literal, so the view stays valid for as long as the program runs.
  return domain::CommandFailure(domain::CommandError{"invalid_request", message}, domain::FailureForm::MessageOnly);
}

}  // namespace

// The span points into a constant with static storage, so callers may keep it for the life of the
// program.
std::span<const CommandEntry> command_catalog() { return kCatalog; }

// Includes the shell's own commands, which permission_sets leaves out.
std::span<const std::string_view> main_window_commands() { return kMainWindowCommands; }

std::vector<PermissionSet> permission_sets() {
  std::vector<PermissionSet> sets;
  for (const CommandEntry& entry : kCatalog) {
    // Skipped before the comparison below, so a shell command between two entries of one
    // permission doesn't split their set.
    if (is_shell_command(entry.data.name)) continue;
    // Only the last set is compared, so a permission's commands must stand together in the
    // catalog. Permissions a, a, b give two sets; a, b, a would give three, with a listed twice.
    // The empty test comes first because back() on an empty vector is undefined.
    if (sets.empty() || sets.back().identifier != entry.data.permission) sets.push_back({entry.data.permission, {}});
    sets.back().commands.push_back(entry.data.name);
  }
  return sets;
}

std::optional<domain::CommandFailure> surface_refusal(Check check) {
  // There is no default label, which lets compilers that check switches over enums warn when a new
  // Check value has no case here.
  switch (check) {
    case Check::None:
    // InBody gives the same nullopt as None, so the result alone doesn't tell a caller which of
    // the two it was.
    case Check::InBody:
      return std::nullopt;
    case Check::General:
    case Check::Changes:
      return kGeneralRefusal;
    case Check::SignIn:
      return domain::CommandError{"auth_surface_denied", "Authentication is not available from this surface."};
    case Check::TaskExecution:
      return domain::CommandError{"access_denied", "Task execution is available only in the main app window."};
    case Check::Tickets:
      return domain::CommandError{"access_denied", "Local tasks are available only in the main app window."};
    case Check::GitChanges:
      // Shares its code with the general refusal, so only the message tells the two apart.
      return domain::CommandError{"invalid_request", "Git changes are available only in the main app window."};
    case Check::ManualWorktrees:
      // From here on the refusals go through message_only, so their form is the bare message and
      // not the default one used by the cases above.
      return message_only("Invalid worktree request.");
    case Check::AgentMessaging:
      return message_only("Agent messaging could not be loaded or updated. Refresh and try again.");
    case Check::PersonaReflection:
      return message_only("Tavren could not review that call. Nothing else was changed.");
    case Check::ClaudeSignIn:
      return message_only("Sign in to Velmora before managing Claude accounts.");
    case Check::CodexSignIn:
      return message_only("Sign in to Velmora before managing Codex accounts.");
    case Check::ClaudeAccountRequest:
      return message_only("The Claude account request is invalid.");
    case Check::CodexAccountRequest:
      return message_only("The Codex account request is invalid.");
    case Check::DiscordPresence:
      return message_only("Discord presence could not be updated. Try again.");
    case Check::PluginRequest:
      return message_only("The plugin request is invalid.");
  }
  // Reached only by a value without a case above. It refuses instead of returning nullopt, so a
  // check that was added but not handled here still yields a refusal.
  return kGeneralRefusal;
}

}  // namespace vz::app::commands
