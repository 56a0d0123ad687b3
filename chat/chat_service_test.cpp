/*
 * Follows chats from storage, drafts and live runs to the view or error the service gives. Most
 * tests store threads, sometimes add a run on top, drive one awaitable call to its end and then
 * compare the result with what storage holds. Where a chat is both stored and in an unfinished
 * run, the run's copy is the one expected. The last tests turn to the service's wiring, namely the
 * reflection provider and the plugin link, and to the reading of provider names.
 */
#include "chat/chat_service.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "agents/process/provider_process.hpp"
#include "chat/active_chat_run.hpp"
#include "chat/chat_service_test_support.hpp"
#include "chat/json_sink.hpp"
#include "libs/core/async_mutex.hpp"
#include "persistence/chat_thread_setups.hpp"
#include "persistence/ssh_workspace.hpp"
#include "persistence/workspace_enrolment.hpp"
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

// The agent behind every chat made by agent_chat(); tests that store such chats add it first.
const core::Uuid kAgent = id("0000000000dd");

class ChatThreads : public testing::ChatServiceTest {
 protected:
  // Turns a general chat into an agent's chat by giving it a profile id and a place. A test makes
  // it a routine chat by setting routine_id as well.
  ChatThread agent_chat(std::int64_t n) {
    ChatThread thread = general_thread(chat_id(n));
    thread.profile_id = kAgent;
    thread.places = {"/home/ada/work"};
    return thread;
  }
};

TEST_F(ChatThreads, ANilIdIsRefusedBeforeAnyLock) {
  // Held until the test ends, so the refusal below has to come from a check made ahead of the
  // lock.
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
  routine.routine_id = id("0000000000ff");
  for (const ChatThread& thread : {general, agent_chat(2), routine}) store(thread);

  EXPECT_EQ(run(service_->load_thread(chat_id(1)))->id, chat_id(1));
  // Chat 2 belongs to an agent and chat 3 also to a routine. Both are stored, yet load_thread
  // gives the same answer as for chat 9, which does not exist, while remote_thread finds them.
  for (std::int64_t n : {2, 3}) {
    EXPECT_EQ(outcome(run(service_->load_thread(chat_id(n)))), "chat_not_found");
    auto remote = run(service_->remote_thread(chat_id(n)));
    ASSERT_TRUE(remote.has_value()) << kind_of(remote.error());
    EXPECT_EQ(remote->id, chat_id(n));
  }
  EXPECT_EQ(outcome(run(service_->load_thread(chat_id(9)))), "chat_not_found");
  EXPECT_EQ(outcome(run(service_->remote_thread(chat_id(9)))), "chat_not_found");
}

TEST_F(ChatThreads, ALiveRunHoldsTheCurrentThread) {
  const ChatThread stored_thread = general_thread(chat_id(1));
  store(stored_thread);
  ChatThread working = stored_thread;
  working.title = "While it runs";
  working.status = ChatThreadStatus::Running;
  // The finished run carries the changed title too, so getting the stored title back shows that
  // the run was passed over.
  add_run(working, /*finished=*/true);  // a finished run no longer holds it
  EXPECT_EQ(run(service_->load_thread(chat_id(1)))->title, "A chat");
  auto live = add_run(working);
  // The approval is set on the run's state, not on the thread given to add_run, so finding it in
  // the view shows that the view draws on both.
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
    // The inner block releases the session lock before the service is called again below.
    auto session = service_->session_lock();
    ASSERT_TRUE(session.has_value());
    (*session)->general_draft = slot;
    (*session)->general_drafts.emplace(fresh.id, fresh);
  }
  EXPECT_TRUE(service_->transient_thread(chat_id(1)).value().has_value());
  EXPECT_TRUE(service_->transient_thread(chat_id(2)).value().has_value());
  // An unknown id is a success holding no thread, not an error, which is why value() comes before
  // has_value().
  EXPECT_FALSE(service_->transient_thread(chat_id(3)).value().has_value());
  // Neither draft was stored, so the load has to find this one in the session. The revision is
  // checked against the draft itself.
  auto view = run(service_->load_thread(chat_id(1)));
  ASSERT_TRUE(view.has_value()) << kind_of(view.error());
  EXPECT_EQ(view->revision, thread_revision(slot).value());
}

TEST_F(ChatThreads, CompareAndSwapWritesOnlyOverTheExpectedThread) {
  const ChatThread first = general_thread(chat_id(1));
  store(first);
  const ChatThread second = testing::with_reply(first);
  // Has the same id as the stored thread but another title, so the swap must compare content and
  // not just the id.
  ChatThread stale = first;
  stale.title = "Another title";
  EXPECT_EQ(outcome(run(service_->persist_cas(chat_id(1), stale, second))), "chat_conflict");
  // A refused swap must leave the stored thread as it was.
  EXPECT_EQ(stored(chat_id(1)), first);
  EXPECT_EQ(outcome(run(service_->persist_cas(chat_id(1), first, second))), "ok");
  EXPECT_EQ(stored(chat_id(1)), second);
  // An empty replacement deletes the stored thread, again only if the expected one matches.
  EXPECT_EQ(outcome(run(service_->persist_cas(chat_id(1), second, std::nullopt))), "ok");
  EXPECT_EQ(stored(chat_id(1)), std::nullopt);
}

