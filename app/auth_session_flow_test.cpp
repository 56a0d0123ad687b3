// Sign-in and sign-out as the window drives them: the program's dispatcher
// over the services the setup step builds, a real database with the hosted
// service setting, the fake hosted service over TLS with a throw-away
// authority named in the setting's certificate file, the real loopback
// listener, and an `xdg-open` of the test's own that plays the user's
// browser (it loads the sign-in page and follows the site on to the
// callback). The session is kept in a real gnome-keyring on a bus of its
// own, which stands in for the desktop's session bus. Terminals are real
// shells in real pseudo-terminals.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "account/account_module.hpp"
#include "account/hosted_service/hosted_service_settings.hpp"
#include "account/session/authenticated_resources.hpp"
#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/command_calls.hpp"
#include "app/test_support/test_services.hpp"
#include "chat/commands/chat_module.hpp"
#include "chat/mail/agent_mail.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "routines/commands/routines_module.hpp"
#include "routines/routine_scheduler.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/fake_hosted_service.hpp"
#include "tests/support/fake_sign_in.hpp"
#include "tests/support/secret_store_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::auth_session_flow_test {
namespace {

namespace fs = std::filesystem;
using vz::testing::error_of;
using vz::testing::FakeHostedService;

// Given both to the sign-in site and to sign_in_, so the two agree on the code.
const std::string kDesktopCode(64, 'd');
// Compared with the whole dumped snapshot, so the order of the keys counts and an extra key, such
// as "user", would fail the test.
constexpr std::string_view kLocalSnapshot =
    R"({"schemaVersion":2,"revision":0,"phase":{"kind":"signedIn"},"canReopenBrowser":false,"local":true})";

// Polls every 20 ms for up to 30 seconds. The condition is tried before the clock, so one that
// already holds returns without sleeping, and it runs on the test's own thread.
template <typename Done>
bool eventually(Done&& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A test that wants an account calls host_service first and start_program second, because the
// setting has to be in the database before the services are built. Without host_service the
// program starts with no hosted service.
class AuthSessionFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SHELL", "/bin/sh", 1);
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Kept as an optional so that an unset address is told apart from an empty one.
    saved_bus_ = bus ? std::optional<std::string>(bus) : std::nullopt;
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    if (saved_bus_) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus_->c_str(), 1);
  }

  // The hosted service's sign-in endpoints, its web site (on a name of its
  // own, as the sign-in page must be), and the browser that visits it.
  // Empty when it could not be set up (the test then skips).
  std::string host_service() {
    // The keyring comes first: if it cannot start, the reason is returned before PATH, the bus
    // address or settings_ has changed.
    if (std::string why = keyring_.start(dir_ / "keyring"); !why.empty()) return why;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring_.address().c_str(), 1);
    vz::testing::serve_sign_in_site(service_, kDesktopCode);
    const fs::path ca = dir_ / "authority.pem";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // program or curl reads it.
    std::ofstream(ca) << authority_.authority_pem;
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    const std::string site = "velmora.test:" + std::to_string(service_.port()) + ":127.0.0.1";
    // The program passes the page's address as the first argument. -L follows the redirects as a
    // browser would, up to the loopback callback, and the time limit keeps a stuck visit from
    // lingering.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexec curl -sS -L --max-time 3 --cacert '" << ca.string()
                                    << "' --resolve '" << site << "' -o /dev/null \"$1\"\n";
    // Without the execute bit the search through PATH would pass over this script and could find
    // the machine's own xdg-open.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    ::setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);
    // Both origins lead to the same fake server and port, but the web origin uses the name
    // velmora.test, for which authority_ was created.
    settings_ =
        account::HostedServiceSettings{.schema_version = 1,
                                       .api_origin = service_.origin(),
                                       .web_origin = "https://velmora.test:" + std::to_string(service_.port()) + "/",
                                       .ca_file = ca.string()};
    return {};
  }

  // Opens the database, stores the setting, builds the services and enrols a workspace, in that
  // order, as each step uses the one before it.
  void start_program() {
    fs::create_directories(dir_ / "data");
    auto database = persistence::PersistenceService::open(dir_ / "main.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    // Empty unless host_service ran; nothing is stored then, and the program works with the local
    // session.
    if (settings_) {
      ASSERT_TRUE(account::save_hosted_service_settings(database->database(), settings_).has_value());
    }
    // The services take over the database here, so the enrolment below reaches it through
    // services_.
    services_ = app::testing::publish_test_services(state_, std::move(*database), dir_.path());
    ASSERT_TRUE(services_) << "the program starts";
    const fs::path project = services_->folders.home / "project";
    fs::create_directories(project);
    auto enrolled = vz::testing::run_to_completion(
        persistence::add_workspace(services_->persistence, project, services_->folders.home));
    ASSERT_TRUE(enrolled.has_value());
    // start_terminal names this workspace as the owner of each terminal.
    workspace_ = enrolled->summary.id;
  }

  // The label is the window the command claims to come from. The default is the main window; tests
  // pass another one to see the command refused.
  shell::CommandReply call(std::string command, std::string label = "main", std::string arguments = "{}") {
    return app::testing::call_command(dispatcher_, std::move(command), std::move(arguments), std::move(label));
  }
  // When the snapshot fails, its error text is returned in place of a phase, so a failed wait
  // prints the cause.
  std::string phase() {
    auto snapshot = call("auth_snapshot");
    return snapshot ? (*snapshot)["phase"]["kind"].get<std::string>() : snapshot.error().dump();
  }
  // The caller chooses the session id, so it can look for the same terminal afterwards with
  // terminal_held.
  shell::CommandReply start_terminal(core::Uuid session) {
    const core::Json owner{
        {"kind", "workspace"}, {"workspaceId", workspace_.to_string()}, {"profile", {{"kind", "default"}}}};
    const core::Json request{{"sessionId", session.to_string()},
                             {"owner", owner},
                             {"rows", 24},
                             {"columns", 80},
                             {"confirmedByBuilder", true}};
    return call("start_terminal", "main", core::Json{{"request", request}}.dump());
  }
  // Asks the manager directly instead of sending a command, so the answer does not depend on
  // anyone being signed in.
  bool terminal_held(core::Uuid session) {
    const auto ids = services_->terminals->terminal_manager->session_ids();
    return std::find(ids.begin(), ids.end(), session) != ids.end();
  }
  bool scheduler_running() { return services_->routines->scheduler->running(); }

  vz::testing::TempDir dir_;
  // Members are built in the order of declaration: the service needs the authority, and sign_in_
  // needs the service. The dispatcher further down needs state_ in the same way.
  vz::testing::TestAuthority authority_ = vz::testing::TestAuthority::create({"velmora.test"});
  FakeHostedService service_{authority_};
  vz::testing::FakeSignIn sign_in_{service_, kDesktopCode};
  std::optional<account::HostedServiceSettings> settings_;
  std::string saved_path_;
  std::optional<std::string> saved_bus_;
  vz::testing::TestKeyring keyring_;
  AppState state_;
  commands::Dispatcher dispatcher_{state_};
  std::shared_ptr<AppModules> services_;
  core::Uuid workspace_;
};

