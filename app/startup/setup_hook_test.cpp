/*
 * Runs the setup step and its hook against a fake shell and a throwaway home, with real folders,
 * file modes and a real database. Success is judged by what is on disk and registered in the
 * state; failure by the error's stage and step, the log line, the captured report and the flag.
 * The large failure table plants one obstacle per case in a fresh home and names the step that
 * must stop at it, which also pins down which check catches which obstacle.
 */
#include "app/startup/setup_hook.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/app_modules.hpp"
#include "app/lifecycle/quit_coordinator.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/fake_app_handle.hpp"
#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "tests/support/temp_dir.hpp"
#include "updates/app_update_state.hpp"
#include "updates/update_rules.hpp"

namespace vz::app {
namespace {

using testing::FakeAppHandle;
using testing::LogCapture;

// A user's home and data folder in a temporary folder.
struct TempHome {
  // Owns the temporary folder, so it must outlive the application and state that work in it; the
  // tests declare it first for that reason.
  vz::testing::TempDir dir;
  // Only composes paths. Nothing is created here, so a test starts with no data folder unless it
  // makes one.
  shell::PathEnvironment environment() const {
    return {.xdg_data_home = (dir.path() / "data").string(), .home = (dir.path() / "home").string()};
  }
  std::filesystem::path app_data() const { return dir.path() / "data" / "com.velmora.zenth"; }
};

unsigned hook_mode_of(const std::filesystem::path& path) {
  struct stat info {};
  // `lstat` looks at a link itself and not at its target. A missing path gives 0, which equals
  // neither 0700 nor 0600, so an absent file fails the comparison too.
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777u : 0u;
}

TEST(CreateMainWindow, BuildsTheMainWindowFromItsDefinitionOnce) {
  FakeAppHandle app;
  ASSERT_TRUE(create_main_window_once(app));
  // The web view is asked to answer only after the window was created; both requests belong to one
  // successful call.
  EXPECT_EQ(*app.requests, (std::vector<std::string>{"create:main", "main:with_webview"}));
  // Emptied so that the next check sees the second call's requests alone.
  app.requests->clear();
  ASSERT_TRUE(create_main_window_once(app));
  EXPECT_TRUE(app.requests->empty()) << "an existing main window is not created again";
}

TEST(CreateMainWindow, FailuresAreBrowserRuntimeStartupErrors) {
  struct Case {
    std::string name;
    std::function<void(FakeAppHandle&)> arrange;
    // True only where a window was created and stayed silent. The other two cases end before the
    // web view is asked, so the log line must be absent.
    bool logs_missing_webview;
  };
  const std::vector<Case> cases = {
      {"no definition labelled main", [](FakeAppHandle& app) { app.mutable_context().windows.clear(); }, false},
      {"the shell refuses the window", [](FakeAppHandle& app) { app.refuse_window_creation = true; }, false},
      {"the web view does not answer", [](FakeAppHandle& app) { app.new_webviews_answer = false; }, true},
  };
  for (const Case& c : cases) {
    FakeAppHandle app;
    c.arrange(app);
    // Starts capturing after the arrangement, so it holds only what the call under test logs.
    LogCapture log;
    auto result = create_main_window_once(app);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), domain::AppErrorKind::Startup) << c.name;
    EXPECT_EQ(result.error().stage(), domain::StartupStage::BrowserRuntime) << c.name;
    // This stage stands alone; steps belong to the path failures.
    EXPECT_FALSE(result.error().step().has_value()) << c.name;
    EXPECT_EQ(log.contains("event=startup.main_webview_missing"), c.logs_missing_webview) << c.name;
  }
}

