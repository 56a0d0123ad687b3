#pragma once

// The composition root of the desktop program: the feature modules, built
// once by the setup step (`build_app_modules`) when the main database is
// open, lower modules first, each handed only the lower modules it stands
// on:
//
//   the root's own: the folders the setup step made, the main database, the
//       profile folder import's two folders ("legacy-import-inbox" and
//       "legacy-import-recovery", private children of the data folder; a
//       failure ends start-up with the stage "persistence") and the live
//       settings that follow the stored shell preferences;
//   account        the sign-in runtime (account/account_module.hpp);
//   provider accounts  the Codex and Claude Code account managers with
//                  their registries and program homes
//                  (agents/provider_accounts/provider_accounts_module.hpp);
//   usage meter    the live plan-usage meter of the provider accounts, fed
//                  by agent panes (agents/usage/meter/usage_meter_module.hpp);
//   agent runtime  the agents' homes, discovery, availability, the engine
//                  programs' backend, the hook service, the ssh client and
//                  the tools (agents/runtime/agent_runtime_module.hpp);
//   terminals      the command history, shell integration, the terminal
//                  manager, workspace terminals, terminal attachments
//                  (terminals/commands/terminals_module.hpp);
//   terminal host  gate, router, supervisor, the persistent backend and the
//                  host's start-up (terminals/commands/terminal_host_module.hpp);
//   workspaces     the workspace commands' desk
//                  (terminals/workspaces/workspaces_module.hpp);
//   agent programs the installs of agent programs in install terminals
//                  (terminals/programs/agent_programs_module.hpp);
//   chat           staged attachments, transcript search, the chat service,
//                  Agent mail, memory reflection; an unusable chat folder
//                  ends start-up with "chat_runtime"
//                  (chat/commands/chat_module.hpp);
//   notifications  the notification centre, fed by the chat runs, the agent
//                  hooks and (below) task execution
//                  (notifications/notifications_module.hpp);
//   Agents         deletion confirmation, the launch preset lock and the
//                  home reconcile (agents/commands/agents_module.hpp);
//   persona        Tavren's persona memory over its private folder
//                  (voice/persona/persona_module.hpp);
//   routines       the routine service over the system's local calendar
//                  and the chat service, and the routine scheduler, started
//                  by the session's bootstrap (routines/commands/routines_module.hpp);
//   browser        the browser pane and the system browser
//                  (browser/browser_module.hpp);
//   usage          the local token-usage scan and the share card
//                  (agents/usage/commands/usage_module.hpp);
//   task execution the live task runtime and the coordinator over the
//                  ticket storage folder (tasks/commands/task_execution_module.hpp);
//   hosted         the bearer client of the hosted service's account
//                  features and the Auto controller (hosted/hosted_module.hpp);
//   voice          the one microphone of the process, dictation's devices,
//                  availability and settings, the hosted transcriber, the
//                  Vocalyn import and creating an Agent by voice over the
//                  Agents module's drafting (voice/voice_module.hpp);
//   profile import the import service of the older Mac application's
//                  profile folders, over the recovery folder above, and
//                  the Mac app migration service, made disabled
//                  (import/import_module.hpp);
//   lifecycle      the restore summary of how the last run ended and
//                  keep-alive (app/lifecycle/lifecycle_module.hpp);
//   updates        the updater's state (updates/updates_module.hpp).
// The tickets module is the ticket state the setup step gives the
// application state; telemetry is started by the setup hook. Subsystems this
// build does not have are no module at all: their commands answer
// "unavailable".
//
// Every service is created exactly once; modules that need each other hold
// the same handles. The application state publishes the finished value and
// registers each module's services as states that command bodies take by
// type; bodies and handlers read them from any thread (each service brings
// its own locking).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::web {
struct SemanticVersion;
}
namespace vz::platform {
class AppModule;
class BrowserWindows;
struct ModuleContext;
struct NativeBrowser;
class Dialogs;
class FrontEndChannels;
class NotificationBell;
enum class QuitStage : std::uint8_t;
}  // namespace vz::platform
namespace vz::account {
struct AccountModule;
}
namespace vz::agents {
class AgentMindService;
struct AgentRuntimeModule;
}  // namespace vz::agents
namespace vz::agents::provider_accounts {
struct AccountSignInModule;
struct ProviderAccountsModule;
}  // namespace vz::agents::provider_accounts
namespace vz::agents::meter {
class UsageMeterAttachments;
struct UsageMeterModule;
}  // namespace vz::agents::meter
namespace vz::agent_commands {
struct AgentsModule;
struct UsageModule;
}  // namespace vz::agent_commands
namespace vz::browser {
struct BrowserModule;
}
namespace vz::hosted {
struct HostedModule;
}
namespace vz::voice {
struct PersonaModule;
struct VoiceModule;
class WhisperApi;
}  // namespace vz::voice
namespace vz::import {
struct ImportModule;
}
namespace vz::notifications {
struct PresenceModule;
}
namespace vz::platform {
class PresenceBackend;
}
namespace vz::plugins {
class PluginProviderBackend;
struct PluginsModule;
}  // namespace vz::plugins
namespace vz::remote {
struct RemoteModule;
}
namespace vz::routines {
struct RoutinesModule;
}
namespace vz::chat_commands {
struct ChatModule;
}
namespace vz::core {
class BlockingPool;
}
namespace vz::terminals {
struct AgentProgramsModule;
struct TerminalHostModule;
struct TerminalsModule;
}  // namespace vz::terminals
namespace vz::terminals::workspaces {
struct WorkspacesModule;
}
namespace vz::tasks::commands {
struct TaskExecutionModule;
}
namespace vz::notifications {
struct NotificationsModule;
}