TEST_F(AuthSessionFlow, ABrowserSignInActsForTheAccountAndSignOutEndsItsTerminals) {
  // A keyring that cannot run here is a reason to skip, not a failure of the sign-in.
  if (const std::string why = host_service(); !why.empty()) GTEST_SKIP() << why;
  start_program();
  auto bootstrap = call("auth_bootstrap");
  ASSERT_TRUE(bootstrap.has_value()) << bootstrap.error().dump();
  EXPECT_EQ((*bootstrap)["phase"]["kind"], "signedOut");
  EXPECT_FALSE(bootstrap->contains("local"));
  EXPECT_FALSE(scheduler_running()) << "nobody is signed in";
  // The same request succeeds further down once the account is signed in, so the missing session
  // is what stops it here.
  EXPECT_FALSE(start_terminal(core::Uuid::v4()).has_value()) << "account work needs the signed-in session";

  // The reply only says that signing in has begun. The browser script and the callback finish the
  // work outside this call, which is why the phase is polled afterwards.
  auto begun = call("auth_begin_sign_in");
  ASSERT_TRUE(begun.has_value()) << begun.error().dump();
  EXPECT_EQ((*begun)["phase"]["kind"], "signingIn");
  ASSERT_TRUE(eventually([&] { return phase() == "signedIn"; })) << phase();
  EXPECT_EQ((*call("auth_snapshot"))["user"]["email"], "ada@example.com");
  // The routines and the mail wakes were started by the sign-in itself; the test sends no command
  // to start them.
  EXPECT_TRUE(scheduler_running()) << "the signed-in snapshot starts the routines";
  EXPECT_TRUE(services_->chat->agent_mail->message_wakes_running());
  auto identity = call("telemetry_identity");
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ((*identity)["id"].get<std::string>().size(), 64u);

  const core::Uuid terminal = core::Uuid::v4();
  auto started = start_terminal(terminal);
  ASSERT_TRUE(started.has_value()) << started.error().dump();
  ASSERT_TRUE(terminal_held(terminal));

  // A refused sign-out must have no effect, so the terminal is checked again before the main
  // window signs out.
  EXPECT_EQ(error_of(call("auth_sign_out", "secondary"))["code"], "auth_surface_denied");
  EXPECT_TRUE(terminal_held(terminal));
  auto out = call("auth_sign_out");
  ASSERT_TRUE(out.has_value()) << out.error().dump();
  EXPECT_EQ((*out)["phase"]["kind"], "signedOut");
  EXPECT_FALSE(out->contains("user"));
  // The sign-out reply arrives only after the terminal has ended, so there is no polling here.
  EXPECT_FALSE(terminal_held(terminal)) << "the account's terminal ended";
  // The account's own register of terminals is checked as well as the manager, since an entry
  // could remain in either one.
  EXPECT_TRUE(vz::testing::run_to_completion(services_->account->authenticated_resources->terminals()).empty());
  EXPECT_FALSE(scheduler_running());
  // The command still succeeds after sign-out; only the id becomes null.
  EXPECT_TRUE((*call("telemetry_identity"))["id"].is_null());
}

