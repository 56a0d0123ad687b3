#pragma once

// The services of the desktop program, built once by the setup step
// (`build_app_services`) when the main database is open, in this order:
//
//    1. the profile folder import's two folders, "legacy-import-inbox" and
//       "legacy-import-recovery" (private children of the data folder);
//    5. the record of the latest native file drop, and the staged chat
//       attachments ("chat-attachments" in the data folder) over it, with
//       the start-up sweep of the snapshots no chat needs any more; the
//       registry of the window's transcript searches, empty;
//    6. the usage meter's folders: CODEX_HOME or ~/.codex, and
//       CLAUDE_CONFIG_DIR or ~/.claude; the live settings that follow the
//       stored shell preferences (the usage meter's display switches and
//       the background hint of new terminals);
//    7. the chat folder as the working folder of chats without a workspace
//       (unusable: start-up fails with the stage "chat_runtime");
//    8. the chat service over the main database, the clock and the staged
//       attachments;
//   10. the browser pane's document state;
//   13. the terminal manager over the native terminals, with the workspace
//       roots over the workspace list, and the workspace terminal starts
//       over the manager;
//   14. the terminal host data folder ("pty-host" in the shell's data
//       folder, else in the given one);
//   16. the terminal attachment folders ("terminal-attachments" in the data
//       folder), swept by the terminal host start-up task;
//   15. the application version and the terminal host program beside the
//       executable;
//   14, 16, 17. the terminal host gate, router and supervisor, the
//       unavailable notice, the persistent terminal backend (the version
//       router over the host terminal backend; given to the terminal
//       manager by open_terminal_host_path), and the terminal host start-up
//       task, which loads the terminal host preferences and the remote
//       switch an earlier run stored and marks the gate ready
//       (terminals/commands/terminal_host_startup.hpp);
//   18. the sign-in runtime: the account-scoped resources with their effect
//       gate, and the session of the person at the machine;
//   the workspace commands' dialogs and locks;
// and everything of service_seams.hpp left empty, each at the step its
// comment names. A failure of step 1 ends start-up with the stage
// "persistence", one of step 7 with "chat_runtime"; nothing else here can
// fail.
//
// Every entry is created exactly once; services that need each other hold
// the same handles. The application state publishes the finished value and
// lends it to command bodies and handlers, which read the entries directly
// from any thread (each service brings its own locking).

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/service_seams.hpp"
#include "domain/app_error.hpp"
#include "libs/core/runtime.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::platform {
class Dialogs;
class SystemBrowser;
}
namespace vz::agents {
class AgentAvailabilityService;
class AgentMindService;
class AgentReflectionWorker;
class AgentToolExecutor;
class ProviderProcessBackend;
class PaneUsageMeter;
class TerminalNotificationHooks;
}  // namespace vz::agents
namespace vz::account {
class AuthenticatedResources;
class SessionLeases;
}  // namespace vz::account
namespace vz::browser {
class BrowserService;
enum class BrowserError : std::uint8_t;
}  // namespace vz::browser
namespace vz::chat {
class AgentMail;
class ChatService;
class NativeFileDrop;
}  // namespace vz::chat
namespace vz::persistence {
class HistoryService;
class TranscriptSearchService;
}  // namespace vz::persistence
namespace vz::terminals {
class WorkspaceTerminals;
}
namespace vz::agents {
class AgentDiscovery;
struct SshTerminalOptions;
}  // namespace vz::agents
namespace vz::core {
class AsyncMutex;
}

namespace vz::platform {
class Dialogs;
}
namespace vz::terminals::workspaces {
struct WorkspaceDesk;
}

namespace vz::terminals {
class TerminalAssistRuntime;
class HostGate;
class HostRouter;
class HostSupervisor;
class Router;
class TerminalAttachmentStore;
class TerminalManager;
class WorkspaceRoots;
}  // namespace vz::terminals

