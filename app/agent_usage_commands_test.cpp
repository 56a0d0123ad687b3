// The token-usage commands as the main window's page calls them: the
// program's dispatcher over the services the setup step builds, with agent
// logs in a private home folder.

#include <future>

#include <gtest/gtest.h>

#include "app/app_modules.hpp"
#include "app/app_state.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/test_support/test_services.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app {
namespace {

using namespace std::chrono_literals;

class AgentUsageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = persistence::PersistenceService::open(dir_ / "main.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ = testing::publish_test_services(state_, std::move(*database), dir_.path());
    ASSERT_NE(services_, nullptr);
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

  vz::testing::TempDir dir_;
  AppState state_;
  commands::Dispatcher dispatcher_{state_};
  std::shared_ptr<AppModules> services_;
};

const core::Json kSurface{{"code", "invalid_request"}, {"message", "This request is not allowed from this surface."}};

TEST_F(AgentUsageCommands, TheSnapshotAnswersSevenRowsOnlyToTheMainWindow) {
  dir_.write(
      "home/.claude/projects/p/s.jsonl",
      R"({"type":"assistant","message":{"usage":{"input_tokens":1,"output_tokens":2}},"timestamp":"2025-06-14T10:00:00Z"})"
      "\n");
  const std::filesystem::path cache = dir_ / "data/agent-usage-scan-cache.json";

  EXPECT_EQ(call("agent_usage_snapshot", core::Json::object(), "settings"), std::unexpected(kSurface));
  EXPECT_FALSE(std::filesystem::exists(cache)) << "a refused caller scans nothing";

  auto snapshot = call("agent_usage_snapshot");
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ((*snapshot)["refreshIncomplete"], false);
  EXPECT_EQ((*snapshot)["scannedFiles"], 1);
  ASSERT_EQ((*snapshot)["agents"].size(), 7u);
  EXPECT_EQ((*snapshot)["agents"][0].dump(),
            R"({"engine":"claude-code","today":)" + (*snapshot)["agents"][0]["today"].dump() + R"(,"last7Days":)" +
                (*snapshot)["agents"][0]["last7Days"].dump() + R"(,"last30Days":)" +
                (*snapshot)["agents"][0]["last30Days"].dump() +
                R"(,"allTime":{"input":1,"output":2,"cacheRead":0,"cacheWrite":0,"reasoning":0,"total":3},)"
                R"("firstDay":"2025-06-14","activeDays":1,"days":[{"day":"2025-06-14","total":3}]})");
  EXPECT_EQ((*snapshot)["agents"][6].dump(),
            R"({"engine":"cursor","today":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"reasoning":0,"total":0},)"
            R"("last7Days":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"reasoning":0,"total":0},)"
            R"("last30Days":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"reasoning":0,"total":0},)"
            R"("allTime":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"reasoning":0,"total":0},)"
            R"("firstDay":null,"activeDays":0,"days":[]})");
  EXPECT_TRUE(std::filesystem::exists(cache));
}

TEST_F(AgentUsageCommands, TheShareCardIsRefusedBeforeAnyDialog) {
  EXPECT_EQ(call("agent_usage_save_card", {{"request", {{"fileName", "a.png"}, {"pngBase64", "AA=="}}}}, "settings"),
            std::unexpected(kSurface));
  EXPECT_EQ(
      call("agent_usage_save_card", {{"request", {{"fileName", "a.png"}}}}),
      std::unexpected(core::Json{{"code", "invalid_request"}, {"message", "The share card request is invalid."}}));
  EXPECT_EQ(
      call("agent_usage_save_card", {{"request", {{"fileName", "a.png"}, {"pngBase64", "AA=="}}}}),
      std::unexpected(core::Json{{"code", "invalid_request"}, {"message", "Share card image size is out of range."}}));
}

}  // namespace
}  // namespace vz::app