namespace vz::app {
struct LifecycleModule;
}

namespace vz::app {

class AppState;
struct ShellLiveSettings;

namespace shell {
class AppHandle;
}

// The folders the setup step has made, canonical and hardened.
struct StartupFolders {
  std::filesystem::path home;
  std::filesystem::path app_data;
  std::filesystem::path chat;
  std::filesystem::path browser_profile;
  std::filesystem::path agent_drafts;  // accepted as an application-owned working directory
};

// Where the process reads what it decides about its surroundings; tests give
// their own.
struct ServiceEnvironment {
  // CODEX_HOME and CLAUDE_CONFIG_DIR (nullopt: unset).
  std::optional<std::string> codex_home;
  std::optional<std::string> claude_config_dir;
  // The shell's data folder for this application (nullopt: unresolved).
  std::optional<std::filesystem::path> shell_app_data;
  // The user's configuration and data homes as the shell resolves them
  // (nullopt: unresolved); the Vocalyn import reads below them.
  std::optional<std::filesystem::path> user_config_home;
  std::optional<std::filesystem::path> user_data_home;
  // The running executable (nullopt: unknown).
  std::optional<std::filesystem::path> executable;
  std::string app_version;
  // Announces that terminals run inside the application (the reason's JSON
  // name); none drops the notice.
  std::function<void(std::string_view reason)> terminal_host_unavailable;
  // Tells the main window that an agent pane's resume failed; none drops it.
  std::function<void(const core::Uuid& pane)> agent_pane_attention;
  // The shell's native dialogs (the workspace commands' folder picker and
  // confirmations); none without a shell.
  platform::Dialogs* dialogs = nullptr;
  // Sends task execution's events to the front end; none drops them.
  std::function<void(std::string_view name, const nlohmann::ordered_json& payload)> task_events;
  // The desktop's bell on the main window; none rings nothing.
  std::shared_ptr<platform::NotificationBell> notification_bell = nullptr;
  // Brings the main window forward on a click on a desktop notification;
  // none raises nothing.
  std::function<void()> raise_main_window = nullptr;
  // The bus on which the desktop portal's notifications are reached (none:
  // the session bus of the environment).
  std::optional<std::string> portal_bus;
  // The Discord application id that presence announces (the build's
  // setting; none: presence cannot connect) and how it reaches Discord
  // (null: the native IPC client).
  std::optional<std::string> discord_application_id = std::nullopt;
  std::shared_ptr<platform::PresenceBackend> presence_backend = nullptr;
  // The browser pane's native surfaces, the windows they are laid over and
  // the main thread they live on; none without a shell.
  std::function<std::optional<platform::NativeBrowser>(const std::filesystem::path& profile_root,
                                                       const platform::ModuleContext& context)>
      native_browser = nullptr;
  std::shared_ptr<platform::BrowserWindows> browser_windows = nullptr;
  std::function<bool(std::function<void()>)> run_on_main_thread = nullptr;
  // The channels on which commands send to the main window's page; none
  // without a shell.
  std::shared_ptr<platform::FrontEndChannels> front_end_channels = nullptr;
  // The on-device Whisper library; none without one (local dictation then
  // has no engine).
  std::shared_ptr<voice::WhisperApi> whisper = nullptr;

  static ServiceEnvironment of_process(shell::AppHandle& app);
};

struct AppModules {
  AppModules(StartupFolders startup_folders, persistence::PersistenceService main_database);
  ~AppModules();
  AppModules(const AppModules&) = delete;
  AppModules& operator=(const AppModules&) = delete;

  // The root's own.
  StartupFolders folders;
  persistence::PersistenceService persistence;
  std::filesystem::path legacy_import_inbox;
  std::filesystem::path legacy_import_recovery;
  std::shared_ptr<ShellLiveSettings> live_settings;

  // Every module, in the order of the table it is built from
  // (app_modules.cpp): the order of the registrations and of every stage.
  std::vector<std::shared_ptr<const platform::AppModule>> ordered;

