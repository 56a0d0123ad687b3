/*
 * Checks how the chat service registers, finds, prunes and reports its runs. The tests register
 * runs with the fixture's add_run, drive the service's coroutines to their end with run, and
 * compare the answers. A finished run stays registered until prune_runs takes it, which is why the
 * registered and active counts are asserted apart. The last tests turn to a single run and change
 * its state through with_state, to check its cached revision and the waking of a waiting reader.
 */
#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_service.hpp"
#include "chat/service/chat_service_test_support.hpp"
#include "chat/service/run_update_signal.hpp"
#include "chat/service/views/chat_payload_json.hpp"
#include "tests/support/error_of.hpp"

namespace vz::chat {
namespace {

using domain::ChatThread;
using testing::chat_id;
using testing::general_thread;
using testing::kind_of;
using testing::outcome;
using vz::testing::error_of;

class RunRegistry : public testing::ChatServiceTest {
 protected:
  std::size_t registered() { return run(service_->registered_run_count()); }
  // Looks the run up by both its thread and its run id; a pruned run gives an error there and so
  // reads as false.
  bool holds(const std::shared_ptr<ActiveChatRun>& active) {
    return run(service_->run_for_pair(active->thread_id, active->run_id)).has_value();
  }
  // Only the order of these times matters to the tests: 10 comes before 15, whatever the real time
  // is.
  core::SteadyTime at(int seconds) { return core::SteadyTime(std::chrono::seconds(seconds)); }
};

// The limit of 64 counts unfinished and finished runs together, but only finished ones are
// removed. With 67 unfinished and 3 finished, all 3 go and 67 stay above the limit; with 60 and 3
// the total of 63 is under it and nothing goes.
TEST_F(RunRegistry, PrunesFinishedRunsDownToSixtyFour) {
  struct Row {
    int unfinished;
    int finished;
    std::size_t left;
  };
  const Row rows[] = {{64, 0, 64}, {65, 0, 65}, {67, 3, 67}, {60, 3, 63}};
  for (const Row& row : rows) {
    // A new service for each row starts with no runs, so the counts of one row do not carry into
    // the next.
    service_ = std::make_unique<ChatService>(ChatService::Options{.persistence = *persistence_, .clock = clock_});
    for (int i = 0; i < row.unfinished; ++i) add_run(general_thread(chat_id(i)));
    // Ids from 1,000 up keep these chats apart from the unfinished ones, whose ids start at 0.
    for (int i = 0; i < row.finished; ++i) add_run(general_thread(chat_id(1'000 + i)), true, at(i));
    run(service_->prune_runs());
    EXPECT_EQ(registered(), row.left) << row.unfinished << " + " << row.finished;
    EXPECT_EQ(run(service_->active_run_count()), static_cast<std::uint64_t>(row.unfinished));
  }
}

// 62 unfinished and 4 finished runs make 66, so pruning must remove two. The finish times decide,
// not the order of registration: late was added before early and middle, yet the runs stamped 10
// and 15 go.
TEST_F(RunRegistry, RemovesTheEarliestFinishFirst) {
  for (int i = 0; i < 62; ++i) add_run(general_thread(chat_id(i)));
  auto unstamped = add_run(general_thread(chat_id(100)), true);  // finishes "now", after every stamp
  auto late = add_run(general_thread(chat_id(101)), true, at(20));
  auto early = add_run(general_thread(chat_id(102)), true, at(10));
  auto middle = add_run(general_thread(chat_id(103)), true, at(15));
  run(service_->prune_runs());
  EXPECT_EQ(registered(), 64u);
  EXPECT_FALSE(holds(early));
  EXPECT_FALSE(holds(middle));
  EXPECT_TRUE(holds(late));
  EXPECT_TRUE(holds(unstamped));
}

// A task run's end read after 65 more runs have finished still says how it
// ended; a run the service never held counts as failed.
TEST_F(RunRegistry, ARunLetGoKeepsItsOutcome) {
  auto succeeded = add_run(general_thread(chat_id(1)), true, at(1));
  run([&]() -> boost::asio::awaitable<void> {
    auto state = co_await succeeded->state.lock();
    state->succeeded = true;
  }());
  auto stopped = add_run(general_thread(chat_id(2)), true, at(2));
  run([&]() -> boost::asio::awaitable<void> {
    auto state = co_await stopped->state.lock();
    state->stop_requested = true;
  }());
  // Neither flag is set on this run, and that is what makes its outcome Failed.
  auto failed = add_run(general_thread(chat_id(3)), true, at(3));
  // With the three runs above, the count first passes 64 at i = 61, where the run stamped 1 goes.
  // The next two rounds take those stamped 2 and 3, and i = 64 takes the first filler, stamped 10.
  for (int i = 0; i < 65; ++i) {
    add_run(general_thread(chat_id(100 + i)), true, at(10 + i));
    run(service_->prune_runs());
  }
  ASSERT_FALSE(holds(succeeded));
  ASSERT_FALSE(holds(stopped));
  ASSERT_FALSE(holds(failed));
  EXPECT_EQ(run(service_->run_outcome(chat_id(1), succeeded->run_id)), domain::AgentRunOutcome::Completed);
  EXPECT_EQ(run(service_->run_outcome(chat_id(2), stopped->run_id)), domain::AgentRunOutcome::Cancelled);
  EXPECT_EQ(run(service_->run_outcome(chat_id(3), failed->run_id)), domain::AgentRunOutcome::Failed);
  // The run id is real but belongs to chat 1, so the pair does not match and the kept outcome is
  // not given out.
  EXPECT_EQ(run(service_->run_outcome(chat_id(2), succeeded->run_id)), domain::AgentRunOutcome::Failed);
  EXPECT_EQ(run(service_->run_outcome(chat_id(1), core::Uuid::v4())), domain::AgentRunOutcome::Failed);
  auto running = add_run(general_thread(chat_id(4)));
  EXPECT_EQ(run(service_->run_outcome(chat_id(4), running->run_id)), std::nullopt);
}

TEST_F(RunRegistry, FindsRunsByPairThreadAndProfile) {
  const ChatThread first = general_thread(chat_id(1));
  ChatThread agents = general_thread(chat_id(2));
  agents.profile_id = testing::id("0000000000dd");
  agents.places = {"/home/ada/work"};
  auto active = add_run(first);
  auto finished = add_run(agents, true);

  EXPECT_EQ(run(service_->run_for_pair(chat_id(1), active->run_id)).value(), active);
  EXPECT_EQ(outcome(run(service_->run_for_pair(chat_id(2), active->run_id))), "chat_run_not_found");
  EXPECT_EQ(outcome(run(service_->run_for_pair(chat_id(1), core::Uuid::v4()))), "chat_run_not_found");
  EXPECT_EQ(run(service_->active_run_for_thread(chat_id(1))), active);
  EXPECT_EQ(run(service_->active_run_for_thread(chat_id(2))), nullptr);  // finished
  EXPECT_EQ(run(service_->active_run_for_profile(testing::id("0000000000dd"))), nullptr);
  // A second run of the same thread now stands beside the finished one. The profile lookup must
  // pass over the finished run, and the counts differ: 2 active, 3 registered.
  auto live_agent = add_run(agents);
  EXPECT_EQ(run(service_->active_run_for_profile(testing::id("0000000000dd"))), live_agent);
  EXPECT_EQ(run(service_->active_run_count()), 2u);
  EXPECT_EQ(registered(), 3u);
}

TEST_F(RunRegistry, TheLiveListLeavesFinishedRunsOut) {
  ChatThread waiting = general_thread(chat_id(1));
  waiting.status = domain::ChatThreadStatus::Waiting;
  add_run(waiting);
  add_run(general_thread(chat_id(2)), true);
  const auto live = run(service_->live_chat_runs());
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].thread_id, chat_id(1));
  EXPECT_TRUE(live[0].needs_you);
  // The equality needs the clock to read the same here as it did when the run was added.
  EXPECT_EQ(live[0].started_at_unix_ms, clock_->now_unix_ms());
}

// The three runs cover an open approval with another queued behind it, no approval, and a finished
// run that still has one in its state. Only the first run's open approval comes back.
TEST_F(RunRegistry, APhoneSeesTheOldestOpenApprovalOfEachUnfinishedRun) {
  const auto approval = [](std::string id) {
    return domain::PendingToolApproval{.id = std::move(id), .tool_name = "Bash", .title = "Run it", .impact = "runs"};
  };
  const auto asking = add_run(general_thread(chat_id(1)));
  with_state(*asking, [&](ActiveChatRunState& state) {
    state.pending_approval = approval("first");
    state.queued_approvals.push_back(approval("second"));
  });
  add_run(general_thread(chat_id(2)));
  const auto ended = add_run(general_thread(chat_id(3)), true);
  with_state(*ended, [&](ActiveChatRunState& state) { state.pending_approval = approval("late"); });

  const std::vector<RunPendingApproval> pending = run(service_->remote_pending_approvals());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0],
            (RunPendingApproval{.approval = approval("first"), .thread_id = chat_id(1), .run_id = asking->run_id}));
}

TEST_F(RunRegistry, TheStartResultShowsTheBegunTurn) {
  ChatThread thread = general_thread(chat_id(1));
  ASSERT_TRUE(thread.append_user_prompt_with_attachments("prompt-2", "Fix the build", 3'000, {}));
  auto active = add_run(thread);
  auto start = run(service_->start_result(active));
  ASSERT_TRUE(start.has_value()) << kind_of(start.error());
  EXPECT_EQ(start->run_id, active->run_id);
  auto view = run(started_thread_view(*start));
  ASSERT_TRUE(view.has_value()) << kind_of(view.error());
  EXPECT_EQ(view->items.back().text, "Fix the build");
  EXPECT_EQ(view->status, domain::ChatThreadStatus::Running);
  // The reply is written straight from the run's chat, and reads as the
  // view written by itself.
  auto written = run(written_turn_start(*start));
  ASSERT_TRUE(written.has_value()) << kind_of(written.error());
  const std::string json(written->begin(), written->end());
  EXPECT_EQ(json, R"({"schemaVersion":1,"runId":")" + active->run_id.to_string() + R"(","thread":)" +
                      chat_thread_view_json(*view) + "}");
}

// view() fills the cached revision when it is empty and otherwise trusts it. Code that changes the
// thread must therefore reset the cache, or readers keep getting the revision of the old content.
TEST_F(RunRegistry, TheViewComputesTheRevisionOncePerChange) {
  const ChatThread thread = general_thread(chat_id(1));
  auto active = add_run(thread);
  const std::string real = thread_revision(thread).value();
  with_state(*active, [&](ActiveChatRunState& state) {
    // A stale cache shows that the view does not compute again...
    state.revision = std::string(64, 'f');
    EXPECT_EQ(state.view()->revision, std::string(64, 'f'));
    // ...until a change of the copy empties it.
    state.thread.title = "Changed";
    state.revision.reset();
    auto view = state.view();
    ASSERT_TRUE(view.has_value());
    EXPECT_NE(view->revision, real);
    EXPECT_EQ(state.revision, view->revision);
  });
}

TEST_F(RunRegistry, InvalidatingTheHistoryWakesALongPoll) {
  auto active = add_run(general_thread(chat_id(1)));
  std::shared_ptr<RunUpdateSignal> signal;
  std::uint64_t before = 0;
  with_state(*active, [&](ActiveChatRunState& state) {
    ASSERT_TRUE(state.updates.push(ChatRuntimeEventView::Status{domain::ChatThreadStatus::Running}).has_value());
    signal = state.update_signal;
    before = state.updates.next_sequence();
  });
  bool woke = false;
  boost::asio::co_spawn(
      io_,
      [&]() -> boost::asio::awaitable<void> {
        // The version is read when the coroutine first runs, so only a notification after that
        // point ends the wait.
        co_await signal->changed_since(signal->version());
        woke = true;
      },
      boost::asio::detached);
  // An io_context that ran out of work stays stopped until it is restarted. poll then runs what is
  // ready without blocking, which brings the coroutine to its wait.
  io_.restart();
  io_.poll();  // the follower is waiting now
  EXPECT_FALSE(woke);
  with_state(*active, [&](ActiveChatRunState& state) {
    ASSERT_TRUE(state.invalidate_incremental_history().has_value());
    EXPECT_EQ(state.updates.size(), 0u);
    EXPECT_EQ(state.updates.next_sequence(), before + 1);
  });
  io_.restart();
  // run_one returns 0 once no work is left, so the loop ends instead of spinning when nobody was
  // woken.
  while (!woke && io_.run_one() > 0) {
  }
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace vz::chat
