/*
 * Checks how ChatService picks the current copy of a chat and what its reads, batches, writes and
 * installs answer. A test places a chat in the database with `store`, in a live run with
 * `add_run`, or among the drafts under the session lock, and then reads it back through the
 * service. `run` drives each awaitable to its end, while `outcome` and `kind_of` turn results and
 * errors into text that can be compared. Where a chat is both stored and running, the two copies
 * are given different titles, so the title shows which one was read.
 */
#include "chat/service/chat_service.hpp"
#include "chat/service/agent_tool_server.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/mind/agent_mind.hpp"
#include "agents/process/provider_process.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_service_test_support.hpp"
#include "chat/service/views/chat_payload_json.hpp"
#include "domain/chat/chat_title.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_thread_setups.hpp"
#include "persistence/workspaces/ssh_workspace.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "tests/support/error_of.hpp"

namespace vz::chat {
namespace {

using domain::AgentEngine;
using domain::ChatThread;
using domain::ChatThreadStatus;
using testing::chat_id;
using testing::chat_item;
using testing::full_general;
using testing::general_thread;
using testing::id;
using testing::kind_of;
using testing::outcome;
using vz::testing::error_of;

// Tests that store a chat from `agent_chat` first pass this id to `add_agent`, so that the chat's
// `profile_id` names an existing Agent.
const core::Uuid kAgent = id("0000000000dd");

class ChatThreads : public testing::ChatServiceTest {
 protected:
  // Starts from a general chat and turns it into an Agent's chat by setting `profile_id`. It only
  // builds the value; the caller still has to store it or give it to a run.
  ChatThread agent_chat(std::int64_t n) {
    ChatThread thread = general_thread(chat_id(n));
    thread.profile_id = kAgent;
    thread.places = {"/home/ada/work"};
    return thread;
  }
};

TEST_F(ChatThreads, ANilIdIsRefusedBeforeAnyLock) {
  // Kept until the test ends, so a load that needed the thread lock could not finish. The nil id
  // must therefore be turned down before that point.
  auto held = service_->thread_lock().try_lock();
  ASSERT_TRUE(held.has_value());
  // Were the lock awaited, the loop would run dry and the run would fail.
  auto loaded = run(service_->load_thread(core::Uuid()));
  EXPECT_EQ(kind_of(error_of(loaded)), "invalid_request: The chat thread identifier is invalid.");
}

TEST_F(ChatThreads, LoadsOnlyGeneralChatsWhileTheCompanionLoadsAny) {
  add_agent(kAgent);
  const ChatThread general = general_thread(chat_id(1));
  ChatThread routine = agent_chat(3);
  // An Agent's chat that also carries a routine id, so the companion read is tried on both kinds
  // of chat that `load_thread` declines.
  routine.routine_id = id("0000000000ff");
  for (const ChatThread& thread : {general, agent_chat(2), routine}) store(thread);

  EXPECT_EQ(run(service_->load_thread(chat_id(1)))->id, chat_id(1));
  for (std::int64_t n : {2, 3}) {
    // An Agent's chat gives the same answer here as chat 9 below, which does not exist:
    // `load_thread` does not tell the two apart.
    EXPECT_EQ(outcome(run(service_->load_thread(chat_id(n)))), "chat_not_found");
    auto remote = run(service_->remote_thread(chat_id(n)));
    ASSERT_TRUE(remote.has_value()) << kind_of(remote.error());
    EXPECT_EQ(remote->id, chat_id(n));
  }
  EXPECT_EQ(outcome(run(service_->load_thread(chat_id(9)))), "chat_not_found");
  EXPECT_EQ(outcome(run(service_->remote_thread(chat_id(9)))), "chat_not_found");
}

// The batch a phone's snapshot reads gives, chat by chat, the view a single
// companion read gives, save its revision: a long stored chat whole, an
// Agent's chat, a live run's working copy, and a chat that is not there.
TEST_F(ChatThreads, TheCompanionsBatchGivesEachChatsSingleViewWithoutItsRevision) {
  add_agent(kAgent);
  ChatThread long_chat = full_general();
  long_chat.id = chat_id(1);
  // Together with the items `full_general` already has, these 97 make the 100 that the end of the
  // test counts.
  for (int n = 0; n < 97; ++n) {
    long_chat.items.push_back(chat_item("x" + std::to_string(n), "Reply \"" + std::to_string(n) + "\"\n", 2'000 + n));
  }
  ChatThread running = general_thread(chat_id(3));
  store(long_chat);
  store(agent_chat(2));
  store(running);
  // Changed after the store, so the database keeps the old title and only the run's working copy
  // has this one.
  running.title = "While it runs";
  running.status = ChatThreadStatus::Running;
  add_run(running);
  // Deliberately out of order and with a missing chat at position 1: answers and callbacks must go
  // by position in this list, so the long chat is at 2 and the running one at 0.
  const std::vector<core::Uuid> ids = {chat_id(3), chat_id(9), chat_id(1), chat_id(2)};

  std::vector<std::optional<ChatThreadView>> taken(ids.size());
  std::vector<int> calls(ids.size(), 0);
  // Views are handed over through the callback, and the returned list holds only each position's
  // outcome. Counting the calls shows a view delivered twice or for a missing chat.
  auto answers = run(service_->remote_threads_to(ids, [&](std::size_t at, ChatThreadView view) {
    ++calls[at];
    taken[at] = std::move(view);
  }));
  ASSERT_TRUE(answers.has_value()) << kind_of(answers.error());
  ASSERT_EQ(answers->size(), ids.size());
  for (std::size_t at = 0; at < ids.size(); ++at) {
    SCOPED_TRACE(ids[at].to_string());
    auto single = run(service_->remote_thread(ids[at]));
    EXPECT_EQ(outcome((*answers)[at]), outcome(single));
    EXPECT_EQ(calls[at], single ? 1 : 0);
    if (!single) continue;
    ASSERT_TRUE(taken[at].has_value());
    // The batch leaves the revision empty, whereas the single read fills it in. It is checked on
    // both sides and then cleared on the single view, so that the comparison below covers every
    // other field.
    EXPECT_EQ(taken[at]->revision, "");
    EXPECT_TRUE(is_revision_text(single->revision));
    single->revision.clear();
    EXPECT_EQ(*taken[at], *single);
  }
  EXPECT_EQ(taken[2]->items.size(), 100u);
  EXPECT_EQ(taken[0]->title, "While it runs");
}

// The listings a phone's snapshot reads in one trip answer, Agent by Agent,
// as each single listing does: stored chats with a live one among them, an
// Agent that does not exist, one whose engine cannot chat, and a nil id.
TEST_F(ChatThreads, TheBatchOfAgentHistoriesAnswersAsEachSingleListing) {
  add_agent(kAgent);
  // The engine that has no chat provider view, as the last test of `chat_provider_view_of` shows.
  // The column holds JSON, hence the double quotes inside the SQL string.
  const core::Uuid gemini = id("0000000000de");
  auto added = run(persistence_->write([gemini](persistence::Connection& db) -> persistence::DbResult<void> {
    return db.execute("INSERT INTO agents (id, name, engine_json, purpose, created_at_unix_ms) VALUES ('" +
                      gemini.to_string() + "', 'Sage', '\"gemini\"', '', 1)");
  }));
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  store(agent_chat(2));
  store(agent_chat(4));
  ChatThread live = agent_chat(5);
  live.status = ChatThreadStatus::Running;
  add_run(live);
  // Mixes failing and working entries and names `kAgent` twice: one entry's error must not fail
  // the batch, and a repeated id gets its own full answer at each position.
  const std::vector<core::Uuid> agents = {gemini, kAgent, id("0000000000df"), core::Uuid(), kAgent};

  auto batch = run(service_->list_agent_histories(agents));
  ASSERT_TRUE(batch.has_value()) << kind_of(batch.error());
  ASSERT_EQ(batch->size(), agents.size());
  for (std::size_t at = 0; at < agents.size(); ++at) {
    SCOPED_TRACE(at);
    auto single = run(service_->list_agent_history(agents[at]));
    EXPECT_EQ(outcome((*batch)[at]), outcome(single));
    // Listings are compared only when both sides have one; for the failing Agents the outcome
    // check above is the whole comparison.
    if (single && (*batch)[at]) EXPECT_EQ(*(*batch)[at], *single);
  }
  ASSERT_TRUE((*batch)[1].has_value());
  // Two stored chats, 2 and 4, plus chat 5, which exists only in its live run: 2 + 1 = 3.
  EXPECT_EQ((*batch)[1]->summaries.size(), 3u);
}

TEST_F(ChatThreads, ALiveRunHoldsTheCurrentThread) {
  const ChatThread stored_thread = general_thread(chat_id(1));
  store(stored_thread);
  ChatThread working = stored_thread;
  working.title = "While it runs";
  working.status = ChatThreadStatus::Running;
  add_run(working, /*finished=*/true);  // a finished run no longer holds it
  // "A chat" is the stored title, so the finished run's copy was passed over although it was added
  // for the same chat.
  EXPECT_EQ(run(service_->load_thread(chat_id(1)))->title, "A chat");
  auto live = add_run(working);
  // The pending approval lives in the run's state and not in the thread, so the view has to join
  // the two.
  with_state(*live, [](ActiveChatRunState& state) {
    state.pending_approval = domain::PendingToolApproval{.id = "req",
                                                         .tool_name = "Bash",
                                                         .title = "ls",
                                                         .detail = std::nullopt,
                                                         .risk = domain::RemoteApprovalRisk::Command,
                                                         .impact = "Lists files"};
  });
  auto view = run(service_->load_thread(chat_id(1)));
  ASSERT_TRUE(view.has_value()) << kind_of(view.error());
  EXPECT_EQ(view->title, "While it runs");
  EXPECT_EQ(view->status, ChatThreadStatus::Running);
  ASSERT_TRUE(view->pending_approval.has_value());
  EXPECT_EQ(view->pending_approval->id, "req");
}

TEST_F(ChatThreads, DraftsAreFoundInTheSlotAndAmongFreshDrafts) {
  ChatThread slot = general_thread(chat_id(1));
  slot.items.clear();
  ChatThread fresh = general_thread(chat_id(2));
  fresh.items.clear();
  {
    // The inner block releases the session lock before the service is asked for the drafts.
    auto session = service_->session_lock();
    ASSERT_TRUE(session.has_value());
    (*session)->general_draft = slot;
    (*session)->general_drafts.emplace(fresh.id, fresh);
  }
  // Two layers: the outer value says the lookup itself worked, the inner one whether a draft was
  // found. Chat 3 below is a successful lookup that finds nothing.
  EXPECT_TRUE(service_->transient_thread(chat_id(1)).value().has_value());
  EXPECT_TRUE(service_->transient_thread(chat_id(2)).value().has_value());
  EXPECT_FALSE(service_->transient_thread(chat_id(3)).value().has_value());
  auto view = run(service_->load_thread(chat_id(1)));
  ASSERT_TRUE(view.has_value()) << kind_of(view.error());
  // Neither draft was stored, so the revision can only have been computed from the draft itself.
  EXPECT_EQ(view->revision, thread_revision(slot).value());
}

TEST_F(ChatThreads, CompareAndSwapWritesOnlyOverTheExpectedThread) {
  const ChatThread first = general_thread(chat_id(1));
  store(first);
  const ChatThread second = testing::with_reply(first);
  ChatThread stale = first;
  stale.title = "Another title";
  // `stale` differs from the stored chat in its title alone, and that is enough for a conflict.
  // The refused write leaves the stored chat as it was.
  EXPECT_EQ(outcome(run(service_->persist_cas(chat_id(1), stale, second))), "chat_conflict");
  EXPECT_EQ(stored(chat_id(1)), first);
  EXPECT_EQ(outcome(run(service_->persist_cas(chat_id(1), first, second))), "ok");
  EXPECT_EQ(stored(chat_id(1)), second);
  // No replacement means deletion, under the same condition that the expected chat is still the
  // stored one.
  EXPECT_EQ(outcome(run(service_->persist_cas(chat_id(1), second, std::nullopt))), "ok");
  EXPECT_EQ(stored(chat_id(1)), std::nullopt);
}

TEST_F(ChatThreads, AStoredRunWithoutALiveRunIsSettledOnLoad) {
  ChatThread orphan = general_thread(chat_id(1));
  orphan.status = ChatThreadStatus::Running;
  orphan.items.front().streaming = true;
  // Borrows the reply that `with_reply` appends, so two items are streaming and settling has to
  // clear more than the first.
  orphan.items.push_back(testing::with_reply(orphan).items.back());
  orphan.items.back().streaming = true;
  const core::Uuid plan_id = id("0000000000aa");
  orphan.plans.push_back({.id = plan_id,
                          .revision = 1,
                          .source_turn_id = id("0000000000bb"),
                          .markdown = "Do it",
                          .status = domain::ChatPlanStatus::Implementing});
  orphan.active_plan_id = plan_id;
  store(orphan);

  auto view = run(service_->load_thread(chat_id(1)));
  ASSERT_TRUE(view.has_value()) << kind_of(view.error());
  EXPECT_EQ(view->status, ChatThreadStatus::Idle);
  // Settling is written back, not just shown: the stored chat is idle, its implementing plan is
  // interrupted and no item streams. The view's revision is that of this settled chat, not of the
  // one stored above.
  const auto settled = stored(chat_id(1));
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(settled->status, ChatThreadStatus::Idle);
  EXPECT_EQ(settled->plans.front().status, domain::ChatPlanStatus::Interrupted);
  for (const auto& item : settled->items) EXPECT_FALSE(item.streaming);
  EXPECT_EQ(view->revision, thread_revision(*settled).value());
}

// Each chat is spared for its own reason: chat 1 has no live run but belongs to a routine, and
// chat 2 is a general chat whose run is still live. Both the loaded and the stored status must
// stay Running.
TEST_F(ChatThreads, RoutineChatsAndLiveRunsAreNotSettled) {
  add_agent(kAgent);
  ChatThread routine = agent_chat(1);
  routine.routine_id = id("0000000000ff");
  routine.status = ChatThreadStatus::Running;
  ChatThread running = general_thread(chat_id(2));
  running.status = ChatThreadStatus::Running;
  store(routine);
  store(running);
  add_run(running);
  for (std::int64_t n : {1, 2}) {
    auto loaded = run(service_->load_settled_persisted_thread(chat_id(n)));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ((*loaded)->status, ChatThreadStatus::Running);
    EXPECT_EQ(stored(chat_id(n))->status, ChatThreadStatus::Running);
  }
  EXPECT_EQ(outcome(run(service_->load_persisted_general(core::Uuid()))),
            "invalid_request: The chat thread identifier is invalid.");
  // Chat 1 is in the database, but as an Agent's chat it is not found by the general loader.
  EXPECT_EQ(outcome(run(service_->load_persisted_general(chat_id(1)))), "chat_not_found");
  EXPECT_EQ(outcome(run(service_->load_persisted_general(chat_id(2)))), "ok");
}

// Only its presence matters to the test below; a spawn would end at once with InvalidLaunch and
// start no process.
class FakeBackend final : public agents::ProviderProcessBackend {
 public:
  boost::asio::awaitable<std::expected<std::shared_ptr<agents::ProviderProcess>, agents::ProviderProcessError>> spawn(
      agents::ProviderProcessLaunch) override {
    co_return std::unexpected(agents::ProviderProcessError::InvalidLaunch);
  }
};

TEST_F(ChatThreads, ReflectionRunsNativelyOnlyWithABackendAndTheFlag) {
  service_->with_agent_minds(nullptr);
  EXPECT_EQ(service_->reflection_provider(), ReflectionProvider::Unavailable);
  // With a backend present, the flag alone decides: true gives Native, false gives Unavailable.
  for (bool enabled : {true, false}) {
    ChatService with_backend({.persistence = *persistence_,
                              .clock = clock_,
                              .provider_backend = std::make_shared<FakeBackend>(),
                              .reflection_enabled = enabled});
    with_backend.with_agent_minds(nullptr);
    EXPECT_EQ(with_backend.reflection_provider(),
              enabled ? ReflectionProvider::Native : ReflectionProvider::Unavailable);
  }
}

TEST_F(ChatThreads, TheFirstToolServerStaysAndIsNeverKeptAlive) {
  // `serves` can be switched while the server is installed, which shows that the service asks it
  // on each call and keeps no earlier answer.
  struct Server final : AgentToolServer {
    bool serves = true;
    bool serves_agent_tools() const override { return serves; }
  };
  auto first = std::make_shared<Server>();
  auto second = std::make_shared<Server>();
  EXPECT_TRUE(service_->tool_server().expired());
  EXPECT_FALSE(service_->agent_tools_served());
  service_->install_tool_server(first);
  // The slot is set once, so this second install has no effect and `first` stays.
  service_->install_tool_server(second);
  EXPECT_EQ(service_->tool_server().lock(), first);
  EXPECT_TRUE(service_->agent_tools_served());
  first->serves = false;
  EXPECT_FALSE(service_->agent_tools_served()) << "a server that serves no tools";
  // This was the last owning reference. The service holds only a weak one, so the server is gone,
  // and `second`, though still alive, does not take its place.
  first.reset();
  EXPECT_TRUE(service_->tool_server().expired());
  EXPECT_FALSE(service_->agent_tools_served());
}

TEST(ChatProviderViewReader, TakesTheFiveNamesExactly) {
  EXPECT_EQ(read_chat_provider_view(core::Json("opencode")).value(), ChatProviderView::OpenCode);
  EXPECT_EQ(chat_engine_of(ChatProviderView::OpenCode), AgentEngine::OpenCode);
  // A name may also come as an object with one key and a null value. The same object with 1 as its
  // value is refused further down.
  EXPECT_EQ(read_chat_provider_view(core::Json::parse(R"({"grok":null})")).value(), ChatProviderView::Grok);
  const auto capitalised = read_chat_provider_view(core::Json("Claude"));
  ASSERT_FALSE(capitalised.has_value());
  // Names are case sensitive, and the refusal of "Claude" lists all five accepted spellings.
  for (std::string_view name : {"claude", "codex", "cursor", "grok", "opencode"}) {
    EXPECT_NE(capitalised.error().message.find(name), std::string::npos) << capitalised.error().message;
  }
  EXPECT_FALSE(read_chat_provider_view(core::Json::parse(R"({"grok":1})")).has_value());
  EXPECT_EQ(chat_provider_view_of(AgentEngine::Gemini), std::nullopt);
  EXPECT_EQ(chat_provider_view_of(AgentEngine::ClaudeCode), ChatProviderView::Claude);
}

}  // namespace
}  // namespace vz::chat
