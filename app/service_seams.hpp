#pragma once

// The seams: every service of the desktop program whose subsystem this build
// does not have yet. Each is a handle that stays empty; nothing stands in
// for it and claims success. A command that needs one answers "unavailable",
// a handler or start-up step that needs one skips it, and the start-up task
// it would start is not started.
//
// To fill a seam: build the service, move its member from here into
// `AppServices` (app_services.hpp), create it in `build_app_services` at the
// place its comment names, and start the tasks listed beside it. The
// comments give the step of the start-up order each one belongs to.
//
// A command body reaches a service through the services, never through a
// slot of its own: its first parameter after the scope is
// `std::shared_ptr<AppServices> services` (the dispatcher answers "state not
// registered" until the setup step has published them), and it reads
// `services->the_member`. A member that is still empty here makes the body
// answer "unavailable". What the services need from the application state
// itself (the runtime, the clock, the native terminal backend with its
// reaper and history workers, the telemetry hub) is lent by `AppState`.
//
// The callbacks that services are handed when they are built are ready in
// app_state_events.hpp (the agent pane attention emitter for step 12, the
// terminal host unavailable emitter for step 16, the migration change
// listener and the task-execution event sink for the setup step), and the
// terminal host start-up task in terminals/commands/terminal_host_startup.hpp.

#include <memory>

namespace vz::agents {
class AgentAvailabilityService;
class AgentDraftingService;
class AgentInstallService;
class AgentMindService;
class ClaudeAccounts;
class CodexAccounts;
class ContinuitySink;
class LegacyImportService;
class LegacySwiftMigration;
class RoutineScheduler;
class RoutineService;
class TavrenMemoryService;
class UsageMeterHub;
}  // namespace vz::agents
namespace vz::account {
class AuthService;
class AutopilotController;
class VelmoraBearerApi;
}  // namespace vz::account
namespace vz::chat {
class ChatAttachmentStore;
class ChatService;
class FilesResourceRegistry;
}  // namespace vz::chat
namespace vz::notifications {
class NotificationService;
class PresenceService;
}  // namespace vz::notifications
namespace vz::platform {
class CredentialVault;
}
namespace vz::plugins {
class PluginService;
}
namespace vz::remote {
class RemoteService;
}
namespace vz::tasks {
class TaskExecutionCoordinator;
}
namespace vz::terminals {
class WorkspaceChangesService;
}  // namespace vz::terminals
namespace vz::voice {
class DictationController;
class VocalynImporter;
class VoiceCreateController;
class VoiceLiveSockets;
}  // namespace vz::voice

namespace vz::app {

class AppMenu;
class KeepAliveService;

struct ServiceSeams {
  // Setup step, before the services: (the agents' home folders are opened
  // beside the main database, and the pending agent-home deletions are
  // reconciled: AppServices::agent_minds.)

  // 1. The profile folder import (its two folders are made already).
  std::shared_ptr<agents::LegacyImportService> legacy_import;
  // 2. Desktop notifications and the in-app inbox.
  std::shared_ptr<notifications::NotificationService> notifications;
  // 3, 4. Codex and Claude accounts over the native provider process
  // backend and the shared agent discovery.
  std::shared_ptr<agents::CodexAccounts> codex_accounts;
  std::shared_ptr<agents::ClaudeAccounts> claude_accounts;
  // 5. (Staged chat attachments and their sweep task are built:
  // AppServices::chat_attachments.)
  // 6. The usage meter over the Codex home and the Claude configuration
  // folder (both decided already), and the usage meter cache restore task.
  std::shared_ptr<agents::UsageMeterHub> usage_meter;
  // 7, 8. (The chat service is built, with the chat folder as its provider
  // working directory: AppServices::chat.)
  // 9. Routines; the scheduler is created stopped.
  std::shared_ptr<agents::RoutineService> routines;
  std::shared_ptr<agents::RoutineScheduler> routine_scheduler;
  // 10. The native integration of the browser pane's isolated surfaces (the
  // document state exists: AppServices::browser).
  // 11. (Command history, terminal assist and the history maintenance task
  // are built: AppServices::command_history and the others.)
  // 12. Agent pane continuity, with the attention emitter installed.
  std::shared_ptr<agents::ContinuitySink> continuity;
  // 18, 19. The credential vault and the hosted sign-in service, with the
  // runtime configuration observer installed (runtime_config_observer.hpp,
  // over the gate's remote switch); the local session stands in their
  // place: AppServices::sign_in.
  std::shared_ptr<platform::CredentialVault> credential_vault;
  std::shared_ptr<account::AuthService> auth;
  // 20. Plugins, persona memory, the Mac app migration (its start-up gate
  // and notice feed the first screen) and presence. (The agent tools are
  // built: AppServices::agent_tools.)
  std::shared_ptr<plugins::PluginService> plugins;
  std::shared_ptr<agents::TavrenMemoryService> persona_memory;
  std::shared_ptr<agents::LegacySwiftMigration> mac_migration;
  std::shared_ptr<notifications::PresenceService> presence;
  // 21. The hosted service clients and agent drafting.
  std::shared_ptr<account::VelmoraBearerApi> bearer_api;
  std::shared_ptr<agents::AgentDraftingService> agent_drafting;
  // 22. Voice: transcription, capture, dictation, the Vocalyn importer,
  // voice agent creation and the live voice sockets.
  std::shared_ptr<voice::DictationController> dictation;
  std::shared_ptr<voice::VocalynImporter> vocalyn_import;
  std::shared_ptr<voice::VoiceCreateController> voice_create;
  std::shared_ptr<voice::VoiceLiveSockets> voice_live;
  // 23. Agent availability and installs, autopilot, the files pane and
  // workspace changes.
  std::shared_ptr<agents::AgentAvailabilityService> agent_availability;
  std::shared_ptr<agents::AgentInstallService> agent_install;
  std::shared_ptr<account::AutopilotController> autopilot;
  std::shared_ptr<chat::FilesResourceRegistry> files;
  std::shared_ptr<terminals::WorkspaceChangesService> workspace_changes;

  // Setup step, after the services: the application menu, the microphone
  // policy of the main web view, the updater's state, the companion link,
  // the restore summary and resume prompt, keep-alive, the start of the Mac
  // app migration, and task execution over the "Tickets" folder (which is
  // made and registered already).
  std::shared_ptr<AppMenu> menu;
  std::shared_ptr<remote::RemoteService> remote;
  std::shared_ptr<KeepAliveService> keep_alive;
  std::shared_ptr<tasks::TaskExecutionCoordinator> task_execution;
};

}  // namespace vz::app
