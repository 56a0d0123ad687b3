#include "terminals/commands/terminal_command_bodies.hpp"

#include "account/session/authenticated_resources.hpp"
#include "account/session/entitled_command.hpp"
#include "agents/launch/wsl_placement.hpp"
#include "agents/mind/agent_mind.hpp"
#include "domain/shell/auth_command_error.hpp"
#include "domain/shell/terminal_shell_failure.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/log.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/recovery_notice.hpp"
#include "persistence/shell/shell_preferences_store.hpp"
#include "persistence/workspaces/workspace_layout_store.hpp"
#include "terminals/attachments/terminal_attachment_store.hpp"
#include "terminals/commands/autopilot_restart.hpp"
#include "terminals/commands/launch_resolution.hpp"
#include "terminals/commands/resume/resume_prompt.hpp"
#include "terminals/commands/workspace_terminals.hpp"
#include "terminals/manager/terminal_commands.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/worktrees/worktree_grant_fence.hpp"

namespace vz::terminals {
namespace {

using Reply = std::expected<core::Json, domain::CommandFailure>;

constexpr domain::CommandError kAwaitingResumeChoice{"terminal_resume_awaiting_choice",
                                                     "Waiting for your answer to Resume agents."};
constexpr domain::CommandError kInstallPanes{"invalid_request",
                                             "Install panes start through Install, not the terminal."};
constexpr domain::CommandError kHostUnreachable{
    "terminal_host_unreachable",
    "The terminal host isn't responding, so this session was left running there. Try again in a moment."};
constexpr domain::CommandError kAgentInvalid{"invalid_request", "The agent is invalid."};
constexpr domain::CommandError kAgentGone{"invalid_request", "The agent no longer exists."};
constexpr domain::CommandError kChatSurfaceAgent{"invalid_request",
                                                 "This Agent uses its chat surface instead of a terminal."};
constexpr domain::CommandError kAgentHomeUnavailable{
    "agent_terminal_home_unavailable", "This Agent's protected home is unavailable. Reopen the Agent and try again."};

using Effect = std::expected<account::AuthenticatedEffect, domain::AuthServiceError>;

boost::asio::awaitable<Effect> begin_effect(account::EntitledCommand& entitled,
                                            account::AuthenticatedResources& resources) {
  auto beginning = entitled.begin_effect(resources);
  co_return co_await std::move(beginning);
}

// A command's hold on the signed-in session for one effect; the effect
// ends first, then the lease.
struct HeldEffect {
  account::EntitledCommand entitled;
  account::AuthenticatedEffect effect;
};

boost::asio::awaitable<std::expected<HeldEffect, domain::CommandFailure>> hold_effect(
    std::shared_ptr<account::SessionLeases> sign_in, account::AuthenticatedResources& resources) {
  auto entitled = account::EntitledCommand::issue(std::move(sign_in));
  auto beginning = begin_effect(entitled, resources);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  co_return HeldEffect{std::move(entitled), std::move(*effect)};
}

domain::TerminalShellFailureKind shell_failure_kind(core::PlatformError kind) {
  switch (kind) {
    case core::PlatformError::InvalidRequest:
      return domain::TerminalShellFailureKind::InvalidRequest;
    case core::PlatformError::Unavailable:
      return domain::TerminalShellFailureKind::ShellUnavailable;
    case core::PlatformError::OperationFailed:
      return domain::TerminalShellFailureKind::ShellFailedToStart;
    case core::PlatformError::ShortcutConflict:
      return domain::TerminalShellFailureKind::ShortcutConflict;
  }
  return domain::TerminalShellFailureKind::InvalidRequest;
}

domain::ShellDiscoveryFailure discovery_failure(const domain::TerminalPreference& profile) {
  if (std::holds_alternative<domain::TerminalPreference::PowerShell>(profile.value)) {
    return domain::ShellDiscoveryFailure::NoPowerShell;
  }
  if (std::holds_alternative<domain::TerminalPreference::CommandPrompt>(profile.value)) {
    return domain::ShellDiscoveryFailure::NoCommandPrompt;
  }
  if (std::holds_alternative<domain::TerminalPreference::Wsl>(profile.value)) {
    return domain::ShellDiscoveryFailure::WslDistributionUnavailable;
  }
  return domain::ShellDiscoveryFailure::Other;
}

// A workspace shell's failure names the shell the profile gives, when one.
boost::asio::awaitable<domain::CommandFailure> shell_start_failure(terminals::TerminalManager manager,
                                                                   domain::TerminalPreference profile,
                                                                   core::PlatformError kind) {
  auto resolving = manager.resolve_native_shell(profile);
  auto shell = co_await std::move(resolving);
  std::optional<std::string> program;
  if (shell) {
    std::string name = std::filesystem::path(shell->executable).filename().string();
    if (!name.empty()) program = std::move(name);
  }
  domain::CommandError error =
      domain::workspace_shell_command_error(discovery_failure(profile), program, shell_failure_kind(kind));
  if (kind != core::PlatformError::OperationFailed) co_return domain::CommandFailure(error);
  co_return domain::CommandFailure(error, domain::FailureForm::Record,
                                   domain::FailureReport::code("terminal_operation_failed"));
}

core::Uuid workspace_of(const domain::TerminalOwner& owner) {
  if (const auto* shell = std::get_if<domain::TerminalOwner::Workspace>(&owner.value)) return shell->workspace_id;
  return std::get<domain::TerminalOwner::WorkspaceLaunch>(owner.value).workspace_id;
}

std::optional<std::string> wsl_distribution(const std::optional<domain::TerminalPreference>& preference) {
  if (!preference) return std::nullopt;
  if (const auto* wsl = std::get_if<domain::TerminalPreference::Wsl>(&preference->value)) return wsl->distribution;
  return std::nullopt;
}

// The name of the shell a pane of `profile` runs, or hands back to when its
// agent ends; none when the profile gives no shell here.
boost::asio::awaitable<std::optional<std::string>> shell_name(terminals::TerminalManager manager,
                                                              domain::TerminalPreference profile) {
  auto resolving = manager.resolve_native_shell(profile);
  auto shell = co_await std::move(resolving);
  if (!shell) co_return std::nullopt;
  co_return shell->name;
}

// The start, between the launch effect's beginning and the registration:
// the result or the failure to answer.
boost::asio::awaitable<std::expected<terminals::TerminalStartResult, domain::CommandFailure>> start_owned(
    persistence::PersistenceService persistence, WorkspaceTerminals& starts, StartTerminalRequest request,
    std::filesystem::path root, std::optional<domain::TerminalPreference> preference) {
  const terminals::TerminalSize size{request.columns, request.rows};
  std::optional<core::PlatformError> kind;
  std::optional<domain::TerminalPreference> shell_profile;
  if (auto* shell = std::get_if<domain::TerminalOwner::Workspace>(&request.owner.value)) {
    shell->profile = workspace_shell_profile(preference, shell->profile, root);
    shell_profile = shell->profile;
    auto starting = starts.start_workspace_shell(request.session_id, request.owner, std::move(root), size);
    auto started = co_await std::move(starting);
    if (started) {
      auto naming = shell_name(starts.manager(), *shell_profile);
      started->shell = co_await std::move(naming);
      co_return std::move(*started);
    }
    kind = started.error();
  } else {
    auto starting = starts.start_workspace_pane(std::move(persistence), request.session_id, request.owner,
                                                std::move(root), wsl_distribution(preference), size);
    auto started = co_await std::move(starting);
    if (started) {
      // A seat's shell, or the one its agent hands the pane back to.
      auto naming = shell_name(starts.manager(), domain::TerminalPreference{});
      started->shell = co_await std::move(naming);
      co_return std::move(*started);
    }
    if (started.error().own) co_return std::unexpected(domain::CommandFailure(*started.error().own));
    kind = started.error().kind;
  }
  if (starts.manager().take_host_unreachable(request.session_id)) {
    co_return std::unexpected(domain::CommandFailure(kHostUnreachable));
  }
  if (shell_profile) {
    auto mapping = shell_start_failure(starts.manager(), *shell_profile, *kind);
    co_return std::unexpected(co_await std::move(mapping));
  }
  co_return std::unexpected(terminals::terminal_command_failure(*kind));
}

// The Agent's side of its terminal start: its stored profile, an engine
// that runs in a terminal, and its existing home folder.
boost::asio::awaitable<std::expected<AgentTerminalStart, domain::CommandFailure>> prepare_standing_agent(
    const persistence::PersistenceService& persistence, agents::AgentMindService& minds,
    const StartTerminalRequest& request) {
  const auto& owner = std::get<domain::TerminalOwner::Agent>(request.owner.value);
  auto loading = load_standing_agent(persistence, owner.agent_id);
  auto profile = co_await std::move(loading);
  if (!profile) co_return std::unexpected(std::move(profile.error()));
  if (has_chat_surface(profile->engine)) co_return std::unexpected(domain::CommandFailure(kChatSurfaceAgent));
  auto resolving = minds.resolve_existing_home_for_process(owner.agent_id);
  auto home = co_await std::move(resolving);
  if (!home) co_return std::unexpected(domain::CommandFailure(kAgentHomeUnavailable));
  co_return AgentTerminalStart{.session = request.session_id,
                               .owner = request.owner,
                               .engine = profile->engine,
                               .brief = std::move(profile->brief),
                               .home = std::move(*home),
                               .size = {request.columns, request.rows}};
}

// Ends the current effect and begins the next; the refusal when it cannot
// begin.
boost::asio::awaitable<std::optional<domain::CommandFailure>> renew_effect(account::EntitledCommand& entitled,
                                                                           account::AuthenticatedResources& resources,
                                                                           std::optional<Effect>& effect) {
  effect.reset();
  auto beginning = begin_effect(entitled, resources);
  effect = co_await std::move(beginning);
  if (!*effect) co_return domain::auth_command_error(effect->error());
  co_return std::nullopt;
}

// An agent pane that the start-up resume prompt asks about starts only after
// the answer; plain terminals are never held.
boost::asio::awaitable<bool> held_for_resume_answer(ResumePromptState* prompt, const domain::TerminalOwner& owner) {
  const auto* launch = std::get_if<domain::TerminalOwner::WorkspaceLaunch>(&owner.value);
  if (prompt == nullptr || launch == nullptr || launch->engine == domain::AgentEngine::Terminal) co_return false;
  auto asking = prompt->holds(launch->pane_id);
  co_return co_await std::move(asking);
}

struct WorkspaceStart {
  LaunchAdmission admission;  // held until the start ends
  std::filesystem::path root;
  std::optional<domain::TerminalPreference> preference;
};

// The workspace admits the launch; its stored terminal preference and root.
boost::asio::awaitable<std::expected<WorkspaceStart, domain::CommandFailure>> prepare_workspace_start(
    const persistence::PersistenceService& persistence, std::filesystem::path home, WorkspaceTerminals& starts,
    core::Uuid workspace) {
  auto admitting = admit_manual_workspace_launch(persistence, home, starts, workspace);
  auto admission = co_await std::move(admitting);
  if (!admission) co_return std::unexpected(std::move(admission.error()));
  auto loading = persistence::load_terminal_preference(persistence);
  auto preference = co_await std::move(loading);
  if (!preference) co_return std::unexpected(domain::CommandFailure(preference.error()));
  auto resolving = resolve_terminal_workspace(persistence, home, starts, workspace);
  auto root = co_await std::move(resolving);
  if (!root) co_return std::unexpected(std::move(root.error()));
  co_return WorkspaceStart{
      .admission = std::move(*admission), .root = std::move(*root), .preference = std::move(*preference)};
}

constexpr auto kTerminateReply = core::codec::record<TerminateTerminalReply>(
    "TerminateTerminalReply", core::codec::field("terminated", &TerminateTerminalReply::terminated));

constexpr auto kLayoutNotice =
    core::codec::record<LayoutRecoveryNotice>("RecoveryNotice", core::codec::field("code", &LayoutRecoveryNotice::code),
                                              core::codec::field("message", &LayoutRecoveryNotice::message));

constexpr auto kPaneState = core::codec::custom<domain::WorkspacePaneState>(
    [](const core::Json& value, const std::string& path) { return domain::read_workspace_pane_state(value, path); },
    [](const domain::WorkspacePaneState& state) { return domain::to_json(state); });

constexpr auto kLayoutReply = core::codec::record<WorkspaceLayoutReply>(
    "WorkspaceLayoutReply", core::codec::field("layout", &WorkspaceLayoutReply::layout, kPaneState),
    core::codec::field("recoveryNotices", &WorkspaceLayoutReply::recovery_notices,
                       core::codec::array_of(core::codec::nested(kLayoutNotice))),
    core::codec::field("readOnly", &WorkspaceLayoutReply::read_only));

}  // namespace

VZ_DESCRIBE(kTerminateReply)

VZ_DESCRIBE(kLayoutReply)

domain::TerminalPreference workspace_shell_profile(const std::optional<domain::TerminalPreference>& stored,
                                                   const domain::TerminalPreference& requested,
                                                   const std::filesystem::path& start_folder) {
  if (auto location = agents::wsl_location(start_folder.native())) {
    return domain::TerminalPreference{domain::TerminalPreference::Wsl{std::move(location->distribution)}};
  }
  return stored.value_or(requested);
}

boost::asio::awaitable<std::expected<domain::AgentProfile, domain::CommandFailure>> load_standing_agent(
    const persistence::PersistenceService& persistence, core::Uuid agent_id) {
  if (agent_id.is_nil()) co_return std::unexpected(domain::CommandFailure(kAgentInvalid));
  auto loading = persistence::load_agent_profile(persistence, agent_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(domain::CommandFailure(loaded.error()));
  if (!*loaded) co_return std::unexpected(domain::CommandFailure(kAgentGone));
  co_return std::move(**loaded);
}

boost::asio::awaitable<std::expected<TerminalStartResult, domain::CommandFailure>> start_terminal(
    std::shared_ptr<account::SessionLeases> sign_in, std::shared_ptr<account::AuthenticatedResources> resources,
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<TerminalWorkspaceHome> home,
    std::shared_ptr<agents::AgentMindService> minds, std::shared_ptr<WorkspaceTerminals> starts,
    std::shared_ptr<ResumePromptState> resume_prompt, StartTerminalRequest request) {
  if (auto refusal = start_request_refusal(request)) co_return std::unexpected(domain::CommandFailure(*refusal));
  auto entitled = account::EntitledCommand::issue(std::move(sign_in));
  // Every start holds the grant fence's shared side (before the workspace's
  // admission), so no lane removal runs meanwhile. Declared before the
  // effect: on every path the effect ends first, then the hold.
  terminals::WorktreeGrantFence::SharedHold fence;
  auto preparing = begin_effect(entitled, *resources);
  std::optional<Effect> effect = co_await std::move(preparing);
  if (!*effect) co_return std::unexpected(domain::auth_command_error(effect->error()));

  if (std::holds_alternative<domain::TerminalOwner::AgentInstall>(request.owner.value)) {
    co_return std::unexpected(domain::CommandFailure(kInstallPanes));
  }
  auto fencing = terminals::admit_grant_mutation(starts->grant_fence());
  fence = co_await std::move(fencing);
  if (std::holds_alternative<domain::TerminalOwner::Agent>(request.owner.value)) {
    auto preparing_agent = prepare_standing_agent(*persistence, *minds, request);
    auto prepared = co_await std::move(preparing_agent);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    auto renewing = renew_effect(entitled, *resources, effect);
    if (auto refused = co_await std::move(renewing)) co_return std::unexpected(std::move(*refused));
    auto starting = starts->start_agent_or_attach(std::move(*prepared));
    auto started = co_await std::move(starting);
    if (!started) {
      if (started.error().own) co_return std::unexpected(domain::CommandFailure(*started.error().own));
      co_return std::unexpected(terminals::terminal_command_failure(started.error().kind));
    }
    auto tracking = resources->track_terminal(started->session_id);
    co_await std::move(tracking);
    effect.reset();
    co_return std::move(*started);
  }
  auto holding = held_for_resume_answer(resume_prompt.get(), request.owner);
  if (co_await std::move(holding)) co_return std::unexpected(domain::CommandFailure(kAwaitingResumeChoice));
  auto preparing_workspace = prepare_workspace_start(*persistence, home->path, *starts, workspace_of(request.owner));
  auto prepared = co_await std::move(preparing_workspace);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  // The preparation effect ends and the launch effect begins.
  auto renewing = renew_effect(entitled, *resources, effect);
  if (auto refused = co_await std::move(renewing)) co_return std::unexpected(std::move(*refused));

  auto starting = start_owned(*persistence, *starts, std::move(request), std::move(prepared->root),
                              std::move(prepared->preference));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(std::move(started.error()));
  // Registered before the effect ends, so a sign-out either waited for this
  // start or finds the terminal to end.
  auto tracking = resources->track_terminal(started->session_id);
  co_await std::move(tracking);
  // The launch effect ends before the workspace's admission.
  effect.reset();
  co_return std::move(*started);
}

TerminalCommandDone write_terminal(std::shared_ptr<account::SessionLeases> sign_in,
                                   std::shared_ptr<account::AuthenticatedResources> resources,
                                   std::shared_ptr<TerminalManager> manager, WriteTerminalRequest request) {
  if (auto refusal = write_request_refusal(request)) co_return std::unexpected(domain::CommandFailure(*refusal));
  auto holding = hold_effect(std::move(sign_in), *resources);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  core::Bytes input(request.input.begin(), request.input.end());
  auto writing = manager->write(request.owner, request.session_id, std::move(input));
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(terminals::terminal_command_failure(written.error()));
  co_return std::expected<void, domain::CommandFailure>{};
}

TerminalCommandDone resize_terminal(std::shared_ptr<account::SessionLeases> sign_in,
                                    std::shared_ptr<account::AuthenticatedResources> resources,
                                    std::shared_ptr<TerminalManager> manager, ResizeTerminalRequest request) {
  if (auto refusal = resize_request_refusal(request)) co_return std::unexpected(domain::CommandFailure(*refusal));
  auto holding = hold_effect(std::move(sign_in), *resources);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  auto found = manager->managed(request.owner, request.session_id);
  if (!found) co_return std::unexpected(terminals::terminal_command_failure(found.error()));
  std::shared_ptr<terminals::ManagedTerminal> terminal = std::move(*found);
  // The terminal's own lock serialises its resizes with attaching views;
  // the size is recorded only once the session took it.
  auto locking = terminal->assist_channels.lock();
  auto guard = co_await std::move(locking);
  const terminals::TerminalSize size{request.columns, request.rows};
  if (terminal->size() == size) co_return std::expected<void, domain::CommandFailure>{};
  auto resizing = terminal->session->resize(size.columns, size.rows);
  auto resized = co_await std::move(resizing);
  if (!resized) co_return std::unexpected(terminals::terminal_command_failure(resized.error()));
  terminal->set_size(size);
  co_return std::expected<void, domain::CommandFailure>{};
}

boost::asio::awaitable<std::expected<TerminateTerminalReply, domain::CommandFailure>> terminate_terminal(
    std::shared_ptr<account::SessionLeases> sign_in, std::shared_ptr<account::AuthenticatedResources> resources,
    std::shared_ptr<TerminalManager> manager, std::shared_ptr<TerminalAttachmentStore> attachments,
    std::shared_ptr<core::BlockingPool> blocking, std::shared_ptr<AutopilotController> autopilot,
    TerminateTerminalRequest request) {
  if (auto refusal = terminate_request_refusal(request)) co_return std::unexpected(domain::CommandFailure(*refusal));
  auto holding = hold_effect(std::move(sign_in), *resources);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  auto ending = manager->terminate(request.owner, request.session_id);
  auto ended = co_await std::move(ending);
  if (!ended) co_return std::unexpected(terminals::terminal_command_failure(ended.error()));
  // An Auto request on the pane's ended terminal has nothing left to drive.
  if (const auto* agent = std::get_if<domain::TerminalOwner::Agent>(&request.owner.value)) {
    auto cancelling = autopilot->cancel_for_terminal(agent->agent_id, agent->pane_id, request.session_id);
    co_await std::move(cancelling);
  }
  auto forgetting = resources->forget_terminal(request.session_id);
  co_await std::move(forgetting);
  // Also when the terminal had already ended: its pasted images are of no
  // use to anyone now.
  auto removing = core::run_blocking(
      *blocking, [store = *attachments, session = request.session_id] { store.remove_session(session); });
  (void)co_await std::move(removing);
  co_return TerminateTerminalReply{.terminated = *ended};
}

boost::asio::awaitable<std::expected<LaunchWorkspaceTerminalsReply, domain::CommandFailure>> launch_workspace_terminals(
    std::shared_ptr<account::SessionLeases> sign_in, std::shared_ptr<account::AuthenticatedResources> resources,
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<TerminalWorkspaceHome> home,
    std::shared_ptr<WorkspaceTerminals> workspace_terminals, LaunchWorkspaceTerminalsRequest request) {
  if (auto refusal = launch_request_refusal(request)) co_return std::unexpected(domain::CommandFailure(*refusal));
  auto holding = hold_effect(std::move(sign_in), *resources);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  WorkspaceTerminals& starts = *workspace_terminals;
  auto admitting = admit_manual_workspace_launch(*persistence, home->path, starts, request.workspace_id);
  auto admission = co_await std::move(admitting);
  if (!admission) co_return std::unexpected(std::move(admission.error()));
  auto resolving = resolve_terminal_workspace(*persistence, home->path, starts, request.workspace_id);
  auto root = co_await std::move(resolving);
  if (!root) co_return std::unexpected(std::move(root.error()));
  auto loading = persistence::load_terminal_preference(*persistence);
  auto preference = co_await std::move(loading);
  if (!preference) co_return std::unexpected(domain::CommandFailure(preference.error()));
  auto slots = resolve_workspace_launch(request.seats, request.task);
  if (!slots) co_return std::unexpected(domain::CommandFailure(slots.error()));

  auto launching = starts.launch(LaunchArguments{.request_id = request.request_id,
                                                 .workspace_id = request.workspace_id,
                                                 .root = std::move(*root),
                                                 .wsl_distribution = wsl_distribution(*preference),
                                                 .slots = std::move(*slots),
                                                 .size = {request.columns, request.rows}});
  auto launched = co_await std::move(launching);
  if (!launched) co_return std::unexpected(terminals::terminal_command_failure(launched.error()));
  for (const WorkspaceLaunchTerminalSlot& slot : launched->slots) {
    auto tracking = resources->track_terminal(slot.session_id);
    co_await std::move(tracking);
  }
  co_return LaunchWorkspaceTerminalsReply{.request_id = request.request_id,
                                          .attached_to_existing = launched->attached_to_existing,
                                          .slots = std::move(launched->slots)};
}

boost::asio::awaitable<std::expected<WorkspaceLayoutReply, domain::CommandFailure>> load_workspace_layout(
    std::shared_ptr<account::SessionLeases> sign_in, std::shared_ptr<account::AuthenticatedResources> resources,
    std::shared_ptr<persistence::PersistenceService> persistence, LoadWorkspaceLayoutRequest request) {
  auto holding = hold_effect(std::move(sign_in), *resources);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  auto loading = persistence::load_workspace_layout(*persistence, request.workspace_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(domain::CommandFailure(loaded.error()));
  WorkspaceLayoutReply reply{
      .layout = std::move(loaded->value), .recovery_notices = {}, .read_only = loaded->read_only};
  for (const persistence::RecoveryNotice& notice : loaded->notices) {
    reply.recovery_notices.push_back({.code = std::string(notice.code), .message = std::string(notice.message)});
  }
  co_return reply;
}

}  // namespace vz::terminals
