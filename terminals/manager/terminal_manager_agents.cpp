// Starting an installed agent program in a workspace pane.

#include <algorithm>
#include <cctype>

#include "libs/core/log.hpp"
#include "terminals/manager/agents/continuity_sink.hpp"
#include "terminals/manager/agents/early_exit_guard.hpp"
#include "terminals/manager/agents/handback_shell.hpp"
#include "terminals/manager/host_owner_tag.hpp"
#include "terminals/manager/host_spawn.hpp"
#include "terminals/manager/terminal_manager_state.hpp"

namespace vz::terminals {

enum class AgentAttempt : std::uint8_t { Host, InProcess };

namespace {

bool has_hooks(domain::AgentEngine engine) {
  return engine == domain::AgentEngine::ClaudeCode || engine == domain::AgentEngine::Codex;
}

// The recorded folder when it lies inside the root (whole components), else
// the root.
std::filesystem::path agent_launch_folder(const std::filesystem::path& root,
                                          const std::optional<ResumeDecision>& decision) {
  if (!decision || !decision->directory) return root;
  auto folder = decision->directory->begin();
  for (auto part = root.begin(); part != root.end(); ++part, ++folder) {
    if (part->empty()) continue;
    if (folder == decision->directory->end() || *folder != *part) return root;
  }
  return *decision->directory;
}

boost::asio::awaitable<void> forget_agent_hooks(std::shared_ptr<agents::TerminalHookTracking> hooks,
                                                core::Uuid session) {
  if (!hooks) co_return;
  auto forgetting = hooks->forget(session);
  co_await std::move(forgetting);
}

// What one attempt hands the program for its hooks: the arguments in front
// of its own and the secret the terminal host checks on relayed calls.
struct AttemptHooks {
  std::vector<std::string> arguments;
  std::optional<std::string> secret;
};

// The hook tracking of one attempt: registered for Claude Code and Codex
// panes, stripped again for a batch wrapper (which cannot pass the
// arguments on); nothing when the tracking is unavailable.
boost::asio::awaitable<AttemptHooks> prepare_attempt_hooks(std::shared_ptr<agents::TerminalHookTracking> hooks,
                                                           agents::AgentHookRequest request, bool batch_wrapper,
                                                           std::optional<ContinuityContext> continuity) {
  AttemptHooks prepared;
  if (!hooks || !has_hooks(request.engine) || request.session.is_nil() || request.pane.is_nil()) co_return prepared;
  const core::Uuid session = request.session;
  auto preparing = hooks->prepare_agent(std::move(request));
  auto answer = co_await std::move(preparing);
  if (answer) {
    prepared.arguments = std::move(answer->arguments);
    prepared.secret = std::move(answer->secret);
  } else {
    core::log_warn("notification.terminal_hook_unavailable", {});
  }
  if (!prepared.arguments.empty() && batch_wrapper) {
    auto stripping = hooks->strip(session);
    co_await std::move(stripping);
    prepared = {};
    core::log_warn("notification.terminal_hook_batch_wrapper_unsupported", {});
  }
  // The pane's hook calls feed its continuity record from now on.
  if (continuity) {
    auto tracking = hooks->track_continuity(session, std::move(*continuity));
    co_await std::move(tracking);
  }
  co_return prepared;
}

// The continuity context of a pane under continuity (none without a sink),
// with its record brought up to date before the program starts: the
// conversation id the plan chose ("agent_pane_continuity.assign_failed" when
// that fails), else a pane reopened from its record is no longer saved.
boost::asio::awaitable<std::optional<ContinuityContext>> prepare_continuity(
    std::shared_ptr<ContinuitySink> sink, AgentSlotLaunch launch, std::filesystem::path folder, AgentLaunchPlan plan,
    std::optional<agents::PaneAccount> account) {
  if (!sink) co_return std::nullopt;
  std::vector<std::string> directory = launch_directory(launch.root, folder);
  ContinuityContext context =
      pane_continuity_context(launch.workspace_id, launch.pane_id, launch.engine, account, launch.root, directory);
  if (plan.session_id) {
    auto assigning = sink->assign(context, *plan.session_id, std::move(directory), plan.empty_conversation);
    auto assigned = co_await std::move(assigning);
    if (!assigned) core::log_warn("agent_pane_continuity.assign_failed");
  } else if (launch.decision && launch.decision->reopening) {
    auto reopening = sink->reopened(context);
    co_await std::move(reopening);
  }
  co_return context;
}

}  // namespace

// What every attempt at an agent pane's program starts from: the pane's
// launch and plan, its accounts and continuity, the hand-back shell, the
// terminal host with its hook relay port and the owner tag it is given.
struct AgentSlotSetup {
  AgentSlotLaunch launch;
  AgentLaunchPlan plan;
  std::filesystem::path folder;
  std::optional<agents::PaneAccount> codex;
  std::optional<agents::PaneAccount> claude;
  bool batch_wrapper = false;
  std::shared_ptr<ContinuitySink> continuity_sink;  // none: the pane is not under continuity
  std::optional<ContinuityContext> continuity;
  std::string shell;
  std::shared_ptr<platform::PersistentTerminalBackend> host;
  std::optional<std::uint16_t> host_port;
  std::optional<std::string> owner_tag;
  std::shared_ptr<agents::TerminalHookTracking> hooks;
};

// One attempt at an agent pane's program: how it starts, the shell it
// hands the terminal back to, and the hooks it was given.
struct AgentSlotAttempt {
  platform::AgentTerminalLaunch program;
  pty::TerminalLaunch handback;
  std::optional<std::string> hook_secret;
  core::Uuid session;
  std::shared_ptr<agents::TerminalHookTracking> hooks;
  std::optional<TerminalRestoreOutcome> restore;
};

namespace {

std::optional<core::Uuid> account_of(const std::optional<agents::PaneAccount>& account) {
  return account ? std::optional<core::Uuid>(account->account) : std::nullopt;
}

// The hooks asked for one attempt; `relay_port` only for the terminal host.
agents::AgentHookRequest hook_request(const AgentSlotLaunch& launch, const std::optional<agents::PaneAccount>& claude,
                                      const std::optional<agents::PaneAccount>& codex,
                                      std::optional<std::uint16_t> relay_port) {
  return {.session = launch.session_id,
          .pane = launch.pane_id,
          .engine = launch.engine,
          .launch_folder = launch.root,
          .claude_account = claude,
          .codex_account = codex,
          .relay_port = relay_port};
}

// The program's launch: the hooks' arguments in front of the plan's own (a
// resumed Claude Code conversation keeps only the plan's conversation flags).
platform::AgentTerminalLaunch agent_program_launch(const AgentSlotLaunch& launch, const AgentLaunchPlan& plan,
                                                   const std::filesystem::path& folder,
                                                   const std::optional<agents::PaneAccount>& codex,
                                                   const std::optional<agents::PaneAccount>& claude,
                                                   std::vector<std::string> arguments) {
  append_plan_arguments(launch.engine, arguments, plan);
  return {.executable = launch.executable.string(),
          .search_path = launch.search_path,
          .executable_override = launch.shim ? std::optional<std::string>(launch.shim->string()) : std::nullopt,
          .inherit_keyring_flags = false,
          .arguments = std::move(arguments),
          .working_directory = folder.string(),
          .codex_home = codex ? std::optional<std::string>(codex->home.string()) : std::nullopt,
          .claude_home = claude ? std::optional<std::string>(claude->home.string()) : std::nullopt,
          .columns = launch.size.columns,
          .rows = launch.size.rows};
}

// The shell an agent pane hands back to when its program ends.
pty::TerminalLaunch handback_shell_launch(const std::string& shell, const std::filesystem::path& folder,
                                          const TerminalSize& size) {
  return {.executable = shell,
          .arguments = {},
          .working_directory = folder.string(),
          .environment = {},
          .columns = size.columns,
          .rows = size.rows};
}

// A started pane that resumed a conversation is watched for a program that
// quits at once: in this process through a guard around its session, in the
// terminal host through its hand-back report.
AgentSlotStart with_early_exit_watch(AgentSlotStart started, agents::ProgramLife program,
                                     const std::shared_ptr<ContinuitySink>& sink,
                                     const std::optional<ContinuityContext>& continuity, const AgentLaunchPlan& plan,
                                     const boost::asio::any_io_executor& executor) {
  started.program = std::move(program);
  if (!sink || !continuity || !plan.conversation) return started;
  if (started.persistent) {
    watch_early_handback(started.handback, sink, *continuity, *plan.conversation);
  } else {
    started.session =
        std::make_shared<EarlyExitGuard>(*continuity, *plan.conversation, std::move(started.session), sink, executor);
  }
  return started;
}

}  // namespace

core::PlatformError agent_start_error(const agents::TerminalStartFailure<core::PlatformError>& failure) {
  if (failure.stage == agents::TerminalStartStage::Attach) return core::PlatformError::Unavailable;
  return failure.error.value_or(core::PlatformError::Unavailable);
}

bool is_batch_wrapper(const std::filesystem::path& program) {
  std::string extension = program.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".cmd" || extension == ".bat";
}

boost::asio::awaitable<ManagerResult<TerminalManager::PaneAccounts>> TerminalManager::pane_accounts(
    domain::AgentEngine engine, core::Uuid pane) {
  auto resolving = codex_account(engine, pane);
  auto codex = co_await std::move(resolving);
  if (!codex) co_return std::unexpected(core::PlatformError::Unavailable);
  auto resolving_claude = claude_account(engine, pane);
  auto claude = co_await std::move(resolving_claude);
  if (!claude) co_return std::unexpected(core::PlatformError::Unavailable);
  co_return PaneAccounts{.codex = std::move(*codex), .claude = std::move(*claude)};
}

boost::asio::awaitable<ManagerResult<AgentSlotStart>> TerminalManager::spawn_agent_slot(AgentSlotLaunch launch) {
  auto preparing = prepare_agent_slot(std::move(launch));
  ManagerResult<std::shared_ptr<const AgentSlotSetup>> prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(prepared.error());
  const std::shared_ptr<const AgentSlotSetup> setup = std::move(*prepared);
  const std::optional<agents::PaneAccount>& pane = setup->claude ? setup->claude : setup->codex;

  // The program's lease on the pane's account, held for both attempts: the
  // terminal host when it relays hook calls (Unavailable hands the pane to
  // this process), else this process.
  agents::TerminalPlacement<AgentSlotStart, core::PlatformError> placement{
      .start = {.purpose = agents::ProgramPurpose::AgentTerminal,
                .engine = setup->launch.engine,
                .id = setup->launch.session_id,
                .account = account_of(pane)},
      .steps = {},
      .hands_over = [](const core::PlatformError& error) { return error == core::PlatformError::Unavailable; },
      .start_deadline = state_->limits.spawn_deadline};
  const std::vector<AgentAttempt> attempts = setup->host && setup->host_port
                                                 ? std::vector{AgentAttempt::Host, AgentAttempt::InProcess}
                                                 : std::vector{AgentAttempt::InProcess};
  for (const AgentAttempt attempt : attempts) {
    placement.steps.emplace_back([this, attempt, setup](agents::StartDeadline deadline) {
      return agent_slot_attempt(attempt, setup, std::move(deadline));
    });
  }
  auto running = agents::run_in_terminal(program_attachments(), std::move(placement), state_->clock);
  auto started = co_await std::move(running);
  if (!started) co_return std::unexpected(agent_start_error(started.error()));
  co_return with_early_exit_watch(std::move(started->started), std::move(started->life), setup->continuity_sink,
                                  setup->continuity, setup->plan, state_->executor);
}

boost::asio::awaitable<ManagerResult<std::shared_ptr<const AgentSlotSetup>>> TerminalManager::prepare_agent_slot(
    AgentSlotLaunch launch) {
  auto resolving = pane_accounts(launch.engine, launch.pane_id);
  auto accounts = co_await std::move(resolving);
  if (!accounts) co_return std::unexpected(accounts.error());
  auto setup = std::make_shared<AgentSlotSetup>();
  setup->codex = std::move(accounts->codex);
  setup->claude = std::move(accounts->claude);
  const std::optional<agents::PaneAccount>& pane = setup->claude ? setup->claude : setup->codex;
  setup->batch_wrapper = is_batch_wrapper(launch.shim.value_or(launch.executable));
  setup->folder = agent_launch_folder(launch.root, launch.decision);
  setup->continuity_sink = has_hooks(launch.engine) && !launch.workspace_id.is_nil() ? continuity_sink() : nullptr;
  setup->plan = plan_agent_launch(setup->continuity_sink != nullptr, launch.engine, launch.decision);
  auto continuing = prepare_continuity(setup->continuity_sink, launch, setup->folder, setup->plan, pane);
  setup->continuity = co_await std::move(continuing);

  const domain::TerminalPreference profile{domain::TerminalPreference::Default{}};
  auto shell_resolving = resolve_native_shell(profile);
  auto shell = co_await std::move(shell_resolving);
  if (!shell) co_return std::unexpected(shell.error());
  setup->shell = shell->executable;

  auto settling = hook_relay_host(!launch.workspace_id.is_nil());
  std::tie(setup->host, setup->host_port) = co_await std::move(settling);
  const domain::TerminalOwner owner{
      domain::TerminalOwner::WorkspaceLaunch{launch.workspace_id, launch.pane_id, launch.engine}};
  setup->owner_tag = host_owner_tag(owner, account_of(pane));
  setup->hooks = hook_tracking();
  setup->launch = std::move(launch);
  co_return setup;
}

boost::asio::awaitable<ManagerResult<AgentSlotStart>> TerminalManager::agent_slot_attempt(
    AgentAttempt attempt, std::shared_ptr<const AgentSlotSetup> setup, agents::StartDeadline deadline) {
  const bool in_host = attempt == AgentAttempt::Host;
  auto preparing = prepare_attempt_hooks(
      setup->hooks, hook_request(setup->launch, setup->claude, setup->codex, in_host ? setup->host_port : std::nullopt),
      setup->batch_wrapper, setup->continuity);
  AttemptHooks prepared = co_await std::move(preparing);
  AgentSlotAttempt slot{.program = agent_program_launch(setup->launch, setup->plan, setup->folder, setup->codex,
                                                        setup->claude, std::move(prepared.arguments)),
                        .handback = handback_shell_launch(setup->shell, setup->folder, setup->launch.size),
                        .hook_secret = std::move(prepared.secret),
                        .session = setup->launch.session_id,
                        .hooks = setup->hooks,
                        .restore = setup->plan.restore};
  auto spawning = in_host ? spawn_agent_in_host(std::move(slot), setup->host, setup->owner_tag, std::move(deadline))
                          : spawn_agent_in_process(std::move(slot), std::move(deadline));
  co_return co_await std::move(spawning);
}

boost::asio::awaitable<std::pair<std::shared_ptr<platform::PersistentTerminalBackend>, std::optional<std::uint16_t>>>
TerminalManager::hook_relay_host(bool in_workspace) {
  if (!in_workspace) co_return std::pair{nullptr, std::nullopt};
  auto settling = settled_persistent_backend();
  std::shared_ptr<platform::PersistentTerminalBackend> host = co_await std::move(settling);
  if (!host) co_return std::pair{nullptr, std::nullopt};
  auto asking = host->hook_port();
  std::optional<std::uint16_t> port = co_await std::move(asking);
  co_return std::pair{std::move(host), port};
}

boost::asio::awaitable<ManagerResult<AgentSlotStart>> TerminalManager::spawn_agent_in_host(
    AgentSlotAttempt attempt, std::shared_ptr<platform::PersistentTerminalBackend> host,
    std::optional<std::string> owner_tag, agents::StartDeadline deadline) {
  if (!owner_tag) {
    auto forgetting = forget_agent_hooks(attempt.hooks, attempt.session);
    co_await std::move(forgetting);
    co_return std::unexpected(core::PlatformError::InvalidRequest);
  }
  HostSpawn spawn(HostSpawnRequest{.owner_tag = std::move(*owner_tag),
                                   .handback_launch = attempt.handback,
                                   .hook_secret = std::move(attempt.hook_secret),
                                   .session_id = attempt.session},
                  host, state_->blocking, state_->background);
  auto spawning = bounded_spawn("workspace_slot.agent.host", spawn.spawn_agent(attempt.program), std::move(deadline));
  platform::SessionResult held = co_await std::move(spawning);
  if (held) {
    // Without a receiver there is nothing to wait for: the hooks stay.
    platform::HandbackWatch handback = spawn.take_handed_back().value_or(nullptr);
    co_return AgentSlotStart{.session = std::move(*held),
                             .persistent = true,
                             .restore = attempt.restore,
                             .handback = std::move(handback),
                             .arguments = std::move(attempt.program.arguments)};
  }
  auto forgetting = forget_agent_hooks(attempt.hooks, attempt.session);
  co_await std::move(forgetting);
  if (held.error() != core::PlatformError::Unavailable) co_return std::unexpected(held.error());
  core::log_warn("terminal_host.spawn_fell_back", {});
  co_return std::unexpected(core::PlatformError::Unavailable);
}

boost::asio::awaitable<ManagerResult<AgentSlotStart>> TerminalManager::spawn_agent_in_process(
    AgentSlotAttempt attempt, agents::StartDeadline deadline) {
  auto spawning =
      bounded_spawn("workspace_slot.agent", state_->native_backend->spawn_agent(attempt.program), std::move(deadline));
  platform::SessionResult spawned = co_await std::move(spawning);
  if (!spawned) {
    auto forgetting = forget_agent_hooks(attempt.hooks, attempt.session);
    co_await std::move(forgetting);
    co_return std::unexpected(spawned.error());
  }
  auto wrapping = start_handback_terminal(attempt.handback, std::move(*spawned), state_->native_backend, attempt.hooks,
                                          pty::HandbackContext{.executor = state_->executor, .clock = state_->clock},
                                          attempt.session);
  auto wrapped = co_await std::move(wrapping);
  if (!wrapped) co_return std::unexpected(wrapped.error());
  co_return AgentSlotStart{.session = std::shared_ptr<pty::TerminalSession>(std::move(*wrapped)),
                           .persistent = false,
                           .restore = attempt.restore,
                           .handback = nullptr,
                           .arguments = std::move(attempt.program.arguments)};
}

}  // namespace vz::terminals
