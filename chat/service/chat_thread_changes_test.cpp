// Changing general chats and listing the history and the Agent rail, over a
// real main database file: drafts change in memory, stored chats by
// compare-and-swap, removals answer the history after them.

#include <algorithm>

#include <gtest/gtest.h>

#include "chat/service/chat_service.hpp"
#include "chat/service/chat_service_test_support.hpp"
#include "persistence/chat/chat_shelf.hpp"
#include "persistence/chat/chat_thread_setups.hpp"
#include "tests/support/error_of.hpp"

namespace vz::chat {
namespace {

using domain::AgentEngine;
using domain::ChatThread;
using domain::ChatThreadStatus;
using testing::chat_id;
using testing::general_thread;
using testing::id;
using testing::kind_of;
using testing::outcome;
using vz::testing::error_of;

constexpr std::string_view kPrivateKeyTitle = "-----BEGIN OPENSSH PRIVATE KEY----- notes";

class ChatThreadChanges : public testing::ChatServiceTest {
 protected:
  std::string revision_of(const ChatThread& thread) { return thread_revision(thread).value(); }

  // A fresh general draft; its view.
  ChatThreadView draft(ChatProviderView provider = ChatProviderView::Codex) {
    auto created = run(service_->create_general_chat_with_policy(provider, std::nullopt, DraftPolicy::Fresh));
    EXPECT_TRUE(created.has_value()) << kind_of(created.error());
    return created.value_or(ChatThreadView{});
  }
  void exec(const std::string& sql) {
    auto done = run(persistence_->write(
        [sql](persistence::Connection& db) -> persistence::DbResult<void> { return db.execute(sql); }));
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
  }
  std::int64_t count(const std::string& sql) {
    auto guard = persistence_->database().read_lock();
    auto query = (*guard)->prepare(sql);
    return query->single_int64().value();
  }
  // A last provider that no build writes: every general listing fails.
  void break_last_provider() {
    exec("INSERT OR REPLACE INTO chat_archive_metadata (key, value) VALUES ('last_provider', 'vim')");
  }
  ChatHistoryView history() {
    auto listed = run(service_->list_history());
    EXPECT_TRUE(listed.has_value()) << kind_of(listed.error());
    return listed.value_or(ChatHistoryView{});
  }
  static std::vector<core::Uuid> ids(const ChatHistoryView& view) {
    std::vector<core::Uuid> out;
    for (const auto& summary : view.summaries) out.push_back(summary.id);
    return out;
  }
};

TEST_F(ChatThreadChanges, RenamesChangeADraftInMemoryAndAStoredChatByCompareAndSwap) {
  const ChatThreadView created = draft();
  auto renamed = run(service_->rename_thread(created.id, created.revision, "Plans for Monday"));
  ASSERT_TRUE(renamed.has_value()) << kind_of(renamed.error());
  EXPECT_EQ(renamed->title, "Plans for Monday");
  EXPECT_NE(renamed->revision, created.revision);
  EXPECT_EQ(run(service_->load_thread(created.id))->title, "Plans for Monday");
  EXPECT_FALSE(stored(created.id).has_value()) << "a draft never reaches the store";

  const ChatThread thread = general_thread(chat_id(1));
  store(thread);
  const std::string seen = revision_of(thread);
  auto first = run(service_->rename_thread(thread.id, seen, "First"));
  ASSERT_TRUE(first.has_value()) << kind_of(first.error());
  EXPECT_EQ(outcome(run(service_->rename_thread(thread.id, seen, "Second"))), "chat_conflict");
  EXPECT_EQ(stored(thread.id)->title, "First");
  EXPECT_EQ(first->revision, revision_of(*stored(thread.id))) << "the answered revision is the stored one";

  // A credential in the title is refused before the chat is looked at.
  EXPECT_EQ(outcome(run(service_->rename_thread(chat_id(404), first->revision, std::string(kPrivateKeyTitle)))),
            "invalid_request: The chat title contains sensitive data.");
  EXPECT_EQ(outcome(run(service_->rename_thread(thread.id, "ABC", "x"))),
            "invalid_request: The chat revision is invalid.");
  EXPECT_EQ(outcome(run(service_->rename_thread(chat_id(404), first->revision, "x"))), "chat_not_found");
}

TEST_F(ChatThreadChanges, ALiveTurnRefusesEveryChange) {
  const ChatThread thread = general_thread(chat_id(1));
  store(thread);
  ChatThread working = thread;
  working.status = ChatThreadStatus::Running;
  add_run(working);
  const std::string seen = revision_of(thread);
  EXPECT_EQ(outcome(run(service_->rename_thread(thread.id, seen, "x"))), "chat_already_running");
  EXPECT_EQ(outcome(run(service_->set_pinned(thread.id, seen, true))), "chat_already_running");
  EXPECT_EQ(outcome(run(service_->configure_thread(thread.id, seen, ChatProviderView::Claude, std::nullopt,
                                                   domain::ChatRunMode::AcceptEdits, false, {}))),
            "chat_already_running");
  EXPECT_EQ(outcome(run(service_->archive_thread(thread.id, seen))), "chat_already_running");
  EXPECT_EQ(outcome(run(service_->delete_thread(thread.id, seen))), "chat_already_running");
  EXPECT_EQ(stored(thread.id), thread);
}

TEST_F(ChatThreadChanges, ConfiguringRemembersTheSetupForTheNextChat) {
  const ChatThread thread = general_thread(chat_id(1));
  store(thread);
  auto configured =
      run(service_->configure_thread(thread.id, revision_of(thread), ChatProviderView::Claude, std::string("sonnet"),
                                     domain::ChatRunMode::ReadOnly, true, {{"effort", std::string("high")}}));
  ASSERT_TRUE(configured.has_value()) << kind_of(configured.error());
  EXPECT_EQ(configured->provider, ChatProviderView::Claude);
  EXPECT_EQ(configured->mode, domain::ChatRunMode::ReadOnly);
  EXPECT_TRUE(configured->plan);
  EXPECT_EQ(stored(thread.id)->provider, AgentEngine::ClaudeCode);
  EXPECT_EQ(run(persistence::load_last_chat_provider(*persistence_)).value(), AgentEngine::ClaudeCode);
  auto setup = run(persistence::load_chat_thread_setup(*persistence_, AgentEngine::ClaudeCode)).value();
  ASSERT_TRUE(setup.has_value());
  EXPECT_EQ(setup->model, "sonnet");

  // A draft's change stands or falls with remembering its setup.
  const ChatThreadView created = draft();
  exec(
      "INSERT OR REPLACE INTO documents (key, schema_version, document_json, updated_at_unix_ms) "
      "VALUES ('chat-thread-setup:codex', 99, '{}', 1)");
  EXPECT_EQ(outcome(run(service_->configure_thread(created.id, created.revision, ChatProviderView::Codex, std::nullopt,
                                                   domain::ChatRunMode::ReadOnly, false, {}))),
            "chat_read_only");
  EXPECT_EQ(run(service_->load_thread(created.id))->mode, created.mode) << "the draft keeps its old settings";
}

TEST_F(ChatThreadChanges, PinningToTheSameValueWritesNothing) {
  const ChatThread thread = general_thread(chat_id(1));
  store(thread);
  const std::string seen = revision_of(thread);
  auto same = run(service_->set_pinned(thread.id, seen, false));
  ASSERT_TRUE(same.has_value()) << kind_of(same.error());
  EXPECT_EQ(same->revision, seen);
  auto pinned = run(service_->set_pinned(thread.id, seen, true));
  ASSERT_TRUE(pinned.has_value()) << kind_of(pinned.error());
  EXPECT_NE(pinned->revision, seen);
  EXPECT_TRUE(stored(thread.id)->pinned);
  EXPECT_EQ(outcome(run(service_->set_pinned(thread.id, seen, false))), "chat_conflict");

  const ChatThreadView created = draft();
  auto draft_pinned = run(service_->set_pinned(created.id, created.revision, true));
  ASSERT_TRUE(draft_pinned.has_value()) << kind_of(draft_pinned.error());
  EXPECT_TRUE(run(service_->load_thread(created.id))->pinned);
}

TEST_F(ChatThreadChanges, ArchivingShelvesAStoredChatAndDropsADraft) {
  const ChatThread thread = general_thread(chat_id(1));
  store(thread);
  const ChatThreadView created = draft();

  EXPECT_EQ(outcome(run(service_->archive_thread(thread.id, std::string(64, 'a')))), "chat_conflict");
  EXPECT_TRUE(stored(thread.id).has_value()) << "a stale archive leaves the chat live";

  auto archived = run(service_->archive_thread(thread.id, revision_of(thread)));
  ASSERT_TRUE(archived.has_value()) << kind_of(archived.error());
  EXPECT_EQ(ids(*archived), std::vector<core::Uuid>{created.id});
  EXPECT_FALSE(stored(thread.id).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM archived_chat_threads"), 1);

  auto dropped = run(service_->archive_thread(created.id, created.revision));
  ASSERT_TRUE(dropped.has_value()) << kind_of(dropped.error());
  EXPECT_TRUE(dropped->summaries.empty());
  EXPECT_EQ(count("SELECT count(*) FROM archived_chat_threads"), 1) << "nothing of a draft reaches the shelf";
  EXPECT_EQ(outcome(run(service_->load_thread(created.id))), "chat_not_found");
}

TEST_F(ChatThreadChanges, DeletingRemovesOnlyWhatTheCallerSaw) {
  const ChatThread thread = general_thread(chat_id(1));
  store(thread);
  const ChatThread changed = testing::with_reply(thread);
  const std::string seen = revision_of(thread);
  // Another writer (a run) stores a reply after the window read the chat.
  ASSERT_TRUE(run(persistence::replace_chat_thread_if_unchanged(*persistence_, thread.id, thread, changed)).value());
  EXPECT_EQ(outcome(run(service_->delete_thread(thread.id, seen))), "chat_conflict");
  EXPECT_EQ(stored(thread.id), changed);

  auto deleted = run(service_->delete_thread(thread.id, revision_of(changed)));
  ASSERT_TRUE(deleted.has_value()) << kind_of(deleted.error());
  EXPECT_TRUE(deleted->summaries.empty());
  EXPECT_FALSE(stored(thread.id).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM archived_chat_threads"), 0);

  const ChatThreadView created = draft();
  ASSERT_TRUE(run(service_->delete_thread(created.id, created.revision)).has_value());
  EXPECT_TRUE(history().summaries.empty());
  EXPECT_EQ(count("SELECT count(*) FROM chat_threads"), 0);
}

TEST_F(ChatThreadChanges, ARemovalWhoseHistoryFailsStillSucceedsWithAnEmptyHistory) {
  const ChatThread first = general_thread(chat_id(1));
  const ChatThread second = general_thread(chat_id(2));
  store(first);
  store(second);
  break_last_provider();
  EXPECT_EQ(outcome(run(service_->list_history())), "app: " + domain::AppError::persisted_data_invalid().to_string());

  auto archived = run(service_->archive_thread(first.id, revision_of(first)));
  ASSERT_TRUE(archived.has_value()) << kind_of(archived.error());
  EXPECT_TRUE(archived->summaries.empty());
  EXPECT_EQ(archived->recovery_message, "Some chat history could not be loaded.");
  EXPECT_FALSE(stored(first.id).has_value());

  auto deleted = run(service_->delete_thread(second.id, revision_of(second)));
  ASSERT_TRUE(deleted.has_value()) << kind_of(deleted.error());
  EXPECT_EQ(deleted->recovery_message, "Some chat history could not be loaded.");
  EXPECT_FALSE(stored(second.id).has_value());
}

TEST_F(ChatThreadChanges, TheHistoryListsEachChatOnceFromItsFirstSource) {
  // Stored: 1 (also in a live run, renamed there), 2 and 3; 1 and 3 at the
  // same time.
  ChatThread live_stored = general_thread(chat_id(1), 5'000, "Stored title");
  store(live_stored);
  store(general_thread(chat_id(2), 9'000));
  store(general_thread(chat_id(3), 5'000));
  ChatThread working = live_stored;
  working.title = "Live title";
  working.status = ChatThreadStatus::Running;
  add_run(working);
  add_run(general_thread(chat_id(4), 7'000), /*finished=*/true);  // a finished run lists nothing
  const ChatThreadView slot =
      run(service_->create_general_chat_with_policy(ChatProviderView::Claude, std::nullopt, DraftPolicy::Reuse))
          .value();
  const ChatThreadView fresh = draft();

  const ChatHistoryView listed = history();
  // The drafts are newest (now), then 2, then 1 and 3 by id at 5,000.
  ASSERT_EQ(listed.summaries.size(), 5u);
  const std::vector<core::Uuid> order = ids(listed);
  const std::vector<core::Uuid> newest_drafts(order.begin(), order.begin() + 2);
  EXPECT_TRUE((newest_drafts == std::vector<core::Uuid>{slot.id, fresh.id} ||
               newest_drafts == std::vector<core::Uuid>{fresh.id, slot.id}));
  EXPECT_EQ(std::vector<core::Uuid>(order.begin() + 2, order.end()),
            (std::vector<core::Uuid>{chat_id(2), chat_id(1), chat_id(3)}));
  EXPECT_EQ(listed.summaries[3].title, "Live title");
  EXPECT_EQ(listed.summaries[3].status, ChatThreadStatus::Running);
  EXPECT_EQ(listed.skipped_threads, 0u);
  EXPECT_FALSE(listed.recovery_message.has_value());
  EXPECT_FALSE(listed.read_only);
  EXPECT_EQ(listed.last_provider, ChatProviderView::Codex) << "the fresh draft's provider was chosen last";

  // A stored thread without its summary row is counted and told.
  exec("DELETE FROM chat_thread_summaries WHERE thread_id = '" + chat_id(3).to_string() + "'");
  const ChatHistoryView skipped = history();
  EXPECT_EQ(skipped.summaries.size(), 4u);
  EXPECT_EQ(skipped.skipped_threads, 1u);
  EXPECT_EQ(skipped.recovery_message, "Some chat history could not be loaded.");

  // History of a newer build: read-only, only live chats and drafts listed.
  exec("UPDATE chat_archive_metadata SET value = '2' WHERE key = 'schema_version'");
  const ChatHistoryView newer = history();
  EXPECT_TRUE(newer.read_only);
  EXPECT_EQ(newer.recovery_message, "Chat history was written by a newer Velmora build.");
  EXPECT_EQ(newer.summaries.size(), 3u);
}

TEST_F(ChatThreadChanges, TheRailShowsEachAgentsNewestChat) {
  // Thirty Agents, each with two stored chats; the newer one's reply is
  // its line.
  std::vector<core::Uuid> agents;
  for (int a = 0; a < 30; ++a) {
    const core::Uuid agent = chat_id(1'000 + a);
    agents.push_back(agent);
    add_agent(agent);
    ChatThread older = testing::agent_thread(chat_id(2 * a + 1), agent, 10'000 + a);
    ChatThread newer = testing::with_reply(testing::agent_thread(chat_id(2 * a + 2), agent, 20'000 + a),
                                           "reply of " + std::to_string(a));
    store(older);
    store(newer);
  }
  // Agent 0: a live run of its older chat, newest of all, waiting for the
  // user. Agent 1: a stored chat that says running but has no run.
  ChatThread live = testing::agent_thread(chat_id(1), agents[0], 50'000);
  live.items.push_back(testing::chat_item("item-2", "Which branch?"));
  live.items.back().kind = domain::ChatItemKind::Assistant;
  live.status = ChatThreadStatus::Waiting;
  add_run(live);
  ChatThread stale = testing::with_reply(testing::agent_thread(chat_id(500), agents[1], 20'005));
  store(stale);  // newer than Agent 1's reply chat
  ChatThread running_copy = stale;
  running_copy.status = ChatThreadStatus::Running;
  ASSERT_TRUE(run(persistence::replace_chat_thread_if_unchanged(*persistence_, stale.id, stale, running_copy)).value());

  auto rail = run(service_->agent_rail_activity());
  ASSERT_TRUE(rail.has_value()) << kind_of(rail.error());
  ASSERT_EQ(rail->size(), 30u);
  const domain::AgentRailActivity& first = rail->front();
  EXPECT_EQ(first.agent_id, agents[0]) << "live chats come first";
  EXPECT_EQ(first.line, "Which branch?");
  EXPECT_EQ(first.at_unix_ms, 50'000);
  EXPECT_TRUE(first.needs_you);
  EXPECT_EQ(first.running_count, 0u);
  for (const auto& entry : *rail) {
    if (entry.agent_id == agents[0]) continue;
    const auto a = std::find(agents.begin(), agents.end(), entry.agent_id) - agents.begin();
    SCOPED_TRACE(a);
    EXPECT_FALSE(entry.needs_you);
    EXPECT_EQ(entry.running_count, 0u) << "a stored running status without a run or routine is idle";
    if (a == 1) {
      EXPECT_EQ(entry.line, "a reply");
    } else {
      EXPECT_EQ(entry.line, "reply of " + std::to_string(a));
      EXPECT_EQ(entry.at_unix_ms, 20'001 + a);
    }
  }
}

// Stored chats of many shapes, sharing update times, with a live run and
// a draft among them: every chat once, newest first (ties by id), and the
// text the same as the value the document reads back as.
TEST_F(ChatThreadChanges, TheHistoryListsEachChatOnceNewestFirstAsItsValueReads) {
  const char* titles[] = {"Plain", "Quote \" and \\ slash", "Slash / and 'single'", "\u00e9t\u00e9 \u4e2d \U0001F600",
                          "</script> & <b>"};
  std::vector<core::Uuid> expected;
  for (int n = 1; n <= 40; ++n) {
    // Ids out of time order, three chats to a time.
    ChatThread thread = general_thread(chat_id(1'000 - 7 * n), 10'000 + n / 3, titles[n % 5]);
    thread.pinned = n % 4 == 0;
    if (n % 3 == 0) thread.workspace_id = chat_id(5'000 + n);
    if (n % 5 == 0) thread.tab_order = n % 2 == 0 ? 1.0 * n : n + 0.25;
    thread.status = n % 7 == 0 ? ChatThreadStatus::Error : ChatThreadStatus::Idle;
    store(thread);
    expected.push_back(thread.id);
  }
  // A live run of a stored chat, now tied with the newest stored ones.
  ChatThread working = general_thread(chat_id(1'000 - 7 * 2), 10'000 + 40 / 3, "Working");
  working.status = ChatThreadStatus::Running;
  add_run(working);
  const ChatThreadView fresh = draft();
  expected.push_back(fresh.id);

  const ChatHistoryView listed = history();
  std::vector<core::Uuid> listed_ids = ids(listed);
  EXPECT_TRUE(std::is_sorted(listed.summaries.begin(), listed.summaries.end(), [](const auto& a, const auto& b) {
    if (a.updated_at_unix_ms != b.updated_at_unix_ms) return a.updated_at_unix_ms > b.updated_at_unix_ms;
    return a.id.bytes() < b.id.bytes();
  }));
  std::sort(listed_ids.begin(), listed_ids.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed_ids, expected) << "each chat once";
  const auto live = std::find_if(listed.summaries.begin(), listed.summaries.end(),
                                 [&](const ChatSummaryView& summary) { return summary.id == working.id; });
  ASSERT_NE(live, listed.summaries.end());
  EXPECT_EQ(live->title, "Working") << "the live copy, not the stored one";

  const std::string text = chat_history_view_json(listed);
  EXPECT_EQ(text, core::write_json(chat_history_view_value(listed)));
  EXPECT_NE(text.find(R"("tabOrder":10.0,)"), std::string::npos);
  EXPECT_NE(text.find(R"("tabOrder":5.25,)"), std::string::npos);
}

// The rail keeps what it read of each newest transcript for its next read;
// a row changed in any way since, even by hand to the same length and time,
// is read again, and the checks of a read still run on an unchanged one.
TEST_F(ChatThreadChanges, TheRailSeesEveryChangeOfATranscriptItReadBefore) {
  const core::Uuid agent = chat_id(900);
  add_agent(agent);
  const ChatThread thread = testing::with_reply(testing::agent_thread(chat_id(1), agent, 5'000), "reply one");
  store(thread);
  const std::string where = " WHERE id = '" + thread.id.to_string() + "'";
  const auto line = [&]() -> std::string {
    auto rail = run(service_->agent_rail_activity());
    if (!rail) return "error: " + kind_of(rail.error());
    return rail->size() == 1 && rail->front().line ? *rail->front().line : "no line";
  };
  EXPECT_EQ(line(), "reply one");
  EXPECT_EQ(line(), "reply one");
  const auto rewrite = [&](std::string_view from, std::string_view to) {
    exec("UPDATE chat_threads SET payload = CAST(replace(CAST(payload AS TEXT), '" + std::string(from) + "', '" +
         std::string(to) + "') AS BLOB)" + where);
  };
  rewrite("reply one", "reply two");
  EXPECT_EQ(line(), "reply two") << "the same length and time, other bytes";
  rewrite("\"items\"", "\"itemz\"");
  EXPECT_EQ(line(), "error: " + kind_of(domain::ChatApplicationError::app(domain::AppError::persisted_data_invalid())));
  rewrite("\"itemz\"", "\"items\"");
  EXPECT_EQ(line(), "reply two");
  // The owning Agent is read again even when its transcript is unchanged.
  exec("UPDATE agents SET engine_json = 'not json' WHERE id = '" + agent.to_string() + "'");
  const std::string unreadable_agent = line();
  EXPECT_TRUE(unreadable_agent.starts_with("error: ")) << unreadable_agent;
  exec("UPDATE agents SET engine_json = '\"codex\"' WHERE id = '" + agent.to_string() + "'");
  EXPECT_EQ(line(), "reply two");
}

TEST_F(ChatThreadChanges, TheRailCountsLiveRunsAndPrefersTheFirstOfEqualTimes) {
  const core::Uuid agent = chat_id(900);
  add_agent(agent);
  store(testing::agent_thread(chat_id(1), agent, 5'000));
  ChatThread live = testing::agent_thread(chat_id(2), agent, 5'000);
  live.items.front().text = "from the run";
  live.status = ChatThreadStatus::Running;
  add_run(live);
  auto rail = run(service_->agent_rail_activity());
  ASSERT_TRUE(rail.has_value()) << kind_of(rail.error());
  ASSERT_EQ(rail->size(), 1u);
  EXPECT_EQ(rail->front().line, "You: from the run") << "the live chat was offered first";
  EXPECT_EQ(rail->front().running_count, 1u);

  NewestAgentThreads table;
  offer_newest_agent_thread(table, agent, chat_id(1), 100);
  offer_newest_agent_thread(table, agent, chat_id(2), 100);
  EXPECT_EQ(table.at(agent).thread_id, chat_id(1));
  offer_newest_agent_thread(table, agent, chat_id(3), 101);
  EXPECT_EQ(table.at(agent).thread_id, chat_id(3));
}

}  // namespace
}  // namespace vz::chat
