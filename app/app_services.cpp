#include "app/app_services.hpp"

#include <cstdlib>
#include <functional>
#include <system_error>

#include <sys/stat.h>

#include "account/authenticated_resources.hpp"
#include "account/local_session.hpp"
#include "account/signed_in_session.hpp"
#include "agents/commands/agent_deletion_commands.hpp"
#include "agents/commands/launch_preset_commands.hpp"
#include "agents/discovery/agent_availability.hpp"
#include "agents/discovery/agent_discovery.hpp"
#include "agents/hooks/pane_usage.hpp"
#include "agents/hooks/terminal_notification_hooks.hpp"
#include "agents/mind/agent_mind.hpp"
#include "agents/process/provider_directory.hpp"
#include "agents/process/provider_spawn.hpp"
#include "agents/reflection/agent_reflection_worker.hpp"
#include "agents/reflection/native_reflection_provider.hpp"
#include "agents/ssh/ssh_terminal.hpp"
#include "agents/tools/agent_tool_executor.hpp"
#include "app/app_state.hpp"
#include "app/app_state_events.hpp"
#include "app/bootstrap_command.hpp"
#include "app/shell/app_handle.hpp"
#include "app/shell_live_settings.hpp"
#include "browser/browser_service.hpp"
#include "chat/chat_attachment_store.hpp"
#include "chat/chat_service.hpp"
#include "chat/commands/archived_chat_commands.hpp"
#include "chat/commands/chat_attachment_commands.hpp"
#include "chat/commands/chat_turn_commands.hpp"
#include "chat/mail/agent_mail.hpp"
#include "chat/native_file_drop.hpp"
#include "libs/core/async_mutex.hpp"
#include "libs/core/files.hpp"
#include "libs/core/log.hpp"
#include "libs/core/private_path.hpp"
#include "libs/core/runtime.hpp"
#include "libs/pty_host/native_pty_session.hpp"
#include "persistence/chat_thread_store.hpp"
#include "persistence/command_history_service.hpp"
#include "persistence/runtime_config.hpp"
#include "persistence/terminal_host_preferences.hpp"
#include "persistence/transcript_search_service.hpp"
#include "platform/provider_working_directory.hpp"
#include "platform/system_browser.hpp"
#include "terminals/assist/terminal_assist_runtime.hpp"
#include "terminals/attachments/terminal_attachment_store.hpp"
#include "terminals/commands/command_history_maintenance.hpp"
#include "terminals/commands/persisted_workspace_roots.hpp"
#include "terminals/commands/staged_host_copies.hpp"
#include "terminals/commands/terminal_command_bodies.hpp"
#include "terminals/commands/terminal_host_commands.hpp"
#include "terminals/commands/terminal_host_startup.hpp"
#include "terminals/commands/workspace_terminals.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/terminal_host/host_gate.hpp"
#include "terminals/terminal_host/host_router.hpp"
#include "terminals/terminal_host/host_startup.hpp"
#include "terminals/terminal_host/host_supervisor.hpp"
#include "terminals/terminal_host/host_terminal_backend.hpp"
#include "terminals/terminal_host/router.hpp"
#include "terminals/workspaces/workspace_desk.hpp"