namespace vz::app {

class AppState;
struct ShellLiveSettings;

namespace shell {
class AppHandle;
using platform::Dialogs;
}  // namespace shell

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
  // The running executable (nullopt: unknown).
  std::optional<std::filesystem::path> executable;
  std::string app_version;
  // Announces that terminals run inside the application (the reason's JSON
  // name); none drops the notice.
  std::function<void(std::string_view reason)> terminal_host_unavailable;
  // The shell's native dialogs (the workspace commands' folder picker and
  // confirmations); none without a shell.
  platform::Dialogs* dialogs = nullptr;

  static ServiceEnvironment of_process(shell::AppHandle& app);
};

struct AppServices {
  AppServices(StartupFolders startup_folders, persistence::PersistenceService main_database)
      : folders(std::move(startup_folders)), persistence(std::move(main_database)) {}

  StartupFolders folders;
  persistence::PersistenceService persistence;
  // The agents' home folders, opened beside the main database, and the
  // start-up task that finishes the home deletions an earlier run left.
  std::shared_ptr<vz::agents::AgentMindService> agent_minds;
  core::TaskHandle agent_home_reconcile;
  // At most one deletion confirmation is open at a time (only ever tried).
  std::shared_ptr<core::AsyncMutex> deletion_confirmation_gate;

  std::filesystem::path legacy_import_inbox;
  std::filesystem::path legacy_import_recovery;
  std::shared_ptr<chat::NativeFileDrop> native_drop;
  std::shared_ptr<chat::ChatAttachmentStore> chat_attachments;
  core::TaskHandle chat_attachment_sweep;
  // The window's running transcript searches, by request id.
  std::shared_ptr<persistence::TranscriptSearchService> transcript_search;
  std::filesystem::path codex_home;
  std::filesystem::path claude_config_dir;
  std::shared_ptr<ShellLiveSettings> live_settings;
  // The chat service, running chats without a workspace in the chat folder.
  std::shared_ptr<chat::ChatService> chat;
  // Agent mail over the chat service: the send tool, the messaging switch
  // and the wake loop (started once the services are built, stopped at quit).
  std::shared_ptr<chat::AgentMail> agent_mail;
  // Starts the engine programs of chat turns.
  std::shared_ptr<vz::agents::ProviderProcessBackend> provider_backend;
  std::shared_ptr<browser::BrowserService> browser;
  // Opens links in the user's own browser.
  std::shared_ptr<platform::SystemBrowser> system_browser;
  std::shared_ptr<persistence::HistoryService> command_history;
  // Shell integration, with the command history; set on the manager.
  std::shared_ptr<terminals::TerminalAssistRuntime> terminal_assist;
  core::TaskHandle history_maintenance;
  std::shared_ptr<terminals::WorkspaceRoots> workspace_roots;
  std::shared_ptr<terminals::TerminalManager> terminal_manager;
  // The start flows of workspace terminals over the manager.
  std::shared_ptr<terminals::WorkspaceTerminals> workspace_terminals;
  std::filesystem::path terminal_host_folder;
  std::string app_version;
  std::optional<std::filesystem::path> host_program;
  std::shared_ptr<terminals::HostGate> host_gate;
  std::shared_ptr<terminals::Router> host_router;
  std::shared_ptr<terminals::HostSupervisor> host_supervisor;
  std::shared_ptr<terminals::TerminalAttachmentStore> terminal_attachments;
  // The agent hook service: hook sessions of agent terminals, their loopback
  // listener (started by the first launch that needs it) and the terminal
  // host's relayed hooks; the panes' usage readings beside it.
  std::shared_ptr<agents::PaneUsageMeter> pane_usage;
  std::shared_ptr<agents::TerminalNotificationHooks> agent_hooks;
  // The persistent terminal backend (the version router over the host
  // terminal backend), set on the terminal manager.
  std::shared_ptr<terminals::HostRouter> terminal_host_backend;
  // The terminal host start-up task (terminal_host_startup.hpp).
  core::TaskHandle terminal_host_startup;
  // The re-adoption of host-held agents' hooks after every host connection,
  // started by the start-up task.
  core::TaskHandle terminal_host_readoption;
  std::shared_ptr<account::AuthenticatedResources> authenticated_resources;
  std::shared_ptr<const account::SessionLeases> sign_in;
  std::shared_ptr<terminals::workspaces::WorkspaceDesk> workspace_desk;
  // The one agent discovery of the process: a shared discovery (single
  // flight, 30-second cache) over the native probe.
  std::shared_ptr<vz::agents::AgentDiscovery> agent_discovery;
  // Which teammate engines are installed, as the window asks.
  std::shared_ptr<vz::agents::AgentAvailabilityService> agent_availability;
  // Saves and deletes of launch presets run one at a time under it.
  std::shared_ptr<core::AsyncMutex> launch_preset_lock;
  // How the program runs ssh for SSH workspaces, their probe and their
  // terminals: the client program and where its environment comes from.
  // Shared with the workspace terminal starts; tests point it at their own
  // server's client before the first command.
  std::shared_ptr<vz::agents::SshTerminalOptions> ssh_client;
  // The one executor of the Agents' memory, skill and search tools, over
  // the main database and the agents' homes.
  std::shared_ptr<vz::agents::AgentToolExecutor> agent_tools;
  // Memory reflection after an Agent's successful turns; closed by sign-out
  // and quit for the rest of the process.
  std::shared_ptr<vz::agents::AgentReflectionWorker> agent_reflection;

