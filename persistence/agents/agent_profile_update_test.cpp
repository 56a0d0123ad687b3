// Updating a stored Agent on a real main database file: the row alone, and
// the row together with every chat the Agent owns, committed or rolled back
// as one.

#include <gtest/gtest.h>

#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_store_test_support.hpp"
#include "tests/support/error_of.hpp"

namespace vz::persistence::agent_update_test {
namespace {

using chat_testing::agent_thread;
using chat_testing::chat_id;
using chat_testing::general_thread;
using domain::AgentEngine;
using domain::AgentProfile;
using vz::testing::error_of;

// Reduces an error to one string so that a test can compare kind and wording in a single
// EXPECT_EQ. Two kinds become fixed words, while InvalidRequest yields its exact sentence, so
// rewording such a message fails these tests. Other kinds fall through to the full text, which
// then shows up in the failure output.
std::string refusal(const AppError& error) {
  switch (error.kind()) {
    case domain::AppErrorKind::PersistedDataInvalid:
      return "unreadable";
    case domain::AppErrorKind::UnsupportedSchema:
      return "newer";
    case domain::AppErrorKind::InvalidRequest:
      return std::string(error.sentence());
    default:
      return error.to_string();
  }
}

// Each test starts with two stored Codex Agents. profile_ is the in-memory twin of the agent_ row,
// and tests derive their updates from it; other_agent_ is there to own chats that an update of
// agent_ must not touch.
class AgentProfileUpdate : public chat_testing::ChatStoreFile {
 protected:
  void SetUp() override {
    ChatStoreFile::SetUp();
    auto profile = AgentProfile::create(agent_, "Ledger", AgentEngine::Codex, "Keeps the books.", 5'000);
    ASSERT_TRUE(profile.has_value());
    profile_ = *profile;
    auto created = create_agent_profile(database(), profile_);
    ASSERT_TRUE(created.has_value());
    auto other = AgentProfile::create(other_agent_, "Other", AgentEngine::Codex, "", 6'000);
    // A fatal assertion in SetUp makes googletest skip the test body, so no test runs on a
    // half-filled database.
    ASSERT_TRUE(other.has_value() && create_agent_profile(database(), *other).has_value());
  }

  // Edits a copy, so profile_ keeps matching the row written in SetUp and one test can build
  // several different updates from it.
  AgentProfile edited(const std::function<void(AgentProfile&)>& edit) const {
    AgentProfile next = profile_;
    edit(next);
    return next;
  }
  // Snapshot for before-and-after comparison. COALESCE is needed because in SQL a NULL operand
  // makes the whole || chain NULL, which would hide the name and engine of a row without
  // profile_json.
  std::string agent_row() {
    return text("SELECT name || '|' || engine_json || '|' || COALESCE(profile_json, '-') FROM agents WHERE id = '" +
                agent_.to_string() + "'");
  }
  // Written with plain SQL, so the routine starts without a wait document; what wait_documents()
  // counts later comes from the update under test.
  void add_routine(const core::Uuid& routine) {
    exec(
        "INSERT INTO agent_routines (id, agent_id, schema_version, created_at_unix_ms, next_run_at_unix_ms, enabled, "
        "payload) VALUES ('" +
        routine.to_string() + "', '" + agent_.to_string() + "', 1, 1, 1, 1, X'7B7D')");
  }
  // Counts across all Agents, not just agent_, since the key ends in the routine id.
  std::int64_t wait_documents() {
    return count("SELECT count(*) FROM documents WHERE key LIKE 'legacy-routine-account-wait:%'");
  }
  // Throws rather than asserts, because googletest's ASSERT macros work only in functions
  // returning void. The exception still fails the running test.
  domain::ChatThread stored_thread(const core::Uuid& id) {
    std::optional<domain::ChatThread> thread = loaded(id);
    if (!thread) throw std::runtime_error("no thread");
    return *thread;
  }

  core::Uuid agent_ = chat_id(900);
  core::Uuid other_agent_ = chat_id(901);
  AgentProfile profile_;
};

TEST_F(AgentProfileUpdate, TheRowIsRewrittenAndALegacyRowGetsItsProfile) {
  const core::Uuid legacy = chat_id(902);
  add_agent(legacy);  // a row from before stored profiles: "Scout", codex, created at 1
  // Repeats the values of the legacy row, so the name is the only difference. The creation time of
  // 1 has to match too, as a changed one is refused.
  auto before = AgentProfile::create(legacy, "Scout", AgentEngine::Codex, "", 1);
  ASSERT_TRUE(before.has_value());
  AgentProfile renamed = *before;
  renamed.name = "Scout II";
  auto updated = update_agent_profile(database(), renamed);
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
  EXPECT_TRUE(*updated);
  EXPECT_EQ(count("SELECT profile_schema_version FROM agents WHERE id = '" + legacy.to_string() + "'"), 1);
  auto loaded_back = load_agent_profile(database(), legacy);
  // Two layers are checked: the outer one says the read succeeded, the inner one that a row was
  // found.
  ASSERT_TRUE(loaded_back.has_value() && loaded_back->has_value());
  EXPECT_EQ(**loaded_back, renamed);

  // An unknown id is not an error: both functions succeed with the value false, and neither
  // inserts a row.
  AgentProfile missing = renamed;
  missing.id = chat_id(903);
  auto absent = update_agent_profile(database(), missing);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(*absent);
  auto absent_with_chats = update_agent_profile_and_owned_chats(database(), missing);
  ASSERT_TRUE(absent_with_chats.has_value());
  EXPECT_FALSE(*absent_with_chats);
  // Two Agents from SetUp plus the legacy one.
  EXPECT_EQ(count("SELECT count(*) FROM agents"), 3);
}

TEST_F(AgentProfileUpdate, AnEngineChangeHandsTheRoutinesToTheBuilderUnlessTheUpdateIsRefused) {
  add_routine(chat_id(910));
  add_routine(chat_id(911));
  const std::string row = agent_row();
  // Combines a change that would hand over routines with one that is refused: 5'001 against the
  // stored 5'000. Finding no wait documents afterwards shows that the refusal left nothing behind.
  const AgentProfile moved_in_time = edited([](AgentProfile& p) {
    p.engine = AgentEngine::ClaudeCode;
    p.created_at_unix_ms = 5'001;
  });
  // Lambdas give both functions one signature; the second also accepts archive limits, left at
  // their defaults here.
  const std::vector<std::function<DbResult<bool>(const Database&, const AgentProfile&)>> updates = {
      [](const Database& d, const AgentProfile& p) { return update_agent_profile(d, p); },
      [](const Database& d, const AgentProfile& p) { return update_agent_profile_and_owned_chats(d, p); },
  };
  for (const auto& update : updates) {
    EXPECT_EQ(refusal(error_of(update(database(), moved_in_time))),
              "An agent's identity and creation time cannot be changed.");
    EXPECT_EQ(agent_row(), row);
    EXPECT_EQ(wait_documents(), 0);
  }

  auto switched = update_agent_profile(database(), edited([](AgentProfile& p) { p.engine = AgentEngine::ClaudeCode; }));
  ASSERT_TRUE(switched.has_value() && *switched);
  EXPECT_EQ(wait_documents(), 2);
  EXPECT_EQ(text("SELECT document_json FROM documents WHERE key = 'legacy-routine-account-wait:" +
                 chat_id(910).to_string() + "'"),
            R"({"schemaVersion":2,"state":"builderOwned","wait":null,"digest":null})");
  // With two documents counted above, a minimum of 2 means that neither has a lower version.
  EXPECT_EQ(count("SELECT min(schema_version) FROM documents WHERE key LIKE 'legacy-routine-account-wait:%'"), 2);
}

TEST_F(AgentProfileUpdate, ANewerRowIsNeverRewritten) {
  exec("UPDATE agents SET profile_schema_version = 2 WHERE id = '" + agent_.to_string() + "'");
  const std::string row = agent_row();
  const AgentProfile renamed = edited([](AgentProfile& p) { p.name = "Renamed"; });
  EXPECT_EQ(refusal(error_of(update_agent_profile(database(), renamed))), "newer");
  EXPECT_EQ(refusal(error_of(update_agent_profile_and_owned_chats(database(), renamed))), "newer");
  EXPECT_EQ(agent_row(), row);
}

TEST_F(AgentProfileUpdate, OwnedChatsFollowAChatEngineAndKeepTheirUpdateTimes) {
  // Different update times expose an update that stamps all chats alike.
  store(agent_thread(chat_id(1), agent_, 2'000));
  store(agent_thread(chat_id(2), agent_, 3'000));
  store(agent_thread(chat_id(3), other_agent_, 4'000));
  store(general_thread(chat_id(4)));
  // Chats that must stay byte for byte the same: one owned by the other Agent and one general
  // chat.
  const std::string foreign_rows = text("SELECT group_concat(id || hex(payload)) FROM chat_threads WHERE id IN ('" +
                                        chat_id(3).to_string() + "', '" + chat_id(4).to_string() + "')");

  auto updated = update_agent_profile_and_owned_chats(
      database(), edited([](AgentProfile& p) { p.engine = AgentEngine::ClaudeCode; }));
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
  EXPECT_TRUE(*updated);
  for (const auto& [id, updated_at] : {std::pair{chat_id(1), 2'000}, std::pair{chat_id(2), 3'000}}) {
    const domain::ChatThread thread = stored_thread(id);
    EXPECT_EQ(thread.provider, AgentEngine::ClaudeCode);
    EXPECT_EQ(thread.updated_at_unix_ms, updated_at);
    // The update time is kept in the payload and in a column, and the two must agree, so both are
    // checked.
    EXPECT_EQ(count("SELECT updated_at_unix_ms FROM chat_threads WHERE id = '" + id.to_string() + "'"), updated_at);
  }
  EXPECT_EQ(text("SELECT group_concat(id || hex(payload)) FROM chat_threads WHERE id IN ('" + chat_id(3).to_string() +
                 "', '" + chat_id(4).to_string() + "')"),
            foreign_rows);
  // Rewritten payloads differ in size, so the stored totals must have moved with them.
  expect_consistent_totals();
}

TEST_F(AgentProfileUpdate, ASwitchToAnEngineThatCannotChatLeavesTheChatsListedAsTheyWere) {
  store(agent_thread(chat_id(1), agent_));
  store(agent_thread(chat_id(2), agent_));
  const std::string before = chat_tables();
  auto updated =
      update_agent_profile_and_owned_chats(database(), edited([](AgentProfile& p) { p.engine = AgentEngine::Gemini; }));
  ASSERT_TRUE(updated.has_value()) << updated.error().to_string();
  EXPECT_TRUE(*updated);
  // The column holds JSON text, so the quotes are part of the value.
  EXPECT_EQ(text("SELECT engine_json FROM agents WHERE id = '" + agent_.to_string() + "'"), "\"gemini\"");
  EXPECT_EQ(chat_tables(), before);
  // The Agent and its chats now name different engines, which is the expected state after such a
  // switch.
  for (const core::Uuid& id : {chat_id(1), chat_id(2)}) EXPECT_EQ(stored_thread(id).provider, AgentEngine::Codex);
  EXPECT_EQ(count("SELECT count(*) FROM chat_thread_summaries"), 2);
}

TEST_F(AgentProfileUpdate, AnUpdateThatChangesNoChatRewritesOnlyTheAgent) {
  store(agent_thread(chat_id(1), agent_));
  const std::string before = chat_tables();
  auto updated =
      update_agent_profile_and_owned_chats(database(), edited([](AgentProfile& p) { p.name = "Ledger II"; }));
  ASSERT_TRUE(updated.has_value() && *updated);
  EXPECT_EQ(chat_tables(), before);
  EXPECT_EQ(text("SELECT name FROM agents WHERE id = '" + agent_.to_string() + "'"), "Ledger II");
}

TEST_F(AgentProfileUpdate, OneUnusableChatLeavesTheAgentAndEveryChatAsTheyWere) {
  struct Damage {
    std::string name;
    std::function<void()> put;
  };
  const std::vector<Damage> damages = {
      {"a chat whose payload names another Agent",
       [&] {
         // put_row takes the column values apart from the payload, so they can disagree. Here the
         // row belongs to agent_ while its payload names other_agent_.
         put_row(chat_id(5).to_string(), agent_.to_string(), 2'000,
                 domain::write_chat_thread_json(agent_thread(chat_id(5), other_agent_)));
       }},
      {"a chat whose update time disagrees with its row",
       [&] {
         // Only the time is off: 2'001 in the column against 2'000 in the thread.
         put_row(chat_id(5).to_string(), agent_.to_string(), 2'001,
                 domain::write_chat_thread_json(agent_thread(chat_id(5), agent_)));
       }},
      {"a chat whose id disagrees with its row",
       [&] {
         put_row(chat_id(5).to_string(), agent_.to_string(), 2'000,
                 domain::write_chat_thread_json(agent_thread(chat_id(6), agent_)));
       }},
  };
  // Sound chats numbered on both sides of the damaged 5, so that rewriting some of them before
  // meeting the damage would show up in the comparison.
  store(agent_thread(chat_id(1), agent_));
  store(agent_thread(chat_id(9), agent_));
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    // Clears the damage of the previous round, which used the same id; the first round deletes
    // nothing.
    exec("DELETE FROM chat_threads WHERE id = '" + chat_id(5).to_string() + "'");
    damage.put();
    // Taken after the damage is put in, so the baseline includes the bad row.
    const std::string chats = chat_tables();
    const std::string row = agent_row();
    auto updated = update_agent_profile_and_owned_chats(
        database(), edited([](AgentProfile& p) { p.engine = AgentEngine::ClaudeCode; }));
    EXPECT_EQ(refusal(error_of(updated)), "unreadable");
    EXPECT_EQ(chat_tables(), chats);
    EXPECT_EQ(agent_row(), row);
  }
}

TEST_F(AgentProfileUpdate, TheArchiveLimitsAndANewerArchiveRollBackTheUpdate) {
  store(agent_thread(chat_id(1), agent_));
  store(agent_thread(chat_id(2), agent_));
  const std::string chats = chat_tables();
  const std::string row = agent_row();
  const AgentProfile switched = edited([](AgentProfile& p) { p.engine = AgentEngine::ClaudeCode; });
  // Both limits come from the current sizes, so each call can block one limit and double the
  // other. With two chats of 300 bytes, total is 600 and largest 300; growth to 306 each passes a
  // chat limit of 600 but makes 612 in total.
  const std::int64_t total = count("SELECT payload_bytes FROM chat_archive_totals");
  const std::int64_t largest = count("SELECT max(length(payload)) FROM chat_threads");

  // The chats grow a little when they change engine, which the live total
  // has no room for.
  EXPECT_EQ(refusal(error_of(update_agent_profile_and_owned_chats(
                database(), switched, {.max_thread_payload_bytes = largest * 2, .max_live_payload_bytes = total}))),
            "The chat archive is too large.");
  // The reverse case: the total has room, but a chat already at the largest size may not grow.
  EXPECT_EQ(refusal(error_of(update_agent_profile_and_owned_chats(
                database(), switched, {.max_thread_payload_bytes = largest, .max_live_payload_bytes = total * 2}))),
            "A chat exceeded the safe archive size limit.");
  EXPECT_EQ(chat_tables(), chats);
  EXPECT_EQ(agent_row(), row);

  // Comes last, so the limit refusals above are not masked by the version refusal. The Agent row
  // itself is still current; the archive alone causes "newer".
  exec("UPDATE chat_archive_metadata SET value = '2' WHERE key = 'schema_version'");
  EXPECT_EQ(refusal(error_of(update_agent_profile_and_owned_chats(database(), switched))), "newer");
  EXPECT_EQ(agent_row(), row);
}

}  // namespace
}  // namespace vz::persistence::agent_update_test