TEST_F(AuthSessionFlow, WithoutAHostedServiceThePersonAtTheMachineWorksOffline) {
  // host_service is not called, so settings_ stays empty and no keyring or fake browser is set up.
  start_program();
  auto bootstrap = call("auth_bootstrap");
  ASSERT_TRUE(bootstrap.has_value()) << bootstrap.error().dump();
  EXPECT_EQ(bootstrap->dump(), kLocalSnapshot);
  // The local session counts as signed in, so the routines run without any sign-in command.
  EXPECT_TRUE(scheduler_running());
  EXPECT_TRUE(services_->chat->agent_mail->message_wakes_running());
  EXPECT_TRUE(start_terminal(core::Uuid::v4()).has_value()) << "the local session acts";

  const core::Json not_configured{
      {"code", "hosted_service_not_configured"},
      {"message", "Velmora is running without an account. Set up a hosted service in Settings to sign in."}};
  // All four commands need a hosted service and give the same error, signing out included, as the
  // local session has no account to leave.
  for (const char* command : {"auth_begin_sign_in", "auth_sign_out", "auth_open_signup", "auth_reopen_sign_in"}) {
    EXPECT_EQ(error_of(call(command)), not_configured) << command;
  }
  // "ready" with a null id is a finished answer: there is no account to identify.
  EXPECT_EQ(call("telemetry_identity")->dump(), R"({"revision":0,"ready":true,"id":null})");

  const core::Json denied{{"code", "auth_surface_denied"},
                          {"message", "Authentication is not available from this surface."}};
  // From the main window auth_sign_out gave the not-configured error above; here it gives the
  // denial, so the surface is checked first. Reading the snapshot is refused too, not only the
  // commands that change something.
  for (const char* command : {"auth_bootstrap", "auth_snapshot", "auth_sign_out", "auth_open_privacy"}) {
    EXPECT_EQ(error_of(call(command, "browser-pane")), denied) << command;
  }
  // This command refuses another window with the general invalid_request code, not with the denial
  // that the auth commands share.
  EXPECT_EQ(error_of(call("telemetry_identity", "secondary")),
            (core::Json{{"code", "invalid_request"}, {"message", "This request is not allowed from this surface."}}));
}

}  // namespace
}  // namespace vz::app::auth_session_flow_test