TEST_F(ChatThreads, AStoredRunWithoutALiveRunIsSettledOnLoad) {
  // No run is added for this thread, which makes its Running status a leftover.
  ChatThread orphan = general_thread(chat_id(1));
  orphan.status = ChatThreadStatus::Running;
  orphan.items.front().streaming = true;
  // with_reply works on a copy of the thread; only the last item of that copy is appended here.
  // The first and last items both end up marked as streaming, so the loop below can tell clearing
  // every item from clearing just the last.
  orphan.items.push_back(testing::with_reply(orphan).items.back());
  orphan.items.back().streaming = true;
  const core::Uuid plan_id = id("0000000000aa");
  // The plan is still being implemented and is the active one; settling has to mark it
  // Interrupted, as nothing is carrying it out.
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
  // Read from storage again, because settling must be written back and not only shown in the view.
  const auto settled = stored(chat_id(1));
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(settled->status, ChatThreadStatus::Idle);
  EXPECT_EQ(settled->plans.front().status, domain::ChatPlanStatus::Interrupted);
  for (const auto& item : settled->items) EXPECT_FALSE(item.streaming);
  // The view carries the revision of the settled thread, not that of the thread first stored.
  EXPECT_EQ(view->revision, thread_revision(*settled).value());
}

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
  // Chat 1 has a routine but no live run, chat 2 a live run but no routine. Either is enough to
  // keep Running, both in the result and in storage.
  for (std::int64_t n : {1, 2}) {
    auto loaded = run(service_->load_settled_persisted_thread(chat_id(n)));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ((*loaded)->status, ChatThreadStatus::Running);
    EXPECT_EQ(stored(chat_id(n))->status, ChatThreadStatus::Running);
  }
  EXPECT_EQ(outcome(run(service_->load_persisted_general(core::Uuid()))),
            "invalid_request: The chat thread identifier is invalid.");
  // The routine chat is stored but is not a general one, so it is reported as not found; the
  // general chat is accepted although it is running.
  EXPECT_EQ(outcome(run(service_->load_persisted_general(chat_id(1)))), "chat_not_found");
  EXPECT_EQ(outcome(run(service_->load_persisted_general(chat_id(2)))), "ok");
}

// Only the presence of a backend matters to the test below. Any attempt to start a process through
// this one ends in InvalidLaunch.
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
  // Both rounds pass a backend, so the flag alone decides the result.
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

TEST_F(ChatThreads, TheFirstPluginServiceStaysAndIsNeverKeptAlive) {
  // The service only links to the plugin service; stand-ins that are never
  // dereferenced show which link it kept.
  auto first_owner = std::make_shared<int>(1);
  auto second_owner = std::make_shared<int>(2);
  // The aliasing constructor shares ownership with the int but stores the other pointer. The
  // link's lifetime thus follows the int, and no plugin service has to be built.
  std::shared_ptr<plugins::PluginService> first(first_owner, reinterpret_cast<plugins::PluginService*>(first_owner.get()));
  std::shared_ptr<plugins::PluginService> second(second_owner,
                                                 reinterpret_cast<plugins::PluginService*>(second_owner.get()));
  EXPECT_TRUE(service_->plugins().expired());
  service_->install_plugins(first);
  service_->install_plugins(second);
  // Compares addresses only, and the two owners are alive at once, so their addresses differ.
  EXPECT_EQ(service_->plugins().lock(), first);
  // The alias and its owner are the two strong references in this test. With both gone, the link
  // expires only if the service kept none of its own.
  first.reset();
  first_owner.reset();
  EXPECT_TRUE(service_->plugins().expired());
}

TEST(ChatProviderViewReader, TakesTheFiveNamesExactly) {
  EXPECT_EQ(read_chat_provider_view(core::Json("opencode")).value(), ChatProviderView::OpenCode);
  EXPECT_EQ(chat_engine_of(ChatProviderView::OpenCode), AgentEngine::OpenCode);
  // The object form is accepted too, with the name as its key and null as the value; the value 1
  // is refused further down.
  EXPECT_EQ(read_chat_provider_view(core::Json::parse(R"({"grok":null})")).value(), ChatProviderView::Grok);
  const auto capitalised = read_chat_provider_view(core::Json("Claude"));
  ASSERT_FALSE(capitalised.has_value());
  // The refusal has to name every accepted spelling, so the sender can see that only the capital
  // letter was wrong.
  for (std::string_view name : {"claude", "codex", "cursor", "grok", "opencode"}) {
    EXPECT_NE(capitalised.error().message.find(name), std::string::npos) << capitalised.error().message;
  }
  EXPECT_FALSE(read_chat_provider_view(core::Json::parse(R"({"grok":1})")).has_value());
  // An engine without a chat view maps to nothing; the summary projections turn that into a
  // refusal.
  EXPECT_EQ(chat_provider_view_of(AgentEngine::Gemini), std::nullopt);
  EXPECT_EQ(chat_provider_view_of(AgentEngine::ClaudeCode), ChatProviderView::Claude);
}

}  // namespace
}  // namespace vz::chat
