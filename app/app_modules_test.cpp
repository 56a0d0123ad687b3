/*
 * Builds the desktop program's module table over a temporary folder and checks the result: folder
 * modes, handles shared between modules, start-up failures, registration, and what sign-out and
 * quit do. The fixture opens the main database and passes it, the folders and an environment to
 * build_app_modules; tests read the returned modules, and publish them with the state where
 * services are looked up by type. Settings that start-up should find are written to the same
 * database file before the build. Two modules added by their rows alone show the order in which
 * the stages run.
 */
#include "app/app_modules.hpp"

#include <csignal>
#include <future>
#include <mutex>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "account/account_module.hpp"
#include "account/hosted_service/hosted_service_commands.hpp"
#include "account/hosted_service/hosted_service_settings.hpp"
#include "account/session/local_session.hpp"
#include "account/sign_in/auth_service.hpp"
#include "account/sign_in/auth_session_commands.hpp"
#include "agents/commands/agents_module.hpp"
#include "agents/hooks/terminal_notification_hooks.hpp"
#include "agents/process/provider_directory.hpp"
#include "agents/process/provider_process.hpp"
#include "agents/provider_accounts/provider_accounts_module.hpp"
#include "agents/provider_accounts/sign_in/account_sign_in_module.hpp"
#include "agents/reflection/agent_reflection_worker.hpp"
#include "agents/runtime/agent_runtime_module.hpp"
#include "agents/usage/commands/usage_module.hpp"
#include "agents/usage/meter/usage_meter_module.hpp"
#include "app/lifecycle/lifecycle_module.hpp"
#include "app/lifecycle/quit_teardown.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/fake_app_handle.hpp"
#include "browser/browser_module.hpp"
#include "browser/browser_service.hpp"
#include "chat/commands/chat_module.hpp"
#include "chat/service/chat_service.hpp"
#include "hosted/autopilot_controller.hpp"
#include "hosted/hosted_commands.hpp"
#include "hosted/hosted_module.hpp"
#include "import/import_module.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/pty_host/host_files.hpp"
#include "notifications/notification_service.hpp"
#include "notifications/notifications_module.hpp"
#include "notifications/presence_module.hpp"
#include "persistence/terminals/runtime_config.hpp"
#include "persistence/terminals/terminal_host_preferences.hpp"
#include "platform/app_module.hpp"
#include "platform/voice/voice_capture.hpp"
#include "plugins/provider/plugin_provider_backend.hpp"
#include "plugins/service/plugins_module.hpp"
#include "remote/runtime/remote_module.hpp"
#include "remote/runtime/remote_service.hpp"
#include "routines/commands/routines_module.hpp"
#include "routines/routine_scheduler.hpp"
#include "routines/routine_service.hpp"
#include "tasks/commands/task_execution_commands.hpp"
#include "tasks/commands/task_execution_module.hpp"
#include "tasks/runtime/live_task_execution_runtime.hpp"
#include "terminals/commands/terminal_host_module.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/commands/workspace_terminals.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/programs/agent_install_service.hpp"
#include "terminals/programs/agent_programs_module.hpp"
#include "terminals/terminal_host/host_gate.hpp"
#include "terminals/terminal_host/host_supervisor.hpp"
#include "terminals/workspaces/workspaces_module.hpp"
#include "terminals/worktrees/worktree_lanes.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"
#include "updates/app_update_state.hpp"
#include "updates/updates_module.hpp"
#include "voice/dictation/dictation_controller.hpp"
#include "voice/persona/persona_module.hpp"
#include "voice/vocalyn/vocalyn_importer.hpp"
#include "voice/voice_create/voice_create_controller.hpp"
#include "voice/voice_module.hpp"

namespace vz::app {
namespace {

// Permission bits of the path itself: lstat does not follow a link, so a link in place of a
// private folder would show its own mode. The mask 07777 drops the file type but keeps the set-id
// and sticky bits, so a folder with st_mode 040700 gives 0700 and one with an extra sticky bit
// gives 01700 and fails the comparison. A path that cannot be read gives 0, which matches none of
// the modes expected here.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777u : 0u;
}

// Runs the lookup against one state of the folder after another. What counts is the entry named
// velmora-pty-host in the executable's folder: it has to be a regular file with content, reached
// directly or through a link.
TEST(TerminalHostProgram, ANonEmptyRegularFileBesideTheExecutable) {
  vz::testing::TempDir dir;
  const auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  // This file is not created: the lookup uses the path for its folder, so the answer depends on
  // the neighbouring entry alone.
  const auto executable = bin / "velmora-zenth-desktop";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool found;
  };
  // The arrange functions capture the folder by reference and run later, inside the loop, so dir
  // and bin have to outlive this table.
  const std::vector<Case> cases = {
      {"absent", [] {}, false},
      {"empty", [&] { dir.write("bin/velmora-pty-host", ""); }, false},
      {"a folder", [&] { std::filesystem::create_directories(bin / "velmora-pty-host"); }, false},
      {"a program", [&] { dir.write("bin/velmora-pty-host", "#!/bin/sh\n"); }, true},
      {"a link to a program",
       [&] {
         // The target lies outside bin on purpose. The expected answer is still the path in bin,
         // which shows that the link is followed to judge the file but returned unresolved.
         dir.write("real-host", "#!/bin/sh\n");
         std::filesystem::create_symlink(dir / "real-host", bin / "velmora-pty-host");
       },
       true},
  };
  for (const Case& c : cases) {
    // Clears what the case before left, be it a file, a folder or nothing. Without it the write of
    // "a program" would meet the folder of the case above, and the link could not be created over
    // an existing entry. For a link, remove_all takes away the link and leaves its target.
    std::filesystem::remove_all(bin / "velmora-pty-host");
    c.arrange();
    EXPECT_EQ(terminals::terminal_host_program(executable),
              c.found ? std::optional(bin / "velmora-pty-host") : std::nullopt)
        << c.name;
  }
  EXPECT_EQ(terminals::terminal_host_program(std::nullopt), std::nullopt) << "an unknown executable";
  EXPECT_EQ(terminals::terminal_host_program(std::filesystem::path("/")), std::nullopt) << "no parent folder";
}

