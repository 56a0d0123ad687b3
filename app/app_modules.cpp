/*
 * Assembles the application's feature modules at start-up and hands them to the application state.
 * build_app_modules prepares the import folders and live settings, then runs a table of builder
 * functions in order over one shared ModuleBuild; each builder reads what earlier rows left in
 * AppModules, and the first failure ends the build. Where two modules need each other, the earlier
 * one is built without its partner and a later builder connects them, so row order is part of the
 * contract. publish_modules then registers the result with the state, and the two coroutines walk
 * the same ordered list to stop an account's work.
 */
#include "app/app_modules.hpp"

#include <cstdlib>
#include <system_error>

#include "account/account_module.hpp"
#include "account/hosted_service/velmora_agent_draft_api.hpp"
#include "account/session/signed_in_session.hpp"
#include "account/sign_in/auth_service.hpp"
#include "agents/commands/agents_module.hpp"
#include "agents/provider_accounts/account_attachments.hpp"
#include "agents/provider_accounts/provider_accounts_module.hpp"
#include "agents/provider_accounts/sign_in/account_sign_in_module.hpp"
#include "agents/runtime/agent_runtime_module.hpp"
#include "agents/usage/commands/usage_module.hpp"
#include "agents/usage/meter/usage_meter_attachments.hpp"
#include "agents/usage/meter/usage_meter_module.hpp"
#include "app/account_work.hpp"
#include "app/app_state_events.hpp"
#include "app/lifecycle/lifecycle_module.hpp"
#include "app/runtime_config_observer.hpp"
#include "app/shell/app_handle.hpp"
#include "app/shell/browser_surface.hpp"
#include "app/shell/native_notification_bell.hpp"
#include "app/state/app_state.hpp"
#include "app/telemetry/auth_read_reports.hpp"
#include "app/telemetry/session_store_capture.hpp"
#include "app/window/bootstrap_command.hpp"
#include "app/window/focus_main_window.hpp"
#include "app/window/shell_live_settings.hpp"
#include "browser/browser_module.hpp"
#include "chat/commands/chat_attachment_commands.hpp"
#include "chat/commands/chat_module.hpp"
#include "chat/mail/agent_mail.hpp"
#include "chat/runs/launch/turn_usage_subject.hpp"
#include "chat/service/chat_service.hpp"
#include "hosted/hosted_module.hpp"
#include "import/import_module.hpp"
#include "import/profile_folder/legacy_import_service.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/files/private_path.hpp"
#include "libs/core/try.hpp"
#include "libs/process/child_reaper.hpp"
#include "notifications/notifications_module.hpp"
#include "notifications/presence_module.hpp"
#include "platform/desktop/front_end_channels.hpp"
#include "platform/desktop/picker_gate.hpp"
#include "platform/module_context.hpp"
#include "platform/terminals/provider_working_directory.hpp"
#include "plugins/provider/plugin_provider_backend.hpp"
#include "plugins/service/plugin_service.hpp"
#include "plugins/service/plugins_module.hpp"
#include "remote/runtime/remote_module.hpp"
#include "routines/commands/routines_module.hpp"
#include "routines/legacy_routine_resume.hpp"
#include "routines/routine_scheduler.hpp"
#include "routines/routine_service.hpp"
#include "routines/turns/routine_receipts.hpp"
#include "tasks/commands/task_execution_module.hpp"
#include "terminals/commands/terminal_command_bodies.hpp"
#include "terminals/commands/terminal_host_commands.hpp"
#include "terminals/commands/terminal_host_module.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/commands/workspace_terminals.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/programs/agent_programs_module.hpp"
#include "terminals/terminal_host/host_gate.hpp"
#include "terminals/workspaces/workspaces_module.hpp"
#include "terminals/worktrees/workspace_admission.hpp"
#include "updates/updates_module.hpp"
#include "voice/dictation/dictation_controller.hpp"
#include "voice/persona/persona_module.hpp"
#include "voice/voice_create/voice_create_controller.hpp"
#include "voice/voice_module.hpp"
#include "web/shell_settings.hpp"

