#include "app/app_modules.hpp"

#include <cstdlib>
#include <system_error>

#include <sys/stat.h>

#include "account/account_module.hpp"
#include "account/signed_in_session.hpp"
#include "agents/commands/agents_module.hpp"
#include "agents/runtime/agent_runtime_module.hpp"
#include "app/app_state.hpp"
#include "app/app_state_events.hpp"
#include "app/bootstrap_command.hpp"
#include "app/shell/app_handle.hpp"
#include "app/shell_live_settings.hpp"
#include "browser/browser_module.hpp"
#include "chat/commands/chat_attachment_commands.hpp"
#include "chat/commands/chat_module.hpp"
#include "libs/core/files.hpp"
#include "libs/core/private_path.hpp"
#include "libs/core/runtime.hpp"
#include "libs/core/try.hpp"
#include "libs/pty_host/child_reaper.hpp"
#include "platform/module_context.hpp"
#include "platform/provider_working_directory.hpp"
#include "terminals/commands/terminal_command_bodies.hpp"
#include "terminals/commands/terminal_host_commands.hpp"
#include "terminals/commands/terminal_host_module.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/workspaces/workspaces_module.hpp"
#include "terminals/worktrees/workspace_admission.hpp"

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

}  // namespace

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

AppModules::AppModules(StartupFolders startup_folders, persistence::PersistenceService main_database)
    : folders(std::move(startup_folders)), persistence(std::move(main_database)) {}

AppModules::~AppModules() = default;

std::expected<std::shared_ptr<AppModules>, domain::AppError> build_app_modules(
    AppState& state, persistence::PersistenceService persistence, StartupFolders folders,
    const ServiceEnvironment& environment, std::shared_ptr<vz::agents::AgentMindService> agent_minds) {
  auto modules = std::make_shared<AppModules>(std::move(folders), std::move(persistence));
  const StartupFolders& paths = modules->folders;
  const platform::ModuleContext context{.executor = state.runtime().executor(),
                                        .clock = state.shared_clock(),
                                        .blocking = state.blocking_pool(),
                                        .reaper = state.child_reaper().handle(),
                                        .native_terminals = state.native_terminal_backend(),
                                        .terminal_environment = state.terminal_environment()};

  // The import root is the data folder the setup step hardened already.
  auto inbox = private_child_folder(paths.app_data, "legacy-import-inbox");
  if (!inbox) return std::unexpected(domain::AppError::startup(domain::StartupStage::Persistence));
  auto recovery = private_child_folder(paths.app_data, "legacy-import-recovery");
  if (!recovery) return std::unexpected(domain::AppError::startup(domain::StartupStage::Persistence));
  modules->legacy_import_inbox = std::move(*inbox);
  modules->legacy_import_recovery = std::move(*recovery);
  modules->live_settings = std::make_shared<ShellLiveSettings>();

  modules->account = account::AccountModule::build();
  modules->agent_runtime =
      VZ_TRY(vz::agents::AgentRuntimeModule::build(context, {.persistence = modules->persistence,
                                                             .home = paths.home,
                                                             .app_data = paths.app_data,
                                                             .codex_home = environment.codex_home,
                                                             .claude_config_dir = environment.claude_config_dir,
                                                             .agent_minds = std::move(agent_minds)}));
  modules->terminals =
      terminals::TerminalsModule::build(context,
                                        {.persistence = modules->persistence,
                                         .home = paths.home,
                                         .app_data = paths.app_data,
                                         .background = std::shared_ptr<const platform::TerminalBackground>(
                                             modules->live_settings, &modules->live_settings->terminal_background)},
                                        *modules->agent_runtime);
  modules->terminal_host = terminals::TerminalHostModule::build(context,
                                                                {.persistence = modules->persistence,
                                                                 .shell_app_data = environment.shell_app_data,
                                                                 .app_data = paths.app_data,
                                                                 .app_version = environment.app_version,
                                                                 .executable = environment.executable,
                                                                 .unavailable = environment.terminal_host_unavailable},
                                                                modules->terminals, *modules->agent_runtime);
  modules->workspaces = terminals::workspaces::WorkspacesModule::build(environment.dialogs, paths.home);
  modules->chat = VZ_TRY(chat_commands::ChatModule::build(context,
                                                          {.persistence = modules->persistence,
                                                           .app_data = paths.app_data,
                                                           .chat_folder = paths.chat,
                                                           .home = paths.home,
                                                           .client_version = environment.app_version},
                                                          modules->account, modules->agent_runtime));
  // The shell's dialogs are read when a confirmation opens: tests give
  // theirs after the modules are built.
  modules->agents = agent_commands::AgentsModule::build(
      context, modules->persistence, modules->agent_runtime->agent_minds,
      [weak = std::weak_ptr<terminals::workspaces::WorkspacesModule>(modules->workspaces)]() -> platform::Dialogs* {
        auto held = weak.lock();
        return held && held->workspace_desk ? held->workspace_desk->dialogs : nullptr;
      });
  modules->browser = browser::BrowserModule::build(context);
  // The routine scheduler starts here once it is built.
  return modules;
}

boost::asio::awaitable<void> AppModules::interrupt_account_requests() const {
  if (account) {
    auto interrupting = account->interrupt_account_requests();
    co_await std::move(interrupting);
  }
}