  ServiceSeams seams;

  // Account-scoped work (sign-out and the sign-out command). Each completes
  // when every cancellation it calls has completed; safe to repeat and to
  // run side by side. Today every service they stop is a seam, so they
  // complete at once.
  boost::asio::awaitable<void> interrupt_account_requests() const;
  boost::asio::awaitable<void> cancel_account_scoped_work() const;
};

// Gives the terminal manager the persistent terminal backend, so that
// workspace terminals start in (and rejoin) the terminal host: done once the
// gate is on (at start-up or by the keep-agents-running command) or a host
// of an earlier run was adopted. Any thread; repeating it changes nothing.
void open_terminal_host_path(const AppServices& services);

// The terminal host program beside `executable`: "velmora-pty-host" in the
// same folder when it is a regular file (links followed) that is not empty.
std::optional<std::filesystem::path> terminal_host_program(const std::optional<std::filesystem::path>& executable);

// Creates (or accepts) a private child folder of the canonical data folder:
// a single plain name, a real folder whose canonical path is the one asked
// for and lies strictly inside the root, hardened to 0700.
std::optional<std::filesystem::path> private_child_folder(const std::filesystem::path& root, std::string_view name);

// Whether the stored chat `thread`, live or archived, still names the
// staged attachment `id`: the query of every attachment sweep. It asks the
// database directly, since the sweep runs on the blocking pool under the
// attachment store's lock; a failed query is "unknown" (none) and keeps the
// snapshot.
std::function<std::optional<bool>(core::Uuid thread, core::Uuid id)> stored_chat_mentions(
    persistence::PersistenceService persistence);

// Registers each service of `services` with `state` as a state that command
// bodies may take by its own type (AppState::register_state), so that a body
// takes the services it uses rather than all of them. The services stay
// owned by `services`.
void register_service_states(AppState& state, const std::shared_ptr<AppServices>& services);

// The services, in the order above. Main thread, inside the setup step,
// with the runtime running. It does its file-system work in place and
// never waits for a task.
// `agent_minds` is the mind service the setup step opened beside the main
// database; without one it is opened here on the data folder (failing with
// the stage "agent_persistence").
std::expected<std::shared_ptr<AppServices>, domain::AppError> build_app_services(
    AppState& state, persistence::PersistenceService persistence, StartupFolders folders,
    const ServiceEnvironment& environment, std::shared_ptr<vz::agents::AgentMindService> agent_minds = nullptr);

}  // namespace vz::app