// Gives each test its own temporary folder, application state and folder set. The folders are made
// here because build_app_modules expects them ready, as the setup step leaves them.
class BuildServices : public ::testing::Test {
 protected:
  // The folders have to exist before canonical is called, since it fails on a missing path.
  // Canonical paths also keep the later comparisons exact when the temporary folder is itself
  // reached through a link. The browser profile and the agent drafts stay empty paths, so tests
  // that need them must set them before the build.
  void SetUp() override {
    for (const char* name : {"home", "data", "data/chat"}) std::filesystem::create_directories(dir_ / name);
    folders_ = StartupFolders{.home = std::filesystem::canonical(dir_ / "home"),
                              .app_data = std::filesystem::canonical(dir_ / "data"),
                              .chat = std::filesystem::canonical(dir_ / "data" / "chat"),
                              .browser_profile = {},
                              .agent_drafts = {}};
  }
  // Does the setup step's part and builds the program's whole table. No mind service is passed, so
  // the agent runtime opens one on the data folder. Repeated calls in one test open the same
  // database file and use the same folders and state, which yields two runs side by side in one
  // process; a row stored before the call is there for start-up to read.
  std::expected<std::shared_ptr<AppModules>, domain::AppError> build(const ServiceEnvironment& environment) {
    auto database = persistence::PersistenceService::open(dir_ / "main.sqlite3", state_.blocking_pool());
    EXPECT_TRUE(database.has_value());
    return build_app_modules(state_, std::move(*database), folders_, environment);
  }

  // Members are destroyed in reverse order, so the state with its runtime and blocking pool goes
  // before the folder that holds the database and the modules' files. Moving this member below
  // state_ would delete the files under running tasks.
  vz::testing::TempDir dir_;
  AppState state_;
  StartupFolders folders_;
};

// Builds twice: with an empty environment, where the folders fall back to places below home and
// the data folder, and then with each place given, where the given values win.
TEST_F(BuildServices, TheFoldersAndProgramsOfTheSurroundingsAreDecidedOnce) {
  // The capture has to stand before the build, because the line counted below is logged while the
  // account module is built.
  testing::LogCapture log;
  auto services = build({});
  ASSERT_TRUE(services.has_value());
  const AppModules& built = **services;
  EXPECT_EQ(built.agent_runtime->codex_home, folders_.home / ".codex");
  EXPECT_EQ(built.agent_runtime->claude_config_dir, folders_.home / ".claude");
  EXPECT_EQ(built.terminal_host->terminal_host_folder, folders_.app_data / "pty-host")
      << "the shell's folder is unresolved";
  // The empty environment names no executable, so there is no folder in which to look for the host
  // program.
  EXPECT_EQ(built.terminal_host->host_program, std::nullopt);
  EXPECT_EQ(mode_of(folders_.app_data / "legacy-import-inbox"), 0700u);
  EXPECT_EQ(mode_of(folders_.app_data / "legacy-import-recovery"), 0700u);
  ASSERT_NE(built.provider_accounts, nullptr);
  EXPECT_FALSE(built.provider_accounts->codex_accounts->failed());
  EXPECT_FALSE(built.provider_accounts->claude_accounts->failed());
  EXPECT_EQ(mode_of(folders_.app_data / "CodexAccounts"), 0700u);
  EXPECT_EQ(mode_of(folders_.app_data / "ClaudeAccounts" / "metadata.sqlite3"), 0600u);
  EXPECT_TRUE(built.provider_accounts->program_homes().empty()) << "no account yet";
  // The document token is there although this environment gives no native browser surfaces, so the
  // service itself does not depend on a shell.
  EXPECT_TRUE(built.browser->browser->current_document_token().has_value());
  EXPECT_EQ(log.count("event=auth.local_session"), 1u) << "the local session is said once";
  ASSERT_NE(built.chat->chat, nullptr);
  EXPECT_EQ(built.chat->chat->default_working_directory()->path(), folders_.chat);
  EXPECT_EQ(built.chat->chat->attachments(), built.chat->chat_attachments);
  ASSERT_NE(built.agent_runtime->provider_backend, nullptr);
  ASSERT_NE(built.plugin_backend, nullptr);
  EXPECT_EQ(built.chat->chat->provider_backend(), built.plugin_backend)
      << "chat turns start their engines wired to the plugin gateway";
  // Compares addresses, not contents: an equal copy of the attachments would miss what is later
  // changed on the agent runtime's backend.
  EXPECT_EQ(&built.plugin_backend->attachments(), &built.agent_runtime->provider_backend->attachments())
      << "over the agent runtime's backend, with its account attachments";
  EXPECT_TRUE(built.plugins->service->agent_tools().has_value()) << "the Agent tools are installed once";
  ASSERT_NE(built.terminals->terminal_assist, nullptr);
  EXPECT_EQ(built.terminals->terminal_manager->terminal_assist(), built.terminals->terminal_assist);
  EXPECT_EQ(mode_of(folders_.app_data / "terminal-assist"), 0700u);
  EXPECT_EQ(mode_of(folders_.home / ".velmora"), 0700u);
  ASSERT_NE(built.terminals->terminal_manager, nullptr);
  EXPECT_EQ(built.terminals->terminal_manager->persistent_backend(), nullptr)
      << "no terminal host until its gate opens";

  // The second build stands beside the first, which is still alive. A given CODEX_HOME or
  // CLAUDE_CONFIG_DIR is taken as it is, with no ".codex" or ".claude" appended, while the
  // terminal host's folder is "pty-host" below the shell's folder: "/shell/data" gives
  // "/shell/data/pty-host" in place of the one below the data folder.
  auto other = build({.codex_home = "/opt/codex",
                      .claude_config_dir = "/opt/claude",
                      .shell_app_data = std::filesystem::path("/shell/data"),
                      .executable = std::nullopt,
                      .app_version = "1.2.3",
                      .terminal_host_unavailable = {},
                      .dialogs = nullptr});
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ((*other)->agent_runtime->codex_home, "/opt/codex");
  EXPECT_EQ((*other)->agent_runtime->claude_config_dir, "/opt/claude");
  EXPECT_EQ((*other)->terminal_host->terminal_host_folder, "/shell/data/pty-host");
  EXPECT_EQ((*other)->terminal_host->app_version, "1.2.3");
}

// The build does not make a missing chat folder, as that is the setup step's work. It returns an
// error with the ChatRuntime stage and no modules.
TEST_F(BuildServices, AnUnusableChatFolderEndsStartUp) {
  folders_.chat = folders_.app_data / "missing";
  auto services = build({});
  ASSERT_FALSE(services.has_value());
  EXPECT_EQ(services.error().kind(), domain::AppErrorKind::Startup);
  EXPECT_EQ(services.error().stage(), domain::StartupStage::ChatRuntime);
}

// On the application's own runtime, as the services' tasks run.
template <typename T>
T run_on(AppState& state, boost::asio::awaitable<T> operation) {
  // The strand keeps the coroutine's steps from overlapping when the runtime has several threads.
  // The future's get blocks the calling thread until the operation ends and throws again what the
  // operation threw, so this is for the test thread: called on a runtime thread, it could wait for
  // work that needs that same thread.
  return boost::asio::co_spawn(boost::asio::make_strand(state.runtime().executor()), std::move(operation),
                               boost::asio::use_future)
      .get();
}

