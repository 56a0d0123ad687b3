// The terminal commands as the main window's page calls them: the program's
// dispatcher over the services the setup step builds, with a real shell in a
// real pseudo-terminal started by the application state's terminal manager.

#include <future>

#include <gtest/gtest.h>

#include "account/account_module.hpp"
#include "account/session/authenticated_resources.hpp"
#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/lifecycle/quit_confirmation.hpp"
#include "app/lifecycle/shell_quit_stages.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/command_calls.hpp"
#include "app/test_support/fake_app_handle.hpp"
#include "app/test_support/test_services.hpp"
#include "app/window/shell_live_settings.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/pty_host/pty_test_support.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app {
namespace {

using namespace std::chrono_literals;

// Holds one application state, its dispatcher and its services for a single test. The dispatcher
// is given only the state, so SetUp has to publish the services into that state before a call can
// use them. The directory is declared first and so is removed last, after everything that keeps
// files in it.
class TerminalCommandBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = persistence::PersistenceService::open(dir_ / "main.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ = testing::publish_test_services(state_, std::move(*database), dir_.path());
    ASSERT_TRUE(services_);
  }

  // The label names the calling window. Tests pass another one to see a call refused for where it
  // comes from.
  shell::CommandReply call(std::string command, const core::Json& arguments, std::string label = "main") {
    return testing::call_command(dispatcher_, std::move(command), arguments.dump(), std::move(label));
  }

  // Starts a shell without going through a command: it is spawned on the native backend, then
  // admitted under the owner, after which commands find it by session id and owner. If either step
  // fails, the expectation fails and the caller gets a nil id.
  core::Uuid start_shell(const domain::TerminalOwner& owner, std::string script) {
    auto manager = *services_->terminals->terminal_manager;
    // The lambda captures nothing and takes its inputs by value, because a coroutine keeps its
    // parameters in its own frame while captures would stay behind in the lambda object.
    auto started = pty::testing::block_on(
        state_.runtime().executor(),
        [](terminals::TerminalManager m, domain::TerminalOwner o,
           std::string s) -> boost::asio::awaitable<std::optional<core::Uuid>> {
          auto session = co_await m.native_backend()->spawn(pty::testing::shell_launch(std::move(s)));
          if (!session) co_return std::nullopt;
          auto admitted = co_await m.admit_spawned(*session, o, {80, 24});
          if (!admitted) co_return std::nullopt;
          co_return admitted->session_id;
        }(manager, owner, std::move(script)));
    EXPECT_TRUE(started.has_value());
    return started.value_or(core::Uuid{});
  }

  static core::Json request(core::Uuid session, const domain::TerminalOwner& owner) {
    return core::Json{{"request", core::Json{{"sessionId", session.to_string()}, {"owner", domain::to_json(owner)}}}};
  }

  vz::testing::TempDir dir_;
  AppState state_;
  commands::Dispatcher dispatcher_{state_};
  std::shared_ptr<AppModules> services_;
};

TEST_F(TerminalCommandBodies, ThePageReadsAShellsOutputAndExit) {
  const domain::TerminalOwner owner{domain::TerminalOwner::Workspace{core::Uuid::v4(), {}}};
  // An exit code of 7 cannot be mistaken for a default of 0.
  const core::Uuid session = start_shell(owner, "printf from-the-shell; exit 7");
  std::string text;
  core::Json last;
  // One reply carries one event, so the output may arrive in several pieces and is joined here.
  // Replies of other kinds add no text but use up a round. If no exit shows within twenty rounds,
  // the status check below fails.
  for (int i = 0; i < 20; ++i) {
    auto reply = call("read_terminal_output", request(session, owner));
    ASSERT_TRUE(reply.has_value()) << reply.error().dump();
    last = *reply;
    if (last["kind"] == "exited") break;
    if (last["kind"] == "output") text += core::to_string(*core::base64_decode(last["bytesBase64"].get<std::string>()));
  }
  EXPECT_EQ(text, "from-the-shell");
  EXPECT_EQ(last["status"]["code"], 7);
  EXPECT_EQ(services_->account->authenticated_resources->gate().shared_holders(), 0u);

  // The session id is the real one and only the owner's workspace differs, so knowing a session id
  // is not enough to read it.
  auto stranger =
      call("read_terminal_output", request(session, {domain::TerminalOwner::Workspace{core::Uuid::v4(), {}}}));
  EXPECT_EQ(stranger,
            std::unexpected(core::Json{{"code", "invalid_request"}, {"message", "The terminal request is invalid."}}));
  // Session and owner are right this time; the window label alone causes the refusal.
  auto other_surface = call("read_terminal_output", request(session, owner), "browser-pane");
  EXPECT_EQ(other_surface, std::unexpected(core::Json{{"code", "invalid_request"},
                                                      {"message", "This request is not allowed from this surface."}}));
}

