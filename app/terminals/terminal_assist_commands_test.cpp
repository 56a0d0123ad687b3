// The terminal-assist commands as the main window's page calls them: the
// program's dispatcher over the services the setup step builds, with the
// command history in a private home folder.

#include <future>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/test_services.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/log.hpp"
#include "persistence/history/command_history_service.hpp"
#include "terminals/commands/command_history_schedule.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app {
namespace {

using namespace std::chrono_literals;

class TerminalAssistCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = persistence::PersistenceService::open(dir_ / "main.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ = testing::publish_test_services(state_, std::move(*database), dir_.path());
    ASSERT_NE(services_, nullptr);
    home_ = std::filesystem::canonical(dir_ / "home");
  }

  shell::CommandReply call(std::string command, core::Json arguments = core::Json::object(),
                           std::string label = "main") {
    auto answer = std::make_shared<std::promise<shell::CommandReply>>();
    auto future = answer->get_future();
    EXPECT_TRUE(dispatcher_.handle({std::move(command), arguments.dump(), std::move(label), nullptr},
                                   [answer](shell::CommandReply reply) { answer->set_value(std::move(reply)); }));
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }

  void record(std::string command) {
    vz::testing::run_to_completion(
        services_->terminals->command_history->record("s", std::move(command), home_.string(), "zsh"));
  }
  void execute(std::string_view sql) {
    services_->terminals->command_history->with_state(
        [&](persistence::HistoryState& state) { ASSERT_TRUE(state.connection->execute(sql)); });
  }

  vz::testing::TempDir dir_;
  AppState state_;
  commands::Dispatcher dispatcher_{state_};
  std::shared_ptr<AppModules> services_;
  std::filesystem::path home_;
};

const core::Json kInternal{{"code", "internal_error"}, {"message", "Velmora could not complete that operation."}};
const core::Json kSurface{{"code", "invalid_request"}, {"message", "This request is not allowed from this surface."}};

TEST_F(TerminalAssistCommands, SettingsSwitchingAndClearing) {
  EXPECT_TRUE(services_->terminals->command_history->on_disk());
  record("make test");
  record("export API_TOKEN=abc");
  auto settings = call("terminal_assist_settings");
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->dump(), R"({"enabled":true,"totalRows":1,"redactedCount":1,"importedFromCorlith":false})");

  auto off = call("set_terminal_assist_enabled", {{"request", {{"enabled", false}}}});
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ((*off)["enabled"], false);
  EXPECT_FALSE(services_->terminals->command_history->enabled());
  auto on = call("set_terminal_assist_enabled", {{"request", {{"enabled", true}}}});
  ASSERT_TRUE(on.has_value());
  EXPECT_EQ((*on)["enabled"], true);

  auto unconfirmed = call("clear_terminal_assist_history", {{"request", {{"confirmedByBuilder", false}}}});
  EXPECT_EQ(unconfirmed,
            std::unexpected(core::Json{{"code", "invalid_request"},
                                       {"message", "Clearing terminal history requires explicit confirmation."}}));
  EXPECT_EQ(call("clear_terminal_assist_history", {{"request", {{"confirmedByBuilder", true}}}}, "browser-pane"),
            std::unexpected(kSurface));
  EXPECT_EQ(call("terminal_assist_settings")->at("totalRows"), 1);
  auto cleared = call("clear_terminal_assist_history", {{"request", {{"confirmedByBuilder", true}}}});
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->dump(), R"({"deletedRows":1})");
  EXPECT_EQ(call("terminal_assist_settings")->at("totalRows"), 0);
  EXPECT_FALSE(call("set_terminal_assist_enabled", {{"request", {{"enabled", true}, {"extra", 1}}}}).has_value());
}

TEST_F(TerminalAssistCommands, ASettingOrDeletionThatFailedIsAnErrorNotASuccess) {
  record("make test");
  execute("DROP TABLE meta");
  EXPECT_EQ(call("set_terminal_assist_enabled", {{"request", {{"enabled", false}}}}), std::unexpected(kInternal));
  execute("DROP TABLE commands");
  EXPECT_EQ(call("clear_terminal_assist_history", {{"request", {{"confirmedByBuilder", true}}}}),
            std::unexpected(kInternal));
}

TEST(HistoryMaintenanceTask, RunsAMinuteAfterStartThenDaily) {
  vz::testing::TempDir home;
  core::ManualClock clock;
  core::BlockingPool pool{1};
  auto history = persistence::HistoryService::open(home.path(), pool, clock);
  std::vector<std::string> lines;
  core::set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  const auto passes = [&] {
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("history.maintenance_ran") != std::string::npos; });
  };
  boost::asio::io_context io;
  core::TaskHandle task = core::spawn(io.get_executor(), terminals::run_history_maintenance(history, clock));
  const auto run_until = [&](long expected) {
    while (passes() < expected && io.run_one() > 0) {
    }
  };
  io.poll();
  clock.advance(59s);
  io.poll();
  EXPECT_EQ(passes(), 0);
  clock.advance(1s);
  run_until(1);
  EXPECT_EQ(passes(), 1);
  // A day later the task calls again; the store finds the pass due.
  clock.advance(terminals::kHistoryMaintenanceInterval);
  run_until(2);
  EXPECT_EQ(passes(), 2);
  core::set_log_sink({});
  task.cancel();
  io.poll();
}

}  // namespace
}  // namespace vz::app
