/*
 * Takes the application from a running event loop to a working program, one step after another,
 * and stops at the first step that fails. Each failure is returned as an `AppError` with a stage
 * and, for path problems, a step; `make_setup_hook` turns it into a log line, a hook call, the
 * failure flag and a hidden window. The order carries the guarantees: folders are vetted before
 * anything is written in them, database files before the database is opened, and modules are
 * published before the coordinator that will quit them. Background work such as the migration and
 * the remote link starts after all of that, so it finds the state complete.
 */
#include "app/startup/setup_hook.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>

#include "agents/mind/agent_mind.hpp"
#include "app/app_modules.hpp"
#include "app/app_state_events.hpp"
#include "app/lifecycle/app_menu_install.hpp"
#include "app/lifecycle/keep_alive.hpp"
#include "app/lifecycle/lifecycle_module.hpp"
#include "app/lifecycle/quit_coordinator.hpp"
#include "app/lifecycle/restore_summary.hpp"
#include "app/startup/update_restart_host.hpp"
#include "app/state/app_state.hpp"
#include "app/window/main_webview_microphone.hpp"
#include "import/import_module.hpp"
#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/files/private_path.hpp"
#include "libs/core/log.hpp"
#include "libs/core/try.hpp"
#include "platform/terminals/provider_working_directory.hpp"
#include "remote/runtime/remote_module.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/manager/agents/continuity_sink.hpp"