TEST(SetupHook, SuccessLogsReadyWithBothDurationsAndRecordsThem) {
  TempHome home;
  FakeAppHandle app(home.environment());
  StartupFailedFlag flag;
  std::vector<std::string> calls;
  StartupHooks hooks;
  AppState state;
  hooks.start_telemetry = [&](shell::AppHandle& started, AppState&) {
    // Telemetry comes first, before the setup step has created anything.
    EXPECT_FALSE(std::filesystem::exists(home.app_data() / "performance"));
    EXPECT_EQ(&started, &app);
    calls.emplace_back("telemetry");
  };
  hooks.start_performance_log = [&](const std::filesystem::path& folder) {
    EXPECT_EQ(folder, std::filesystem::canonical(home.app_data() / "performance"));
    calls.emplace_back("performance log");
  };
  // Writes into the same list as the other hooks, so one comparison checks the order across all of
  // them.
  hooks.record_duration = [&](std::string_view id, std::chrono::nanoseconds) { calls.emplace_back(id); };
  LogCapture log;
  // The hook works on copies of the flag and the hooks. The check below is still meaningful
  // because copies of the flag share their value.
  make_setup_hook(state, flag, std::chrono::steady_clock::now(), hooks)(app);
  EXPECT_FALSE(flag.is_set());
  // The performance log starts inside the setup step, hence between telemetry and the durations,
  // which are recorded after the step has succeeded.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"telemetry", "performance log", "startup.setup_application", "startup.ready"}));
  ASSERT_EQ(log.count("event=startup.ready"), 1u);
  EXPECT_TRUE(log.contains("elapsed_ms=") && log.contains("setup_elapsed_ms="));
  // This shell has no menu: the one step after whose failure setup goes on.
  EXPECT_EQ(log.count("event=app_menu.install_failed"), 1u);
}

TEST(SetupStep, PreparesThePrivateFoldersAndTheDatabaseOwnerOnlyOnFirstAndLaterStarts) {
  TempHome home;
  // A data folder someone left open is narrowed, not refused.
  std::filesystem::create_directories(home.app_data());
  std::filesystem::permissions(home.app_data(), std::filesystem::perms(0755));
  // Both rounds use the same home. The first creates the folders and the database; the second
  // finds them in place and must accept them with the same modes. Application and state are new
  // each time, as they are for a new process.
  for (int start = 0; start < 2; ++start) {
    FakeAppHandle app(home.environment());
    AppState state;
    ASSERT_TRUE(setup_application(app, state, {})) << "start " << start;
    // The list goes beyond `prepare_private_folders`: "Tickets" is made after the database has
    // been opened, and the two import folders by later parts of the setup.
    for (const char* name : {"", "chat", "browser-profile", "agent-drafts", "performance", "Tickets",
                             "legacy-import-inbox", "legacy-import-recovery"}) {
      EXPECT_EQ(hook_mode_of(home.app_data() / name), 0700u) << name << ", start " << start;
    }
    EXPECT_EQ(hook_mode_of(home.app_data() / "velmora-zenth.sqlite3"), 0600u) << "start " << start;
    auto services = state.registered<AppModules>();
    // An assertion and not an expectation, because the pointer is used right after.
    ASSERT_NE(services, nullptr) << "start " << start;
    // Compared with the canonical path because setup resolves links, and the temporary folder may
    // itself lie behind one.
    EXPECT_EQ(services->folders.agent_drafts, std::filesystem::canonical(home.app_data() / "agent-drafts"));
    EXPECT_EQ(state.tickets_folder(), std::filesystem::canonical(home.app_data() / "Tickets"));
    EXPECT_NE(state.registered<QuitCoordinator>(), nullptr);
    // The Mac app migration is started disabled: it keeps no folder here.
    auto migration = state.registered<import::legacy_swift_migration::LegacySwiftMigration>();
    ASSERT_NE(migration, nullptr);
    EXPECT_FALSE(migration->enabled());
    EXPECT_FALSE(std::filesystem::exists(home.app_data() / "legacy-swift-migration"));
    EXPECT_TRUE(services->persistence.database().lock().has_value()) << "the main database is open";
    // The updater starts idle, with this build's release host and key.
    auto updates = state.registered<updates::AppUpdateState>();
    ASSERT_NE(updates, nullptr);
    EXPECT_FALSE(updates->lifecycle().candidate.has_value() || updates->lifecycle().staged.has_value());
    EXPECT_EQ(updates->settings().release_host, "downloads.velmorazenth.com");
    // The key must also parse, not merely be present.
    EXPECT_TRUE(updates::update_public_key(updates->settings().public_key).has_value());
    EXPECT_FALSE(updates->settings().build_timestamp.empty());
  }
}