namespace vz::app {
namespace {

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string version_text(const web::SemanticVersion& version) {
  std::string text =
      std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
  if (!version.pre_release.empty()) text += "-" + version.pre_release;
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A set value, else the folder in the home folder.
std::filesystem::path folder_setting(const std::optional<std::string>& value, const std::filesystem::path& home,
                                     std::string_view fallback) {
  if (value) return *value;
  return home / fallback;
}

std::unexpected<domain::AppError> startup_failure(domain::StartupStage stage) {
  return std::unexpected(domain::AppError::startup(stage));
}

// The terminal host start-up over the gate, the supervisor and the version
// router, and the terminal attachments.
class SupervisorStartupSteps final : public terminals::TerminalHostStartupSteps {
 public:
  SupervisorStartupSteps(std::shared_ptr<terminals::HostSupervisor> supervisor,
                         std::shared_ptr<terminals::HostGate> gate, std::shared_ptr<terminals::HostRouter> versions,
                         persistence::PersistenceService persistence, core::BlockingPool& blocking,
                         std::function<void()> open_host_path, std::function<void()> settle_host_path,
                         std::shared_ptr<const terminals::TerminalAttachmentStore> attachments,
                         std::function<std::vector<core::Uuid>()> held_sessions, std::function<void()> start_readoption)
      : supervisor_(std::move(supervisor)),
        gate_(std::move(gate)),
        versions_(std::move(versions)),
        persistence_(std::move(persistence)),
        blocking_(blocking),
        open_host_path_(std::move(open_host_path)),
        settle_host_path_(std::move(settle_host_path)),
        attachments_(std::move(attachments)),
        held_sessions_(std::move(held_sessions)),
        start_readoption_(std::move(start_readoption)) {}
  // However start-up ended (also cancelled or failed), nothing waits for
  // its decision any longer.
  ~SupervisorStartupSteps() override { settle_host_path_(); }

  boost::asio::awaitable<void> ready_gate() override {
    auto loading = persistence::load_terminal_host_preferences(persistence_);
    auto loaded = co_await std::move(loading);
    std::optional<terminals::TerminalHostPreferences> preferences;
    if (loaded) {
      preferences = terminals::TerminalHostPreferences{.save_scrollback = loaded->save_scrollback,
                                                       .keep_agents_running = loaded->keep_agents_running};
    } else {
      core::log_warn("terminal_host.preferences_unreadable");
    }
    if (preferences) {
      auto storing = supervisor_->set_persistence(preferences->save_scrollback);
      (void)co_await std::move(storing);
    }
    auto reading = persistence_.read(
        [](persistence::Connection& reader) { return persistence::zenth_runtime_config::load(reader); });
    auto cached = co_await std::move(reading);
    std::optional<terminals::RemoteSwitchFlags> remote;
    if (!cached) {
      core::log_warn("terminal_host.remote_switch_cache_unreadable");
    } else if (*cached) {
      remote = terminals::RemoteSwitchFlags{(*cached)->macos, (*cached)->windows, (*cached)->linux};
    }
    // The gate keeps a live switch that came in meanwhile.
    gate_->complete_startup(preferences ? preferences->keep_agents_running : std::nullopt, remote);
    if (gate_->view().enabled) {
      open_host_path_();
      settle_host_path_();
    }
  }
  void start_readoption() override { start_readoption_(); }
  boost::asio::awaitable<void> ensure_host() override {
    auto ensuring = supervisor_->ensure();
    // A host of an earlier run is adopted even with the gate off: its
    // terminals can be joined again.
    if (co_await std::move(ensuring)) open_host_path_();
    settle_host_path_();
    auto draining = supervisor_->drain_if_idle();
    (void)co_await std::move(draining);
  }
  boost::asio::awaitable<void> adopt_discovered_hosts() override {
    auto discovering = core::run_blocking(
        blocking_, [dir = supervisor_->config().data_dir] { return terminals::discover_hosts(dir); });
    auto discovered = co_await std::move(discovering);
    if (discovered) versions_->adopt_discovered(*discovered);
  }
  boost::asio::awaitable<std::optional<std::set<core::Uuid>>> live_sessions() override {
    auto listing = supervisor_->list();
    auto sessions = co_await std::move(listing);
    if (!sessions) co_return std::nullopt;
    std::set<core::Uuid> alive;
    for (const auto& session : *sessions) {
      if (session.alive) alive.insert(session.session_id);
    }
    auto legacy_listing = versions_->legacy_live_session_ids();
    for (const auto& id : co_await std::move(legacy_listing)) alive.insert(id);
    co_return alive;
  }
  std::vector<std::string> live_host_versions() override { return {}; }
  // The host lists only its own terminals: the ones this program holds
  // (in-process ones too, started while start-up ran) keep their files.
  void remove_attachments_except(const std::set<core::Uuid>& keep) override {
    std::set<core::Uuid> kept = keep;
    for (const core::Uuid& id : held_sessions_()) kept.insert(id);
    attachments_->remove_sessions_except(kept);
  }

 private:
  std::shared_ptr<terminals::HostSupervisor> supervisor_;
  std::shared_ptr<terminals::HostGate> gate_;
  std::shared_ptr<terminals::HostRouter> versions_;
  persistence::PersistenceService persistence_;
  core::BlockingPool& blocking_;
  std::function<void()> open_host_path_;
  // Lets terminal starts that waited for the host path go on.
  std::function<void()> settle_host_path_;
  std::shared_ptr<const terminals::TerminalAttachmentStore> attachments_;
  std::function<std::vector<core::Uuid>()> held_sessions_;
  std::function<void()> start_readoption_;
};

// The account's bookkeeping of every finished turn, then the memory
// reflection of an Agent's successful one.
class AgentTurnFollowUps final : public chat::ChatTurnFollowUps {
 public:
  AgentTurnFollowUps(std::shared_ptr<chat::ChatTurnFollowUps> accounting, std::weak_ptr<AppServices> services)
      : accounting_(std::move(accounting)), services_(std::move(services)) {}

  boost::asio::awaitable<void> turn_finished(chat::FinishedChatTurn turn) override {
    if (turn.succeeded && turn.reflection_wanted) {
      auto services = services_.lock();
      if (services && services->agent_reflection) services->agent_reflection->schedule_after_success(turn.thread);
    }
    auto accounting = accounting_->turn_finished(std::move(turn));
    co_await std::move(accounting);
  }
  void pause_changed(chat::ChatPauseTransition transition) override { accounting_->pause_changed(transition); }

 private:
  std::shared_ptr<chat::ChatTurnFollowUps> accounting_;
  std::weak_ptr<AppServices> services_;
};

}  // namespace

chat::AttachmentReferenceQuery stored_chat_mentions(persistence::PersistenceService persistence) {
  return chat_commands::stored_chat_mentions(std::move(persistence));
}

ServiceEnvironment ServiceEnvironment::of_process(shell::AppHandle& app) {
  ServiceEnvironment environment;
  environment.codex_home = environment_value("CODEX_HOME");
  environment.claude_config_dir = environment_value("CLAUDE_CONFIG_DIR");
  environment.shell_app_data = app.path().app_data_dir();
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) environment.executable = std::move(executable);
  environment.app_version = version_text(app.context().package.version);
  environment.terminal_host_unavailable = terminal_host_unavailable_emitter(app);
  environment.dialogs = &app.dialogs();
  return environment;
}

void open_terminal_host_path(const AppServices& services) {
  if (services.terminal_manager && services.terminal_host_backend) {
    services.terminal_manager->set_persistent_backend(services.terminal_host_backend);
  }
}

std::optional<std::filesystem::path> terminal_host_program(const std::optional<std::filesystem::path>& executable) {
  if (!executable || !executable->has_parent_path() || executable->parent_path() == *executable) return std::nullopt;
  std::filesystem::path candidate = executable->parent_path() / terminals::kHostProgramName;
  std::error_code error;
  const auto status = std::filesystem::status(candidate, error);  // follows links
  if (error || !std::filesystem::is_regular_file(status)) return std::nullopt;
  const auto size = std::filesystem::file_size(candidate, error);
  if (error || size == 0) return std::nullopt;
  return candidate;
}

std::optional<std::filesystem::path> private_child_folder(const std::filesystem::path& root, std::string_view name) {
  if (!is_plain_name(name)) return std::nullopt;
  const std::filesystem::path folder = root / name;
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, error))) {
    if (!core::create_private_directories(folder)) return std::nullopt;
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  const std::filesystem::path canonical = std::filesystem::canonical(folder, error);
  if (error || canonical != folder || !platform::strictly_inside(canonical, root)) return std::nullopt;
  if (!core::harden_private_path(canonical, core::PathKind::Directory, core::MissingPolicy::Refuse)) {
    return std::nullopt;
  }
  return canonical;
}

