// The first screen reads the Agent rows as the store's listing does: the
// readable profiles, and one log line for the rows it skips.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/agents/agent_store_test_support.hpp"
#include "persistence/shell/bootstrap.hpp"

namespace vz::persistence::agent_store_test {
namespace {

TEST_F(AgentStore, TheFirstScreenAndTheListingReadRowsAlike) {
  const AgentProfile kept = profile_of(core::Uuid::v4(), "Kept", AgentEngine::Codex, 1);
  create(kept);
  const AgentProfile damaged = profile_of(core::Uuid::v4(), "Damaged", AgentEngine::Codex, 2);
  put_agent(damaged.id.to_string(), "Renamed", "\"codex\"", damaged.brief, 2, 1, profile_text(damaged));
  put_agent(core::Uuid::v4().to_string(), "Newer", "\"codex\"", "", 3, 2, "{}");
  AgentStoreLog log;
  auto first_screen = load_bootstrap(database());
  ASSERT_TRUE(first_screen.has_value());
  ASSERT_EQ(first_screen->agents.size(), 1u);
  EXPECT_EQ(first_screen->agents[0], AgentProfile::summary(kept));
  const std::vector<std::string> skipped = log.matching("agents.unreadable_rows_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find("skipped=2"), std::string::npos) << skipped[0];
}

}  // namespace
}  // namespace vz::persistence::agent_store_test
