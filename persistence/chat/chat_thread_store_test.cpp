#include "persistence/chat/chat_thread_store.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/crypto.hpp"
#include "persistence/chat/chat_store_test_support.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/settings_store_test_fixture.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/thread_count.hpp"

namespace vz::persistence::chat_testing {
namespace {

using domain::AppErrorKind;
using domain::ChatThread;
using vz::testing::error_of;

class ChatThreadStore : public ChatStoreFile {};

std::string payload_of(const ChatThread& thread) { return domain::write_chat_thread_json(thread); }

TEST_F(ChatThreadStore, CompareAndSwapInsertsReplacesAndDeletesWithTheTriggersKeepingUp) {
  const core::Uuid id = chat_id(1);
  const ChatThread first = general_thread(id);
  const ChatThread second = with_reply(first);
  const ChatThread third = with_reply(second, "another reply");

  // Insert: the summary and the totals follow in the same transaction.
  EXPECT_EQ(outcome(replace(id, std::nullopt, first)), "true");
  EXPECT_EQ(count("SELECT thread_count FROM chat_archive_totals"), 1);
  EXPECT_EQ(count("SELECT payload_bytes FROM chat_archive_totals"), std::ssize(payload_of(first)));
  EXPECT_EQ(text("SELECT title FROM chat_thread_summaries"), "A chat");
  EXPECT_EQ(loaded(id), std::optional<ChatThread>(first));

  // A caller who believes no row exists, or who saw an older thread, loses.
  std::string before = chat_tables();
  EXPECT_EQ(outcome(replace(id, std::nullopt, second)), "false");
  EXPECT_EQ(outcome(replace(id, second, third)), "false");
  EXPECT_EQ(chat_tables(), before);

  // Replace: the row, its summary and the total move to the new thread.
  EXPECT_EQ(outcome(replace(id, first, second)), "true");
  EXPECT_EQ(loaded(id), std::optional<ChatThread>(second));
  EXPECT_EQ(count("SELECT updated_at_unix_ms FROM chat_thread_summaries"), second.updated_at_unix_ms);
  expect_consistent_totals();

  // A stale revision after the replace.
  before = chat_tables();
  EXPECT_EQ(outcome(replace(id, first, third)), "false");
  EXPECT_EQ(chat_tables(), before);

  // Delete, by an absent next and by a next without items.
  EXPECT_EQ(outcome(replace(id, second, std::nullopt)), "true");
  EXPECT_EQ(loaded(id), std::optional<ChatThread>());
  expect_consistent_totals();
  EXPECT_EQ(count("SELECT thread_count + payload_bytes FROM chat_archive_totals"), 0);
  store(first);
  ChatThread emptied = first;
  emptied.items.clear();
  EXPECT_EQ(outcome(replace(id, first, emptied)), "true");
  EXPECT_EQ(count("SELECT count(*) FROM chat_threads"), 0);

  // Nothing expected and nothing to store, with no row: nothing to do.
  EXPECT_EQ(outcome(replace(id, std::nullopt, std::nullopt)), "true");
  // A thread expected where there is none.
  EXPECT_EQ(outcome(replace(id, first, second)), "false");
  expect_consistent_totals();
}

TEST_F(ChatThreadStore, SeveralCompareAndSwapsCommitTogetherOrNotAtAll) {
  const ChatThread first = general_thread(chat_id(1));
  const ChatThread second = general_thread(chat_id(2));
  store(first);
  store(second);
  ChatThread first_placed = first;
  first_placed.tab_order = 1.0;
  ChatThread second_placed = second;
  second_placed.tab_order = 0.0;

  // One stale snapshot among them: nothing is written, not even the ones
  // before it.
  const std::string before = chat_tables();
  std::vector<ChatThreadReplacement> stale = {{first.id, first, first_placed},
                                              {second.id, with_reply(second), second_placed}};
  EXPECT_EQ(outcome(replace_chat_threads_checked(database(), stale)), "false");
  EXPECT_EQ(chat_tables(), before);
  // A refusal of the last one rolls the first back too.
  ChatThread renamed = second_placed;
  renamed.created_at_unix_ms += 1;
  std::vector<ChatThreadReplacement> refused = {{first.id, first, first_placed}, {second.id, second, renamed}};
  EXPECT_EQ(error_of(replace_chat_threads_checked(database(), refused)).sentence(),
            "A chat thread's identity and creation time cannot be changed.");
  EXPECT_EQ(chat_tables(), before);

  std::vector<ChatThreadReplacement> both = {{first.id, first, first_placed}, {second.id, second, second_placed}};
  EXPECT_EQ(outcome(replace_chat_threads_checked(database(), both)), "true");
  EXPECT_EQ(loaded(first.id), std::optional<ChatThread>(first_placed));
  EXPECT_EQ(loaded(second.id), std::optional<ChatThread>(second_placed));
  EXPECT_EQ(count("SELECT count(*) FROM chat_thread_summaries WHERE tab_order IS NOT NULL"), 2);
  expect_consistent_totals();
  EXPECT_EQ(outcome(replace_chat_threads_checked(database(), {})), "true");
}

TEST_F(ChatThreadStore, RefusalsLeaveTheDatabaseAsItWas) {
  const core::Uuid agent = chat_id(900);
  add_agent(agent);
  const ChatThread stored = general_thread(chat_id(1));
  store(stored);
  const ChatThread agents_chat = agent_thread(chat_id(2), agent);
  store(agents_chat);
  const auto agent_bytes = static_cast<std::int64_t>(payload_of(agents_chat).size());

  ChatThread other_id = with_reply(stored);
  other_id.id = chat_id(3);
  ChatThread no_items = stored;
  no_items.items.clear();
  ChatThread untitled = with_reply(stored);
  untitled.title.clear();
  ChatThread recreated = with_reply(stored);
  recreated.created_at_unix_ms = 1'500;
  ChatThread orphan = general_thread(chat_id(4));
  orphan.profile_id = chat_id(901);
  // The stored thread's Agent exists; the one it would move to does not.
  ChatThread moved_to_missing_agent = with_reply(agents_chat);
  moved_to_missing_agent.profile_id = chat_id(901);
  const auto payload_bytes = static_cast<std::int64_t>(payload_of(with_reply(stored)).size());

  struct Case {
    const char* name;
    core::Uuid id;
    std::optional<ChatThread> expected;
    std::optional<ChatThread> next;
    ChatThreadLimits limits;
    std::string_view sentence;  // empty: the domain's own
  };
  const Case cases[] = {
      {"nil id", core::Uuid(), stored, with_reply(stored), {}, "Chat thread identifiers must not be empty."},
      {"next under another id", stored.id, stored, other_id, {}, "A chat update must preserve its identifier."},
      {"expected without items",
       stored.id,
       no_items,
       with_reply(stored),
       {},
       "An expected chat snapshot must be persisted."},
      {"next fails its checks", stored.id, stored, untitled, {}, ""},
      {"creation time changed",
       stored.id,
       stored,
       recreated,
       {},
       "A chat thread's identity and creation time cannot be changed."},
      {"owning Agent missing", orphan.id, std::nullopt, orphan, {}, "The agent no longer exists."},
      {"moved to a missing Agent",
       agents_chat.id,
       agents_chat,
       moved_to_missing_agent,
       {},
       "The agent no longer exists."},
      {"thread over its byte limit",
       stored.id,
       stored,
       with_reply(stored),
       {.max_thread_payload_bytes = payload_bytes - 1},
       "A chat exceeded the safe archive size limit."},
      {"live total over its limit",
       stored.id,
       stored,
       with_reply(stored),
       {.max_live_payload_bytes = agent_bytes + payload_bytes - 1},
       "The chat archive is too large."},
  };
  const std::string before = chat_tables();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AppError error = error_of(replace(c.id, c.expected, c.next, ArchivedThreads::Ignore, c.limits));
    EXPECT_EQ(error.kind(), AppErrorKind::InvalidRequest);
    if (!c.sentence.empty()) {
      EXPECT_EQ(error.sentence(), c.sentence);
    }
    EXPECT_EQ(chat_tables(), before);
  }
}

// Threads with large transcripts have both sides of the compare-and-swap
// prepared at once; the outcomes and the order of refusals are those of
// small ones.
TEST_F(ChatThreadStore, LargeThreadsCompareAndSwapAsSmallOnesDo) {
  const std::string text(300 * 1024, 'x');
  const ChatThread first = with_reply(general_thread(chat_id(1)), text);
  const ChatThread second = with_reply(first, text);
  const ChatThread third = with_reply(second, text);
  EXPECT_EQ(outcome(replace(first.id, std::nullopt, first)), "true");
  EXPECT_EQ(outcome(replace(first.id, first, second)), "true");
  EXPECT_EQ(loaded(first.id), std::optional<ChatThread>(second));
  const std::string before = chat_tables();
  EXPECT_EQ(outcome(replace(first.id, first, third)), "false");
  EXPECT_EQ(chat_tables(), before);

  // Both sides refused: the expected thread's refusal is the one reported.
  ChatThread no_items = second;
  no_items.items.clear();
  const auto third_bytes = static_cast<std::int64_t>(payload_of(third).size());
  EXPECT_EQ(error_of(replace(first.id, no_items, third, ArchivedThreads::Ignore,
                             {.max_thread_payload_bytes = third_bytes - 1}))
                .sentence(),
            "An expected chat snapshot must be persisted.");
  EXPECT_EQ(
      error_of(replace(first.id, second, third, ArchivedThreads::Ignore, {.max_thread_payload_bytes = third_bytes - 1}))
          .sentence(),
      "A chat exceeded the safe archive size limit.");
  EXPECT_EQ(chat_tables(), before);
  EXPECT_EQ(outcome(replace(first.id, second, third)), "true");
  expect_consistent_totals();
}

// The two sides of a large compare-and-swap are prepared on the blocking
// pool the write runs on, the writing thread taking part: no thread of its
// own is started.
TEST_F(ChatThreadStore, LargeThreadsArePreparedOnTheirPool) {
  const std::string text(300 * 1024, 'x');
  const ChatThread first = with_reply(general_thread(chat_id(1)), text);
  const ChatThread second = with_reply(first, text);
  EXPECT_EQ(outcome(replace(first.id, std::nullopt, first)), "true");
  core::BlockingPool pool(3);
  const std::size_t before = vz::testing::thread_count();
  std::string written;
  const std::size_t peak = vz::testing::peak_threads_while(pool, [&] { written = outcome(replace(first.id, first, second)); });
  EXPECT_EQ(written, "true");
  EXPECT_EQ(peak, before);
  EXPECT_EQ(loaded(first.id), std::optional<ChatThread>(second));
}

// The store's own limits are far too large for a test to build threads of
// (256 MiB each), so the edges of the thread limit are shown through the
// limits seam; the live limit is shown at its real size through the
// recorded total, which is what every write checks.
TEST_F(ChatThreadStore, ByteLimitsTakeTheEdgeAndRefuseOneByteMore) {
  const ChatThread a = general_thread(chat_id(1));
  const ChatThread b = general_thread(chat_id(2));
  const auto a_bytes = static_cast<std::int64_t>(payload_of(a).size());
  const auto b_bytes = static_cast<std::int64_t>(payload_of(b).size());

  EXPECT_EQ(error_of(replace(a.id, std::nullopt, a, ArchivedThreads::Ignore, {.max_thread_payload_bytes = a_bytes - 1}))
                .sentence(),
            "A chat exceeded the safe archive size limit.");
  EXPECT_EQ(outcome(replace(a.id, std::nullopt, a, ArchivedThreads::Ignore, {.max_thread_payload_bytes = a_bytes})),
            "true");

  EXPECT_EQ(error_of(replace(b.id, std::nullopt, b, ArchivedThreads::Ignore,
                             {.max_live_payload_bytes = a_bytes + b_bytes - 1}))
                .sentence(),
            "The chat archive is too large.");
  EXPECT_EQ(
      outcome(replace(b.id, std::nullopt, b, ArchivedThreads::Ignore, {.max_live_payload_bytes = a_bytes + b_bytes})),
      "true");
  // A replacement counts the new payload instead of the old one.
  const ChatThread a2 = with_reply(a);
  const auto a2_bytes = static_cast<std::int64_t>(payload_of(a2).size());
  EXPECT_EQ(outcome(replace(a.id, a, a2, ArchivedThreads::Ignore, {.max_live_payload_bytes = a2_bytes + b_bytes})),
            "true");
  expect_consistent_totals();

  // The real live limit, 536,870,912 bytes, met exactly and passed by one.
  const ChatThread c = general_thread(chat_id(3));
  const auto c_bytes = static_cast<std::int64_t>(payload_of(c).size());
  exec("UPDATE chat_archive_totals SET payload_bytes = " + std::to_string(536'870'912 - c_bytes + 1));
  EXPECT_EQ(error_of(replace(c.id, std::nullopt, c)).sentence(), "The chat archive is too large.");
  exec("UPDATE chat_archive_totals SET payload_bytes = " + std::to_string(536'870'912 - c_bytes));
  EXPECT_EQ(outcome(replace(c.id, std::nullopt, c)), "true");
  // A recorded total above the limit is damage, not a full archive.
  exec("UPDATE chat_archive_totals SET payload_bytes = 536870913");
  EXPECT_EQ(error_of(replace(c.id, c, with_reply(c))).kind(), AppErrorKind::PersistedDataInvalid);
}

// The summary trigger inserts with OR IGNORE, so a stored thread that broke
// a CHECK of the summary table would be listed nowhere. The thread's own
// validation keeps every such thread out of the store: one case per CHECK.
TEST_F(ChatThreadStore, NoStoredThreadCanBreakASummaryCheck) {
  const core::Uuid agent = chat_id(900);
  add_agent(agent);
  ChatThread many_places = agent_thread(chat_id(10), agent);
  many_places.places.clear();
  for (int i = 0; i < 65; ++i) many_places.places.push_back("/srv/place-" + std::to_string(i));
  ChatThread untitled = general_thread(chat_id(11));
  untitled.title.clear();
  ChatThread long_title = general_thread(chat_id(12));
  long_title.title = std::string(4'097, 'x');
  ChatThread not_chat = general_thread(chat_id(13));
  not_chat.provider = domain::AgentEngine::Gemini;
  ChatThread before_epoch = general_thread(chat_id(14));
  before_epoch.created_at_unix_ms = -1;
  ChatThread backwards = general_thread(chat_id(15));
  backwards.updated_at_unix_ms = 999;

  struct Case {
    const char* check;
    ChatThread thread;
  };
  const Case cases[] = {
      {"place_count BETWEEN 0 AND 64", many_places}, {"title of at least 1 byte", untitled},
      {"title of at most 4,096 bytes", long_title},  {"provider among the chat engines", not_chat},
      {"created_at_unix_ms >= 0", before_epoch},     {"updated_at_unix_ms >= created_at_unix_ms", backwards},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.check);
    EXPECT_EQ(error_of(replace(c.thread.id, std::nullopt, c.thread)).kind(), AppErrorKind::InvalidRequest);
  }
  EXPECT_EQ(count("SELECT count(*) FROM chat_threads"), 0);

  // status, has_content and pinned cannot take a value outside their CHECK:
  // every status, a stored thread always has items, and a pin is a flag.
  int n = 20;
  for (auto status : {domain::ChatThreadStatus::Idle, domain::ChatThreadStatus::Running,
                      domain::ChatThreadStatus::Waiting, domain::ChatThreadStatus::Error}) {
    ChatThread thread = general_thread(chat_id(n++));
    thread.status = status;
    thread.pinned = status == domain::ChatThreadStatus::Error;
    store(thread);
  }
  expect_consistent_totals();
  EXPECT_EQ(count("SELECT count(*) FROM chat_thread_summaries WHERE has_content = 1"), 4);
  EXPECT_EQ(count("SELECT count(*) FROM chat_thread_summaries WHERE pinned = 1"), 1);
}

TEST_F(ChatThreadStore, AnUpperCaseAliasCannotHideOrDuplicateAThread) {
  const ChatThread thread = general_thread(lettered_id(1));
  const std::string upper = upper_case_text(thread.id);
  put_row(upper, std::nullopt, thread.updated_at_unix_ms, payload_of(thread));
  const std::string before = chat_tables();
  EXPECT_EQ(error_of(load_chat_thread(database(), thread.id)).kind(), AppErrorKind::PersistedDataInvalid);
  // The write does not slip a second row in beside the alias.
  EXPECT_EQ(error_of(replace(thread.id, std::nullopt, thread)).kind(), AppErrorKind::PersistedDataInvalid);
  EXPECT_EQ(chat_tables(), before);

  // Two rows of one id in different case.
  exec("DELETE FROM chat_threads");
  put_row(thread.id.to_string(), std::nullopt, thread.updated_at_unix_ms, payload_of(thread));
  EXPECT_EQ(loaded(thread.id), std::optional<ChatThread>(thread));
  put_row(upper, std::nullopt, thread.updated_at_unix_ms, payload_of(thread));
  EXPECT_EQ(error_of(load_chat_thread(database(), thread.id)).kind(), AppErrorKind::PersistedDataInvalid);
  EXPECT_EQ(error_of(replace(thread.id, thread, with_reply(thread))).kind(), AppErrorKind::PersistedDataInvalid);
}

TEST_F(ChatThreadStore, AnArchivedIdBlocksTheGuardedWriteInAnyCase) {
  const ChatThread thread = general_thread(lettered_id(2));
  exec("INSERT INTO archived_chat_threads VALUES ('" + upper_case_text(thread.id) +
       "', NULL, 1, 5, printf('%.*c', 64, 'a'), x'7b7d')");
  EXPECT_EQ(outcome(replace(thread.id, std::nullopt, thread, ArchivedThreads::Skip)), "false");
  EXPECT_EQ(count("SELECT count(*) FROM chat_threads"), 0);
  EXPECT_EQ(outcome(replace(thread.id, std::nullopt, thread, ArchivedThreads::Ignore)), "true");
}

TEST_F(ChatThreadStore, EveryReadRefusesADamagedRow) {
  const core::Uuid agent = chat_id(900);
  add_agent(agent);
  const std::string upper_agent = "00000000-0000-4000-8000-00000000ABCD";
  exec("INSERT INTO agents (id, name, engine_json, purpose, created_at_unix_ms) VALUES ('" + upper_agent +
       "', 'Upper', '\"codex\"', '', 1), ('00000000-0000-0000-0000-000000000000', 'Nil', '\"codex\"', '', 1)");
  const core::Uuid id = lettered_id(3);
  const std::string id_text = id.to_string();
  const ChatThread good = general_thread(id);
  const std::string good_payload = payload_of(good);

  auto payload_with = [&](auto change) {
    ChatThread thread = good;
    change(thread);
    return payload_of(thread);
  };
  struct Case {
    const char* damage;
    std::string id;
    std::optional<std::string> profile;
    std::int64_t updated;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"id not canonical", upper_case_text(id), std::nullopt, 2'000, good_payload},
      {"profile id not canonical", id_text, upper_agent, 2'000,
       payload_with([&](ChatThread& t) { t.profile_id = core::Uuid::parse(upper_agent); })},
      {"profile id nil", id_text, "00000000-0000-0000-0000-000000000000", 2'000, good_payload},
      {"payload of one byte", id_text, std::nullopt, 2'000, "{"},
      {"payload that does not parse", id_text, std::nullopt, 2'000, R"({"id": broken)"},
      {"payload with an unknown member", id_text, std::nullopt, 2'000,
       good_payload.substr(0, good_payload.size() - 1) + R"(,"extra":1})"},
      {"payload that does not validate", id_text, std::nullopt, 2'000,
       payload_with([](ChatThread& t) { t.places = {"relative/path"}; })},
      {"payload of another thread", id_text, std::nullopt, 2'000,
       payload_with([](ChatThread& t) { t.id = chat_id(2); })},
      {"payload owned, column not", id_text, std::nullopt, 2'000,
       payload_with([&](ChatThread& t) { t.profile_id = agent; })},
      {"column owned, payload not", id_text, agent.to_string(), 2'000, good_payload},
      {"update time disagrees", id_text, std::nullopt, 2'001, good_payload},
      {"no items", id_text, std::nullopt, 2'000, payload_with([](ChatThread& t) { t.items.clear(); })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    exec("DELETE FROM chat_threads");
    put_row(c.id, c.profile, c.updated, c.payload);
    const std::string before = chat_tables();
    EXPECT_EQ(error_of(load_chat_thread(database(), id)).kind(), AppErrorKind::PersistedDataInvalid);
    EXPECT_EQ(error_of(replace(id, std::nullopt, good)).kind(), AppErrorKind::PersistedDataInvalid);
    EXPECT_EQ(chat_tables(), before);
  }
}

TEST_F(ChatThreadStore, AThreadWhoseAgentIsGoneOrUnreadableIsNotRead) {
  const core::Uuid agent = chat_id(900);
  add_agent(agent);
  const ChatThread thread = agent_thread(chat_id(1), agent);
  store(thread);
  // A profile of a newer build is passed on as such.
  exec("UPDATE agents SET profile_schema_version = 2, profile_json = '{}'");
  EXPECT_EQ(error_of(load_chat_thread(database(), thread.id)).kind(), AppErrorKind::UnsupportedSchema);
  exec("UPDATE agents SET profile_schema_version = 1, profile_json = '{\"broken\":1}'");
  EXPECT_EQ(error_of(load_chat_thread(database(), thread.id)).kind(), AppErrorKind::PersistedDataInvalid);
  // The cascade would take the thread with its Agent; without it the
  // thread is an orphan, which no read accepts.
  exec("DROP TRIGGER agents_cascade_chat_threads; DELETE FROM agents");
  EXPECT_EQ(error_of(load_chat_thread(database(), thread.id)).kind(), AppErrorKind::PersistedDataInvalid);
}

TEST_F(ChatThreadStore, TheArchiveSchemaVersionGatesEveryReadAndWrite) {
  const ChatThread thread = general_thread(chat_id(1));
  store(thread);
  struct Case {
    const char* sql;
    AppErrorKind kind;
  };
  const Case cases[] = {
      {"UPDATE chat_archive_metadata SET value = '2' WHERE key = 'schema_version'", AppErrorKind::UnsupportedSchema},
      {"UPDATE chat_archive_metadata SET value = '0' WHERE key = 'schema_version'", AppErrorKind::PersistedDataInvalid},
      {"UPDATE chat_archive_metadata SET value = 'x' WHERE key = 'schema_version'", AppErrorKind::PersistedDataInvalid},
      {"DELETE FROM chat_archive_metadata WHERE key = 'schema_version'", AppErrorKind::PersistedDataInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    exec("INSERT OR REPLACE INTO chat_archive_metadata VALUES ('schema_version', '1')");
    exec(c.sql);
    EXPECT_EQ(error_of(load_chat_thread(database(), thread.id)).kind(), c.kind);
    EXPECT_EQ(error_of(replace(thread.id, thread, with_reply(thread))).kind(), c.kind);
  }
  EXPECT_EQ(count("SELECT updated_at_unix_ms FROM chat_threads"), thread.updated_at_unix_ms);
}

TEST_F(ChatThreadStore, PluginResultsAreStoredRedactedAndCompareRedacted) {
  ChatThread thread = general_thread(chat_id(1));
  domain::ChatItem tool = chat_item("tool-1", "the contact list");
  tool.kind = domain::ChatItemKind::Tool;
  tool.tool_name = "mcp__notion__search";
  tool.detail = "query";
  thread.items.push_back(tool);
  store(thread);
  EXPECT_EQ(count("SELECT instr(CAST(payload AS TEXT), 'the contact list') FROM chat_threads"), 0);

  ChatThread redacted = thread;
  redacted.redact_plugin_results();
  EXPECT_EQ(loaded(thread.id), std::optional<ChatThread>(redacted));
  // The caller's copy still holds the result in full and still matches.
  EXPECT_EQ(outcome(replace(thread.id, thread, with_reply(thread))), "true");
  EXPECT_EQ(chat_payload_revision(thread).value(), chat_payload_revision(redacted).value());
  EXPECT_EQ(chat_payload_revision(redacted).value(), core::sha256_hex(std::string_view(payload_of(redacted))));
}

TEST_F(ChatThreadStore, TheAgentTriggersBackTheOwnershipCheck) {
  const core::Uuid agent = chat_id(900);
  const ChatThread owned = agent_thread(chat_id(1), agent);
  // Without the store's check the trigger refuses the row.
  {
    auto guard = database().lock();
    auto insert = (*guard)->prepare("INSERT INTO chat_threads VALUES (?1, ?2, 2000, ?3)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind_all(owned.id, agent, Blob{payload_of(owned)}).has_value());
    const AppError error = error_of(insert->run());
    EXPECT_EQ(error.kind(), AppErrorKind::Database);
    EXPECT_NE(error.detail().find("owned chat profile missing"), std::string::npos);
  }

  // Deleting an Agent takes its chats, their summaries and their share of
  // the totals in the same statement.
  add_agent(agent);
  store(owned);
  store(agent_thread(chat_id(2), agent));
  store(general_thread(chat_id(3)));
  exec("DELETE FROM agents");
  EXPECT_EQ(count("SELECT count(*) FROM chat_threads"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM chat_thread_summaries WHERE profile_id IS NOT NULL"), 0);
  expect_consistent_totals();
}

TEST_F(ChatThreadStore, AttachmentQueriesMatchExactIdsInLiveAndArchivedPayloads) {
  const core::Uuid agent = chat_id(900);
  const core::Uuid attachment = chat_id(0x5000);
  add_agent(agent);
  ChatThread live = agent_thread(chat_id(1), agent);
  live.items[0].text = "see /staged/" + attachment.to_string() + "/content";
  store(live);
  const core::Uuid archived = lettered_id(2);
  exec("INSERT INTO archived_chat_threads VALUES ('" + archived.to_string() + "', '" + agent.to_string() +
       "', 1, 5, printf('%.*c', 64, 'a'), CAST('{\"x\":\"" + chat_id(0x6000).to_string() + "\"}' AS BLOB))");

  EXPECT_EQ(outcome(chat_attachment_referenced(database(), live.id, attachment)), "true");
  EXPECT_EQ(outcome(chat_attachment_referenced(database(), live.id, chat_id(0x6000))), "false");
  EXPECT_EQ(outcome(chat_attachment_referenced(database(), archived, chat_id(0x6000))), "true");
  EXPECT_EQ(outcome(chat_attachment_referenced(database(), archived, attachment)), "false");
  EXPECT_EQ(outcome(chat_attachment_thread_belongs_to_profile(database(), live.id, agent)), "true");
  EXPECT_EQ(outcome(chat_attachment_thread_belongs_to_profile(database(), archived, agent)), "true");
  EXPECT_EQ(outcome(chat_attachment_thread_belongs_to_profile(database(), live.id, chat_id(901))), "false");
  // Ids match exactly: an upper-case stored id is not this thread.
  exec("UPDATE archived_chat_threads SET id = upper(id)");
  EXPECT_EQ(outcome(chat_attachment_thread_belongs_to_profile(database(), archived, agent)), "false");
}

// A store opened through its service, on a pool of its own, as the
// application opens it.
class ChatThreadStoreService : public vz::persistence::testing::SettingsStoreTest {
 protected:
  // `use` on the writer, held for the call.
  void on_writer(const std::function<void(Connection&)>& use) {
    ConnectionGuard guard = writer();
    use(*guard);
  }
  // The stored payload; empty when no row is stored.
  std::string stored_payload() {
    std::string bytes;
    on_writer([&](Connection& connection) {
      auto query = connection.prepare("SELECT payload FROM chat_threads");
      ASSERT_TRUE(query.has_value());
      if (query->step().value_or(false)) bytes = std::string(query->column_bytes_view(0).value_or(""));
    });
    return bytes;
  }
};

TEST_F(ChatThreadStoreService, TheAsyncFormsRunOnTheBlockingPool) {
  const ChatThread thread = general_thread(chat_id(1));
  EXPECT_EQ(
      vz::testing::run_to_completion(replace_chat_thread_if_unchanged(service(), thread.id, std::nullopt, thread)),
      true);
  EXPECT_EQ(vz::testing::run_to_completion(load_chat_thread(service(), thread.id)).value(),
            std::optional<ChatThread>(thread));
  EXPECT_EQ(error_of(vz::testing::run_to_completion(load_chat_thread(service(), core::Uuid()))).sentence(),
            "Chat thread identifiers must not be empty.");
  EXPECT_EQ(outcome(chat_attachment_referenced(service(), thread.id, chat_id(7))), "false");
}

// A store of a running turn against the base it keeps (none, the thread it
// began on, then the mark of its own last store): the outcome string of
// replace_chat_thread_checked, and the base of its next store when written.
std::string running_swap(PersistenceService& service, const core::Uuid& id, RunningChatBase& base,
                         std::shared_ptr<const ChatThread> next) {
  auto written = vz::testing::run_to_completion(replace_running_chat_thread(service, id, base, std::move(next)));
  if (!written) return outcome(DbResult<bool>(std::unexpected(written.error())));
  if (!*written) return "false";
  base = **written;
  return "true";
}

// A running turn stores the same way as the checked store, and the
// writer's secure_delete setting is back after every store, whatever it
// was.
TEST_F(ChatThreadStoreService, RunningStoresSwapAsTheCheckedStoreAndLeaveSecureDeleteAsFound) {
  int turn = 0;
  auto current = std::make_shared<const ChatThread>(general_thread(chat_id(1)));
  RunningChatBase base = std::shared_ptr<const ChatThread>();
  ASSERT_EQ(running_swap(service(), chat_id(1), base, current), "true");
  for (const std::string value : {"ON", "OFF", "FAST"}) {
    exec("PRAGMA secure_delete = " + value);
    const std::int64_t setting = count("PRAGMA secure_delete");
    auto next = std::make_shared<const ChatThread>(with_reply(*current, std::string(8'000, 'a' + turn++)));
    RunningChatBase before = base;
    ASSERT_EQ(running_swap(service(), chat_id(1), base, next), "true") << value;
    EXPECT_EQ(count("PRAGMA secure_delete"), setting) << value << " after a store";
    EXPECT_EQ(vz::testing::run_to_completion(load_chat_thread(service(), chat_id(1))).value(),
              std::optional<ChatThread>(*next));
    // A run whose base is no longer stored loses, and changes nothing.
    EXPECT_EQ(running_swap(service(), chat_id(1), before, std::make_shared<const ChatThread>(with_reply(*next))),
              "false")
        << value;
    EXPECT_EQ(count("PRAGMA secure_delete"), setting) << value << " after a refused store";
    EXPECT_EQ(vz::testing::run_to_completion(load_chat_thread(service(), chat_id(1))).value(),
              std::optional<ChatThread>(*next));
    current = next;
  }
  EXPECT_EQ(count("SELECT payload_bytes FROM chat_archive_totals"),
            std::ssize(domain::write_chat_thread_json(*current)));
  EXPECT_EQ(
      running_swap(service(), core::Uuid(), base, current),
      "error: input is invalid: Chat thread identifiers must not be empty. Chat thread identifiers must not be empty.");
}

// After its first store a run keeps only the mark of what it wrote, and
// its next store compares the stored row with it by hashing the row in
// pieces where it lies. The row is the run's thread byte for byte after
// every store; a row changed behind the run is still refused whichever
// piece changed, and a row holding the same thread in other bytes still
// counts as the thread, as when the run compared whole threads.
TEST_F(ChatThreadStoreService, RunningStoresKnowTheirLastRowByItsMark) {
  // Replies longer than one hashed piece, each with a marker at its start
  // and at its end, so a change can be put in the first, a middle or the
  // last piece of the payload.
  int turn = 0;
  const auto next_of = [&](const ChatThread& thread) {
    const std::string n = std::to_string(++turn);
    return std::make_shared<const ChatThread>(
        with_reply(thread, "head-" + n + std::string(300'000, 'a' + turn % 26) + "tail-" + n));
  };

  auto current = std::make_shared<const ChatThread>(general_thread(chat_id(1)));
  RunningChatBase base = std::shared_ptr<const ChatThread>();
  ASSERT_EQ(running_swap(service(), chat_id(1), base, current), "true");
  for (int i = 0; i < 2; ++i) {
    auto next = next_of(*current);
    ASSERT_EQ(running_swap(service(), chat_id(1), base, next), "true");
    ASSERT_TRUE(std::holds_alternative<ChatStoreMark>(base));
    EXPECT_TRUE(stored_payload() == domain::write_chat_thread_json(*next));
    current = next;
  }
  // A mark is of the id it was stored under.
  RunningChatBase kept = base;
  EXPECT_EQ(running_swap(service(), chat_id(2), kept, next_of(*current)),
            "error: input is invalid: A chat update must preserve its identifier. A chat update must preserve its "
            "identifier.");

  struct Behind {
    const char* name;
    std::string sql;      // run on the stored row; {n} is the current turn
    std::string outcome;  // of the run's next store, or how it begins
  };
  // (Payloads are compared as booleans: they are too long to print.)
  const Behind rows[] = {
      {"a byte of the first piece",
       "UPDATE chat_threads SET payload = CAST(replace(CAST(payload AS TEXT), "
       "'\"title\":\"A chat\"', '\"title\":\"B chat\"') AS BLOB)",
       "false"},
      {"a byte of a middle piece",
       "UPDATE chat_threads SET payload = CAST(replace(CAST(payload AS TEXT), 'head-{n}', 'HEAD-{n}') AS BLOB)",
       "false"},
      {"a byte of the last piece",
       "UPDATE chat_threads SET payload = CAST(replace(CAST(payload AS TEXT), 'tail-{n}', 'TAIL-{n}') AS BLOB)",
       "false"},
      {"a longer payload",
       "UPDATE chat_threads SET payload = CAST(replace(CAST(payload AS TEXT), 'tail-{n}', 'tail-{n}!') AS BLOB)",
       "false"},
      // The payload no longer agrees with its row: damage, as ever.
      {"the update time", "UPDATE chat_threads SET updated_at_unix_ms = updated_at_unix_ms + 1",
       "error: persisted data is invalid"},
      {"the row deleted", "DELETE FROM chat_threads", "false"},
      {"the same thread in other bytes",
       "UPDATE chat_threads SET payload = CAST('{ ' || substr(CAST(payload AS "
       "TEXT), 2) AS BLOB)",
       "true"},
  };
  for (const Behind& row : rows) {
    std::string sql = row.sql;
    for (std::size_t at; (at = sql.find("{n}")) != std::string::npos;) sql.replace(at, 3, std::to_string(turn));
    const std::string before = domain::write_chat_thread_json(*current);
    ASSERT_TRUE(stored_payload() == before) << row.name;
    on_writer([&](Connection& writer) {
      vz::persistence::testing::exec(writer, "DROP TABLE IF EXISTS kept_row");
      vz::persistence::testing::exec(writer, "CREATE TABLE kept_row AS SELECT * FROM chat_threads");
      vz::persistence::testing::exec(writer, sql);
    });
    const std::string changed = stored_payload();
    auto next = next_of(*current);
    RunningChatBase attempt = base;
    const std::string result = running_swap(service(), chat_id(1), attempt, next);
    EXPECT_TRUE(result.starts_with(row.outcome)) << row.name << ": " << result;
    if (row.outcome == "true") {
      EXPECT_TRUE(stored_payload() == domain::write_chat_thread_json(*next)) << row.name;
      base = attempt;
      current = next;
      continue;
    }
    EXPECT_TRUE(stored_payload() == changed) << row.name;
    // The row as the run stored it again: the run's next store goes through.
    on_writer([&](Connection& writer) {
      vz::persistence::testing::exec(writer, "DELETE FROM chat_threads");
      vz::persistence::testing::exec(writer, "INSERT INTO chat_threads SELECT * FROM kept_row");
    });
    EXPECT_EQ(running_swap(service(), chat_id(1), base, next), "true") << row.name;
    current = next;
  }
  EXPECT_EQ(vz::testing::run_to_completion(load_chat_thread(service(), chat_id(1))).value(),
            std::optional<ChatThread>(*current));
  on_writer([&](Connection& writer) {
    EXPECT_EQ(vz::persistence::testing::scalar(writer, "SELECT payload_bytes FROM chat_archive_totals"),
              std::ssize(domain::write_chat_thread_json(*current)));
    EXPECT_EQ(vz::persistence::testing::scalar(writer, "SELECT count(*) FROM chat_thread_summary_claims"), 0);
  });
}

// A turn's start loads the chat with the mark of the row it read, then
// stores the chat with its prompt against that mark. The mark is of the
// bytes as they lie (a hand-written form too), a row changed after the load
// is not overwritten, and the answer's mark carries on as a running turn's
// base.
TEST_F(ChatThreadStoreService, AStoreOnTheLoadedMarkWritesOnlyOverTheRowAsLoaded) {
  const auto load = [&] { return vz::testing::run_to_completion(load_chat_thread_with_mark(service(), chat_id(1))); };
  const auto store_on = [&](const ChatStoreMark& mark, const ChatThread& next) {
    return vz::testing::run_to_completion(
        replace_chat_thread_on_mark(service(), chat_id(1), mark, std::make_shared<const ChatThread>(next)));
  };

  EXPECT_EQ(load().value(), std::nullopt);
  const ChatThread first = general_thread(chat_id(1));
  ASSERT_EQ(vz::testing::run_to_completion(replace_chat_thread_if_unchanged(service(), first.id, std::nullopt, first)),
            true);
  // The same thread in other bytes, as a hand or an older build wrote it.
  exec("UPDATE chat_threads SET payload = CAST('{ ' || substr(CAST(payload AS TEXT), 2) AS BLOB)");
  auto loaded = load();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->thread, first);
  EXPECT_EQ((*loaded)->mark.payload_digest, core::sha256(std::string_view(stored_payload())));
  EXPECT_EQ((*loaded)->mark.payload_bytes, stored_payload().size());

  const ChatThread second = with_reply(first);
  auto written = store_on((*loaded)->mark, second);
  ASSERT_TRUE(written.has_value() && written->has_value());
  EXPECT_TRUE((*written)->payload_is_thread);
  EXPECT_TRUE(stored_payload() == domain::write_chat_thread_json(second));
  EXPECT_EQ((*written)->mark.payload_digest, core::sha256(std::string_view(stored_payload())));
  RunningChatBase base = (*written)->mark;
  const ChatThread third = with_reply(second, "a third reply");
  ASSERT_EQ(running_swap(service(), chat_id(1), base, std::make_shared<const ChatThread>(third)), "true");

  // Changed after the load: refused, and the row stays as the other writer left it.
  loaded = load();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  exec(
      "UPDATE chat_threads SET payload = CAST(replace(CAST(payload AS TEXT), 'a third reply', "
      "'a third rePly') AS BLOB)");
  const std::string behind = stored_payload();
  written = store_on((*loaded)->mark, with_reply(third));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, std::nullopt);
  EXPECT_TRUE(stored_payload() == behind);

  // A plugin's result is stored redacted: that payload is not the thread's own.
  loaded = load();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  ChatThread with_tool = (*loaded)->thread;
  domain::ChatItem tool = chat_item("tool-1", "the contact list");
  tool.kind = domain::ChatItemKind::Tool;
  tool.tool_name = "mcp__notion__search";
  with_tool.items.push_back(tool);
  written = store_on((*loaded)->mark, with_tool);
  ASSERT_TRUE(written.has_value() && written->has_value());
  EXPECT_FALSE((*written)->payload_is_thread);
  EXPECT_EQ(stored_payload().find("the contact list"), std::string::npos);
}

// A long chat's payload is hashed for its marks on a second thread, while
// the load reads it and while the store writes it: the marks are the same.
TEST_F(ChatThreadStoreService, ALongChatsMarksAreItsPayloadsDigests) {
  ChatThread first = general_thread(chat_id(1));
  for (int i = 0; i < 48; ++i) first.items.push_back(chat_item("long-" + std::to_string(i), std::string(8'192, 'x')));
  ASSERT_EQ(vz::testing::run_to_completion(replace_chat_thread_if_unchanged(service(), first.id, std::nullopt, first)),
            true);
  ASSERT_GT(stored_payload().size(), 256u * 1024u);
  auto loaded = vz::testing::run_to_completion(load_chat_thread_with_mark(service(), chat_id(1)));
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->thread, first);
  EXPECT_EQ((*loaded)->mark.payload_digest, core::sha256(std::string_view(stored_payload())));

  const ChatThread second = with_reply(first);
  auto written = vz::testing::run_to_completion(
      replace_chat_thread_on_mark(service(), chat_id(1), (*loaded)->mark, std::make_shared<const ChatThread>(second)));
  ASSERT_TRUE(written.has_value() && written->has_value());
  EXPECT_TRUE(stored_payload() == domain::write_chat_thread_json(second));
  EXPECT_EQ((*written)->mark.payload_digest, core::sha256(std::string_view(stored_payload())));
  RunningChatBase base = (*written)->mark;
  ASSERT_EQ(running_swap(service(), chat_id(1), base, std::make_shared<const ChatThread>(with_reply(second, "more"))),
            "true");
}

}  // namespace
}  // namespace vz::persistence::chat_testing