namespace {

// The program of an engine as the agent discovery last found it; a missing
// one is unavailable. Holds the services weakly: they own the backend.
vz::agents::ProviderExecutableResolver chat_engine_programs(const std::shared_ptr<AppServices>& services) {
  return
      [weak = std::weak_ptr<AppServices>(services)](domain::AgentEngine engine)
          -> boost::asio::awaitable<std::expected<vz::agents::ProviderExecutable, vz::agents::ProviderProcessError>> {
        constexpr auto kMissing = vz::agents::ProviderProcessError::ExecutableUnavailable;
        std::shared_ptr<vz::agents::AgentDiscovery> discovery;
        if (auto held = weak.lock()) discovery = held->agent_discovery;
        if (!discovery) co_return std::unexpected(kMissing);
        auto probing = discovery->probe_for_launch(engine);
        auto outcome = co_await std::move(probing);
        if (!outcome) co_return std::unexpected(kMissing);
        const vz::agents::ResolvedAgentExecutable* found = outcome->find(engine);
        if (found == nullptr) co_return std::unexpected(kMissing);
        co_return vz::agents::ProviderExecutable{.engine = engine,
                                                 .canonical_path = found->canonical_path(),
                                                 .launch_path = found->shim(),
                                                 .search_path = found->launch_path()};
      };
}

}  // namespace