namespace vz::app {
namespace {

// An unset variable gives nullopt, while one that is set but empty gives an empty string, so
// callers can tell the two apart. The value is copied because the text getenv points to may change
// with a later change to the environment.
std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

// Collects what the builders need from the running process and its shell. Several callbacks hold
// the app handle by reference, so the handle must outlive the environment and whatever copies
// those callbacks. The builders also read portal_bus, whisper and presence_backend, which are not
// set here and keep their defaults.
ServiceEnvironment ServiceEnvironment::of_process(shell::AppHandle& app) {
  ServiceEnvironment environment;
  environment.codex_home = environment_value("CODEX_HOME");
  environment.claude_config_dir = environment_value("CLAUDE_CONFIG_DIR");
  environment.shell_app_data = app.path().app_data_dir();
  environment.user_config_home = app.path().config_dir();
  environment.user_data_home = app.path().data_dir();
  // The error_code overload keeps a failed lookup from throwing. When the link cannot be read, as
  // on a system without /proc, executable keeps its default and start-up goes on.
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) environment.executable = std::move(executable);
  environment.app_version = version_text(app.context().package.version);
  environment.terminal_host_unavailable = terminal_host_unavailable_emitter(app);
  environment.agent_pane_attention = agent_pane_attention_emitter(app);
  environment.dialogs = &app.dialogs();
  environment.task_events = task_execution_event_sink(app);
  environment.notification_bell = shell::make_native_notification_bell(app);
  // A factory rather than a browser: nothing native is made until build_browser's module calls it
  // with the profile folder and the module context, neither of which is known here.
  environment.native_browser = [](const std::filesystem::path& profile_root, const platform::ModuleContext& context) {
    return shell::browser_surface::make_native_browser(
        profile_root, {.executor = context.executor, .clock = context.clock, .blocking = &context.blocking});
  };
  environment.browser_windows = shell::browser_surface::make_shell_browser_windows(app);
  environment.run_on_main_thread = [&app](std::function<void()> task) {
    return app.run_on_main_thread(std::move(task));
  };
  // Payloads go to the window labelled "main" alone. The sender reports false when the emit fails,
  // so the channels can learn that a payload did not go out.
  environment.front_end_channels =
      std::make_shared<platform::FrontEndChannels>([&app](std::string_view name, const core::Json& payload) {
        return app.emit_to("main", name, payload).has_value();
      });
  environment.raise_main_window = [&app] { vz::app::raise_main_window(app); };
  // An empty id leaves discord_application_id at its default instead of storing an empty string,
  // so build_presence passes on either a real text or the default.
  if (!web::settings::kDiscordApplicationId.empty()) {
    environment.discord_application_id = std::string(web::settings::kDiscordApplicationId);
  }
  return environment;
}

// Both arguments are taken by value and moved in. The module pointers start out unset; the
// builders fill them row by row, which is why several later builders test a pointer before using
// it.
AppModules::AppModules(StartupFolders startup_folders, persistence::PersistenceService main_database)
    : folders(std::move(startup_folders)), persistence(std::move(main_database)) {}

AppModules::~AppModules() = default;

namespace {

// Shows the pattern most builders follow: the assignment keeps the typed pointer in AppModules for
// later rows, and the same pointer, converted to BuiltModule, goes back to build_app_modules for
// the ordered list. Both therefore share one module object.
BuiltModule build_account(ModuleBuild& build) {
  auto session_telemetry = std::make_shared<telemetry::SessionStoreCapture>(build.state.shared_failure_capture());
  return build.modules.account = account::AccountModule::build(
             build.context, {.app_data = build.modules.folders.app_data,
                             .persistence = build.modules.persistence,
                             .app_version = build.environment.app_version,
                             .auth_failures = telemetry::auth_read_reporter(build.state.failure_capture()),
                             .session_telemetry = std::move(session_telemetry)});
}

// Stands before the usage meter, the agent runtime and the terminals in the table, as their
// builders take the Claude and Codex account objects from this module.
BuiltModule build_provider_accounts(ModuleBuild& build) {
  AppModules& modules = build.modules;
  return modules.provider_accounts = vz::agents::provider_accounts::ProviderAccountsModule::build(
             build.context, modules.folders.app_data, modules.persistence.database().held_notices());
}

// Reads provider_accounts without a test, so that row must have run. The display setting is an
// aliasing shared_ptr: it points at the usage_meter member but shares ownership of the whole
// live_settings object, so the meter sees later changes to the member and the settings stay alive
// as long as the meter holds the pointer.
BuiltModule build_usage_meter(ModuleBuild& build) {
  AppModules& modules = build.modules;
  const ServiceEnvironment& environment = build.environment;
  const auto& home = modules.folders.home;
  return modules.usage_meter = vz::agents::meter::UsageMeterModule::build(
             build.context,
             {.persistence = modules.persistence,
              .claude_home = vz::agents::meter::user_program_home(environment.claude_config_dir, home, ".claude"),
              .codex_home = vz::agents::meter::user_program_home(environment.codex_home, home, ".codex"),
              .codex_accounts = modules.provider_accounts->codex_accounts,
              .claude_accounts = modules.provider_accounts->claude_accounts,
              .display = std::shared_ptr<const domain::UsageMeterDisplay>(modules.live_settings,
                                                                          &modules.live_settings->usage_meter)});
}

// Every engine program's provider account and lease, and over them the
// usage meter that the programs with a usage subject feed.
std::shared_ptr<vz::agents::ProgramAttachments> program_attachments(ModuleBuild& build) {
  // Called while build_agent_runtime fills in its options, and it has a side effect there: it
  // stores the new attachments in the build.
  const AppModules& modules = build.modules;
  std::shared_ptr<vz::agents::ProgramAttachments> accounts;
  // Without provider accounts the inner pointer stays null and the meter's attachments are still
  // made, with nothing beneath them.
  if (modules.provider_accounts) {
    accounts = std::make_shared<vz::agents::provider_accounts::ProviderAccountAttachments>(
        modules.provider_accounts->claude_accounts, modules.provider_accounts->codex_accounts);
  }
  // Kept in the build under its own type as well as returned as the general one, because
  // build_chat later calls set_subjects on this same object, once the chat service exists.
  build.metered_attachments =
      std::make_shared<vz::agents::meter::UsageMeterAttachments>(modules.usage_meter->hub, std::move(accounts));
  return build.metered_attachments;
}

// Moves agent_minds out of the build, so this row can run once per build. It needs the usage meter
// first, for its hub, and must run before build_chat, which uses the metered_attachments that
// program_attachments leaves behind. A failed build returns from VZ_TRY before the runtime is
// stored.
BuiltModule build_agent_runtime(ModuleBuild& build) {
  const StartupFolders& paths = build.modules.folders;
  auto built = VZ_TRY(
      vz::agents::AgentRuntimeModule::build(build.context, {.persistence = build.modules.persistence,
                                                            .home = paths.home,
                                                            .app_data = paths.app_data,
                                                            .codex_home = build.environment.codex_home,
                                                            .claude_config_dir = build.environment.claude_config_dir,
                                                            .agent_minds = std::move(build.agent_minds),
                                                            .program_attachments = program_attachments(build),
                                                            .usage_meter = build.modules.usage_meter->hub}));
  // Closes a circle: the runtime needs the meter's hub to be built, while the meter needs the
  // runtime's provider backend, which exists only now. The meter is therefore built first and
  // given the backend afterwards.
  build.modules.usage_meter->set_pull_backend(built->provider_backend);
  return build.modules.agent_runtime = std::move(built);
}

// A full pane registry of the usage meter drops the panes whose terminal
// the terminal manager no longer holds.
void watch_meter_panes(const AppModules& modules) {
  // A weak pointer, so the meter's hub does not keep the terminal manager alive after the
  // terminals module has let it go.
  std::weak_ptr<terminals::TerminalManager> manager = modules.terminals->terminal_manager;
  // Answers true when the terminal counts as live. A manager that is gone also answers true, so
  // panes are not dropped merely because nobody can be asked; false needs a living manager for
  // which admitted(session) returns null.
  modules.usage_meter->hub->set_terminal_liveness([manager](const core::Uuid& session) {
    auto held = manager.lock();
    return !held || held->admitted(session) != nullptr;
  });
}

// The background setting is an aliasing pointer into live_settings, as in build_usage_meter, so
// terminals read the current value. The account objects are optional here and passed as null
// without provider_accounts, but the agent runtime is dereferenced and must already be built.
BuiltModule build_terminals(ModuleBuild& build) {
  AppModules& modules = build.modules;
  modules.terminals = terminals::TerminalsModule::build(
      build.context,
      {.persistence = modules.persistence,
       .home = modules.folders.home,
       .app_data = modules.folders.app_data,
       .background = std::shared_ptr<const platform::TerminalBackground>(modules.live_settings,
                                                                         &modules.live_settings->terminal_background),
       .attention = build.environment.agent_pane_attention,
       .claude_accounts = modules.provider_accounts ? modules.provider_accounts->claude_accounts : nullptr,
       .codex_accounts = modules.provider_accounts ? modules.provider_accounts->codex_accounts : nullptr},
      *modules.agent_runtime);
  // Must come after the assignment above, since it reaches the terminal manager through
  // modules.terminals. It also needs the usage meter, whose hub receives the check.
  watch_meter_panes(modules);
  return modules.terminals;
}

// The runtime configurations the sign-in service fetches reach the
// terminal host's gate and the stored document.
void observe_runtime_config(ModuleBuild& build) {
  // Called by build_terminal_host after the module is stored, because the gate is read from
  // modules.terminal_host.
  const AppModules& modules = build.modules;
  // Without a sign-in service there is nobody to fetch configurations, so no observer is installed
  // and the gate stays as the terminal host built it.
  if (!modules.account->auth_service) return;
  // The observer captures this shared pointer by value, so the gate lives at least as long as the
  // observer does. It may be null; the callback then skips the gate.
  std::shared_ptr<terminals::HostGate> gate = modules.terminal_host->host_gate;
  modules.account->auth_service->observe_runtime_config(runtime_config_observer(
      [gate](const persistence::TerminalHostSwitches& switches) {
        // The switches are passed by position, so the order macos, windows, linux has to match the
        // fields of the gate's type. Swapping two would still compile and apply one platform's
        // switch to another.
        if (gate) gate->apply_remote_switch({switches.macos, switches.windows, switches.linux});
      },
      modules.persistence, build.state.runtime()));
}

// Passes the terminals module as a shared pointer and the agent runtime by reference, so both rows
// must come before this one.
BuiltModule build_terminal_host(ModuleBuild& build) {
  AppModules& modules = build.modules;
  const ServiceEnvironment& environment = build.environment;
  modules.terminal_host = terminals::TerminalHostModule::build(build.context,
                                                               {.persistence = modules.persistence,
                                                                .shell_app_data = environment.shell_app_data,
                                                                .app_data = modules.folders.app_data,
                                                                .app_version = environment.app_version,
                                                                .executable = environment.executable,
                                                                .unavailable = environment.terminal_host_unavailable},
                                                               modules.terminals, *modules.agent_runtime);
  // Runs once the module is in place and before the row returns, so the observer is installed
  // before the next row is built.
  observe_runtime_config(build);
  return modules.terminal_host;
}

// Takes the shell's dialogs directly from the environment; modules that open dialogs later reach
// them through this module's desk, by shell_dialogs. The grant fence comes from the terminals'
// manual_worktrees, which chat, routines and task execution ask as well, so the terminals row must
// be above.
BuiltModule build_workspaces(ModuleBuild& build) {
  return build.modules.workspaces =
             terminals::workspaces::WorkspacesModule::build(build.environment.dialogs, build.modules.folders.home,
                                                            build.modules.terminals->manual_worktrees->grant_fence());
}

// Dereferences both the terminals and the agent runtime, so neither row may be left out or moved
// below this one.
BuiltModule build_agent_programs(ModuleBuild& build) {
  AppModules& modules = build.modules;
  return modules.agent_programs = terminals::AgentProgramsModule::build(build.context, modules.folders.home,
                                                                        *modules.terminals, *modules.agent_runtime);
}

// Needs account, agent_runtime, terminals and usage_meter in place, and the metered_attachments
// from build_agent_runtime. If the chat module fails to build, modules.chat stays null and
// start-up ends with its error.
BuiltModule build_chat(ModuleBuild& build) {
  AppModules& modules = build.modules;
  // Wraps the runtime's provider backend so that chat can be given a backend now, although the
  // plugin service is built several rows later. build_plugins installs the service into this same
  // object, so chat's pointer never has to be replaced.
  modules.plugin_backend =
      plugins::PluginProviderBackend::create(modules.agent_runtime->provider_backend, *build.context.clock);
  auto built = VZ_TRY(chat_commands::ChatModule::build(
      build.context,
      {.persistence = modules.persistence,
       .app_data = modules.folders.app_data,
       .chat_folder = modules.folders.chat,
       .home = modules.folders.home,
       .client_version = build.environment.app_version,
       .provider_backend = modules.plugin_backend,
       .grant_fence = modules.terminals->manual_worktrees->grant_fence(),
       .first_follow_ups = std::make_shared<routines::RoutineReceipts>(modules.persistence)},
      modules.account, modules.agent_runtime));
  // Claude Code and Codex turns feed their account's plan-usage meter.
  build.metered_attachments->set_subjects(chat::chat_turn_subjects(built->chat, modules.usage_meter->hub));
  return modules.chat = std::move(built);
}

// The centre follows the chat runs and takes the agent hooks' events.
BuiltModule build_notifications(ModuleBuild& build) {
  // Dereferences the chat module and the agent runtime, which is why this row stands below both.
  // The bell and the function that raises the main window come from the environment, so a
  // different environment can replace them.
  AppModules& modules = build.modules;
  return modules.notifications = notifications::NotificationsModule::build(
             build.context, {.persistence = modules.persistence,
                             .bell = build.environment.notification_bell,
                             .system = nullptr,
                             .portal_bus = build.environment.portal_bus,
                             .raise_main_window = build.environment.raise_main_window,
                             .chat = modules.chat->chat,
                             .hooks = modules.agent_runtime->agent_hooks});
}

// The shell's dialogs as the workspace desk holds them when one opens.
std::function<platform::Dialogs*()> shell_dialogs(const AppModules& modules) {
  // Each call looks the dialogs up afresh, so a desk whose dialogs were replaced gives the new
  // ones. The result is null when the workspaces module is gone, was not built before this
  // function was called, or has no desk; callers get a plain pointer and do not own it.
  return [weak = std::weak_ptr<terminals::workspaces::WorkspacesModule>(modules.workspaces)]() -> platform::Dialogs* {
    auto held = weak.lock();
    return held && held->workspace_desk ? held->workspace_desk->dialogs : nullptr;
  };
}

// Reads account and agent_runtime through their pointers, so both must be built. The drafting
// object this module offers is later taken by build_voice.
BuiltModule build_agents(ModuleBuild& build) {
  AppModules& modules = build.modules;
  // A hosted service whose draft client cannot be built stops start-up.
  auto hosted = account::VelmoraAgentDraftApi::production(modules.account->hosted_service, build.context.blocking,
                                                          build.environment.app_version);
  // The client's own error is replaced by the start-up stage HostedClient, so the caller learns
  // which stage failed but not the underlying cause.
  if (!hosted) return std::unexpected(domain::AppError::startup(domain::StartupStage::HostedClient));
  // The shell's dialogs are read when a confirmation opens: tests give
  // theirs after the modules are built.
  return modules.agents = agent_commands::AgentsModule::build(
             build.context, modules.persistence, modules.agent_runtime->agent_minds, shell_dialogs(modules),
             {.auth = modules.account->auth_service,
              .hosted = std::move(*hosted),
              .working_directory = modules.folders.agent_drafts});
}

// Depends on no other module, just the context and the data folder, so its place in the table is
// free as far as its own needs go.
BuiltModule build_persona(ModuleBuild& build) {
  return build.modules.persona = vz::voice::PersonaModule::build(build.context, build.modules.folders.app_data);
}

// Runs after chat and terminals because routines start from the chat service and take the
// terminals' workspace admission and grant fence. It must run before build_plugins, which hands
// the routines to the agent tools.
BuiltModule build_routines(ModuleBuild& build) {
  AppModules& modules = build.modules;
  return modules.routines = routines::RoutinesModule::build(
             build.context, {.persistence = modules.persistence,
                             .home = modules.folders.home,
                             .chat_runtime = modules.chat->chat,
                             .app_data = modules.folders.app_data,
                             .workspace_admission = modules.terminals->workspace_admission,
                             .grant_fence = modules.terminals->manual_worktrees->grant_fence(),
                             .agent_tools = modules.agent_runtime->agent_tools});
}

// The one plugin service, with the agent tools it serves and known to the
// chat service.
BuiltModule build_plugins(ModuleBuild& build) {
  // The module is built from sign-in, storage, folders and dialogs alone; its links to chat,
  // routines and the agent runtime are made below, when the service exists to be linked.
  AppModules& modules = build.modules;
  modules.plugins = plugins::PluginsModule::build(build.context, {.sign_in = modules.account->sign_in,
                                                                  .persistence = modules.persistence,
                                                                  .dialogs = shell_dialogs(modules),
                                                                  .app_data = modules.folders.app_data,
                                                                  .home = modules.folders.home});
  // Reads chat, routines and the agent runtime, which fixes this row below those three. Moving it
  // above routines would dereference a null pointer.
  modules.plugins->service->install_agent_tools(modules.chat->chat, modules.routines->routines,
                                                modules.agent_runtime->agent_tools, modules.chat->agent_mail);
  // The other half of the circle: chat was built before the plugin service, so it receives the
  // service here. The next call does the same for the backend that build_chat wrapped, so both get
  // the same service object.
  modules.chat->chat->install_tool_server(modules.plugins->service);
  modules.plugin_backend->install(modules.plugins->service);
  return modules.plugins;
}

// The browser pane over the profile folder the setup step made.
BuiltModule build_browser(ModuleBuild& build) {
  // The three shell functions come from the environment, so the module itself names no shell type
  // here. build_account_sign_in later takes this module's system_browser, so this row has to stay
  // above that one.
  auto built = browser::BrowserModule::build(build.context, build.modules.folders.browser_profile,
                                             {.native_browser = build.environment.native_browser,
                                              .windows = build.environment.browser_windows,
                                              .run_on_main_thread = build.environment.run_on_main_thread});
  // Whatever the module's error was, the caller sees the start-up stage BrowserRuntime, and
  // modules.browser stays null.
  if (!built) return std::unexpected(domain::AppError::startup(domain::StartupStage::BrowserRuntime));
  return build.modules.browser = std::move(*built);
}

BuiltModule build_usage(ModuleBuild& build) {
  // Dialogs are passed as a lookup function, not as a pointer, so the module gets whichever
  // dialogs the workspace desk holds at the time it asks.
  AppModules& modules = build.modules;
  // The account homes come from the accounts' own folders in the data
  // folder (no lister given).
  return modules.usage = agent_commands::UsageModule::build(build.context, modules.folders.home,
                                                            modules.folders.app_data, nullptr, shell_dialogs(modules));
}

// The sign-ins run their programs through the agent runtime's backend as it
// is at each run, and resume the routines that waited for an account.
BuiltModule build_account_sign_in(ModuleBuild& build) {
  // Needs provider_accounts, agent_runtime and browser, each read without a test. Both callbacks
  // below capture copies of shared or weak pointers, not the local references, which end with this
  // function.
  AppModules& modules = build.modules;
  const auto& accounts = *modules.provider_accounts;
  // The weak pointer keeps the sign-ins from holding the agent runtime alive. Once the runtime is
  // gone the callback returns null, so whoever runs a sign-in must expect a missing backend.
  auto backend = [runtime = std::weak_ptr<vz::agents::AgentRuntimeModule>(modules.agent_runtime)] {
    auto held = runtime.lock();
    return held ? held->provider_backend : nullptr;
  };
  // Holds its own persistence handle and account pointers, so it can run long after the build has
  // ended.
  auto after_connected = [persistence = modules.persistence, claude = accounts.claude_accounts,
                          codex = accounts.codex_accounts] {
    return routines::resume_routines_waiting_for_accounts(persistence, claude, codex);
  };
  return modules.account_sign_in = vz::agents::provider_accounts::AccountSignInModule::build(
             build.context, {.claude_accounts = accounts.claude_accounts,
                             .codex_accounts = accounts.codex_accounts,
                             .browser = modules.browser->system_browser,
                             .backend = std::move(backend),
                             .after_connected = std::move(after_connected)});
}

BuiltModule build_task_execution(ModuleBuild& build) {
  // Draws on chat, account, notifications and terminals, so it stands below all four. The worktree
  // locks and the grant fence come from the terminals' manual_worktrees, which lets tasks and
  // terminals coordinate on the same worktrees.
  AppModules& modules = build.modules;
  // The setup step made the folder; a build without it makes it here.
  auto tickets = build.state.tickets_folder();
  if (!tickets) {
    // A failure here is not reported at once: tickets stays empty and the test below turns it into
    // the start-up stage Persistence. So there are two ways to get a folder and one place where
    // having none is an error.
    if (auto made = import::create_private_child(modules.folders.app_data, "Tickets")) tickets = std::move(*made);
  }
  if (!tickets) return std::unexpected(domain::AppError::startup(domain::StartupStage::Persistence));
  return modules.task_execution = tasks::commands::TaskExecutionModule::build(
             build.context, {.home = modules.folders.home,
                             .tickets_folder = std::move(*tickets),
                             .chat = modules.chat->chat,
                             .persistence = modules.persistence,
                             .events = build.environment.task_events,
                             .resources = modules.account->authenticated_resources,
                             .notifications = modules.notifications->sink,
                             .worktree_locks = modules.terminals->manual_worktrees->shared_locks(),
                             .grant_fence = modules.terminals->manual_worktrees->grant_fence()});
}

BuiltModule build_remote(ModuleBuild& build) {
  // Bound by reference to the account module, which must be built already; the fields taken from
  // it below are then read from one module.
  const account::AccountModule& signed_in = *build.modules.account;
  // Pairs the sign-in with the authenticated resources, so the remote module gets both as one
  // session. The resources are also passed separately below.
  const account::SignedInSession session{signed_in.sign_in, signed_in.authenticated_resources};
  return build.modules.remote =
             remote::RemoteModule::build(build.context, {.app_data = build.modules.folders.app_data,
                                                         .hosted = signed_in.hosted_service,
                                                         .session = session,
                                                         .tokens = signed_in.auth_service,
                                                         .chat = build.modules.chat->chat,
                                                         .app_version = build.environment.app_version,
                                                         .resources = signed_in.authenticated_resources,
                                                         .admission = build.modules.terminals->workspace_admission,
                                                         .home = build.modules.folders.home,
                                                         .save_fence = build.modules.chat->files_save_fence,
                                                         .changes = build.modules.terminals->workspace_changes});
}

// VZ_TRY returns the module's error before the assignment, so modules.hosted is set only on
// success. Voice takes its bearer from here, so this row stands above voice.
BuiltModule build_hosted(ModuleBuild& build) {
  return build.modules.hosted =
             VZ_TRY(hosted::HostedModule::build(build.context, *build.modules.account, build.environment.app_version));
}

// Joins pieces from three modules: the bearer from hosted, the drafting from agents and the auth
// service from account. Each is read through an untested pointer, so the voice row has to stay
// below them.
BuiltModule build_voice(ModuleBuild& build) {
  return build.modules.voice =
             voice::VoiceModule::build(build.context, {.persistence = build.modules.persistence,
                                                       .config_home = build.environment.user_config_home,
                                                       .data_home = build.environment.user_data_home,
                                                       .bearer = build.modules.hosted->bearer,
                                                       .bell = build.environment.notification_bell,
                                                       .drafting = build.modules.agents->drafting,
                                                       .auth = build.modules.account->auth_service,
                                                       .channels = build.environment.front_end_channels,
                                                       .whisper = build.environment.whisper});
}

// Works with a shorter table: without plugins it passes a null service, and without terminals it
// skips the hook below. The recovery folder was made by build_app_modules before the first row
// ran.
BuiltModule build_profile_import(ModuleBuild& build) {
  AppModules& modules = build.modules;
  modules.profile_import = import::ImportModule::build(
      build.context, modules.folders.app_data, modules.legacy_import_recovery, modules.persistence,
      modules.plugins ? modules.plugins->service : nullptr, build.state.tickets_folder());
  // The terminal start asks the migration whether carried accounts settled.
  if (modules.terminals) {
    // The terminals were built long before the import, so the answer about settled accounts is
    // supplied afterwards. This needs profile_import assigned first, as above.
    modules.terminals->workspace_terminals->use_managed_accounts_settled(modules.profile_import->accounts_settled);
  }
  return modules.profile_import;
}

// Uses persistence and the environment but no other module, so a table without the other rows can
// still build it.
BuiltModule build_presence(ModuleBuild& build) {
  return build.modules.presence = notifications::PresenceModule::build(
             build.context, {.persistence = build.modules.persistence,
                             .application_id = build.environment.discord_application_id,
                             .product_url = std::string(web::settings::kProductWebSite),
                             .backend = build.environment.presence_backend});
}

// Without the terminals module the resume prompt is null, and the lifecycle module is still built.
BuiltModule build_lifecycle(ModuleBuild& build) {
  AppModules& modules = build.modules;
  return modules.lifecycle = LifecycleModule::build(build.context, modules.persistence, build.environment.app_version,
                                                    modules.terminals ? modules.terminals->resume_prompt : nullptr);
}

// Stores the module in no member of AppModules, unlike the other builders. No later row can
// therefore reach it, and it is the ordered list that keeps it.
BuiltModule build_updates(ModuleBuild& build) {
  return updates::UpdatesModule::build(build.context, build.environment.app_version);
}

// The modules, lower ones first: each row stands on the rows above it.
// Adding a module is a row here (with its builder), the module's folder and
// its CMake lines.
constexpr ModuleRow kModules[] = {
    {"account", build_account},
    {"provider_accounts", build_provider_accounts},
    {"usage_meter", build_usage_meter},
    {"agent_runtime", build_agent_runtime},
    {"terminals", build_terminals},
    {"terminal_host", build_terminal_host},
    {"workspaces", build_workspaces},
    {"agent_programs", build_agent_programs},
    {"chat", build_chat},
    {"notifications", build_notifications},
    {"agents", build_agents},
    {"persona", build_persona},
    {"routines", build_routines},
    {"plugins", build_plugins},
    {"presence", build_presence},
    {"browser", build_browser},
    {"account_sign_in", build_account_sign_in},
    {"usage", build_usage},
    {"task_execution", build_task_execution},
    {"remote", build_remote},
    {"hosted", build_hosted},
    {"voice", build_voice},
    {"profile_import", build_profile_import},
    {"lifecycle", build_lifecycle},
    {"updates", build_updates},
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run. Callers may pass
// build_app_modules these rows or a selection of their own, as long as what each row dereferences
// comes before it.
std::span<const ModuleRow> app_module_rows() { return kModules; }

// Returns complete modules or the first error. On an error the half-filled AppModules is released
// with the local pointer, and nothing has been registered with the state, because that is left to
// publish_modules.
std::expected<std::shared_ptr<AppModules>, domain::AppError> build_app_modules(
    AppState& state, persistence::PersistenceService persistence, StartupFolders folders,
    const ServiceEnvironment& environment, std::shared_ptr<vz::agents::AgentMindService> agent_minds,
    std::span<const ModuleRow> rows) {
  auto modules = std::make_shared<AppModules>(std::move(folders), std::move(persistence));
  // Refers to the copy inside modules, because the folders parameter was moved from on the line
  // above and no longer holds usable paths.
  const StartupFolders& paths = modules->folders;
  // The services common to the modules, taken from the state once, so each builder gets the same
  // executor, clock, pool, reaper and terminal backend.
  const platform::ModuleContext context{.executor = state.runtime().executor(),
                                        .clock = state.shared_clock(),
                                        .blocking = state.blocking_pool(),
                                        .reaper = state.child_reaper().handle(),
                                        .native_terminals = state.native_terminal_backend(),
                                        .terminal_environment = state.terminal_environment()};

  // The import's two folders, private children of the checked data folder.
  // A failure of any step ends start-up in the stage "persistence".
  auto root = import::checked_directory(paths.app_data);
  // The folder check's own error is dropped here and in the two steps below; the caller sees just
  // the stage.
  if (!root) return std::unexpected(domain::AppError::startup(domain::StartupStage::Persistence));
  // Made beneath the checked root and not beneath paths.app_data, so the result of the check is
  // what the children are built on.
  auto inbox = import::create_private_child(*root, "legacy-import-inbox");
  if (!inbox) return std::unexpected(domain::AppError::startup(domain::StartupStage::Persistence));
  auto recovery = import::create_private_child(*root, "legacy-import-recovery");
  if (!recovery) return std::unexpected(domain::AppError::startup(domain::StartupStage::Persistence));
  // Stored after both folders exist and before the rows run, since build_profile_import reads the
  // recovery folder from modules.
  modules->legacy_import_inbox = std::move(*inbox);
  modules->legacy_import_recovery = std::move(*recovery);
  // Must exist before the rows run: the usage meter and the terminals take pointers to members
  // inside this object. Putting a different object here later would leave those modules reading
  // the old one, so change its fields instead.
  modules->live_settings = std::make_shared<ShellLiveSettings>();

  // Lives for this call alone. It refers to the AppModules being filled and carries what passes
  // between rows without belonging there, such as agent_minds on its way to the runtime and
  // metered_attachments on its way to chat.
  ModuleBuild build{.state = state,
                    .modules = *modules,
                    .context = context,
                    .environment = environment,
                    .agent_minds = std::move(agent_minds)};
  for (const ModuleRow& row : rows) {
    // Leaves the function at the first row that fails, so later builders do not run on missing
    // modules. The append order equals the table order, and the account stages below follow it.
    modules->ordered.push_back(VZ_TRY(row.build(build)));
  }
  // Sign-out stops the account's work in these modules.
  attach_account_work(state, modules);
  // The caller still has to pass these to publish_modules; until then the state does not have them
  // registered.
  return modules;
}

// Awaits one module's stage before asking the next, in build order, so an exception from one keeps
// the rest from being asked. The coroutine uses this object and an iterator into ordered across
// its waits, so the modules must stay alive and the list unchanged until it finishes.
boost::asio::awaitable<void> AppModules::interrupt_account_requests() const {
  for (const auto& module : ordered) {
    auto interrupting = module->account_stage(platform::AccountStage::InterruptRequests);
    co_await std::move(interrupting);
  }
}

// Works in two passes, so that no module cancels its work while another has yet to interrupt its
// requests. With modules A and B the order is interrupt A, interrupt B, cancel A, cancel B.
// Merging the loops would give interrupt A, cancel A, interrupt B, cancel B. The same lifetime
// rule as above applies.
boost::asio::awaitable<void> AppModules::cancel_account_scoped_work() const {
  auto interrupting = interrupt_account_requests();
  co_await std::move(interrupting);
  for (const auto& module : ordered) {
    auto cancelling = module->account_stage(platform::AccountStage::CancelWork);
    co_await std::move(cancelling);
  }
}

namespace {

// A member of the modules as a state of its own that keeps them alive.
template <typename M>
std::shared_ptr<M> member_state(const std::shared_ptr<AppModules>& modules, M& member) {
  // The aliasing constructor copies nothing: the result points at the member but counts as an
  // owner of the AppModules. The member must therefore belong to that same object, or it could end
  // while the pointer is still in use.
  return std::shared_ptr<M>(modules, &member);
}

}  // namespace

// Registers the modules as a whole first, then the parts that commands look up separately. A null
// pointer or a refused first registration returns false before anything else is registered.
bool publish_modules(AppState& state, std::shared_ptr<AppModules> modules) {
  if (!modules || !state.register_state(modules)) return false;
  // The process's one child reaper, which the state owns and outlives every call.
  state.register_state(std::shared_ptr<pty::ChildReaper>(std::shared_ptr<void>(), &state.child_reaper()));
  // The root: persistence, folders and the live settings.
  state.register_state(member_state(modules, modules->persistence));
  // The same object the builders read their paths from, not a copy.
  state.register_state(member_state(modules, modules->folders));
  // Needs no aliasing pointer, as live_settings is a shared object already. Registering this very
  // object is what lets a change made through the state reach the meter and the terminals, which
  // point into it.
  state.register_state(modules->live_settings);
  // The one native picker at a time, shared by every command that opens one.
  state.register_state(std::make_shared<platform::PickerGate>());
  // The first screen's duration goes to the performance log; its answer lets
  // the board's read ahead begin.
  auto durations = std::make_shared<ShellDurations>();
  // Captures the state by reference, so the callback may be called only while the state exists. It
  // is set before the durations are registered, so nobody can find them without it.
  durations->record = [&state](std::string_view id, std::chrono::nanoseconds duration) {
    state.record_duration(id, duration);
  };
  state.register_state(std::move(durations));
  // The last step, so the states above are registered by the time the state receives the module
  // list. Its answer becomes the result of the function.
  return state.set_modules(modules->ordered);
}

// Writes the usual semantic version form, pre-release before build. Version 1.4.0 with pre-release
// "beta.2" and build "7" gives "1.4.0-beta.2+7"; with both empty it gives "1.4.0". The result is
// the app_version passed to many of the builders.
std::string version_text(const web::SemanticVersion& version) {
  std::string text =
      std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
  // The separator is added together with its part, so an empty part leaves no stray "-" or "+"
  // behind.
  if (!version.pre_release.empty()) text += "-" + version.pre_release;
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

}  // namespace vz::app