namespace vz::app {
namespace {

// Bounds the continuity flush alone; the other work of a quit has no part in it.
constexpr std::chrono::milliseconds kContinuityExitFlush{450};

using Clock = std::chrono::steady_clock;

// Rounds toward zero: 1999 microseconds are logged as 1 ms.
std::int64_t setup_whole_ms(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// True when the window holds web views and each carries the window's own label: "main" with
// {"main"} passes, "main" with {"main", "other"} does not. The emptiness test is needed because
// `all_of` is true for an empty list.
bool is_web_view_window(const shell::Window& window) {
  const auto labels = window.webview_labels();
  return !labels.empty() &&
         std::all_of(labels.begin(), labels.end(), [&](const std::string& label) { return label == window.label(); });
}

// The private folders of the application data folder, canonical and hardened.
struct PrivateFolders {
  // Kept as the resolver gave it; the canonicalizing and hardening apply to the data folder and
  // the folders in it.
  std::filesystem::path home;
  std::filesystem::path app_data;
  std::filesystem::path chat;
  std::filesystem::path browser_profile;
  std::filesystem::path agent_drafts;
  std::filesystem::path performance;
};

// Puts the path steps under one stage, so the step is what tells these failures apart in the log.
std::unexpected<domain::AppError> path_hardening(domain::StartupStep step) {
  return std::unexpected(domain::AppError::startup(domain::StartupStage::PathHardening, step));
}

// A missing folder is created owner-only from the start; an existing one (or
// a link to one) is taken as it is and vetted after canonicalization.
bool ensure_directory(const std::filesystem::path& folder) {
  std::error_code error;
  // `is_directory` follows links, so a link to a folder counts as present. A plain file of that
  // name does not, and goes on to the creation below, which fails. An error while looking also
  // counts as not present.
  if (std::filesystem::is_directory(folder, error)) return true;
  return core::create_private_directories(folder).has_value();
}

std::expected<PrivateFolders, domain::AppError> prepare_private_folders(const shell::PathResolver& paths) {
  const auto app_data = paths.app_data_dir();
  const auto home = paths.home_dir();
  if (!app_data || !home) return std::unexpected(domain::AppError::startup(domain::StartupStage::PathResolution));
  // The positions are relied on below, by the containment check and by the returned struct: 0 is
  // the data folder, then chat, browser profile, agent drafts and performance. The data folder
  // comes first so that it exists before its subfolders are created.
  std::array<std::filesystem::path, 5> folders = {*app_data, *app_data / "chat", *app_data / "browser-profile",
                                                  *app_data / "agent-drafts", *app_data / "performance"};
  for (const auto& folder : folders) {
    if (!ensure_directory(folder)) return path_hardening(domain::StartupStep::CreateDirectory);
  }
  // A second pass, since `canonical` needs a path that exists. Each entry is replaced by its real
  // location, so the later checks judge where a link leads and not where it lies.
  for (auto& folder : folders) {
    std::error_code error;
    folder = std::filesystem::canonical(folder, error);
    if (error) return path_hardening(domain::StartupStep::Canonicalize);
  }
  for (const auto& folder : folders) {
    if (!core::harden_private_path(folder, core::PathKind::Directory, core::MissingPolicy::Refuse)) {
      return path_hardening(domain::StartupStep::HardenDirectory);
    }
  }
  // Index 3, the agent drafts, is left out because `ProviderWorkingDirectory` vets it later and
  // reports a step of its own. For the others the real location counts: a "chat" that links to a
  // folder elsewhere has become that folder's path by now and is refused here.
  for (std::size_t inside : {1u, 2u, 4u}) {
    if (!platform::strictly_inside(folders[inside], folders[0])) {
      return path_hardening(domain::StartupStep::Containment);
    }
  }
  return PrivateFolders{*home, folders[0], folders[1], folders[2], folders[3], folders[4]};
}

// The database file and its two companions, each private when present.
std::expected<std::filesystem::path, domain::AppError> harden_database_files(const std::filesystem::path& app_data) {
  const std::filesystem::path database = app_data / kDatabaseFileName;
  // SQLite keeps its write-ahead log and shared-memory file beside the database under these
  // suffixes. The log can hold the same data as the database, so it needs the same protection.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // Missing files are allowed because none of them exists on a first start. This has to run
    // before the database is opened, so that a link or a folder in a file's place is refused
    // before SQLite touches it.
    if (!core::harden_private_path(database.string() + suffix, core::PathKind::File, core::MissingPolicy::Allow)) {
      return path_hardening(domain::StartupStep::HardenDatabaseFile);
    }
  }
  return database;
}

struct OpenedStores {
  persistence::PersistenceService database;
  std::shared_ptr<vz::agents::AgentMindService> minds;
};

// Opens the main database and the agents' homes at the same time, each on a
// thread of its own, and waits for both, so that a slow open never holds
// the event loop for longer than it takes.
std::expected<OpenedStores, domain::AppError> open_main_database(const std::filesystem::path& path,
                                                                 const std::filesystem::path& app_data,
                                                                 AppState& state) {
  // Each result is written by one thread and read only after the joins, so no lock is needed. An
  // empty optional means that the open ended in an exception; a filled one holds the open's own
  // result, which may still be an error.
  std::optional<persistence::DbResult<persistence::PersistenceService>> opened;
  std::optional<vz::agents::MindResult<std::shared_ptr<vz::agents::AgentMindService>>> minds;
  core::BlockingPool& pool = state.blocking_pool();
  try {
    std::thread database([&] {
      // An exception that leaves a thread's function terminates the program, so it is caught
      // inside and becomes a missing result.
      try {
        opened = persistence::PersistenceService::open(path, pool);
      } catch (...) {
        opened.reset();  // a thread that panicked opened nothing
      }
    });
    std::thread homes([&] {
      try {
        minds = vz::agents::AgentMindService::open(app_data, pool);
      } catch (...) {
        minds.reset();
      }
    });
    // Both threads refer to locals of this function, so both must have ended before the results
    // are read or the function returns.
    database.join();
    homes.join();
  } catch (const std::system_error&) {
  }
  // The outer test asks whether an open finished, the inner one whether it succeeded. The database
  // is tested first, so when both opens fail the stage reported is Persistence.
  if (!opened || !*opened) return std::unexpected(domain::AppError::startup(domain::StartupStage::Persistence));
  if (!minds || !*minds) return std::unexpected(domain::AppError::startup(domain::StartupStage::AgentPersistence));
  return OpenedStores{std::move(**opened), std::move(**minds)};
}

// Called once the stores are open, so a file in this folder's place ends setup with a path error
// although the database itself opened well.
std::expected<std::filesystem::path, domain::AppError> prepare_tickets_folder(const std::filesystem::path& app_data) {
  const std::filesystem::path folder = app_data / "Tickets";
  if (!ensure_directory(folder)) return path_hardening(domain::StartupStep::CreateDirectory);
  if (!core::harden_private_path(folder, core::PathKind::Directory, core::MissingPolicy::Refuse)) {
    return path_hardening(domain::StartupStep::HardenDirectory);
  }
  return folder;
}

// The exit path writes the agent panes' buffered continuity, within 450 ms.
void register_continuity_flush(QuitCoordinator& coordinator, const AppModules& modules) {
  // Without a terminals module or its sink there is nothing to write on exit, and nothing is
  // registered.
  if (!modules.terminals || !modules.terminals->continuity_sink) return;
  // The coordinator holds the sink only weakly, so this registration does not prolong its life. If
  // the sink is gone by the time of the quit, the flush ends at once.
  coordinator.register_continuity_flush([sink = std::weak_ptr<terminals::ContinuitySink>(
                                             modules.terminals->continuity_sink)]() -> boost::asio::awaitable<void> {
    // The owning pointer lives in the coroutine's frame and keeps the sink alive across the wait
    // below.
    std::shared_ptr<terminals::ContinuitySink> held = sink.lock();
    if (!held) co_return;
    auto flushing = held->flush(kContinuityExitFlush);
    // A flush that does not finish in time is logged and nothing more; it does not stop the quit.
    if (!co_await std::move(flushing)) core::log_warn("agent_pane_continuity.flush_timed_out");
  });
}

// The updater (the updates module) restarts through the shell.
void register_update_restart_host(shell::AppHandle& app, AppState& state) {
  // Registered under the interface's type and not the concrete one, because the state looks its
  // services up by type.
  state.register_state(std::shared_ptr<updates::UpdateRestartHost>(std::make_shared<ShellUpdateRestart>(state, app)));
}

// The Mac app migration, once the modules exist: keep-alive follows its
// carried choice (only while it is enabled), its changes go to the window
// as "legacy-swift-migration-changed", and its first run starts in the
// background.
void start_mac_migration(shell::AppHandle& app, const AppModules& modules) {
  // The import module and its migration may both be absent; then keep-alive stays untouched and no
  // listener is set.
  if (!modules.profile_import || !modules.profile_import->migration) return;
  namespace migration = import::legacy_swift_migration;
  const std::shared_ptr<migration::LegacySwiftMigration>& service = modules.profile_import->migration;
  if (service->enabled() && modules.lifecycle && modules.lifecycle->keep_alive) {
    // A Mac profile that carried no choice counts as keep-alive switched off.
    const bool keep_alive = service->carried_preferences().get().remote_keep_alive.value_or(false);
    modules.lifecycle->keep_alive->adopt_mac_choice(mac_keep_alive_choice(keep_alive).first);
  }
  // Set before `start` below, so that changes from the first run already find a listener.
  service->set_change_listener([send = migration_change_listener(app)](const migration::MigrationChange& change) {
    // The window gets names in place of enum values. Item and status are filled in only when the
    // change has them; a change without an item goes out with an empty one.
    MigrationChange named{.schema_version = change.schema_version, .item = {}, .status = {}, .settled = change.settled};
    if (change.item) named.item = std::string(migration::name(*change.item));
    if (change.status) named.status = std::string(migration::name(*change.status));
    send(named);
  });
  service->start();
}

// The setup steps after the folders: the database, the modules and what
// the handlers need of them.
std::expected<void, domain::AppError> setup_application_services(shell::AppHandle& app, AppState& state,
                                                                 const PrivateFolders& folders,
                                                                 const StartupHooks& hooks) {
  // The drafts folder is accepted or refused here, before the database is touched; the vetted
  // path, not the raw one, is passed to the modules further down.
  auto agent_drafts =
      platform::ProviderWorkingDirectory::try_from_app_owned_path(folders.app_data, folders.agent_drafts);
  if (!agent_drafts) return path_hardening(domain::StartupStep::ProviderDirectory);
  auto database = VZ_TRY(harden_database_files(folders.app_data));
  auto stores = VZ_TRY(open_main_database(database, folders.app_data, state));
  auto tickets = VZ_TRY(prepare_tickets_folder(folders.app_data));
  state.set_tickets_folder(std::move(tickets));
  ServiceEnvironment environment = ServiceEnvironment::of_process(app);
  environment.whisper = hooks.whisper;
  // Done before the modules are built, so the restart host is already in the state at that point.
  register_update_restart_host(app, state);

  StartupFolders startup{.home = folders.home,
                         .app_data = folders.app_data,
                         .chat = folders.chat,
                         .browser_profile = folders.browser_profile,
                         .agent_drafts = agent_drafts->path()};
  // A failure here returns before anything is published, and the opened stores are released along
  // with the locals.
  auto modules = VZ_TRY(
      build_app_modules(state, std::move(stores.database), std::move(startup), environment, std::move(stores.minds)));
  // Created only once the modules exist. After any earlier failure the state therefore has no
  // coordinator, and the run-event handler lets an exit pass instead of staging a quit.
  auto coordinator = std::make_shared<QuitCoordinator>(state.shared_clock(), QuitCoordinator::Options{});
  register_continuity_flush(*coordinator, *modules);
  // A second owner, because `modules` is moved into the state on the next line while the steps
  // after it still need the modules.
  const std::shared_ptr<AppModules> built = modules;
  publish_modules(state, std::move(modules));
  state.set_quit_coordinator(std::move(coordinator));
  // How the last run ended, read once, in the background.
  if (built->lifecycle) built->lifecycle->load_at_startup();
  start_mac_migration(app, *built);
  // Last, the companion link: it keeps this computer on the relay from here.
  if (built->remote) built->remote->start(state.runtime().executor());
  return {};
}

void on_setup_failed(shell::AppHandle& app, AppState& state, const domain::AppError& error,
                     StartupFailedFlag& startup_failed, const StartupHooks& hooks) {
  // Errors of another kind have neither stage nor step; they are still reported, with the stage
  // logged as "unknown".
  std::optional<domain::StartupStage> stage;
  std::optional<domain::StartupStep> step;
  if (error.kind() == domain::AppErrorKind::Startup) {
    stage = error.stage();
    step = error.step();
  }
  if (hooks.capture_startup_failure) hooks.capture_startup_failure(state, stage, step);
  const std::string_view stage_name = stage ? domain::name(*stage) : "unknown";
  // The step field is left out when there is none, so a database failure logs just
  // "stage=persistence".
  if (step) {
    core::log_error("startup.failed", {{"stage", stage_name}, {"step", domain::name(*step)}});
  } else {
    core::log_error("startup.failed", {{"stage", stage_name}});
  }
  // Copies of the flag share one value, so setting it here is what the run-event handler sees at
  // the ready event.
  startup_failed.set();
  // The window is missing when its own creation was what failed.
  if (auto window = app.webview_window("main")) window->hide();
}

}  // namespace

std::expected<void, domain::AppError> create_main_window_once(shell::AppHandle& app) {
  // A window labelled "main" that does not hold exactly its own web views is not accepted here,
  // and creation goes on.
  if (auto existing = app.webview_window("main"); existing && is_web_view_window(*existing)) return {};
  const web::WindowConfig* config = app.context().window("main");
  if (config == nullptr) return std::unexpected(domain::AppError::startup(domain::StartupStage::BrowserRuntime));
  auto window = app.create_window(*config);
  if (!window) return std::unexpected(domain::AppError::startup(domain::StartupStage::BrowserRuntime));
  // On the main thread the shell runs the request before returning, so the
  // answer is there to look at once, without waiting.
  bool answered = false;
  const bool sent = (*window)->with_webview([&answered](shell::NativeWebView&) { answered = true; });
  // The request may be refused, or accepted without the callback having run; both count as no web
  // view. The three failures of this function share one stage, and this log line marks the last of
  // them.
  if (!sent || !answered) {
    core::log_error("startup.main_webview_missing");
    return std::unexpected(domain::AppError::startup(domain::StartupStage::BrowserRuntime));
  }
  return {};
}

std::expected<void, domain::AppError> setup_application(shell::AppHandle& app, AppState& state,
                                                        const StartupHooks& hooks) {
  // Comes first because the microphone policy needs the main web view, and because a failure later
  // on needs a window to hide.
  if (auto created = create_main_window_once(app); !created) return created;
  // The web view follows the window's size by itself: it fills the window
  // below the menu bar. The program runs on without a menu when it cannot
  // be installed, but never without the main web view's microphone policy.
  if (!install_app_menu(app, state)) core::log_warn("app_menu.install_failed");
  if (auto policy = install_main_webview_microphone_policy(app, hooks.connect_microphone_policy); !policy)
    return policy;
  auto folders = VZ_TRY(prepare_private_folders(app.path()));
  // Waits for the folders, since the log is written into the performance folder just prepared. A
  // later failure of the database leaves it started.
  if (hooks.start_performance_log) hooks.start_performance_log(folders.performance);
  return setup_application_services(app, state, folders, hooks);
}

shell::SetupHook make_setup_hook(AppState& state, StartupFailedFlag startup_failed, Clock::time_point start,
                                 StartupHooks hooks) {
  // `state` is captured by reference, flag and hooks by value. The lambda is mutable because
  // reporting a failure sets the captured flag.
  return [&state, startup_failed, start, hooks](shell::AppHandle& app) mutable {
    if (hooks.start_telemetry) hooks.start_telemetry(app, state);
    // Taken after telemetry has started, so its cost counts toward the whole start but not toward
    // the setup step. With `start` at 0 ms, telemetry done at 80 and setup done at 500, the two
    // durations are 420 and 500 ms.
    const Clock::time_point setup_start = Clock::now();
    auto result = setup_application(app, state, hooks);
    const Clock::time_point done = Clock::now();
    if (!result) {
      on_setup_failed(app, state, result.error(), startup_failed, hooks);
      // A failed start records no durations and logs no ready line, so those figures describe
      // successful starts only.
      return;
    }
    if (hooks.record_duration) {
      hooks.record_duration("startup.setup_application", done - setup_start);
      hooks.record_duration("startup.ready", done - start);
    }
    core::log_info("startup.ready", {{"elapsed_ms", setup_whole_ms(done - start)},
                                     {"setup_elapsed_ms", setup_whole_ms(done - setup_start)}});
  };
}

}  // namespace vz::app