std::expected<std::shared_ptr<AppServices>, domain::AppError> build_app_services(
    AppState& state, persistence::PersistenceService persistence, StartupFolders folders,
    const ServiceEnvironment& environment, std::shared_ptr<vz::agents::AgentMindService> agent_minds) {
  auto services = std::make_shared<AppServices>(std::move(folders), std::move(persistence));
  const StartupFolders& paths = services->folders;

  // Before the services: the agents' homes, and the home deletions an
  // earlier run left queued.
  if (!agent_minds) {
    auto opened = vz::agents::AgentMindService::open(paths.app_data, state.blocking_pool());
    if (!opened) return startup_failure(domain::StartupStage::AgentPersistence);
    agent_minds = std::move(*opened);
  }
  services->agent_minds = std::move(agent_minds);
  services->agent_home_reconcile = state.runtime().spawn(
      agent_commands::reconcile_pending_agent_home_deletions(services->persistence, services->agent_minds),
      {.name = "agents.home_reconcile", .on_failure = {}});
  services->deletion_confirmation_gate = std::make_shared<core::AsyncMutex>();

  // 1. The import root is the data folder the setup step hardened already.
  auto inbox = private_child_folder(paths.app_data, "legacy-import-inbox");
  if (!inbox) return startup_failure(domain::StartupStage::Persistence);
  auto recovery = private_child_folder(paths.app_data, "legacy-import-recovery");
  if (!recovery) return startup_failure(domain::StartupStage::Persistence);
  services->legacy_import_inbox = std::move(*inbox);
  services->legacy_import_recovery = std::move(*recovery);

  // 5.
  services->native_drop = std::make_shared<chat::NativeFileDrop>(state.shared_clock());
  services->chat_attachments = std::make_shared<chat::ChatAttachmentStore>(chat::ChatAttachmentStore::Options{
      .app_data = paths.app_data, .clock = state.shared_clock(), .dropped = services->native_drop});
  services->chat_attachment_sweep =
      state.runtime().spawn(services->chat_attachments->sweep(
                                state.blocking_pool(), stored_chat_mentions(services->persistence), std::nullopt),
                            {.name = "chat_attachments.sweep", .on_failure = {}});
  services->transcript_search = std::make_shared<persistence::TranscriptSearchService>();
  // 6.
  services->codex_home = folder_setting(environment.codex_home, paths.home, ".codex");
  services->claude_config_dir = folder_setting(environment.claude_config_dir, paths.home, ".claude");
  services->live_settings = std::make_shared<ShellLiveSettings>();
  // 7. Chats without a workspace run in the chat folder.
  auto chat_folder = agents::ProviderWorkingDirectory::try_from_backend_path(paths.chat);
  if (!chat_folder) return startup_failure(domain::StartupStage::ChatRuntime);
  // 8. The chat service. Its provider backend joins with the account
  // leasing that wraps it (steps 3, 4), its agent minds with their service;
  // both are seams, so no turn can start yet.
  // Engine programs of chat turns start through the one child reaper; each
  // launch finds its program through the agent discovery (set up below).
  services->provider_backend = std::make_shared<vz::agents::NativeProviderProcessBackend>(
      chat_engine_programs(services), vz::agents::ProviderProcessContext{state.child_reaper().handle()},
      state.blocking_pool());
  services->chat = std::make_shared<chat::ChatService>(chat::ChatService::Options{
      .persistence = services->persistence,
      .clock = state.shared_clock(),
      .attachments = services->chat_attachments,
      .provider_backend = services->provider_backend,
      .default_working_directory = std::make_shared<const agents::ProviderWorkingDirectory>(std::move(*chat_folder)),
      .workspace_folder_base = paths.home,
      .reflection_enabled = true,
      .follow_ups = std::make_shared<AgentTurnFollowUps>(
          std::make_shared<chat_commands::FinishedRunAccounting>(
              [weak = std::weak_ptr<AppServices>(services)]() -> std::shared_ptr<account::AuthenticatedResources> {
                auto held = weak.lock();
                return held ? held->authenticated_resources : nullptr;
              }),
          std::weak_ptr<AppServices>(services)),
      .blocking = &state.blocking_pool(),
      .client_version = environment.app_version});
  services->chat->with_agent_minds(services->agent_minds);
  services->agent_mail = std::make_shared<chat::AgentMail>(services->chat);
  // 10.
  services->browser = std::make_shared<browser::BrowserService>();
  services->system_browser =
      platform::make_native_system_browser(state.child_reaper().handle(), state.blocking_pool(), state.clock());
  // 11. The command history lives in the home folder; the integration
  // scripts in the data folder.
  services->command_history = std::make_shared<persistence::HistoryService>(
      persistence::HistoryService::open(paths.home, state.blocking_pool(), state.clock()));
  services->terminal_assist = terminals::TerminalAssistRuntime::create(*services->command_history, paths.app_data);
  services->history_maintenance =
      state.runtime().spawn(terminals::run_history_maintenance(*services->command_history, state.clock()),
                            {.name = "history.maintenance", .on_failure = {}});
  // 13.
  services->workspace_roots = std::make_shared<terminals::PersistedWorkspaceRoots>(services->persistence, paths.home);
  services->terminal_manager = std::make_shared<terminals::TerminalManager>(terminals::TerminalManager::native(
      state.runtime().executor(), state.clock(), state.blocking_pool(), state.native_terminal_backend(),
      std::shared_ptr<const platform::TerminalBackground>(services->live_settings,
                                                          &services->live_settings->terminal_background)));
  services->terminal_manager->set_workspace_roots(services->workspace_roots);
  services->terminal_manager->set_terminal_assist(services->terminal_assist);
  services->workspace_terminals = std::make_shared<terminals::WorkspaceTerminals>(*services->terminal_manager);
  services->ssh_client = std::make_shared<vz::agents::SshTerminalOptions>();
  services->workspace_terminals->use_ssh_client(services->ssh_client);
  // 14, 15.
  services->terminal_host_folder = environment.shell_app_data.value_or(paths.app_data) / "pty-host";
  services->app_version = environment.app_version;
  services->host_program = terminal_host_program(environment.executable);
  // 14, 16, 17. The gate is off until start-up marks it ready.
  services->host_gate = std::make_shared<terminals::HostGate>(state.clock());
  services->host_router = terminals::Router::create(state.runtime().executor(), state.clock());
  services->host_supervisor =
      terminals::HostSupervisor::create(state.runtime().executor(), state.blocking_pool(), state.clock(),
                                        {.data_dir = services->terminal_host_folder,
                                         .app_version = services->app_version,
                                         .host_program = services->host_program,
                                         .gate = services->host_gate,
                                         .router = services->host_router,
                                         .terminal_environment = state.terminal_environment(),
                                         .reaper = state.child_reaper().handle()});
  if (environment.terminal_host_unavailable) {
    services->host_supervisor->set_on_unavailable(
        [emit = environment.terminal_host_unavailable](terminals::UnavailableReason reason) {
          emit(terminals::to_json_name(reason));
        });
  }
  // 16.
  services->terminal_attachments = std::make_shared<terminals::TerminalAttachmentStore>(paths.app_data);
  // The agent hook service serves the terminal manager (forget, interrupt,
  // typed input, the turn state of the output answers) and the terminal
  // host's relay; launches prepare their hooks through it.
  services->pane_usage = std::make_shared<agents::PaneUsageMeter>(agents::PaneUsageMeter::Folders{
      .claude_config = services->claude_config_dir, .codex_home = services->codex_home});
  services->agent_hooks =
      agents::TerminalNotificationHooks::create({.executor = state.runtime().executor(),
                                                 .clock = state.clock(),
                                                 .blocking = state.blocking_pool(),
                                                 .hooks_folder = paths.app_data / "agent-terminal-hooks",
                                                 .default_codex_home = services->codex_home,
                                                 .usage = services->pane_usage});
  services->terminal_manager->set_hook_tracking(services->agent_hooks);
  services->host_router->install_hook_relay(services->agent_hooks);
  services->terminal_host_backend =
      std::make_shared<terminals::HostRouter>(std::make_shared<terminals::HostTerminalBackend>(
          services->host_supervisor, state.blocking_pool(), state.clock()));
  // Until start-up has decided on the host path, starts of terminals wait
  // for it: the window's first start may be the rejoin of a kept terminal.
  services->terminal_manager->defer_host_path();
  const std::weak_ptr<AppServices> weak_services(services);
  // The re-adoption of host-held agents' hooks, started by the start-up
  // task; owned by the services, it ends with them.
  auto start_readoption = [weak_services, executor = state.runtime().executor()] {
    auto held = weak_services.lock();
    if (!held) return;
    held->terminal_host_readoption =
        core::spawn(executor,
                    terminals::TerminalManager::readopt_host_sessions_on_connect(
                        *held->terminal_manager, held->terminal_host_backend->connections()),
                    {.name = "terminal_host.readoption", .on_failure = {}});
  };
  // Owned: a dropped handle would cancel the task at its first wait.
  services->terminal_host_startup = state.runtime().spawn(terminals::run_terminal_host_startup(
      std::make_shared<SupervisorStartupSteps>(
          services->host_supervisor, services->host_gate, services->terminal_host_backend, services->persistence,
          state.blocking_pool(),
          [weak_services] {
            if (auto held = weak_services.lock()) open_terminal_host_path(*held);
          },
          [weak_services] {
            if (auto held = weak_services.lock()) held->terminal_manager->settle_host_path();
          },
          services->terminal_attachments,
          [weak_services] {
            auto held = weak_services.lock();
            return held ? held->terminal_manager->session_ids() : std::vector<core::Uuid>{};
          },
          std::move(start_readoption)),
      services->terminal_host_folder, services->app_version, state.blocking_pool()));
  // 18. Until the hosted sign-in service exists, the person at the machine
  // has a session of their own, through the same resources and gate.
  services->authenticated_resources = std::make_shared<account::AuthenticatedResources>();
  services->sign_in = account::LocalSession::create();
  core::log_info("auth.local_session", {{"user", account::kLocalUserId}});
  services->workspace_desk = std::make_shared<terminals::workspaces::WorkspaceDesk>();
  services->workspace_desk->dialogs = environment.dialogs;
  services->workspace_desk->home = services->folders.home;
  // Agent discovery, shared by everything that starts agent programs.
  services->agent_discovery = vz::agents::SharedAgentDiscovery::create(
      std::make_shared<vz::agents::NativeAgentDiscovery>(state.blocking_pool(),
                                                         vz::agents::NativeAgentDiscovery::make_slots()),
      state.runtime().executor(), state.blocking_pool(), state.clock());
  services->terminal_manager->set_agent_discovery(services->agent_discovery);
  services->agent_availability = vz::agents::AgentAvailabilityService::create(
      services->agent_discovery, state.runtime().executor(), state.clock());
  services->launch_preset_lock = std::make_shared<core::AsyncMutex>();
  // 20. The agent tools.
  services->agent_tools = std::make_shared<vz::agents::AgentToolExecutor>(services->persistence, services->agent_minds);
  // 21. Memory reflection after Agents' turns, through the one tool executor;
  // without the engine programs every pass is blocked.
  std::shared_ptr<vz::agents::ReflectionProviderTransport> reflection_provider;
  if (services->chat->reflection_provider() == chat::ReflectionProvider::Native) {
    reflection_provider =
        std::make_shared<vz::agents::NativeReflectionProvider>(services->provider_backend, state.shared_clock());
  } else {
    reflection_provider = std::make_shared<vz::agents::UnavailableReflectionProvider>();
  }
  services->agent_reflection = std::make_shared<vz::agents::AgentReflectionWorker>(
      state.runtime().executor(),
      vz::agents::AgentReflectionWorkerOptions{.persistence = services->persistence,
                                               .tool_executor = *services->agent_tools,
                                               .tool_lock = std::make_shared<core::AsyncMutex>(),
                                               .provider = std::move(reflection_provider),
                                               .clock = state.shared_clock()});
  // The routine scheduler starts here once it is built. The local session
  // is always signed in, so the mail wake loop starts with the services and
  // stops in the quit teardown.
  services->agent_mail->start_message_wakes(state.runtime().executor());
  return services;
}