// Every launch and grant change of one run holds that run's grant fence and
// repository locks, which the lane commands own; a second run in the same
// process has its own, so a removal in one never waits for the other.
TEST_F(BuildServices, ARunHandsItsOneGrantFenceAndLockRegistryToEveryTaker) {
  // Both runs share the fixture's state, runtime and database file. That makes the check strict: a
  // fence or lock registry kept per process or per state would turn up in both.
  auto first = build({});
  auto second = build({});
  ASSERT_TRUE(first.has_value() && second.has_value());
  for (const std::shared_ptr<AppModules>& run : {*first, *second}) {
    // The lane service's fence and locks are the reference for every comparison below. The
    // pointers are compared, because two separate fences would each work and yet not hold each
    // other back.
    const terminals::worktrees::ManualWorktreeService& lanes = *run->terminals->manual_worktrees;
    ASSERT_NE(lanes.grant_fence(), nullptr);
    EXPECT_EQ(run->chat->chat->grant_fence(), lanes.grant_fence()) << "Agent turn starts and mail wakes";
    EXPECT_EQ(run->routines->routines->grant_fence(), lanes.grant_fence()) << "routine launches and edits";
    EXPECT_EQ(run->terminals->workspace_terminals->grant_fence(), lanes.grant_fence()) << "Agent terminal starts";
    EXPECT_EQ(run->workspaces->workspace_desk->grant_fence, lanes.grant_fence()) << "folder enrolment";
    // The state hands out the task runtime by its interface, and the cast reaches the concrete
    // type that exposes its services. With another runtime the cast gives null and the test stops
    // before using it.
    const auto* task_runtime =
        dynamic_cast<const tasks::runtime::LiveTaskExecutionRuntime*>(&run->task_execution->state->runtime());
    ASSERT_NE(task_runtime, nullptr);
    EXPECT_EQ(task_runtime->services().grant_fence, lanes.grant_fence()) << "task starts";
    EXPECT_EQ(task_runtime->services().worktree_locks, lanes.shared_locks()) << "task preparations";
    EXPECT_EQ(run->terminals->workspace_terminals->worktree_locks(), lanes.shared_locks()) << "workspace launches";
  }
  EXPECT_NE((*first)->terminals->manual_worktrees->grant_fence(),
            (*second)->terminals->manual_worktrees->grant_fence());
  EXPECT_NE((*first)->terminals->manual_worktrees->shared_locks(),
            (*second)->terminals->manual_worktrees->shared_locks());

  // A removal holding one run's fence keeps no launch of the other waiting.
  auto removal = run_on(state_, (*first)->terminals->manual_worktrees->grant_fence()->exclusive());
  // The removal above is still held in a local while this runs. If both runs shared one fence, the
  // call would wait for a holder that cannot let go, so a mistake here shows as a test that hangs
  // rather than as a failed expectation.
  auto launch = run_on(state_, terminals::admit_grant_mutation((*second)->terminals->manual_worktrees->grant_fence()));
  EXPECT_TRUE(removal.holds());
  EXPECT_TRUE(launch.holds());
}

// Follows the persistent terminals from the build to a live host process: the gate becomes ready
// but stays off, the setting turns it on, and the supervisor starts the host from the program
// found beside the executable.
TEST_F(BuildServices, StartUpReadiesTheTerminalHostGateAndTheSupervisorStartsTheHostBesideTheProgram) {
  std::filesystem::create_directories(dir_ / "bin");
  std::filesystem::create_directories(dir_ / "shell");
  // A link suffices, as the lookup accepts one. The built host program is thereby found under the
  // name and in the place it has beside the application.
  std::filesystem::create_symlink(VZ_PTY_HOST_PROGRAM, dir_ / "bin" / "velmora-pty-host");
  // The callback may run on a runtime thread, hence the mutex. Both are declared before the
  // services, so they outlive the modules that hold the callback with its references.
  std::vector<std::string> announced;
  std::mutex announced_mutex;
  auto services = build({.codex_home = std::nullopt,
                         .claude_config_dir = std::nullopt,
                         .shell_app_data = std::filesystem::canonical(dir_ / "shell"),
                         .executable = dir_ / "bin" / "velmora-zenth-desktop",
                         .app_version = "1.2.3",
                         .terminal_host_unavailable = [&](std::string_view reason) {
                           std::lock_guard lock(announced_mutex);
                           announced.emplace_back(reason);
                         }});
  ASSERT_TRUE(services.has_value());
  const AppModules& built = **services;
  ASSERT_NE(built.terminal_host->host_gate, nullptr);
  ASSERT_NE(built.terminal_host->host_supervisor, nullptr);
  EXPECT_EQ(built.terminal_host->host_program, dir_ / "bin" / "velmora-pty-host");

  // The start-up task marks the gate ready; persistent terminals stay off
  // until the user turns them on, so no host is started yet.
  EXPECT_FALSE(run_on(state_, built.terminal_host->host_gate->enabled()));
  // Asked after the awaited enabled() has answered. The start-up task runs on the runtime beside
  // this thread, so ready() alone, straight after the build, could be asked too early.
  EXPECT_TRUE(built.terminal_host->host_gate->ready());
  const std::filesystem::path host_folder = std::filesystem::canonical(dir_ / "shell") / "pty-host";
  EXPECT_EQ(built.terminal_host->terminal_host_folder, host_folder);

  // Stands for the user's choice and has to come before ensure(), which is expected to find the
  // gate open.
  built.terminal_host->host_gate->set_builder_setting(true);
  auto adopted = run_on(state_, built.terminal_host->host_supervisor->ensure());
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(adopted) << terminals::to_log_name(adopted.error());
  const std::int32_t pid = adopted->client.host_pid();
  // The host is a process of its own, not a thread or a service inside the application, which is
  // why the test must end it by its pid.
  EXPECT_NE(pid, ::getpid());
  auto record = pty::HostInfo::read(pty::HostPaths(host_folder).info());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pid, pid);
  // The host runs from a folder named after the app_version of the environment, so "1.2.3" gives
  // pty-host/1.2.3/velmora-pty-host. Another version would get a folder of its own beside it.
  EXPECT_TRUE(std::filesystem::is_regular_file(host_folder / "1.2.3" / "velmora-pty-host"));
  {
    std::lock_guard lock(announced_mutex);
    EXPECT_TRUE(announced.empty()) << "persistent terminals being off is no lasting failure";
  }
  // Shutting the supervisor down is not relied on to end the host. The test kills it by pid, and
  // the 0 says that there still was a process to signal; without this the host could outlive the
  // test.
  built.terminal_host->host_supervisor->shutdown();
  EXPECT_EQ(::kill(pid, SIGKILL), 0);
}

