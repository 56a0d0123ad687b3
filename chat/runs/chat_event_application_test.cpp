#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/process/native_provider_process.hpp"
#include "chat/runs/chat_event_application.hpp"
#include "chat/runs/engine_event_reduction.hpp"
#include "chat/runs/failed_runs.hpp"
#include "chat/runs/provider_failures.hpp"
#include "chat/runs/staged_batch.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_service.hpp"
#include "chat/service/chat_service_test_support.hpp"
#include "chat/service/chat_turn_follow_ups.hpp"
#include "libs/core/log.hpp"
#include "libs/process/child_reaper.hpp"

namespace vz::chat {
namespace {

using domain::ChatEngineEvent;
using domain::ChatEngineEvents;
using domain::ChatThread;
using domain::ChatThreadStatus;
using testing::chat_id;
using testing::general_thread;
using testing::kind_of;
using testing::outcome;

// The real store, made to fail or to answer "changed" at its N-th write.
struct FlakyStore {
  enum class Mode { Error, Conflict };
  persistence::PersistenceService persistence;
  int writes = 0;
  int fail_at = 0;  // 0: never
  Mode mode = Mode::Error;
};

boost::asio::awaitable<std::expected<std::optional<persistence::RunningChatBase>, domain::AppError>> flaky_write(
    std::shared_ptr<FlakyStore> store, core::Uuid id, persistence::RunningChatBase expected,
    std::shared_ptr<const ChatThread> next) {
  ++store->writes;
  if (store->writes == store->fail_at) {
    if (store->mode == FlakyStore::Mode::Conflict) co_return std::nullopt;
    co_return std::unexpected(domain::AppError::database("disk I/O error"));
  }
  co_return co_await persistence::replace_running_chat_thread(store->persistence, id, std::move(expected),
                                                              std::move(next));
}

struct RecordedFollowUps final : ChatTurnFollowUps {
  std::vector<FinishedChatTurn> finished;
  std::vector<bool> pauses;
  boost::asio::awaitable<void> turn_finished(FinishedChatTurn turn) override {
    finished.push_back(std::move(turn));
    co_return;
  }
  void pause_changed(ChatPauseTransition transition) override { pauses.push_back(transition.paused); }
};

// What a reader of a run can observe, to compare before and after a batch.
struct Observed {
  ChatThread thread;
  std::vector<std::string> index;
  std::size_t log_size;
  std::uint64_t next_sequence;
  bool has_approval;
  bool finished;
  friend bool operator==(const Observed&, const Observed&) = default;
};

class EventApplication : public testing::ChatServiceTest {
 protected:
  void SetUp() override {
    ChatServiceTest::SetUp();
    flaky_ = std::make_shared<FlakyStore>(FlakyStore{.persistence = *persistence_});
    follow_ups_ = std::make_shared<RecordedFollowUps>();
    auto flaky = flaky_;
    service_ = std::make_unique<ChatService>(ChatService::Options{
        .persistence = *persistence_,
        .clock = clock_,
        .thread_writer =
            [flaky](core::Uuid id, persistence::RunningChatBase expected, std::shared_ptr<const ChatThread> next) {
              return flaky_write(flaky, id, std::move(expected), std::move(next));
            },
        .follow_ups = follow_ups_});
  }

  std::shared_ptr<ActiveChatRun> stored_run(ChatThread thread) {
    thread.status = ChatThreadStatus::Running;
    store(thread);
    return add_run(thread);
  }
  std::string apply(const std::shared_ptr<ActiveChatRun>& active, ChatEngineEvents events, bool now = false) {
    return outcome(run(apply_engine_events(*service_, active, std::move(events), now)));
  }
  Observed observe(ActiveChatRun& active) {
    Observed seen{};
    with_state(active, [&](ActiveChatRunState& state) {
      seen.thread = state.thread;
      for (const auto& [id, position] : *state.item_index) seen.index.push_back(id + "@" + std::to_string(position));
      std::sort(seen.index.begin(), seen.index.end());
      seen.log_size = state.updates.size();
      seen.next_sequence = state.updates.next_sequence();
      seen.has_approval = state.pending_approval.has_value();
      seen.finished = state.finished;
    });
    return seen;
  }

