#include "app/window/shell_state_command.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/lifecycle/quit_coordinator.hpp"
#include "app/settings_command_test_fixture.hpp"
#include "libs/core/async/runtime.hpp"
#include "tests/support/json_text.hpp"

namespace vz::app {
namespace {

using vz::testing::json;

// The window's full preferences form with `members` spliced in after the
// required ones.
std::string preferences_text(const std::string& zoom = "100", const std::string& more = "") {
  return R"({"schemaVersion":1,"workMode":"code","route":{"kind":"chat"},"sidebarVisible":false,)"
         R"("appearance":"light","zoomPercent":)" +
         zoom + more + "}";
}

std::string wsl(const std::string& distribution) {
  return R"(,"terminalPreference":{"kind":"wsl","distribution":")" + distribution + R"("})";
}

// `save_shell_state` as the page calls it: through the program's
// dispatcher and catalog, over a real database file.
class SaveShellState : public testing::SettingsCommandTest {
 protected:
  core::Json call_with(const std::string& preferences) {
    return call("save_shell_state", R"({"request":{"preferences":)" + preferences + "}}");
  }
  std::int64_t documents() { return count("SELECT count(*) FROM documents"); }
  ShellLiveSettings& live() { return *services_->live_settings; }
  domain::AppearanceMode background() { return live().terminal_background.current(); }
};

TEST_F(SaveShellState, TheRequestHoldsThePreferencesAndNothingElse) {
  EXPECT_TRUE(read_save_shell_state_request(json(R"({"preferences":)" + preferences_text() + "}")).has_value());
  EXPECT_TRUE(read_save_shell_state_request(json("[" + preferences_text() + "]")).has_value());
  for (const std::string& refused : {std::string("{}"), R"({"preferences":)" + preferences_text() + R"(,"x":1})",
                                    R"({"preferences":)" + preferences_text("100", R"(,"x":1)") + "}",
                                    std::string(R"({"preferences":{"schemaVersion":1}})")}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(read_save_shell_state_request(json(refused)).has_value());
  }
  // The dispatcher refuses such a request before the body runs.
  EXPECT_EQ(call("save_shell_state", R"({"request":{"preferences":)" + preferences_text() + R"(,"route":null}})"),
            error("invalid_request", "The request could not be read."));
  EXPECT_EQ(documents(), 0);
  EXPECT_EQ(call("save_shell_state", R"({"request":[)" + preferences_text() + "]}"), saved());
}

TEST_F(SaveShellState, BrokenPreferencesAreAnsweredBeforeAnythingIsWritten) {
  const core::Json zoom = error("invalid_request", "Zoom must be between 60 and 200 percent.");
  const core::Json terminal = error("invalid_request", "The terminal preference is invalid.");
  const core::Json newer = error("unsupported_schema", "This state was written by a newer Velmora build.");
  struct Case {
    const char* name;
    std::string preferences;
    core::Json answer;
  };
  const Case cases[] = {
      {"zoom 60", preferences_text("60"), saved()},
      {"zoom 200", preferences_text("200"), saved()},
      {"256-byte distribution", preferences_text("100", wsl(std::string(256, 'u'))), saved()},
      {"zoom 59", preferences_text("59"), zoom},
      {"zoom 201", preferences_text("201"), zoom},
      {"257-byte distribution", preferences_text("100", wsl(std::string(257, 'u'))), terminal},
      {"option-like distribution", preferences_text("100", wsl("-d")), terminal},
      {"tab in distribution", preferences_text("100", wsl("Ubu\\tntu")), terminal},
      {"value version 2",
       R"({"schemaVersion":2,"workMode":"code","route":{"kind":"chat"},"sidebarVisible":false,)"
       R"("appearance":"light","zoomPercent":100})",
       newer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM documents");
    live().terminal_background.set(domain::AppearanceMode::Dark);
    EXPECT_EQ(call_with(c.preferences), c.answer);
    const bool stored = c.answer == saved();
    EXPECT_EQ(documents(), stored ? 4 : 0);
    EXPECT_EQ(background(), stored ? domain::AppearanceMode::Light : domain::AppearanceMode::Dark);
  }
  EXPECT_TRUE(reporter_->reports().empty()) << "refusals of the value are not failures";
}

TEST_F(SaveShellState, ASavedStateIsWhatTheNextFirstScreenAnswersAndTheLiveValuesFollowIt) {
  ASSERT_EQ(call_with(preferences_text("125", R"(,"usageMeter":{"showPlanUsage":false,"showPaneContext":true},)"
                                              R"("darkTheme":"dracula","quitBehavior":"endSessions")")),
            saved());
  // Set by the time the command has answered.
  EXPECT_FALSE(live().usage_meter.shows_plan_usage());
  EXPECT_TRUE(live().usage_meter.shows_pane_context());
  EXPECT_EQ(background(), domain::AppearanceMode::Light);

  // A restart starts from the defaults; the first screen sets them again.
  live().apply(domain::ShellPreferences{});
  const core::Json first_screen = call("bootstrap", R"({"request":{"supportedSchemaVersion":1}})");
  EXPECT_EQ(core::write_json(first_screen["ok"]["preferences"]),
            R"({"schemaVersion":1,"workMode":"code","route":{"kind":"workspace"},"selectedWorkspaceId":null,)"
            R"("selectedAgentId":null,"sidebarVisible":true,"appearance":"light","zoomPercent":125,)"
            R"("terminalPreference":{"kind":"default"},"usageMeter":{"showPlanUsage":false,"showPaneContext":true},)"
            R"("darkTheme":"dracula","lightTheme":"velmora-light","quitBehavior":"endSessions"})")
      << first_screen.dump();
  EXPECT_FALSE(live().usage_meter.shows_plan_usage());
  EXPECT_EQ(background(), domain::AppearanceMode::Light);
}

TEST_F(SaveShellState, AFailedSaveLeavesTheLiveValuesAsTheyWereAndIsReportedOnce) {
  put("shell-preferences", 3, "{}");
  EXPECT_EQ(call_with(preferences_text()),
            error("unsupported_schema", "This state was written by a newer Velmora build."));
  EXPECT_EQ(background(), domain::AppearanceMode::Dark);
  EXPECT_EQ(rows(), "shell-preferences 3 {}");

  exec(
      "DELETE FROM documents; CREATE TRIGGER refuse BEFORE INSERT ON documents "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(call_with(preferences_text("100", R"(,"usageMeter":{"showPlanUsage":false})")),
            error("internal_error", "Velmora could not complete that operation."));
  EXPECT_TRUE(live().usage_meter.shows_plan_usage());
  EXPECT_EQ(background(), domain::AppearanceMode::Dark);
  EXPECT_EQ(documents(), 0);
  EXPECT_EQ(reporter_->reports(), std::vector<std::string>{"failure database_failed"});
}

TEST_F(SaveShellState, ASaveInFlightWhenTheQuitBeginsIsFinishedAndOnDiskBeforeTheQuitGoesOn) {
  using namespace std::chrono_literals;
  auto quit_clock = std::make_shared<core::ManualClock>();
  QuitCoordinator coordinator(quit_clock, {});
  coordinator.set_call_drain([this](const core::Clock& clock, core::SteadyTime deadline) {
    return dispatcher_.drain(clock, deadline);
  });
  // The save waits for the database, which the test holds.
  std::optional<persistence::ConnectionGuard> held(writer());
  auto answer = std::make_shared<std::promise<shell::CommandReply>>();
  auto answered = answer->get_future();
  ASSERT_TRUE(dispatcher_.handle({"save_shell_state", R"({"request":{"preferences":)" + preferences_text("150") + "}}",
                                  "main", nullptr},
                                 [answer](shell::CommandReply reply) { answer->set_value(std::move(reply)); }));
  auto drained = boost::asio::co_spawn(state_.runtime().executor(), coordinator.drain_calls_within(1000ms),
                                       boost::asio::use_future);
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (quit_clock->pending_waits() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  quit_clock->advance(999ms);
  EXPECT_EQ(answered.wait_for(0s), std::future_status::timeout);
  held.reset();
  ASSERT_EQ(answered.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(answered.get(), shell::CommandReply(core::Json(nullptr)));
  ASSERT_EQ(drained.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(drained.get()) << "the quit went on only once the save had finished";

  // Another connection to the file reads what the save wrote.
  auto reopened = persistence::Database::open(dir_ / "velmora-zenth.sqlite3");
  ASSERT_TRUE(reopened.has_value());
  auto guard = reopened->read_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(persistence::testing::scalar(**guard, "SELECT count(*) FROM documents"), 4);
  EXPECT_EQ(persistence::testing::scalar(
                **guard, R"(SELECT count(*) FROM documents WHERE document_json LIKE '%"zoomPercent":150%')"),
            1);
}

TEST_F(SaveShellState, AnotherWebViewIsRefusedBeforeAnythingIsRead) {
  EXPECT_EQ(call("save_shell_state", R"({"request":{"preferences":)" + preferences_text() + "}}", "settings"),
            error("invalid_request", "This request is not allowed from this surface."));
  EXPECT_EQ(documents(), 0);
}

}  // namespace
}  // namespace vz::app
