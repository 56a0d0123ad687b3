// Deleting Agents on a real main database file: the compare inside the
// deleting transaction, what goes with an Agent, and the queue of home
// folders still to remove.

#include "persistence/agents/agent_deletion.hpp"

#include <gtest/gtest.h>

#include "libs/core/clock.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_store_test_support.hpp"

namespace vz::persistence::agent_deletion_test {
namespace {

// Adds an Agent factory, a count of an Agent's queue rows and a hand-set clock to the chat store's
// database fixture.
class AgentDeletionStore : public chat_testing::ChatStoreFile {
 protected:
  domain::AgentProfile make_agent(std::string name) {
    auto created = create_agent(database(), NewAgent{std::move(name), domain::AgentEngine::Codex, "brief", {}}, clock_);
    EXPECT_TRUE(created.has_value());
    // Read back from the store, so the test holds exactly the profile that the deletion will
    // compare with.
    return **load_agent_profile(database(), created->id);
  }
  std::int64_t queued(const core::Uuid& id) {
    return count("SELECT COUNT(*) FROM pending_agent_home_deletions WHERE agent_id = '" + id.to_string() + "'");
  }
  core::ManualClock clock_{1'000};
};

// Walks one Agent through Changed, Deleted and Missing, then through its queue row. The second
// Agent and its chat show that a deletion stays with its own Agent.
TEST_F(AgentDeletionStore, AConfirmedAgentGoesWithItsChatsAndItsHomeIsQueued) {
  const domain::AgentProfile agent = make_agent("Ada");
  const domain::AgentProfile other = make_agent("Bo");
  const core::Uuid chat = chat_testing::chat_id(1);
  ASSERT_TRUE(replace(chat, std::nullopt, chat_testing::agent_thread(chat, agent.id)).has_value());
  ASSERT_TRUE(replace(chat_testing::chat_id(2), std::nullopt, chat_testing::agent_thread(chat_testing::chat_id(2), other.id))
                  .has_value());

  // Edited while the confirmation was open: nothing changes.
  domain::AgentProfile stale = agent;
  // One differing field is enough for Changed; both Agents remain and no folder is queued.
  stale.brief = "an older brief";
  EXPECT_EQ(*delete_agent_if_unchanged(database(), stale, clock_), AgentDeletion::Changed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agents"), 2);
  EXPECT_EQ(queued(agent.id), 0);

  EXPECT_EQ(*delete_agent_if_unchanged(database(), agent, clock_), AgentDeletion::Deleted);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agents"), 1);
  // Two chats were stored, one for each Agent; the one left belongs to the other Agent.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_threads"), 1);
  // The queue row stays although the Agent's own row is gone, since the folder's removal still
  // depends on it.
  EXPECT_EQ(queued(agent.id), 1);
  EXPECT_EQ(*delete_agent_if_unchanged(database(), agent, clock_), AgentDeletion::Missing);

  EXPECT_EQ(*pending_agent_home_deletions(database()), std::vector<core::Uuid>{agent.id});
  EXPECT_TRUE(*complete_agent_home_deletion(database(), agent.id));
  // The first call removed the row, so a repeat finds nothing and answers false without an error.
  EXPECT_FALSE(*complete_agent_home_deletion(database(), agent.id));
  EXPECT_TRUE(pending_agent_home_deletions(database())->empty());
}

// The times run from 1000 for rows 0 and 1 down to 851 for rows 298 and 299, so insertion order is
// the reverse of age. The page of 256 holds the 128 pairs from 851 to 978 and leaves out the 44
// rows from 979 to 1000.
TEST_F(AgentDeletionStore, TheQueueListsTheOldest256ByTimeThenId) {
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    const std::string id = core::Uuid::v4().to_string();
    // Two rows share each time; the id text breaks the tie.
    exec("INSERT INTO pending_agent_home_deletions VALUES ('" + id + "', " + std::to_string(1'000 - i / 2) + ")");
    ids.push_back(id);
  }
  auto listed = pending_agent_home_deletions(database());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 256u);
  std::vector<std::pair<int, std::string>> expected;
  for (int i = 0; i < 300; ++i) expected.emplace_back(1'000 - i / 2, ids[static_cast<std::size_t>(i)]);
  // Pairs sort by time and then by id string, which is the query's order because the ids are plain
  // lower-case text.
  std::ranges::sort(expected);
  for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ((*listed)[i].to_string(), expected[i].second) << i;
}

}  // namespace
}  // namespace vz::persistence::agent_deletion_test