  std::shared_ptr<FlakyStore> flaky_;
  std::shared_ptr<RecordedFollowUps> follow_ups_;
};

TEST_F(EventApplication, AFailedOrRefusedStoreLeavesEverythingAsBefore) {
  struct Row {
    const char* name;
    FlakyStore::Mode mode;
    ChatEngineEvents batch;
    std::string error;
  };
  domain::PendingToolApproval approval{
      .id = "p1", .tool_name = "Bash", .title = "Run", .detail = std::nullopt, .impact = "runs"};
  const Row rows[] = {
      {"streamed text, store fails",
       FlakyStore::Mode::Error,
       {ChatEngineEvent::Delta{"a1", " more"}, ChatEngineEvent::Delta{"a2", "new"}},
       "app: "},
      {"streamed text, thread changed",
       FlakyStore::Mode::Conflict,
       {ChatEngineEvent::Delta{"a1", " more"}, ChatEngineEvent::ApprovalRequested{approval}},
       "chat_conflict"},
      {"turn end, store fails",
       FlakyStore::Mode::Error,
       {ChatEngineEvent::Delta{"a1", "!"}, ChatEngineEvent::Completed{true}},
       "app: "},
      {"turn end, thread changed",
       FlakyStore::Mode::Conflict,
       {ChatEngineEvent::Failed{"x"}, ChatEngineEvent::Completed{false}},
       "chat_conflict"},
  };
  int index = 0;
  for (const Row& row : rows) {
    auto active = stored_run(general_thread(chat_id(++index)));
    // Two stored batches first, so that the one that fails is the third write.
    ASSERT_EQ(apply(active, {ChatEngineEvent::Delta{"a1", "Hello"}}, true), "ok") << row.name;
    ASSERT_EQ(apply(active, {ChatEngineEvent::Usage{{3, 4, 0.5}}}, true), "ok") << row.name;
    const Observed before = observe(*active);
    const auto stored_before = stored(active->thread_id);
    flaky_->fail_at = flaky_->writes + 1;
    flaky_->mode = row.mode;
    const std::string result = apply(active, row.batch, true);
    EXPECT_TRUE(result.starts_with(row.error)) << row.name << ": " << result;
    EXPECT_EQ(observe(*active), before) << row.name;
    EXPECT_EQ(stored(active->thread_id), stored_before) << row.name;
    // The run goes on from where it was.
    ASSERT_EQ(apply(active, {ChatEngineEvent::Delta{"a1", "."}}, true), "ok") << row.name;
    EXPECT_EQ(stored(active->thread_id)->items.back().text, "Hello.") << row.name;
    EXPECT_EQ(observe(*active).next_sequence, before.next_sequence + 1)
        << "numbers of withdrawn events are given again";
  }
  EXPECT_TRUE(follow_ups_->finished.empty());
}

// The run's later stores compare the row with what its last store wrote
// instead of writing the old thread again: the row read back is the run's
// thread after each of them, and a row another writer changed meanwhile
// still refuses the run's store and keeps what that writer wrote.
TEST_F(EventApplication, LaterStoresKeepTheRowTheRunsThreadAndRefuseARowChangedBehindIt) {
  auto active = stored_run(general_thread(chat_id(1)));
  for (const char* piece : {"Hello", ", there", "!"}) {
    ASSERT_EQ(apply(active, {ChatEngineEvent::Delta{"a1", piece}}, true), "ok") << piece;
    EXPECT_EQ(stored(active->thread_id), std::optional<ChatThread>(observe(*active).thread)) << piece;
  }
  EXPECT_EQ(flaky_->writes, 3);

  ChatThread behind = *stored(active->thread_id);
  behind.title = "Renamed elsewhere";
  auto replaced =
      run(persistence::replace_chat_thread_if_unchanged(*persistence_, behind.id, stored(active->thread_id), behind));
  ASSERT_EQ(replaced.value_or(false), true);
  const Observed before = observe(*active);
  EXPECT_EQ(apply(active, {ChatEngineEvent::Delta{"a1", " more"}}, true), "chat_conflict");
  EXPECT_EQ(observe(*active), before);
  EXPECT_EQ(stored(active->thread_id), std::optional<ChatThread>(behind));
}

TEST_F(EventApplication, AFoldThatFailsPartWayLeavesNothingBehind) {
  auto active = stored_run(general_thread(chat_id(1)));
  ASSERT_EQ(apply(active, {ChatEngineEvent::Delta{"a1", "Hi"}}, true), "ok");
  const Observed before = observe(*active);
  domain::ChatItem item;
  item.id = "t1";
  item.kind = domain::ChatItemKind::Tool;
  item.text = "ls";
  EXPECT_EQ(apply(active, {ChatEngineEvent::Item{item}, ChatEngineEvent::Delta{"a1", " there"},
                           ChatEngineEvent::Usage{{1, 1, -1.0}}}),
            "invalid_request: Chat usage is invalid.");
  EXPECT_EQ(observe(*active), before);
  EXPECT_EQ(flaky_->writes, 1);
}

TEST_F(EventApplication, StreamingBatchesAreStoredAtMostOncePerSecond) {
  auto active = stored_run(general_thread(chat_id(1)));
  const auto stored_text = [&] {
    const auto thread = stored(active->thread_id);
    return thread->items.size() > 1 ? thread->items.back().text : std::string();
  };
  ASSERT_EQ(apply(active, {ChatEngineEvent::Delta{"a1", "a"}}), "ok");
  EXPECT_EQ(flaky_->writes, 0) << "the run began less than a second ago";
  clock_->advance(std::chrono::milliseconds(1'000));
  ASSERT_EQ(apply(active, {ChatEngineEvent::Delta{"a1", "b"}}), "ok");
  EXPECT_EQ(flaky_->writes, 1);
  EXPECT_EQ(stored_text(), "ab");
  clock_->advance(std::chrono::milliseconds(999));
  ASSERT_EQ(apply(active, {ChatEngineEvent::Delta{"a1", "c"}}), "ok");
  EXPECT_EQ(flaky_->writes, 1);
  ASSERT_EQ(apply(active, {ChatEngineEvent::ApprovalResolved{"nothing"}}, true), "ok");
  EXPECT_EQ(flaky_->writes, 2) << "a forced batch stores what the throttle held back";
  EXPECT_EQ(stored_text(), "abc");
  clock_->advance(std::chrono::seconds(5));
  ASSERT_EQ(apply(active, {ChatEngineEvent::ApprovalResolved{"nothing"}}), "ok");
  EXPECT_EQ(flaky_->writes, 2) << "an unchanged thread is not stored again";
  ASSERT_EQ(apply(active, {ChatEngineEvent::Completed{true}}), "ok");
  EXPECT_EQ(flaky_->writes, 3) << "the turn's end is always stored";
  EXPECT_EQ(stored(active->thread_id)->status, ChatThreadStatus::Idle);
  ASSERT_EQ(apply(active, {ChatEngineEvent::Delta{"a1", "late"}}, true), "ok");
  EXPECT_EQ(flaky_->writes, 3) << "a finished run takes nothing";
  EXPECT_EQ(stored_text(), "abc");
}

TEST_F(EventApplication, AStoredTurnEndRunsTheFollowUpsOnce) {
  const core::Uuid agent = testing::id("0000000000dd");
  add_agent(agent);
  ChatThread thread = testing::agent_thread(chat_id(1), agent);
  auto active = stored_run(thread);
  domain::PendingToolApproval approval{
      .id = "p1", .tool_name = "Bash", .title = "Run", .detail = std::nullopt, .impact = "runs"};
  ASSERT_EQ(apply(active, {ChatEngineEvent::ApprovalRequested{approval}}, true), "ok");
  ASSERT_EQ(apply(active, {ChatEngineEvent::ApprovalResolved{"p1"}}, true), "ok");
  EXPECT_EQ(follow_ups_->pauses, (std::vector<bool>{true, false}));

  // A failure, then the engine's "completed": a failed turn for the follow-ups.
  flaky_->fail_at = flaky_->writes + 1;
  ASSERT_EQ(apply(active, {ChatEngineEvent::Failed{"x"}, ChatEngineEvent::Completed{true}}).substr(0, 4), "app:");
  EXPECT_TRUE(follow_ups_->finished.empty()) << "an unstored end runs no follow-up";
  ASSERT_EQ(apply(active, {ChatEngineEvent::Failed{"x"}, ChatEngineEvent::Completed{true}}), "ok");
  ASSERT_EQ(apply(active, {ChatEngineEvent::Completed{true}}, true), "ok");
  ASSERT_EQ(follow_ups_->finished.size(), 1u);
  const FinishedChatTurn& turn = follow_ups_->finished[0];
  EXPECT_FALSE(turn.succeeded);
  EXPECT_FALSE(turn.reflection_wanted);
  EXPECT_EQ(turn.thread->status, ChatThreadStatus::Error);
  EXPECT_EQ(stored(active->thread_id)->status, ChatThreadStatus::Error);

  // A clean Agent turn wants reflection; a read-only one does not.
  for (const auto mode : {domain::ChatRunMode::AcceptEdits, domain::ChatRunMode::ReadOnly}) {
    ChatThread next = testing::agent_thread(chat_id(mode == domain::ChatRunMode::ReadOnly ? 3 : 2), agent);
    next.mode = mode;
    auto second = stored_run(next);
    ASSERT_EQ(apply(second, {ChatEngineEvent::Delta{"a1", "done"}, ChatEngineEvent::Completed{true}}), "ok");
    EXPECT_TRUE(follow_ups_->finished.back().succeeded);
    EXPECT_EQ(follow_ups_->finished.back().reflection_wanted, mode != domain::ChatRunMode::ReadOnly);
  }
}

TEST_F(EventApplication, AFailedStartShowsItsSentenceInTheStoredChat) {
  struct Row {
    domain::ChatApplicationError error;
    std::string shown;
  };
  const Row rows[] = {
      {domain::ChatApplicationError::provider_failed(domain::ProviderDiagnostic::ClaudeOutdated),
       "This Claude Code version is too old for Velmora. Update Claude Code to 2.1.169 or newer, then try again."},
      {domain::ChatApplicationError::plain(domain::ChatApplicationErrorKind::ProviderUnavailable),
       "The provider could not complete this turn."},
      {domain::ChatApplicationError::plain(domain::ChatApplicationErrorKind::Conflict),
       "The provider could not complete this turn."},
  };
  int index = 0;
  for (const Row& row : rows) {
    EXPECT_EQ(failed_start_text(row.error), row.shown);
    auto active = stored_run(general_thread(chat_id(++index)));
    if (index == 1) {
      // A run already dropped from the registry is registered again.
      service_ = std::make_unique<ChatService>(ChatService::Options{.persistence = *persistence_, .clock = clock_});
    }
    auto start = run(settle_failed_start(*service_, active, row.error));
    ASSERT_TRUE(start.has_value()) << kind_of(start.error());
    auto view = run(started_thread_view(*start));
    ASSERT_TRUE(view.has_value()) << kind_of(view.error());
    EXPECT_EQ(view->items.back().text, row.shown);
    EXPECT_EQ(view->status, ChatThreadStatus::Error);
    EXPECT_EQ(stored(active->thread_id)->items.back().text, row.shown);
    EXPECT_TRUE(run(service_->run_for_pair(active->thread_id, active->run_id)).has_value());
  }
}

class FailedRun : public EventApplication {
 protected:
  void SetUp() override {
    EventApplication::SetUp();
    core::set_log_sink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { core::set_log_sink({}); }
  bool logged(std::string_view event) {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& line) { return line.find(event) != std::string::npos; });
  }
  std::vector<std::string> lines_;
};

TEST_F(FailedRun, AStalledRunEndsWithItsEnginesSentence) {
  auto active = stored_run(general_thread(chat_id(1)));
  ASSERT_EQ(apply(active, {ChatEngineEvent::Delta{"a1", "partial"}}), "ok");
  run(fail_run_with_diagnostic(*service_, active, stalled_kind(domain::AgentEngine::Codex)));
  const auto thread = stored(active->thread_id);
  EXPECT_EQ(thread->items.back().text,
            "Codex stopped responding. Velmora ended this turn; check `codex` in a terminal, then retry.");
  EXPECT_FALSE(thread->items[1].streaming);
  EXPECT_TRUE(observe(*active).finished);
  EXPECT_FALSE(logged("chat.runtime_settle_failed"));
}

TEST_F(FailedRun, TheProgramIsTerminatedAndItsSlotEmptied) {
  core::SystemClock system_clock;
  pty::ChildReaper reaper(system_clock);
  pty::ProcessCommand command{.program = "/bin/sh",
                              .arguments = {"-c", "echo started; exec sleep 300"},
                              .working_directory = dir_.path(),
                              .environment = {{"PATH", "/usr/bin:/bin"}}};
  auto started = agents::NativeProviderProcess::spawn_contained(
      std::move(command), agents::ProviderInputMode::PlainText, agents::ProviderProcessContext{reaper.handle(), {}});
  ASSERT_TRUE(started.has_value());
  std::shared_ptr<agents::ProviderProcess> process = *started;
  auto receiver = run(process->take_output());
  ASSERT_TRUE(receiver.has_value());
  auto active = stored_run(general_thread(chat_id(1)));
  run([&]() -> boost::asio::awaitable<void> {
    auto slot = co_await active->process.lock();
    *slot = process;
  }());
  run(fail_run_with_diagnostic(*service_, active, stalled_kind(domain::AgentEngine::ClaudeCode)));
  bool exited = false;
  while (auto event = run(receiver->recv())) {
    exited = exited || std::holds_alternative<agents::ProviderOutputEvent::Exited>(event->value);
  }
  EXPECT_TRUE(exited);
  run([&]() -> boost::asio::awaitable<void> {
    auto slot = co_await active->process.lock();
    EXPECT_EQ(*slot, nullptr);
  }());
  EXPECT_EQ(stored(active->thread_id)->items.back().text,
            "Claude Code stopped responding. Velmora ended this turn; check `claude` in a terminal, then retry.");
}

// A reply past the item's 8 MiB cap is refused with its cause, which the
// log names and the run's failure then shows, instead of the generic
// sentence; a failure of any other cause keeps the kind's own sentence.
TEST_F(FailedRun, AReplyPastTheItemCapEndsWithItsCause) {
  auto active = stored_run(general_thread(chat_id(1)));
  const std::string half(4u << 20, 'x');
  ASSERT_EQ(apply(active, {ChatEngineEvent::Delta{"a9", half}, ChatEngineEvent::Delta{"a9", half}}), "ok");
  EXPECT_EQ(apply(active, {ChatEngineEvent::Delta{"a9", "y"}}), "invalid_request: The chat transcript is too large.");
  EXPECT_TRUE(logged("event=chat.batch_refused run_id=" + active->run_id.to_string() +
                     " code=invalid_request reason=\"The chat transcript is too large.\""));
  run(fail_run_with_diagnostic(*service_, active, kUnclassifiedFailure));
  const auto thread = stored(active->thread_id);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->items.back().kind, domain::ChatItemKind::Error);
  EXPECT_EQ(thread->items.back().text, "The chat transcript is too large.");
  EXPECT_EQ(thread->items[thread->items.size() - 2].text.size(), 8u << 20) << "the reply up to the cap stays";

  auto stalled = stored_run(general_thread(chat_id(2)));
  ASSERT_EQ(apply(stalled, {ChatEngineEvent::Delta{"a9", std::string(8u << 20, 'x')}}), "ok");
  EXPECT_NE(apply(stalled, {ChatEngineEvent::Delta{"a9", "y"}}), "ok");
  run(fail_run_with_diagnostic(*service_, stalled, stalled_kind(domain::AgentEngine::ClaudeCode)));
  EXPECT_EQ(stored(stalled->thread_id)->items.back().text,
            "Claude Code stopped responding. Velmora ended this turn; check `claude` in a terminal, then retry.");
}

TEST_F(FailedRun, AFailedStoreStillEndsTheRunForItsReaders) {
  auto active = stored_run(general_thread(chat_id(1)));
  const auto stored_before = stored(active->thread_id);
  flaky_->fail_at = flaky_->writes + 1;
  run(fail_run_with_diagnostic(*service_, active, kUnclassifiedFailure));
  EXPECT_TRUE(logged("event=chat.runtime_settle_failed"));
  EXPECT_EQ(stored(active->thread_id), stored_before);
  const Observed seen = observe(*active);
  EXPECT_TRUE(seen.finished);
  EXPECT_EQ(seen.thread.items.back().text, "The provider could not complete this turn.");
  EXPECT_EQ(seen.thread.status, ChatThreadStatus::Error);
  EXPECT_FALSE(run(service_->active_run_for_thread(active->thread_id))) << "the chat is free for the next turn";
  // The sign-in registry and the routine receipt hear of the end all the same.
  ASSERT_EQ(follow_ups_->finished.size(), 1u);
  EXPECT_EQ(follow_ups_->finished[0].run_id, active->run_id);
  EXPECT_FALSE(follow_ups_->finished[0].succeeded);
  EXPECT_EQ(follow_ups_->finished[0].thread->items.back().text, "The provider could not complete this turn.");
}

TEST_F(FailedRun, ARunIsFinishedEvenWhenItsFailureCannotBeFolded) {
  auto active = stored_run(general_thread(chat_id(1)));
  // The index sends the failure item onto another item: every fold of the
  // failure is refused.
  with_state(*active, [&](ActiveChatRunState& state) {
    auto poisoned = std::make_shared<ChatItemIndex>(*state.item_index);
    (*poisoned)[failure_item_id(active->run_id)] = 0;
    state.item_index = std::move(poisoned);
  });
  run(fail_run_with_diagnostic(*service_, active, kUnclassifiedFailure));
  EXPECT_TRUE(logged("event=chat.runtime_settle_failed"));
  const Observed seen = observe(*active);
  EXPECT_TRUE(seen.finished);
  EXPECT_EQ(seen.thread.status, ChatThreadStatus::Error);
  EXPECT_FALSE(run(service_->active_run_for_thread(active->thread_id)));
  ASSERT_EQ(follow_ups_->finished.size(), 1u) << "a run finished in memory still has its follow-ups";
  EXPECT_EQ(follow_ups_->finished[0].run_id, active->run_id);
  EXPECT_FALSE(follow_ups_->finished[0].succeeded);
}

TEST_F(FailedRun, AFinishedRunIsLeftAsItEnded) {
  auto active = stored_run(general_thread(chat_id(1)));
  ASSERT_EQ(apply(active, {ChatEngineEvent::Delta{"a1", "done"}, ChatEngineEvent::Completed{true}}), "ok");
  const Observed before = observe(*active);
  const int writes = flaky_->writes;
  ASSERT_EQ(follow_ups_->finished.size(), 1u);
  run(fail_run_with_diagnostic(*service_, active, stalled_kind(domain::AgentEngine::ClaudeCode)));
  EXPECT_EQ(observe(*active), before);
  EXPECT_EQ(flaky_->writes, writes);
  EXPECT_EQ(follow_ups_->finished.size(), 1u) << "follow-ups run once per run";
  EXPECT_FALSE(logged("chat.runtime_settle_failed"));
}

// A run over a running general chat, for the undo records alone.
ActiveChatRunState running_state(const core::Clock& clock) {
  ChatThread thread = general_thread(chat_id(1));
  thread.status = ChatThreadStatus::Running;
  return ActiveChatRunState::create(thread, std::string(64, '0'), clock);
}

TEST(StagedBatchUndo, PartialBatchesRestoreItemsAndKeepPlans) {
  core::ManualClock clock;
  auto state = running_state(clock);
  const core::Uuid run_id = core::Uuid::v4();
  ASSERT_TRUE(reduce_engine_events(state, run_id, {ChatEngineEvent::Delta{"a1", "one"}}, clock));
  const ChatThread before = state.thread;
  const std::uint64_t next = state.updates.next_sequence();
  {
    const ChatEngineEvents events = {ChatEngineEvent::Delta{"a1", " two"}, ChatEngineEvent::Delta{"a2", "new"}};
    StagedBatch staged = StagedBatch::begin(state, events, run_id);
    EXPECT_FALSE(staged.ends_turn());
    ASSERT_TRUE(reduce_engine_events(state, run_id, events, clock));
    state.thread.plans.push_back({.id = core::Uuid::v4(), .revision = 1, .source_turn_id = run_id, .markdown = "p"});
  }
  EXPECT_EQ(state.thread.items, before.items);
  EXPECT_EQ(state.thread.plans.size(), 1u) << "plans stay as the live state held them";
  EXPECT_EQ(state.updates.next_sequence(), next);
  EXPECT_EQ(state.item_index->count("a2"), 0u);
}

// The end of a turn keeps no copy of the transcript's texts, yet undoing it
// gives back every item it closed, replaced or added, the plans it settled
// and the index, log and flags as they were.
TEST(StagedBatchUndo, AnUndoneTurnEndPutsBackWhatItClosedAndAdded) {
  core::ManualClock clock;
  auto state = running_state(clock);
  const core::Uuid run_id = core::Uuid::v4();
  ASSERT_TRUE(reduce_engine_events(
      state, run_id,
      {ChatEngineEvent::Delta{"a1", std::string(100'000, 'x')}, ChatEngineEvent::Delta{"a2", "streaming still"},
       ChatEngineEvent::Failed{"The provider could not complete this turn."}},
      clock));
  state.thread.plans.push_back({.id = core::Uuid::v4(),
                                .revision = 1,
                                .source_turn_id = run_id,
                                .markdown = "p",
                                .status = domain::ChatPlanStatus::Implementing});
  state.thread.active_plan_id = state.thread.plans.back().id;
  state.failed = false;
  const ActiveChatRunState before = state;
  for (const ChatEngineEvents& events :
       {ChatEngineEvents{ChatEngineEvent::Completed{true}},
        ChatEngineEvents{ChatEngineEvent::Failed{"The provider could not complete this turn."},
                         ChatEngineEvent::Completed{false}},
        ChatEngineEvents{ChatEngineEvent::Delta{"a3", "late"}, ChatEngineEvent::Completed{false}}}) {
    {
      StagedBatch staged = StagedBatch::begin(state, events, run_id);
      EXPECT_TRUE(staged.ends_turn());
      ASSERT_TRUE(reduce_engine_events(state, run_id, events, clock));
      ASSERT_TRUE(state.finished);
    }
    EXPECT_EQ(state.thread, before.thread);
    EXPECT_EQ(*state.item_index, *before.item_index);
    EXPECT_EQ(state.updates.next_sequence(), before.updates.next_sequence());
    EXPECT_EQ(state.updates.size(), before.updates.size());
    EXPECT_FALSE(state.finished);
    EXPECT_FALSE(state.failed);
    EXPECT_EQ(state.finished_at, before.finished_at);
  }
}

}  // namespace
}  // namespace vz::chat

namespace vz::chat {
namespace {

// A batch of deltas onto a long reply keeps only the reply's length, yet an
// undo gives back the reply as it was, also where the fold did more than
// append: a marker that replaced the text, the item replaced whole, the
// turn's end.
TEST(StagedBatchUndo, AnUndoneBatchOnALongReplyGivesItBackAsItWas) {
  struct Case {
    const char* name;
    ChatEngineEvents events;
  };
  domain::ChatItem replacement;
  replacement.id = "a1";
  replacement.text = "replaced";
  const std::vector<Case> cases = {
      {"appended pieces", {ChatEngineEvent::Delta{"a1", " two"}, ChatEngineEvent::Delta{"a1", " three"}}},
      {"a marker that replaces the text",
       {ChatEngineEvent::Delta{"a1", " the key is sk-ant-"}, ChatEngineEvent::Delta{"a1", "api03-0123456789abcdef"}}},
      {"a marker split over the text's end", {ChatEngineEvent::Delta{"a1", "proj-0123456789abcdef"}}},
      {"the item replaced whole", {ChatEngineEvent::Delta{"a1", " more"}, ChatEngineEvent::Item{replacement}}},
      {"the turn's end", {ChatEngineEvent::Delta{"a1", " last"}, ChatEngineEvent::Completed{true}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    core::ManualClock clock;
    auto state = running_state(clock);
    const core::Uuid run_id = core::Uuid::v4();
    ASSERT_TRUE(
        reduce_engine_events(state, run_id, {ChatEngineEvent::Delta{"a1", std::string(200'000, 'x') + " sk-"}}, clock));
    const ActiveChatRunState before = state;
    {
      StagedBatch staged = StagedBatch::begin(state, test.events, run_id);
      ASSERT_TRUE(reduce_engine_events(state, run_id, test.events, clock));
      ASSERT_NE(state.thread.items, before.thread.items);
    }
    EXPECT_EQ(state.thread, before.thread);
    EXPECT_EQ(*state.item_index, *before.item_index);
    EXPECT_EQ(state.updates.next_sequence(), before.updates.next_sequence());
    EXPECT_EQ(state.finished, before.finished);
  }
}

TEST_F(EventApplication, SubscribersHearEveryWaitItsAnswerAndTheStoredEnd) {
  const core::Uuid agent = testing::id("0000000000de");
  add_agent(agent);
  auto events = service_->subscribe_run_events();
  auto active = stored_run(testing::agent_thread(chat_id(4), agent));
  domain::PendingToolApproval approval{
      .id = "p1", .tool_name = "Bash", .title = "Run", .detail = std::nullopt, .impact = "runs"};
  ASSERT_EQ(apply(active, {ChatEngineEvent::ApprovalRequested{approval}}, true), "ok");
  ASSERT_EQ(apply(active, {ChatEngineEvent::ApprovalResolved{"p1"}}, true), "ok");
  // An end whose store fails is not heard; the stored one is, once.
  flaky_->fail_at = flaky_->writes + 1;
  ASSERT_NE(apply(active, {ChatEngineEvent::Completed{true}}), "ok");
  ASSERT_EQ(apply(active, {ChatEngineEvent::Completed{true}}), "ok");

  using Event = domain::AgentRunEvent;
  const std::vector<Event::Kind> expected = {Event::NeedsInput{domain::InputRequestKind::Unknown},
                                             Event::InputAnswered{},
                                             Event::Settled{domain::AgentRunOutcome::Completed}};
  for (const Event::Kind& kind : expected) {
    auto event = run(events.recv());
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->kind, kind);
    EXPECT_EQ(event->run_id, active->run_id);
    EXPECT_EQ(event->target, (domain::NotificationTarget{domain::AgentRunSource::AgentChat, active->thread_id}));
    EXPECT_EQ(event->profile_id, agent);
  }
}


// Run events come from Agent chats only, each named after its Agent's
// stored name, never after the chat's title; an Agent whose row no longer
// reads when the turn ends (its name blanked, or gone) is "Agent", and its
// turn, which can no longer be stored, still settles. A general chat's
// turn, asking and finishing like the others, sends nothing and wants no
// reflection.
TEST_F(EventApplication, OnlyAgentChatsAreAnnouncedEachByItsAgentsName) {
  const auto change_agents = [&](std::string statement) {
    auto changed = run(persistence_->write([statement](persistence::Connection& db) -> persistence::DbResult<void> {
      return db.execute(statement);
    }));
    ASSERT_TRUE(changed.has_value()) << changed.error().to_string();
  };
  auto events = service_->subscribe_run_events();
  domain::PendingToolApproval approval{
      .id = "p1", .tool_name = "Bash", .title = "Run", .detail = std::nullopt, .impact = "runs"};
  // A turn that asks, is answered, and (unless the Agent's row changed
  // meanwhile, which fails its store) finishes.
  const auto turn = [&](ChatThread thread, const std::string& meanwhile) {
    thread.title = "Summarise the inbox";
    auto active = stored_run(std::move(thread));
    EXPECT_EQ(apply(active, {ChatEngineEvent::ApprovalRequested{approval}}, true), "ok");
    EXPECT_EQ(apply(active, {ChatEngineEvent::ApprovalResolved{"p1"}}, true), "ok");
    if (meanwhile.empty()) {
      EXPECT_EQ(apply(active, {ChatEngineEvent::Delta{"a1", "done"}, ChatEngineEvent::Completed{true}}), "ok");
    } else {
      change_agents(meanwhile);
      EXPECT_NE(apply(active, {ChatEngineEvent::Delta{"a1", "done"}, ChatEngineEvent::Completed{true}}), "ok");
      run(fail_run_with_diagnostic(*service_, active, kUnclassifiedFailure));
    }
    return active;
  };

  turn(general_thread(chat_id(20)), "");
  ASSERT_EQ(follow_ups_->finished.size(), 1u);
  EXPECT_TRUE(follow_ups_->finished[0].succeeded);
  EXPECT_FALSE(follow_ups_->finished[0].reflection_wanted);
  EXPECT_TRUE(follow_ups_->pauses.empty()) << "a general chat's wait is nobody's";

  using Event = domain::AgentRunEvent;
  using Outcome = domain::AgentRunOutcome;
  const struct {
    const char* name;
    std::string meanwhile;  // what happens to the Agent's row before the end
    std::string announced;
    Outcome outcome;
  } rows[] = {
      {"a named Agent", "", "Scout", Outcome::Completed},
      {"a name blanked", "UPDATE agents SET name = '   '", "Agent", Outcome::Failed},
      {"an Agent gone", "DELETE FROM agents", "Agent", Outcome::Failed},
  };
  int n = 21;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const core::Uuid agent = testing::id("0000000000e" + std::to_string(n - 20));
    add_agent(agent);  // "Scout"
    auto active = turn(testing::agent_thread(chat_id(n++), agent), row.meanwhile);
    // The first events heard are this chat's: the general chat's sent none.
    const std::vector<std::pair<Event::Kind, std::string>> expected = {
        {Event::NeedsInput{domain::InputRequestKind::Unknown}, "Agent"},
        {Event::InputAnswered{}, "Agent"},
        {Event::Settled{row.outcome}, row.announced}};
    for (const auto& [kind, name] : expected) {
      auto event = run(events.recv());
      ASSERT_TRUE(event.has_value());
      EXPECT_EQ(event->kind, kind);
      EXPECT_EQ(event->agent_name, name);
      EXPECT_EQ(event->run_id, active->run_id);
      EXPECT_EQ(event->target, (domain::NotificationTarget{domain::AgentRunSource::AgentChat, active->thread_id}));
      EXPECT_EQ(event->profile_id, agent);
    }
    EXPECT_EQ(follow_ups_->finished.back().run_id, active->run_id);
    EXPECT_EQ(follow_ups_->finished.back().reflection_wanted, row.outcome == Outcome::Completed);
  }
}

}  // namespace
}  // namespace vz::chat