// Covers files that exist before the start, where the previous test covers only the folder being
// open. The inner block ends the first application and closes its database before the modes are
// changed.
TEST(SetupStep, ExistingDatabaseFilesLeftOpenToOthersAreNarrowed) {
  TempHome home;
  {
    FakeAppHandle app(home.environment());
    AppState state;
    ASSERT_TRUE(setup_application(app, state, {}));
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const auto file = home.app_data() / (std::string("velmora-zenth.sqlite3") + suffix);
    // SQLite usually removes the log and shared-memory files when the last connection closes.
    // Missing ones are put back empty, so that all three are there to be narrowed; `write` takes a
    // path relative to the temporary folder, hence the conversion.
    if (!std::filesystem::exists(file)) home.dir.write(file.lexically_relative(home.dir.path()).string(), "");
    std::filesystem::permissions(file, std::filesystem::perms(0644));
  }
  FakeAppHandle app(home.environment());
  AppState state;
  ASSERT_TRUE(setup_application(app, state, {}));
  // Looked at while `state` still holds the database open, because closing it could remove the two
  // companions again.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(hook_mode_of(home.app_data() / (std::string("velmora-zenth.sqlite3") + suffix)), 0600u) << suffix;
  }
}

TEST(SetupStep, FolderFailuresEndSetupWithTheirStageAndStep) {
  struct Case {
    std::string name;
    std::function<void(const TempHome&)> arrange;
    // False gives the application an empty path environment, so that neither folder can be
    // resolved.
    bool resolvable;
    domain::StartupStage stage;
    // Empty for failures that are described by their stage alone.
    std::optional<domain::StartupStep> step;
    std::string logged;
  };
  // A file where a folder belongs is not a directory, so setup tries to create the folder and
  // fails there: the step is create_directory. A link to a folder passes that point and is stopped
  // later, by where it leads.
  const std::vector<Case> cases = {
      {"no home and no data folder", [](const TempHome&) {}, false, domain::StartupStage::PathResolution, std::nullopt,
       "event=startup.failed stage=path_resolution"},
      {"agent-drafts is a link to a folder outside",
       [](const TempHome& home) {
         // The link passes creation, canonicalization and hardening, and the containment loop
         // leaves this folder to `ProviderWorkingDirectory`; hence the step provider_directory and
         // not containment.
         std::filesystem::create_directories(home.dir / "elsewhere");
         std::filesystem::create_directories(home.app_data());
         std::filesystem::create_directory_symlink(home.dir / "elsewhere", home.app_data() / "agent-drafts");
       },
       true, domain::StartupStage::PathHardening, domain::StartupStep::ProviderDirectory,
       "event=startup.failed stage=path_hardening step=provider_directory"},
      {"the database file is a link",
       [](const TempHome& home) {
         // The link's target is a harmless empty file, so the refusal is owed to the link itself.
         // It happens during hardening, before the database is opened.
         home.dir.write("elsewhere.sqlite3", "");
         std::filesystem::create_directories(home.app_data());
         std::filesystem::create_symlink(home.dir / "elsewhere.sqlite3", home.app_data() / "velmora-zenth.sqlite3");
       },
       true, domain::StartupStage::PathHardening, domain::StartupStep::HardenDatabaseFile,
       "event=startup.failed stage=path_hardening step=harden_database_file"},
      {"the write-ahead log is a folder",
       [](const TempHome& home) { std::filesystem::create_directories(home.app_data() / "velmora-zenth.sqlite3-wal"); },
       true, domain::StartupStage::PathHardening, domain::StartupStep::HardenDatabaseFile,
       "event=startup.failed stage=path_hardening step=harden_database_file"},
      {"the database is not a database",
       [](const TempHome& home) {
         // A regular file, so hardening accepts it; the failure comes from opening it and
         // therefore has a stage but no step.
         home.dir.write("data/com.velmora.zenth/velmora-zenth.sqlite3", "not SQLite at all");
       },
       true, domain::StartupStage::Persistence, std::nullopt, "event=startup.failed stage=persistence"},
      {"a file where the profile import's inbox belongs",
       [](const TempHome& home) { home.dir.write("data/com.velmora.zenth/legacy-import-inbox", "x"); }, true,
       domain::StartupStage::Persistence, std::nullopt, "event=startup.failed stage=persistence"},
      {"a file where the Tickets folder belongs",
       [](const TempHome& home) { home.dir.write("data/com.velmora.zenth/Tickets", "x"); }, true,
       domain::StartupStage::PathHardening, domain::StartupStep::CreateDirectory,
       "event=startup.failed stage=path_hardening step=create_directory"},
      {"a file where the performance folder belongs",
       [](const TempHome& home) { home.dir.write("data/com.velmora.zenth/performance", "x"); }, true,
       domain::StartupStage::PathHardening, domain::StartupStep::CreateDirectory,
       "event=startup.failed stage=path_hardening step=create_directory"},
      {"chat is a link to a folder outside",
       [](const TempHome& home) {
         // The same link as in the agent-drafts case, under a name the containment loop does
         // check, so the step differs.
         std::filesystem::create_directories(home.dir / "elsewhere");
         std::filesystem::create_directories(home.app_data());
         std::filesystem::create_directory_symlink(home.dir / "elsewhere", home.app_data() / "chat");
       },
       true, domain::StartupStage::PathHardening, domain::StartupStep::Containment,
       "event=startup.failed stage=path_hardening step=containment"},
  };
  for (const Case& c : cases) {
    // Each case gets its own home, so one obstacle cannot disturb the next case.
    TempHome home;
    c.arrange(home);
    FakeAppHandle app(c.resolvable ? home.environment() : shell::PathEnvironment{});
    AppState state;
    StartupFailedFlag flag;
    // The outer optional tells whether the hook was called at all, the inner ones what it was
    // given. A report without a step is thus told apart from no report.
    std::optional<std::pair<std::optional<domain::StartupStage>, std::optional<domain::StartupStep>>> captured;
    StartupHooks hooks;
    hooks.capture_startup_failure = [&](AppState&, std::optional<domain::StartupStage> stage,
                                        std::optional<domain::StartupStep> step) { captured.emplace(stage, step); };
    LogCapture log;
    make_setup_hook(state, flag, std::chrono::steady_clock::now(), hooks)(app);
    EXPECT_TRUE(flag.is_set()) << c.name;
    ASSERT_TRUE(captured.has_value()) << c.name;
    EXPECT_EQ(captured->first, c.stage) << c.name;
    EXPECT_EQ(captured->second, c.step) << c.name;
    // Exactly one line per failure, carrying the stage and, where there is one, the step.
    EXPECT_EQ(log.count(c.logged), 1u) << c.name;
    // Publishing comes after the modules are built, so none of these failures may leave modules in
    // the state, not even those that occur after the database was opened.
    EXPECT_EQ(state.registered<AppModules>(), nullptr) << c.name;
    EXPECT_EQ(state.registered<QuitCoordinator>(), nullptr) << c.name << ": the handlers let the exit through";
  }
}

TEST(SetupHook, FailureIsReportedSetsTheFlagAndHidesTheMainWindow) {
  // No home is needed: the failure comes before any path is resolved.
  FakeAppHandle app;
  app.new_webviews_answer = false;  // the window exists but its web view never answers
  AppState state;
  StartupFailedFlag flag;
  std::optional<domain::StartupStage> captured;
  StartupHooks hooks;
  hooks.capture_startup_failure = [&](AppState&, std::optional<domain::StartupStage> stage,
                                      std::optional<domain::StartupStep>) { captured = stage; };
  LogCapture log;
  make_setup_hook(state, flag, std::chrono::steady_clock::now(), hooks)(app);
  EXPECT_TRUE(flag.is_set());
  EXPECT_EQ(captured, domain::StartupStage::BrowserRuntime);
  EXPECT_TRUE(log.contains("event=startup.failed stage=browser_runtime"));
  // A failure without a step must leave the field out, not log an empty one.
  EXPECT_FALSE(log.contains("step="));
  EXPECT_FALSE(log.contains("event=startup.ready"));
  // Hiding is the last thing asked of the shell, after the failure has been logged and the flag
  // set.
  EXPECT_EQ(app.requests->back(), "main:hide");
}

}  // namespace
}  // namespace vz::app