  // The module of type M, or null: how a row reaches a module of a row above
  // it, as a module needs no member below.
  template <typename M>
  std::shared_ptr<M> find() const {
    for (const auto& module : ordered) {
      if (auto found = std::dynamic_pointer_cast<const M>(module)) return std::const_pointer_cast<M>(found);
    }
    return nullptr;
  }

  // The modules that the rows below and the tests name by type.
  std::shared_ptr<account::AccountModule> account;
  std::shared_ptr<agents::provider_accounts::ProviderAccountsModule> provider_accounts;
  std::shared_ptr<agents::meter::UsageMeterModule> usage_meter;
  std::shared_ptr<agents::AgentRuntimeModule> agent_runtime;
  std::shared_ptr<terminals::TerminalsModule> terminals;
  std::shared_ptr<terminals::TerminalHostModule> terminal_host;
  std::shared_ptr<terminals::workspaces::WorkspacesModule> workspaces;
  std::shared_ptr<terminals::AgentProgramsModule> agent_programs;
  std::shared_ptr<chat_commands::ChatModule> chat;
  std::shared_ptr<notifications::NotificationsModule> notifications;
  std::shared_ptr<agent_commands::AgentsModule> agents;
  std::shared_ptr<voice::PersonaModule> persona;
  std::shared_ptr<routines::RoutinesModule> routines;
  std::shared_ptr<agents::provider_accounts::AccountSignInModule> account_sign_in;
  std::shared_ptr<plugins::PluginsModule> plugins;
  // Starts the chat turns' programs, wired to the plugin gateway.
  std::shared_ptr<plugins::PluginProviderBackend> plugin_backend;
  std::shared_ptr<browser::BrowserModule> browser;
  std::shared_ptr<agent_commands::UsageModule> usage;
  std::shared_ptr<tasks::commands::TaskExecutionModule> task_execution;
  std::shared_ptr<remote::RemoteModule> remote;
  std::shared_ptr<hosted::HostedModule> hosted;
  std::shared_ptr<voice::VoiceModule> voice;
  std::shared_ptr<import::ImportModule> profile_import;
  std::shared_ptr<notifications::PresenceModule> presence;
  std::shared_ptr<LifecycleModule> lifecycle;

  // Account-scoped work (sign-out and the sign-out command): every module's
  // InterruptRequests stage, and for the second also every CancelWork stage
  // after them (platform/app_module.hpp). Each completes when every
  // cancellation it calls has completed; safe to repeat and to run side by
  // side.
  boost::asio::awaitable<void> interrupt_account_requests() const;
  boost::asio::awaitable<void> cancel_account_scoped_work() const;
};

// Publishes the modules with `state`: they are registered as a state of
// their own, then the root's own states and each module's, in the table's
// order (AppState::set_modules), as states that command bodies take by
// their own type, so that a body takes the services it uses rather than all
// of them. The modules keep owning them. Once; false when modules were
// published.
bool publish_modules(AppState& state, std::shared_ptr<AppModules> modules);

// What a row of the table builds its module from: the state, the
// environment, the module context and the modules of the rows above.
struct ModuleBuild {
  AppState& state;
  AppModules& modules;
  const platform::ModuleContext& context;
  const ServiceEnvironment& environment;
  std::shared_ptr<vz::agents::AgentMindService> agent_minds;
  // The usage meter's layer of every program's attachments, which the chats
  // tell which programs feed it once they are built.
  std::shared_ptr<vz::agents::meter::UsageMeterAttachments> metered_attachments = {};
};
using BuiltModule = std::expected<std::shared_ptr<platform::AppModule>, domain::AppError>;

// One row of the table: the module's name and its builder, which stands on
// the modules of the rows above it. A module is its folder, its row and its
// CMake lines: the table builds, registers and walks every row's module in
// the table's order, and nothing else names it.
struct ModuleRow {
  std::string_view name;
  BuiltModule (*build)(ModuleBuild& build);
};

// The program's table, in the order above (app_modules.cpp).
std::span<const ModuleRow> app_module_rows();

// The modules of `rows`, in their order. Main thread, inside the setup
// step, with the runtime running. It does its file-system work in place and
// never waits for a task. `agent_minds` is the mind service the setup step
// opened beside the main database; without one the agent runtime opens it
// on the data folder (failing with the stage "agent_persistence").
std::expected<std::shared_ptr<AppModules>, domain::AppError> build_app_modules(
    AppState& state, persistence::PersistenceService persistence, StartupFolders folders,
    const ServiceEnvironment& environment, std::shared_ptr<vz::agents::AgentMindService> agent_minds = nullptr,
    std::span<const ModuleRow> rows = app_module_rows());

// The package version in its dotted form, "1.2.3-beta+build".
std::string version_text(const web::SemanticVersion& version);

}  // namespace vz::app