// Stores a user setting and a remote switch that disagree, then builds. The remote switch has to
// win, and the reason has to say so rather than name the user's setting.
TEST_F(BuildServices, StartUpAppliesTheRemoteSwitchAnEarlierRunStored) {
  // The user keeps agents running; the last fetched configuration turned
  // persistent terminals off on this platform only.
  {
    // The inner block closes this database before the build opens the same file, and run_on
    // returns after the write has ended, so both values are stored by the time start-up reads
    // them.
    auto database = persistence::PersistenceService::open(dir_ / "main.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    ASSERT_TRUE(run_on(state_, persistence::save_terminal_host_preference(
                                   *database, persistence::TerminalHostPreference::KeepAgentsRunning, true)));
    ASSERT_TRUE(
        run_on(state_, persistence::save_runtime_config(*database, {.macos = true, .windows = true, .linux = false})));
  }
  auto services = build({});
  ASSERT_TRUE(services.has_value());
  terminals::HostGate& gate = *(*services)->terminal_host->host_gate;
  EXPECT_FALSE(run_on(state_, gate.enabled()));
  ASSERT_TRUE(gate.ready());
  // The whole view is compared: the user's setting stays true and visible while the gate is
  // closed, so lifting the remote switch needs no new choice from the user.
  EXPECT_EQ(gate.view(), (terminals::GateView{.enabled = false,
                                              .platform_default = false,
                                              .reason = terminals::GateReason::TurnedOffRemotely,
                                              .builder_setting = true}));

  // A switch heard in this run outranks the stored one.
  gate.apply_remote_switch({false, false, true});
  // The two switches are opposites: the stored one had true, true, false and closed the gate, and
  // this one has false, false, true and opens it. A gate that read another platform's flag would
  // get one of the two wrong.
  EXPECT_TRUE(gate.view().enabled);
}

// Each module owns the tasks it starts: the start-up ones run to their end
// (one whose handle was dropped would be cancelled at its first wait), and
// the start-up task starts the host re-adoption in the host module's set.
TEST_F(BuildServices, EachModuleOwnsTheTasksItStartsAndTheStartUpTasksRunToTheirEnd) {
  // Waits for named start-up tasks in the task sets of three modules. A task missing from its
  // module's set, or cancelled on the way, does not give Completed.
  auto services = build({});
  ASSERT_TRUE(services.has_value());
  const AppModules& built = **services;
  struct Case {
    const core::NamedTaskSet* tasks;
    std::string_view name;
  };
  for (const Case& c :
       {Case{&built.terminal_host->tasks, "terminal_host.startup"}, Case{&built.agents->tasks, "agents.home_reconcile"},
        Case{&built.chat->tasks, "chat_attachments.sweep"}}) {
    // The join also puts the start-up in order for the checks below: the host re-adoption is
    // started by the terminal host's start-up task, so looking for it before that task has ended
    // would be a race.
    EXPECT_EQ(run_on(state_, c.tasks->join(std::string(c.name))), core::TaskOutcome::Completed) << c.name;
  }
  EXPECT_TRUE(built.terminal_host->tasks.holds("terminal_host.readoption"));
  EXPECT_TRUE(built.terminals->tasks.holds("history.maintenance"));
}

// A run's state takes every module with it when it goes: no service keeps
// another that stands above it (the terminals ask the profile import, whose
// migration reaches the plugins, their agent tools and, through the
// routines, the terminals again), so the database and the tasks close.
TEST_F(BuildServices, TheModulesAndTheirServicesGoWithTheState) {
  // Weak handles to const void can watch objects of unrelated types without keeping them alive.
  // They are declared outside the block, because they are read after the state and every strong
  // handle inside it are gone.
  std::vector<std::pair<std::string_view, std::weak_ptr<const void>>> watched;
  {
    // A state of its own, as the fixture's state lives until the test is over and could not show
    // what its end releases.
    AppState state;
    auto database = persistence::PersistenceService::open(dir_ / "own.sqlite3", state.blocking_pool());
    ASSERT_TRUE(database.has_value());
    auto built = build_app_modules(state, std::move(*database), folders_, {});
    ASSERT_TRUE(built.has_value());
    // Publishing makes the state an owner too, through the modules and through the registered
    // services. Without it the test would merely show that the local handle lets go.
    ASSERT_TRUE(publish_modules(state, *built));
    const AppModules& modules = **built;
    watched = {{"the modules", *built},
               {"the workspace terminals", modules.terminals->workspace_terminals},
               {"the profile import", modules.profile_import},
               {"the plugin service", modules.plugins->service},
               {"the routine service", modules.routines->routines},
               {"the chat service", modules.chat->chat}};
  }
  // Two services that hold each other by shared_ptr would keep their counts above zero for good.
  // The name then tells which object was kept; when several fail together, the cycle runs through
  // or above them.
  for (const auto& [name, held] : watched) EXPECT_TRUE(held.expired()) << name;
}