boost::asio::awaitable<void> AppModules::cancel_account_scoped_work() const {
  auto interrupting = interrupt_account_requests();
  co_await std::move(interrupting);
  if (chat) {
    auto cancelling = chat->cancel_account_work();
    co_await std::move(cancelling);
  }
}

boost::asio::awaitable<void> AppModules::quit_early(core::BlockingPool& blocking) const {
  // The attachment folders of terminals no longer held go, then chat
  // attachments staged but never sent.
  if (terminals) {
    auto sweeping = terminals->quit(blocking);
    co_await std::move(sweeping);
  }
  if (chat) {
    auto discarding = chat->discard_unsent_attachments(blocking);
    co_await std::move(discarding);
  }
}

boost::asio::awaitable<void> AppModules::quit_last() const {
  if (chat) {
    auto stopping = chat->quit();
    co_await std::move(stopping);
  }
}

void AppModules::stop_before_runtime() const {
  if (terminal_host) terminal_host->shutdown();
}

namespace {

// A member of the modules as a state of its own that keeps them alive.
template <typename M>
std::shared_ptr<M> member_state(const std::shared_ptr<AppModules>& modules, M& member) {
  return std::shared_ptr<M>(modules, &member);
}

template <typename S>
void register_shared(AppState& state, const std::shared_ptr<S>& service) {
  if (service) state.register_state(service);
}

}  // namespace

void register_module_states(AppState& state, const std::shared_ptr<AppModules>& modules) {
  // The process's one child reaper, which the state owns and outlives every call.
  state.register_state(std::shared_ptr<pty::ChildReaper>(std::shared_ptr<void>(), &state.child_reaper()));
  // The root: persistence, folders and the live settings.
  state.register_state(member_state(modules, modules->persistence));
  state.register_state(member_state(modules, modules->folders));
  register_shared(state, modules->live_settings);
  // The first screen's duration goes to the performance log.
  state.register_state(std::make_shared<ShellDurations>(ShellDurations{
      [&state](std::string_view id, std::chrono::nanoseconds duration) { state.record_duration(id, duration); }}));

  // Account. The session is held as const by the module; bodies take the
  // plain type too (a state is found by its own type) and only read it.
  if (const auto& account = modules->account) {
    register_shared(state, account->authenticated_resources);
    if (account->sign_in) state.register_state(std::const_pointer_cast<account::SessionLeases>(account->sign_in));
    register_shared(state, account->sign_in);
    if (account->authenticated_resources) {
      // The signed-in session of every command that acts for it.
      state.register_state(std::make_shared<account::SignedInSession>(
          account::SignedInSession{account->sign_in, account->authenticated_resources}));
    }
  }

  // Terminals and the terminal host.
  if (const auto& terminals = modules->terminals) {
    register_shared(state, terminals->command_history);
    register_shared(state, terminals->terminal_assist);
    register_shared(state, terminals->workspace_roots);
    register_shared(state, terminals->terminal_manager);
    register_shared(state, terminals->workspace_terminals);
    register_shared(state, terminals->workspace_admission);
    register_shared(state, terminals->terminal_attachments);
  }
  if (const auto& host = modules->terminal_host) {
    register_shared(state, host->host_gate);
    register_shared(state, host->host_router);
    register_shared(state, host->host_supervisor);
    register_shared(state, host->terminal_host_backend);
    state.register_state(std::make_shared<terminals::TerminalHostFolder>(host->terminal_host_folder));
    state.register_state(
        std::make_shared<terminals::TerminalHostPath>([weak = std::weak_ptr<terminals::TerminalHostModule>(host)] {
          if (auto held = weak.lock()) held->open_host_path();
        }));
  }
  state.register_state(std::make_shared<terminals::TerminalWorkspaceHome>(modules->folders.home));

  // Workspaces and SSH.
  if (const auto& workspaces = modules->workspaces) {
    register_shared(state, workspaces->workspace_desk);
    if (workspaces->workspace_desk && workspaces->workspace_desk->dialogs != nullptr) {
      // The shell's dialogs outlive every command task; the state owns nothing.
      state.register_state(std::shared_ptr<platform::Dialogs>(modules, workspaces->workspace_desk->dialogs));
    }
  }

  // The agent runtime and Agents.
  if (const auto& agents = modules->agent_runtime) {
    register_shared(state, agents->ssh_client);
    register_shared(state, agents->agent_minds);
    register_shared(state, agents->agent_discovery);
    register_shared(state, agents->agent_availability);
    register_shared(state, agents->provider_backend);
    register_shared(state, agents->pane_usage);
    register_shared(state, agents->agent_hooks);
  }
  if (const auto& agents = modules->agents) {
    register_shared(state, agents->deletion_confirmation);
    register_shared(state, agents->launch_preset_lock);
  }

  // Chats, with memory reflection (closed by sign-out and quit).
  if (const auto& chat = modules->chat) {
    register_shared(state, chat->agent_reflection);
    register_shared(state, chat->chat);
    register_shared(state, chat->agent_mail);
    register_shared(state, chat->native_drop);
    register_shared(state, chat->chat_attachments);
    register_shared(state, chat->transcript_search);
  }
  state.register_state(std::make_shared<chat_commands::AttachmentPickerGate>());

  // Browser.
  if (const auto& browser = modules->browser) {
    register_shared(state, browser->browser);
    register_shared(state, browser->system_browser);
  }
}

}  // namespace vz::app