boost::asio::awaitable<void> AppServices::interrupt_account_requests() const {
  // Dictation, the Vocalyn import, persona reflection, voice creation and
  // autopilot join here as they are built.
  co_return;
}

boost::asio::awaitable<void> AppServices::cancel_account_scoped_work() const {
  co_await interrupt_account_requests();
  // Reflection passes end with the account and none starts again.
  if (agent_reflection) {
    auto closing = agent_reflection->close();
    co_await std::move(closing);
  }
  // The agent programs the protocol chats kept between turns end at
  // sign-out. Presence and staged chat attachments join here as they are
  // built.
  if (chat) {
    auto disposing = chat->dispose_acp_sessions();
    co_await std::move(disposing);
  }
}

namespace {

// A member of the services as a state of its own that keeps them alive.
template <typename M>
std::shared_ptr<M> member_state(const std::shared_ptr<AppServices>& services, M& member) {
  return std::shared_ptr<M>(services, &member);
}

template <typename S>
void register_shared(AppState& state, const std::shared_ptr<S>& service) {
  if (service) state.register_state(service);
}

}  // namespace

void register_service_states(AppState& state, const std::shared_ptr<AppServices>& services) {
  // The process's one child reaper, which the state owns and outlives every call.
  state.register_state(std::shared_ptr<pty::ChildReaper>(std::shared_ptr<void>(), &state.child_reaper()));
  // Persistence and folders.
  state.register_state(member_state(services, services->persistence));
  state.register_state(member_state(services, services->folders));
  register_shared(state, services->live_settings);
  register_shared(state, services->command_history);
  register_shared(state, services->authenticated_resources);
  // The first screen's duration goes to the performance log.
  state.register_state(std::make_shared<ShellDurations>(ShellDurations{
      [&state](std::string_view id, std::chrono::nanoseconds duration) { state.record_duration(id, duration); }}));

  // Terminals and the terminal host.
  register_shared(state, services->terminal_assist);
  register_shared(state, services->workspace_roots);
  register_shared(state, services->terminal_manager);
  register_shared(state, services->workspace_terminals);
  register_shared(state, services->host_gate);
  register_shared(state, services->host_router);
  register_shared(state, services->host_supervisor);
  register_shared(state, services->terminal_attachments);
  register_shared(state, services->terminal_host_backend);
  // Held as const by the services; bodies take the plain type (a state is
  // found by its own type) and only read it.
  if (services->sign_in) state.register_state(std::const_pointer_cast<account::SessionLeases>(services->sign_in));
  state.register_state(std::make_shared<terminals::TerminalHostFolder>(services->terminal_host_folder));
  state.register_state(std::make_shared<terminals::TerminalWorkspaceHome>(services->folders.home));
  state.register_state(std::make_shared<terminals::TerminalHostPath>([weak = std::weak_ptr<AppServices>(services)] {
    if (auto held = weak.lock()) open_terminal_host_path(*held);
  }));

  // Workspaces and SSH.
  register_shared(state, services->workspace_desk);
  register_shared(state, services->ssh_client);
  register_shared(state, services->sign_in);
  if (services->workspace_desk && services->workspace_desk->dialogs != nullptr) {
    // The shell's dialogs outlive every command task; the state owns nothing.
    state.register_state(std::shared_ptr<platform::Dialogs>(services, services->workspace_desk->dialogs));
  }

  // Agents.
  if (services->authenticated_resources) {
    // The signed-in session of every command that acts for it.
    state.register_state(std::make_shared<account::SignedInSession>(
        account::SignedInSession{services->sign_in, services->authenticated_resources}));
  }
  // The shell's dialogs are read when a confirmation opens: tests give
  // theirs after the services are built.
  state.register_state(std::make_shared<agent_commands::AgentDeletionConfirmation>(
      agent_commands::AgentDeletionConfirmation{[weak = std::weak_ptr<AppServices>(services)]() -> platform::Dialogs* {
                                                  auto held = weak.lock();
                                                  return held && held->workspace_desk ? held->workspace_desk->dialogs
                                                                                      : nullptr;
                                                },
                                                services->deletion_confirmation_gate}));
  state.register_state(std::make_shared<agent_commands::LaunchPresetLock>(
      agent_commands::LaunchPresetLock{services->launch_preset_lock}));
  register_shared(state, services->agent_minds);
  register_shared(state, services->agent_discovery);
  register_shared(state, services->agent_availability);
  register_shared(state, services->provider_backend);
  register_shared(state, services->pane_usage);
  register_shared(state, services->agent_hooks);
  // Memory reflection, closed by sign-out and quit.
  register_shared(state, services->agent_reflection);

  // Chats.
  register_shared(state, services->chat);
  register_shared(state, services->agent_mail);
  register_shared(state, services->native_drop);
  register_shared(state, services->chat_attachments);
  register_shared(state, services->transcript_search);
  state.register_state(std::make_shared<chat_commands::AttachmentPickerGate>());

  // Browser.
  register_shared(state, services->browser);
  register_shared(state, services->system_browser);
}

}  // namespace vz::app
