// The token-usage commands as the main window's settings page calls them:
// the program's dispatcher over the services the setup step builds, with
// agent logs in a private home folder.

#include <gtest/gtest.h>

#include "app/settings_command_test_fixture.hpp"

namespace vz::app {
namespace {

// Calls the usage commands through the fixture and compares replies as JSON, using the scan cache
// file as the sign of whether a scan ran. One test follows a single log line into the snapshot's
// totals; the other walks through the share card's refusals.
class AgentUsageCommands : public testing::SettingsCommandTest {};

// Compared as dumped text, so the order of the keys matters as well as the zeros.
const char kZeroWindow[] = R"({"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"reasoning":0,"total":0})";

TEST_F(AgentUsageCommands, TheSnapshotAnswersSevenRowsOnlyToTheMainWindow) {
  dir_.write("home/.claude/projects/p/s.jsonl",
             R"({"type":"assistant","message":{"usage":{"input_tokens":1,"output_tokens":2}},"timestamp":"2025-06-14T10:00:00Z"})"
             "\n");
  const std::filesystem::path cache = dir_ / "data/agent-usage-scan-cache.json";

  EXPECT_EQ(call("agent_usage_snapshot", "{}", "settings"),
            error("invalid_request", "This request is not allowed from this surface."));
  EXPECT_FALSE(std::filesystem::exists(cache)) << "a refused caller scans nothing";

  const core::Json snapshot = call("agent_usage_snapshot", "{}")["ok"];
  EXPECT_EQ(snapshot["refreshIncomplete"], false);
  EXPECT_EQ(snapshot["scannedFiles"], 1);
  ASSERT_EQ(snapshot["agents"].size(), 7u);
  const core::Json& claude = snapshot["agents"][0];
  // The one log line gives 1 + 2 = 3; counters it does not mention read as 0.
  EXPECT_EQ(claude["allTime"].dump(), R"({"input":1,"output":2,"cacheRead":0,"cacheWrite":0,"reasoning":0,"total":3})");
  EXPECT_EQ(claude["days"].dump(), R"([{"day":"2025-06-14","total":3}])");
  // An engine without logs still gets a full row, with a null first day and an empty list of days.
  EXPECT_EQ(snapshot["agents"][6].dump(), std::string(R"({"engine":"cursor","today":)") + kZeroWindow +
                                              R"(,"last7Days":)" + kZeroWindow + R"(,"last30Days":)" + kZeroWindow +
                                              R"(,"allTime":)" + kZeroWindow +
                                              R"(,"firstDay":null,"activeDays":0,"days":[]})");
  EXPECT_TRUE(std::filesystem::exists(cache));
}

TEST_F(AgentUsageCommands, TheShareCardIsRefusedBeforeAnyDialog) {
  const std::string card = R"({"request":{"fileName":"a.png","pngBase64":"AA=="}})";
  EXPECT_EQ(call("agent_usage_save_card", card, "settings"),
            error("invalid_request", "This request is not allowed from this surface."));
  EXPECT_EQ(call("agent_usage_save_card", R"({"request":{"fileName":"a.png"}})"),
            error("invalid_request", "The share card request is invalid."));
  // The first call sent this same card and was told only about its window, so the window is
  // checked before the image size.
  EXPECT_EQ(call("agent_usage_save_card", card), error("invalid_request", "Share card image size is out of range."));
}

}  // namespace
}  // namespace vz::app