// The table builds every module once, lower ones first, and each module's
// services are found by their own type once the modules are set.
TEST_F(BuildServices, AHostedServiceSettingBuildsTheSignInServiceWhichRestoresAtStartUp) {
  {
    // The account module chooses its sign-in while it is built, so the setting has to be in the
    // file before that. The block closes this database first.
    auto database = persistence::PersistenceService::open(dir_ / "main.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    ASSERT_TRUE(account::save_hosted_service_settings(
        database->database(), account::HostedServiceSettings{.api_origin = "https://127.0.0.1:9/",
                                                             .web_origin = "https://velmora.example/"}));
  }
  auto services = build({});
  ASSERT_TRUE(services.has_value());
  const auto& account = *(*services)->account;
  ASSERT_NE(account.auth_service, nullptr);
  // The restore reads the store only: with no keyring on this bus it ends
  // signed out, and the service was never asked.
  domain::AuthSnapshot settled;
  // The restore is a task on the runtime, so its end is polled: up to 2000 tries 10 ms apart,
  // about 20 seconds. The loop leaves early at the first phase other than Restoring; if that does
  // not come, the comparison below fails with the last phase seen.
  for (int tries = 0; tries < 2000; ++tries) {
    settled = run_on(state_, account.auth_service->snapshot());
    if (!std::holds_alternative<domain::AuthPhase::Restoring>(settled.phase.value)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(settled.phase, domain::AuthPhase{domain::AuthPhase::SignedOut{}});
  // Account work needs the hosted session, and sign-out tears the
  // account's resources down.
  EXPECT_EQ(account.sign_in, account.auth_service);
  // Sign-out and account work have to meet the same service object. With a second one, a sign-out
  // could leave the tokens and tasks of the first in use.
  EXPECT_EQ(account.session_commands->service, account.auth_service);
  // The bearer client takes its tokens from the sign-in service.
  EXPECT_TRUE((*services)->hosted->bearer->configured());
  EXPECT_EQ((*services)->hosted->bearer->tokens, account.auth_service);
  // Runs the account module's own part of the last quit stage, without the other modules. It has
  // to wait for the sign-in service's tasks, so none may be counted as running after it.
  run_on(state_, account.quit_stage(platform::QuitStage::Last, state_.blocking_pool()));
  EXPECT_EQ(account.auth_service->running_tasks(), 0u);
}

// With no setting stored the account module has no sign-in service and hands out a local session
// in its place, so code that takes the session from the module still gets one. The Auto controller
// is built in both cases.
TEST_F(BuildServices, WithoutAHostedServiceOnlyTheLocalSessionIsBuilt) {
  auto services = build({});
  ASSERT_TRUE(services.has_value());
  EXPECT_EQ((*services)->account->auth_service, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<const account::LocalSession>((*services)->account->sign_in), nullptr);
  EXPECT_FALSE((*services)->hosted->bearer->configured()) << "no bearer client without a hosted service";
  EXPECT_NE((*services)->hosted->autopilot, nullptr);
}

// Checks the table from two sides: every named member is the module that its row built, and every
// listed service is registered as the same object that its module owns.
TEST_F(BuildServices, EveryModuleStandsInTheTableInItsOrderAndRegistersItsOwnServices) {
  auto services = build({});
  ASSERT_TRUE(services.has_value());
  const std::shared_ptr<AppModules> built = *services;
  // The modules the rows below and the tests name, in the table's order,
  // each the module of its row.
  const std::vector<std::pair<std::string_view, const platform::AppModule*>> expected{
      {"account", built->account.get()},
      {"provider_accounts", built->provider_accounts.get()},
      {"usage_meter", built->usage_meter.get()},
      {"agent_runtime", built->agent_runtime.get()},
      {"terminals", built->terminals.get()},
      {"terminal_host", built->terminal_host.get()},
      {"workspaces", built->workspaces.get()},
      {"agent_programs", built->agent_programs.get()},
      {"chat", built->chat.get()},
      {"notifications", built->notifications.get()},
      {"agents", built->agents.get()},
      {"persona", built->persona.get()},
      {"routines", built->routines.get()},
      {"plugins", built->plugins.get()},
      {"presence", built->presence.get()},
      {"browser", built->browser.get()},
      {"account_sign_in", built->account_sign_in.get()},
      {"usage", built->usage.get()},
      {"task_execution", built->task_execution.get()},
      {"remote", built->remote.get()},
      {"hosted", built->hosted.get()},
      {"voice", built->voice.get()},
      {"profile_import", built->profile_import.get()},
      {"lifecycle", built->lifecycle.get()},
      {"updates", built->find<updates::UpdatesModule>().get()}};
  const std::span<const ModuleRow> rows = app_module_rows();
  ASSERT_EQ(built->ordered.size(), rows.size());
  // Position of the last name checked. The list may leave rows out, since the positions only have
  // to rise: rows 3 and then 5 pass, 5 and then 3 fail.
  std::optional<std::size_t> previous;
  for (const auto& [name, module] : expected) {
    const auto row = std::ranges::find(rows, name, &ModuleRow::name);
    ASSERT_NE(row, rows.end()) << name;
    const auto at = static_cast<std::size_t>(row - rows.begin());
    // The build keeps row i's module at ordered[i], so the row's position finds the module. A
    // member filled from another row, or a row built twice, shows here as a different address.
    EXPECT_EQ(built->ordered[at].get(), module) << name;
    if (previous) EXPECT_GT(at, *previous) << name << " is out of the table's order";
    previous = at;
  }
  // Covers the rows that the list above does not name.
  for (const auto& module : built->ordered) EXPECT_NE(module, nullptr);
  EXPECT_NE(built->account->session_store, nullptr);

  ASSERT_TRUE(publish_modules(state_, built));
  // Services of unrelated types are compared as plain addresses. The owned side is therefore cast
  // first to the type it is registered under where that is a base: a base part of an object can
  // lie at another address than the object itself, and the two would then differ although they
  // belong to one service.
  struct Case {
    std::string_view name;
    const void* registered;
    const void* owned;
  };
  for (const Case& c : {
           Case{"session leases", state_.registered<const account::SessionLeases>().get(),
                built->account->sign_in.get()},
           Case{"Codex accounts", state_.registered<agents::provider_accounts::CodexAccounts>().get(),
                built->provider_accounts->codex_accounts.get()},
           Case{"Claude accounts", state_.registered<agents::provider_accounts::ClaudeAccounts>().get(),
                built->provider_accounts->claude_accounts.get()},
           Case{"hosted service setting in use", state_.registered<const account::HostedServiceInUse>().get(),
                built->account->hosted_service_in_use.get()},
           Case{"session commands", state_.registered<account::AuthSessionCommands>().get(),
                built->account->session_commands.get()},
           Case{"provider backend", state_.registered<agents::ProviderProcessBackend>().get(),
                built->agent_runtime->provider_backend.get()},
           Case{"terminal manager", state_.registered<terminals::TerminalManager>().get(),
                built->terminals->terminal_manager.get()},
           Case{"host supervisor", state_.registered<terminals::HostSupervisor>().get(),
                built->terminal_host->host_supervisor.get()},
           Case{"agent installs", state_.registered<terminals::AgentInstallService>().get(),
                built->agent_programs->agent_installs.get()},
           Case{"chat service", state_.registered<chat::ChatService>().get(), built->chat->chat.get()},
           Case{"notification centre", state_.registered<notifications::NotificationService>().get(),
                built->notifications->service.get()},
           Case{"task execution", state_.registered<tasks::commands::TaskExecutionState>().get(),
                built->task_execution->state.get()},
           Case{"routine service", state_.registered<routines::RoutineService>().get(),
                built->routines->routines.get()},
           Case{"routine scheduler", state_.registered<routines::RoutineScheduler>().get(),
                built->routines->scheduler.get()},
           Case{"routine scheduler start", state_.registered<platform::RoutineSchedulerStart>().get(),
                static_cast<platform::RoutineSchedulerStart*>(built->routines->scheduler.get())},
           Case{"Claude sign-in", state_.registered<agents::provider_accounts::ClaudeSignIn>().get(),
                built->account_sign_in->claude_sign_in.get()},
           Case{"Codex sign-in", state_.registered<agents::provider_accounts::CodexSignIn>().get(),
                built->account_sign_in->codex_sign_in.get()},
           Case{"plugin service", state_.registered<plugins::PluginService>().get(), built->plugins->service.get()},
           Case{"browser", state_.registered<browser::BrowserService>().get(), built->browser->browser.get()},
           Case{"usage", state_.registered<vz::agent_commands::AgentUsageDesk>().get(), built->usage->usage.get()},
           Case{"persona memory", state_.registered<voice::TavrenMemoryService>().get(), built->persona->memory.get()},
           Case{"restore summary", state_.registered<const RestoreSummarySource>().get(),
                built->lifecycle->restore_summary.get()},
           Case{"keep-alive", state_.registered<KeepAliveService>().get(), built->lifecycle->keep_alive.get()},
           Case{"bearer client", state_.registered<hosted::BearerHandle>().get(), built->hosted->bearer.get()},
           Case{"Auto controller", state_.registered<terminals::AutopilotController>().get(),
                static_cast<terminals::AutopilotController*>(built->hosted->autopilot.get())},
           Case{"usage meter", state_.registered<agents::meter::UsageMeterHub>().get(), built->usage_meter->hub.get()},
           Case{"microphone", state_.registered<platform::VoiceCaptureBackend>().get(), built->voice->capture.get()},
           Case{"Vocalyn import", state_.registered<voice::VocalynImporter>().get(), built->voice->vocalyn.get()},
           Case{"remote service", state_.registered<remote::RemoteService>().get(), built->remote->service.get()},
           Case{"updater", state_.registered<updates::AppUpdateState>().get(),
                built->find<updates::UpdatesModule>()->state.get()},
       }) {
    // Needed beside the comparison: a service that was neither built nor registered would give
    // null on both sides and pass as equal.
    EXPECT_NE(c.owned, nullptr) << c.name;
    EXPECT_EQ(c.registered, c.owned) << c.name;
  }
}

// A regular file stands where the private folder should be. The build neither replaces it nor goes
// on without the folder, and the error carries the stage alone, with no step.
TEST_F(BuildServices, AnUnusableImportFolderEndsStartUpWithThePersistenceStage) {
  dir_.write("data/legacy-import-recovery", "not a folder");
  auto services = build({});
  ASSERT_FALSE(services.has_value());
  EXPECT_EQ(services.error().kind(), domain::AppErrorKind::Startup);
  EXPECT_EQ(services.error().stage(), domain::StartupStage::Persistence);
  EXPECT_FALSE(services.error().step().has_value());
}

// Sign-out's work on an idle program has to end by itself, with nothing to cancel. Running the
// wider operation first and the interruption after it also shows that requests may be interrupted
// again once everything has been cancelled.
TEST_F(BuildServices, TheAccountTeardownOperationsCompleteAtOnceWithNothingRunning) {
  auto services = build({});
  ASSERT_TRUE(services.has_value());
  ASSERT_NE((*services)->chat->agent_reflection, nullptr);
  EXPECT_TRUE((*services)->chat->agent_reflection->is_open());
  // The chat service cancels reflection with its title jobs.
  EXPECT_EQ((*services)->chat->chat->reflection_worker(), (*services)->chat->agent_reflection);
  vz::testing::run_to_completion((*services)->cancel_account_scoped_work());
  // Sign-out ends memory reflection for the rest of the process, and the
  // routine scheduler until the account is in use again.
  EXPECT_FALSE((*services)->chat->agent_reflection->is_open());
  EXPECT_FALSE((*services)->routines->scheduler->running());
  vz::testing::run_to_completion((*services)->interrupt_account_requests());
  // Sign-out does not close the browser service: a navigation is still accepted afterwards and
  // gives the page a new token, so the old one no longer names the current document.
  const auto before = (*services)->browser->browser->current_document_token();
  ASSERT_TRUE((*services)->browser->browser->begin_renderer_navigation().has_value());
  EXPECT_NE((*services)->browser->browser->current_document_token(), before);
}

// Previews the import once for each way of leaving the account and checks that the preview can no
// longer be applied. The importer reads from the "vocalyn" folder below both homes of the
// environment.
TEST_F(BuildServices, SignOutAndQuitForgetTheVocalynPreviewFromTheUsersHomes) {
  ServiceEnvironment environment;
  environment.user_config_home = dir_ / "config";
  environment.user_data_home = dir_ / "data-home";
  // One entry, which gives the vocabulary count of 1 expected below and shows that the preview was
  // read from this file.
  dir_.write("data-home/vocalyn/vocabulary.json",
             R"({"entries":[{"id":"a","original":"o","replacement":"R","createdAt":"c","updatedAt":"u"}]})");
  auto services = build(environment);
  ASSERT_TRUE(services.has_value());
  const std::shared_ptr<AppModules> built = *services;
  voice::VocalynImporter& importer = *built->voice->vocalyn;
  EXPECT_EQ(importer.config_folder(), dir_ / "config" / "vocalyn");
  EXPECT_EQ(importer.data_folder(), dir_ / "data-home" / "vocalyn");

  // Walks one quit stage over all modules rather than the whole quit, so a pass proves that this
  // very stage forgets the preview.
  const auto quit_cancel = [&] {
    vz::testing::run_to_completion(
        walk_quit_stage(built->ordered, platform::QuitStage::ForgetVocalynPreview, state_.blocking_pool()));
  };
  const std::vector<std::pair<std::string_view, std::function<void()>>> forgetting = {
      {"the interruption of the account's requests",
       [&] { vz::testing::run_to_completion(built->interrupt_account_requests()); }},
      {"the sign-out command", [&] { built->account->session_commands->hooks.cancel_dictation(); }},
      {"the quit", quit_cancel},
  };
  for (const auto& [name, forget] : forgetting) {
    SCOPED_TRACE(name);
    // Every pass makes a new preview, so each way is proved on its own and not by what the pass
    // before had already forgotten.
    auto previewed = vz::testing::run_to_completion(importer.preview("binding", voice::vocalyn::HistoryWanted::No));
    ASSERT_TRUE(previewed.has_value());
    EXPECT_EQ(previewed->vocabulary_count, 1u);
    forget();
    // The binding and the preview id are the ones just used, so the refusal comes from the
    // forgotten preview and not from a mismatch. The error asks for a new preview.
    EXPECT_EQ(vz::testing::run_to_completion(importer.apply("binding", "local", previewed->preview_id)),
              std::unexpected(voice::kVocalynRefreshPreview));
  }
}

// Holds a pending permission request for each way of cancelling and checks both ends: the
// request's control is told, and dictation counts no operation as active.
TEST_F(BuildServices, SignOutTheSignOutCommandAndQuitCancelDictation) {
  auto services = build(ServiceEnvironment{});
  ASSERT_TRUE(services.has_value());
  const std::shared_ptr<AppModules> built = *services;
  voice::DictationController& dictation = *built->voice->dictation;
  const auto quit_cancel = [&] {
    vz::testing::run_to_completion(walk_quit_stage(built->ordered, platform::QuitStage::CancelDictation, state_.blocking_pool()));
  };
  const std::vector<std::pair<std::string_view, std::function<void()>>> cancelling = {
      {"the interruption of the account's requests",
       [&] { vz::testing::run_to_completion(built->interrupt_account_requests()); }},
      {"the account's scoped work", [&] { vz::testing::run_to_completion(built->cancel_account_scoped_work()); }},
      {"the sign-out command", [&] { built->account->session_commands->hooks.cancel_dictation(); }},
      {"the quit's cancels", quit_cancel},
      // Last: it also joins the takes and refuses new ones.
      {"the quit stage",
       [&] { vz::testing::run_to_completion(walk_quit_stage(built->ordered, platform::QuitStage::Last, state_.blocking_pool())); }},
  };
  // Makes a different id for each pass: the value goes into the first byte and the rest stay zero,
  // so the passes use 1, 2, 3 and so on.
  std::uint8_t n = 0;
  for (const auto& [name, cancel] : cancelling) {
    SCOPED_TRACE(name);
    // A pending microphone permission request stands for the take.
    auto control = std::make_shared<platform::VoicePermissionControl>();
    // The guard lives until the pass ends. The pending request must therefore be gone because of
    // the cancel, not because the guard was released before the checks.
    auto guard = dictation.hold_permission("binding", core::Uuid(core::Uuid::ByteArray{++n}), control);
    ASSERT_TRUE(guard.has_value());
    // Shows that the request really counts as active. Without this the last check of the pass
    // would also hold if nothing had been pending.
    EXPECT_FALSE(dictation.ensure_no_active_voice_operation().has_value());
    cancel();
    EXPECT_TRUE(control->is_cancelled());
    EXPECT_TRUE(dictation.ensure_no_active_voice_operation().has_value()) << "nothing pending any more";
  }
}

// The same idea for creating an Agent by voice, which has a quit stage and a cancellation object
// of its own.
TEST_F(BuildServices, SignOutAndQuitCancelVoiceCreation) {
  auto services = build(ServiceEnvironment{});
  ASSERT_TRUE(services.has_value());
  const std::shared_ptr<AppModules> built = *services;
  ASSERT_NE(built->voice->voice_create, nullptr);
  voice::VoiceCreateController& creation = *built->voice->voice_create;
  const auto quit_cancel = [&] {
    vz::testing::run_to_completion(walk_quit_stage(built->ordered, platform::QuitStage::CancelVoiceCreation, state_.blocking_pool()));
  };
  const std::vector<std::pair<std::string_view, std::function<void()>>> cancelling = {
      {"the interruption of the account's requests",
       [&] { vz::testing::run_to_completion(built->interrupt_account_requests()); }},
      {"the account's scoped work", [&] { vz::testing::run_to_completion(built->cancel_account_scoped_work()); }},
      {"the quit's cancels", quit_cancel},
      {"the quit stage",
       [&] { vz::testing::run_to_completion(walk_quit_stage(built->ordered, platform::QuitStage::Last, state_.blocking_pool())); }},
  };
  for (const auto& [name, cancel] : cancelling) {
    SCOPED_TRACE(name);
    // A pending microphone permission request stands for the run.
    auto cancellation = std::make_shared<voice::VoiceRunCancellation>();
    // A fresh id and a fresh cancellation for each pass. That this succeeds again after a cancel
    // shows that the earlier request left nothing behind that blocks the next one.
    ASSERT_TRUE(vz::testing::run_to_completion(creation.begin_permission(core::Uuid::v4(), cancellation)));
    cancel();
    EXPECT_TRUE(cancellation->is_cancelled());
    // An open request would be reported as "prompting". The test rules out that one state, since
    // what the input is otherwise depends on the machine's microphone.
    EXPECT_NE(vz::testing::run_to_completion(creation.input_availability()).state, "prompting")
        << "nothing pending any more";
  }
}

// What the added modules' stages did, in order, from any thread.
class StageCalls {
 public:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Hands over the calls and empties the list under one lock, so no call is lost or seen twice.
  // Each check thus compares just what was recorded since the check before.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The service of an added module, which its commands would take.
template <int Row>
struct AddedService {};

// A feature module that nothing but its row names: it registers its service
// and records each of its stages under its name.
template <int Row>
struct AddedModule final : platform::AppModule {
  // Set by the builder and used in the recorded calls; it is not the row's name, so "after chat"
  // in a record belongs to the row "after_chat".
  std::string name;
  // Each row number makes a distinct service type, so two modules from this one template register
  // under different types and do not collide.
  std::shared_ptr<AddedService<Row>> service = std::make_shared<AddedService<Row>>();
  // What it stands on: the chat service of a row above it, or an added
  // module above it, found by its type.
  std::shared_ptr<chat::ChatService> chat;
  // Filled for the last row alone; in the other added module it stays null.
  std::shared_ptr<AddedModule<1>> below;
  // Starts as a recorder of the module's own. The test replaces it with one shared by both
  // modules, as the order between modules can be seen only in a common list.
  std::shared_ptr<StageCalls> calls = std::make_shared<StageCalls>();

  void register_states(platform::ModuleStates& states) const override { states.add(service); }
  // The call is recorded when the coroutine runs, not when it is created, so the list shows the
  // order in which the stages were really awaited. Any stage other than InterruptRequests is
  // written down as cancelling work.
  boost::asio::awaitable<void> account_stage(platform::AccountStage stage) const override {
    calls->add(name + (stage == platform::AccountStage::InterruptRequests ? " interrupts" : " cancels its work"));
    co_return;
  }
  // Records the stage by its number, which the test rebuilds from the same enumeration.
  boost::asio::awaitable<void> quit_stage(platform::QuitStage stage, core::BlockingPool&) const override {
    calls->add(name + " quit stage " + std::to_string(static_cast<int>(stage)));
    co_return;
  }
  void quit_last_job() const override { calls->add(name + " last job"); }
  void stop_before_runtime() const override { calls->add(name + " before the runtime stops"); }
};

// If this row were placed above the chat row, the chat member would still be empty. The builder
// then passes on null instead of reading through it, and the test's comparison of the chat service
// reports the wrong place.
BuiltModule build_module_after_chat(ModuleBuild& build) {
  auto module = std::make_shared<AddedModule<1>>();
  module->name = "after chat";
  module->chat = build.modules.chat ? build.modules.chat->chat : nullptr;
  return module;
}

BuiltModule build_module_last(ModuleBuild& build) {
  auto module = std::make_shared<AddedModule<2>>();
  module->name = "last";
  // Works during the build because the modules of the rows above are already in the ordered list.
  // A module further down would not be found yet, and the result would be null.
  module->below = build.modules.find<AddedModule<1>>();
  return module;
}

// Adding a module takes its row and nothing else of the composition root:
// the table builds it after the rows it stands on, registers its services,
// and walks it in its place in sign-out and at quit, the quit stage by
// stage in their order, then the last job, then the joins.
TEST_F(BuildServices, AModuleIsAddedByItsRowAlone) {
  // A copy, since the program's table is handed out as a view of constant rows. The vector has to
  // live through the build, which gets it as a view too.
  std::vector<ModuleRow> rows(app_module_rows().begin(), app_module_rows().end());
  const auto chat_row = std::ranges::find(rows, "chat", &ModuleRow::name);
  ASSERT_NE(chat_row, rows.end());
  // Placed directly behind chat, in the middle of the table, so every later row moves down by one.
  // The insertion can move the rows in memory, so chat_row is not used after this line.
  rows.insert(chat_row + 1, ModuleRow{"after_chat", build_module_after_chat});
  rows.push_back(ModuleRow{"last", build_module_last});
  auto database = persistence::PersistenceService::open(dir_ / "main.sqlite3", state_.blocking_pool());
  ASSERT_TRUE(database.has_value());
  auto services = build_app_modules(state_, std::move(*database), folders_, {}, nullptr, rows);
  ASSERT_TRUE(services.has_value());
  const std::shared_ptr<AppModules> built = *services;

  const auto after_chat = built->find<AddedModule<1>>();
  const auto last = built->find<AddedModule<2>>();
  ASSERT_NE(after_chat, nullptr);
  ASSERT_NE(last, nullptr);
  ASSERT_EQ(built->ordered.size(), rows.size());
  // Looks up the row by name and takes the module at the same position, which holds because the
  // sizes of the two lists were just found equal and the build keeps the table's order.
  const auto module_of = [&](std::string_view name) {
    return built->ordered[static_cast<std::size_t>(std::ranges::find(rows, name, &ModuleRow::name) - rows.begin())];
  };
  EXPECT_EQ(module_of("after_chat"), after_chat);
  EXPECT_EQ(module_of("last"), last);
  EXPECT_EQ(after_chat->chat, built->chat->chat) << "built after the row it stands on";
  EXPECT_EQ(last->below, after_chat) << "found by its type";

  // Swapped in before the modules are published and any stage is run, so that nothing is recorded
  // in the separate lists.
  const auto calls = std::make_shared<StageCalls>();
  after_chat->calls = calls;
  last->calls = calls;
  ASSERT_TRUE(publish_modules(state_, built));
  EXPECT_EQ(state_.registered<AddedService<1>>(), after_chat->service);
  EXPECT_EQ(state_.registered<AddedService<2>>(), last->service);

  // The stages are the outer order and the modules the inner one: both modules interrupt before
  // either cancels its work. Walking module by module would put "after chat cancels its work"
  // second.
  vz::testing::run_to_completion(built->cancel_account_scoped_work());
  EXPECT_EQ(calls->take(), (std::vector<std::string>{"after chat interrupts", "last interrupts",
                                                     "after chat cancels its work", "last cancels its work"}));

  // The steps are taken from the modules published with the state, so this relies on
  // publish_modules above.
  vz::testing::run_to_completion(run_quit_teardown(quit_teardown_steps(state_.modules(), state_.blocking_pool()),
                                                   state_.clock(), state_.blocking_pool()));
  std::vector<std::string> quit;
  const auto stage_of_each = [&quit](std::string_view what) {
    for (const std::string_view name : {"after chat", "last"}) quit.push_back(std::string(name) + std::string(what));
  };
  // Builds the expected list with both modules at every stage before the next. If Last had the
  // number 2, the order would be stage 0 twice, stage 1 twice, the last job twice, then stage 2
  // twice. The loop counts from 0, so a stage added before Last is expected without a change here.
  for (int stage = 0; stage < static_cast<int>(platform::QuitStage::Last); ++stage) {
    stage_of_each(" quit stage " + std::to_string(stage));
  }
  stage_of_each(" last job");
  stage_of_each(" quit stage " + std::to_string(static_cast<int>(platform::QuitStage::Last)));
  EXPECT_EQ(calls->take(), quit);

  // Comes at the end, as coroutines can no longer be run on this state's runtime afterwards. The
  // modules are told while it still runs, in the table's order, and separately from the quit
  // stages above.
  state_.stop_runtime();
  EXPECT_EQ(calls->take(),
            (std::vector<std::string>{"after chat before the runtime stops", "last before the runtime stops"}));
}

// Follows one hook from end to end: a launch is prepared, the command from the written settings is
// run, and the terminal manager's tracking has to show the session waiting for input.
TEST_F(BuildServices, AgentHooksPreparedForALaunchReachTheTerminalManager) {
  auto services = build({});
  ASSERT_TRUE(services.has_value());
  const AppModules& built = **services;
  ASSERT_NE(built.agent_runtime->agent_hooks, nullptr);
  EXPECT_EQ(built.terminals->terminal_manager->hook_tracking(), built.agent_runtime->agent_hooks);

  agents::HookPreparation preparation;
  preparation.session = core::Uuid::v4();
  preparation.pane = core::Uuid::v4();
  preparation.engine = domain::AgentEngine::ClaudeCode;
  auto prepared = run_on(state_, built.agent_runtime->agent_hooks->prepare_provider(preparation));
  ASSERT_TRUE(prepared.has_value());
  ASSERT_TRUE(prepared->settings_file.has_value());
  EXPECT_EQ(prepared->settings_file->parent_path(), folders_.app_data / "agent-terminal-hooks");
  EXPECT_EQ(mode_of(folders_.app_data / "agent-terminal-hooks"), 0700u);

  // The agent's hook command, run as Claude Code runs it: the payload on
  // standard input, curl posting it to the listener.
  auto settings = core::parse_json(vz::testing::read_file(*prepared->settings_file));
  ASSERT_TRUE(settings.has_value());
  // Takes the first command registered for PermissionRequest, the event that the payload below
  // reports.
  const auto command = (*settings)["hooks"]["PermissionRequest"][0]["hooks"][0]["command"].get<std::string>();
  const auto payload = dir_.write("payload.json", R"({"hook_event_name":"PermissionRequest"})");
  // The command goes into a script file because it may contain quotes of its own, which would have
  // to be escaped inside the outer shell line.
  const auto script = dir_.write("hook.sh", command + "\n");
  // Blocks this thread until the shell has ended, while the listener answers on the runtime's
  // threads. The status 0 shows that the command succeeded, and the snapshot is read only after
  // that.
  ASSERT_EQ(std::system(("sh '" + script.string() + "' < '" + payload.string() + "'").c_str()), 0);

  auto snapshot = run_on(state_, built.terminals->terminal_manager->hook_tracking()->snapshot(preparation.session));
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_TRUE(snapshot->waiting_for_input);
  // Forgetting the session also deletes its settings file, so the per-launch files do not pile up
  // in the hooks folder.
  run_on(state_, built.terminals->terminal_manager->hook_tracking()->forget(preparation.session));
  EXPECT_FALSE(std::filesystem::exists(*prepared->settings_file));
}

}  // namespace
}  // namespace vz::app