TEST_F(TerminalCommandBodies, ThePageListsProfilesAndJoinsARunningTerminal) {
  auto profiles = call("list_terminal_profiles", core::Json::object());
  ASSERT_TRUE(profiles.has_value()) << profiles.error().dump();
  // Compared as written text, so the order of the keys is checked as well.
  EXPECT_EQ(core::write_json(*profiles), R"({"schemaVersion":1,"profiles":[{"kind":"default"}]})");

  const domain::TerminalOwner owner{
      domain::TerminalOwner::WorkspaceLaunch{core::Uuid::v4(), core::Uuid::v4(), domain::AgentEngine::Codex}};
  // The script waits for a line that nobody sends, which keeps the shell running while the page
  // joins it.
  const core::Uuid session = start_shell(owner, "read x");
  auto joined = call("attach_terminal", request(session, owner));
  ASSERT_TRUE(joined.has_value()) << joined.error().dump();
  EXPECT_EQ((*joined)["attachedToExisting"], true);
  // Without a terminal host there is nothing else to join.
  auto nothing = call("attach_terminal", request(core::Uuid::v4(), owner));
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->is_null());
  EXPECT_EQ(services_->account->authenticated_resources->gate().shared_holders(), 0u)
      << "the effect ended with the reply";
  // The random id above was well formed but unknown, which is a success with null. A nil id is an
  // error instead.
  auto nil = call("attach_terminal", request(core::Uuid{}, owner));
  EXPECT_EQ(nil,
            std::unexpected(core::Json{{"code", "invalid_request"}, {"message", "The terminal session is invalid."}}));
}

TEST_F(TerminalCommandBodies, AQuitCountsTheTerminalsItWouldEndAndThenRefusesNewOnes) {
  const domain::TerminalOwner owner{domain::TerminalOwner::Workspace{core::Uuid::v4(), {}}};
  start_shell(owner, "read x");
  // The shell runs on the native backend, and both intents count it: detaching does not spare it
  // either, as the message below says.
  const RunningWork detached = vz::testing::run_to_completion(count_running_work(state_, AppExitIntent::Detach));
  EXPECT_EQ(detached.terminals, 1u);
  EXPECT_EQ(detached.agents, 0u);
  EXPECT_EQ(vz::testing::run_to_completion(count_running_work(state_, AppExitIntent::EndSessions)).terminals, 1u);
  EXPECT_EQ(detached.confirmation_message(false), "1 terminal is still running. Quitting Velmora stops it.");

  testing::FakeAppHandle app;
  // This stage is run alone; the manager is marked as quitting without the rest of a quit taking
  // place.
  ShellQuitStages(state_, app).refuse_new_sessions();
  EXPECT_TRUE(services_->terminals->terminal_manager->quitting());
}

TEST_F(TerminalCommandBodies, ATerminalIsToldTheWindowsAppearance) {
  // Set before the shell starts, because the shell learns it from an environment variable, and a
  // process gets its environment when it is started.
  services_->live_settings->terminal_background.set(domain::AppearanceMode::Light);
  const domain::TerminalOwner owner{domain::TerminalOwner::Workspace{core::Uuid::v4(), {}}};
  const core::Uuid session = start_shell(owner, "printf \"bg=$COLORFGBG\"");
  std::string text;
  for (int i = 0; i < 20; ++i) {
    auto reply = call("read_terminal_output", request(session, owner));
    ASSERT_TRUE(reply.has_value());
    if ((*reply)["kind"] == "exited") break;
    if ((*reply)["kind"] == "output") {
      text += core::to_string(*core::base64_decode((*reply)["bytesBase64"].get<std::string>()));
    }
  }
  // COLORFGBG holds the foreground and background as palette indexes. 0;15 is black on bright
  // white, which matches the light appearance set above.
  EXPECT_EQ(text, "bg=0;15");
}

}  // namespace
}  // namespace vz::app
