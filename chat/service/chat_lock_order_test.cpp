// The lock paths of the chat service, run side by side on several threads
// under a watchdog: a deadlock (two paths taking the locks in opposite
// orders) ends the test program instead of hanging the suite.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_service.hpp"
#include "chat/service/chat_service_test_support.hpp"
#include "libs/core/async/async_mutex.hpp"

namespace vz::chat {
namespace {

using domain::ChatThread;
using testing::chat_id;
using testing::general_thread;
using testing::kind_of;

constexpr int kStoredThreads = 6;
constexpr int kRunThreads = 4;
constexpr int kTasks = 24;
constexpr int kRounds = 20;
// Far beyond what the paths take on a loaded machine; only a deadlock
// reaches it.
constexpr auto kWatchdog = std::chrono::minutes(3);

class LockPaths : public testing::ChatServiceTest {
 protected:
  // One step of task `task` in round `round`. Failures that the chat
  // service reports as values are recorded; only the allowed ones pass.
  boost::asio::awaitable<void> step(int task, int round) {
    const core::Uuid stored_id = chat_id(1 + (task + round) % kStoredThreads);
    const auto& active = runs_[(task + round) % kRunThreads];
    switch ((task + round) % 8) {
      case 0:
        note(co_await service_->load_thread(stored_id));
        break;
      case 1:
        note(co_await service_->create_general_chat_with_policy(ChatProviderView::Codex, std::nullopt,
                                                                DraftPolicy::Reuse));
        break;
      case 2: {
        // A turn start: turn-start lock, thread lock, registry, one run
        // state, the drafts.
        auto starting = co_await service_->turn_start_lock().lock();
        auto locked = co_await service_->thread_lock().lock();
        if (auto live = co_await service_->active_run_for_thread(active->thread_id)) {
          auto state = co_await live->state.lock();
          note(service_->transient_thread(state->thread.id));
        }
        break;
      }
      case 3: {
        // A run's driver: its state, then the drafts, never the thread lock;
        // its store writes go by compare-and-swap alone.
        std::optional<ChatThread> expected;
        std::optional<ChatThread> next;
        {
          auto state = co_await active->state.lock();
          state->thread.usage.input_tokens += 1;
          state->revision.reset();
          note(state->view());
          note(service_->session_lock());
          // Nothing here stores a run the way its driver does, so the
          // base stays the thread the run began on, or this task's.
          expected = *std::get<std::shared_ptr<const ChatThread>>(state->stored_base);
          next = state->thread;
        }
        const auto written = co_await service_->persist_cas(active->thread_id, expected, next);
        if (written) {
          auto state = co_await active->state.lock();
          state->stored_base = std::make_shared<const ChatThread>(*next);
        } else {
          note(written);  // another driver step got there first: a conflict
        }
        break;
      }
      case 4:
        co_await service_->prune_runs();
        (void)co_await service_->live_chat_runs();
        (void)co_await service_->active_run_count();
        note(co_await service_->run_for_pair(active->thread_id, active->run_id));
        break;
      case 5:
        note(co_await service_->remote_thread(active->thread_id));
        break;
      case 6: {
        // A wake pass: turn-start lock, then the thread lock around a load
        // and a write.
        auto starting = co_await service_->turn_start_lock().lock();
        auto locked = co_await service_->thread_lock().lock();
        auto loaded = co_await service_->load_settled_persisted_thread(stored_id);
        note(loaded);
        if (loaded && *loaded) note(co_await service_->persist_cas(stored_id, **loaded, **loaded));
        break;
      }
      default: {
        auto fresh = co_await service_->create_general_chat_with_policy(ChatProviderView::Claude, std::nullopt,
                                                                        DraftPolicy::Fresh);
        note(fresh);
        if (fresh) {
          auto session = service_->session_lock();
          if (session) (*session)->remove_general_draft(fresh->id);
        }
        break;
      }
    }
  }

  template <typename T>
  void note(const ChatService::Result<T>& result) {
    if (result || result.error().kind() == domain::ChatApplicationErrorKind::Conflict) return;
    std::lock_guard lock(failures_mutex_);
    failures_.push_back(kind_of(result.error()));
  }

  std::vector<std::shared_ptr<ActiveChatRun>> runs_;
  std::mutex failures_mutex_;
  std::vector<std::string> failures_;
};

TEST_F(LockPaths, RunSideBySideWithoutDeadlock) {
  for (int i = 1; i <= kStoredThreads; ++i) store(general_thread(chat_id(i)));
  for (int i = 0; i < kRunThreads; ++i) {
    ChatThread running = general_thread(chat_id(100 + i));
    running.status = domain::ChatThreadStatus::Running;
    store(running);
    runs_.push_back(add_run(running));
  }

  boost::asio::io_context runtime;
  auto work = boost::asio::make_work_guard(runtime);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&runtime] { runtime.run(); });

  std::atomic<int> remaining = kTasks;
  std::promise<void> all_done;
  std::atomic<int> thrown = 0;
  for (int task = 0; task < kTasks; ++task) {
    boost::asio::co_spawn(
        runtime,
        [this, task]() -> boost::asio::awaitable<void> {
          for (int round = 0; round < kRounds; ++round) co_await step(task, round);
        },
        [&](std::exception_ptr error) {
          if (error) thrown.fetch_add(1);
          if (remaining.fetch_sub(1) == 1) all_done.set_value();
        });
  }
  if (all_done.get_future().wait_for(kWatchdog) != std::future_status::ready) {
    std::fprintf(stderr, "lock paths deadlocked: %d of %d tasks never finished\n", remaining.load(), kTasks);
    std::abort();
  }
  work.reset();
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(thrown.load(), 0);
  EXPECT_TRUE(failures_.empty()) << failures_.front();
}

TEST_F(LockPaths, AHungTurnStartDelaysNeitherLoadingNorCreatingChats) {
  store(general_thread(chat_id(1)));
  // A turn start that waits on an engine spawn holds the turn-start lock.
  auto spawning = service_->turn_start_lock().try_lock();
  ASSERT_TRUE(spawning.has_value());
  EXPECT_TRUE(run(service_->load_thread(chat_id(1))).has_value());
  EXPECT_TRUE(run(service_->create_general_chat_with_policy(ChatProviderView::Codex, std::nullopt, DraftPolicy::Reuse))
                  .has_value());
  EXPECT_TRUE(run(service_->live_chat_runs()).empty());
}

}  // namespace
}  // namespace vz::chat
