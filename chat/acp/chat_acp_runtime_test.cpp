#include "chat/acp/chat_acp_runtime.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/acp/acp_session_test_support.hpp"

namespace vz::chat {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using acp::AcpAgentKind;
using core::Json;

core::Uuid registry_thread(std::uint8_t last) {
  core::Uuid::ByteArray bytes{};
  bytes[15] = last;
  return core::Uuid(bytes);
}

// Sessions of the scripted agent, each a real program.
class ChatAcpRuntimeTest : public acp::AcpAgentTest {
 protected:
  ChatAcpRuntimeTest() {
    fs::copy_file(vz::testing::fixture_path("acp/scripted_agent.py"), program_);
    fs::permissions(program_, fs::perms::owner_all);
  }

  AcpSessionKey key(domain::ChatRunMode mode = domain::ChatRunMode::AcceptEdits, bool read_only = false) const {
    return AcpSessionKey{work_dir(), read_only, AcpAgentKind::OpenCode, mode};
  }

  SharedAcpSession admitted(std::uint8_t thread, AcpSessionKey with) {
    auto session = spawned();
    if (!session) return nullptr;
    return run(runtime_acp_.admit(registry_thread(thread), std::move(with), std::move(session)));
  }

  bool exited(const SharedAcpSession& session) {
    return run([&]() -> asio::awaitable<bool> {
      auto guard = co_await session->mutex().lock();
      co_return session->session() == nullptr || session->session()->is_exited();
    }());
  }

  // Waits, bounded, until the session is closed: its client shut down or
  // its agent's exit seen.
  bool ends(const SharedAcpSession& session) {
    return run([&]() -> asio::awaitable<bool> {
      for (int round = 0; round < 200'000; ++round) {
        {
          auto guard = co_await session->mutex().lock();
          acp::AcpSession* live = session->session();
          if (live == nullptr || live->is_exited() || !live->shared()->client().is_open()) co_return true;
        }
        co_await acp::acp_test_yield();
      }
      co_return false;
    }());
  }

  void dispose_everything() { run(runtime_acp_.dispose_all()); }

  ChatAcpRuntime runtime_acp_{clock_};
};

TEST_F(ChatAcpRuntimeTest, ASessionIsReusedOnlyWhileItsKeyFitsAndItsAgentRuns) {
  SharedAcpSession first = admitted(1, key());
  ASSERT_TRUE(first);
  // Separators that do not count still find it.
  for (const std::string& spelled :
       {work_dir().string() + "/", work_dir().string() + "//", (work_dir() / ".").string()}) {
    SCOPED_TRACE(spelled);
    AcpSessionKey same = key();
    same.working_directory = spelled;
    EXPECT_EQ(run(runtime_acp_.reusable(registry_thread(1), same)), first);
  }
  EXPECT_EQ(run(runtime_acp_.reusable(registry_thread(2), key())), nullptr);

  // Another run mode: removed and ended.
  EXPECT_EQ(run(runtime_acp_.reusable(registry_thread(1), key(domain::ChatRunMode::FullAccess))), nullptr);
  EXPECT_EQ(runtime_acp_.size_for_tests(), 0u);
  EXPECT_TRUE(ends(first));

  // Another read-only flag, then an agent that has exited.
  SharedAcpSession second = admitted(1, key());
  ASSERT_TRUE(second);
  EXPECT_EQ(run(runtime_acp_.reusable(registry_thread(1), key(domain::ChatRunMode::AcceptEdits, true))), nullptr);
  EXPECT_TRUE(ends(second));
  SharedAcpSession third = admitted(1, key());
  ASSERT_TRUE(third);
  run([&]() -> asio::awaitable<void> {
    auto guard = co_await third->mutex().lock();
    co_await third->session()->shared()->process()->terminate_process_tree();
  }());
  // The pump has seen the exit.
  EXPECT_TRUE(run([&]() -> asio::awaitable<bool> {
    for (int round = 0; round < 200'000; ++round) {
      {
        auto guard = co_await third->mutex().lock();
        if (third->session()->is_exited()) co_return true;
      }
      co_await acp::acp_test_yield();
    }
    co_return false;
  }()));
  EXPECT_EQ(run(runtime_acp_.reusable(registry_thread(1), key())), nullptr);
  EXPECT_EQ(runtime_acp_.size_for_tests(), 0u);
}

TEST_F(ChatAcpRuntimeTest, TheLeastRecentlyUsedIdleEntryIsEvictedAndBusyOnesAreSkipped) {
  std::vector<SharedAcpSession> held;
  // Threads 1..16, admitted in that order on a clock that stands still:
  // equal times fall back to the thread id's bytes.
  for (std::uint8_t thread = 1; thread <= 16; ++thread) {
    held.push_back(admitted(thread, key()));
    ASSERT_TRUE(held.back());
  }
  // Thread 1 is in use (its lock held), thread 2 was used just now.
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(run(runtime_acp_.reusable(registry_thread(2), key())), held[1]);
  auto busy = held[0]->mutex().try_lock();
  ASSERT_TRUE(busy);

  SharedAcpSession newcomer = admitted(17, key());
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(runtime_acp_.size_for_tests(), 16u);
  // Thread 3 went: the oldest whose lock was free.
  EXPECT_EQ(run(runtime_acp_.reusable(registry_thread(3), key())), nullptr);
  EXPECT_TRUE(ends(held[2]));
  busy.reset();
  EXPECT_EQ(run(runtime_acp_.reusable(registry_thread(1), key())), held[0]);

  // A thread that has an entry replaces it without evicting another.
  SharedAcpSession replaced = admitted(17, key());
  ASSERT_TRUE(replaced);
  EXPECT_EQ(runtime_acp_.size_for_tests(), 16u);
  EXPECT_TRUE(ends(newcomer));

  // forget_if_current leaves another session's entry alone.
  run(runtime_acp_.forget_if_current(registry_thread(17), newcomer));
  EXPECT_EQ(run(runtime_acp_.reusable(registry_thread(17), key())), replaced);
  run(runtime_acp_.forget_if_current(registry_thread(17), replaced));
  EXPECT_EQ(runtime_acp_.size_for_tests(), 15u);
  EXPECT_FALSE(exited(replaced));  // forgotten, not ended
  run(dispose_shared(std::exchange(replaced, nullptr)));

  run(runtime_acp_.dispose_thread(registry_thread(99)));  // nothing there: nothing happens
  EXPECT_EQ(runtime_acp_.size_for_tests(), 15u);
  dispose_everything();
  EXPECT_EQ(runtime_acp_.size_for_tests(), 0u);
  for (const auto& session : held) EXPECT_TRUE(ends(session));
}

TEST_F(ChatAcpRuntimeTest, WithEveryEntryBusyTheNewSessionIsEndedAndNothingIsAdmitted) {
  std::vector<SharedAcpSession> held;
  std::vector<core::AsyncMutex::Guard> locks;
  for (std::uint8_t thread = 1; thread <= 16; ++thread) {
    held.push_back(admitted(thread, key()));
    ASSERT_TRUE(held.back());
    auto lock = held.back()->mutex().try_lock();
    ASSERT_TRUE(lock);
    locks.push_back(std::move(*lock));
  }
  auto session = spawned();
  ASSERT_TRUE(session);
  std::shared_ptr<acp::Shared> shared = session->shared();
  EXPECT_EQ(run(runtime_acp_.admit(registry_thread(17), key(), std::move(session))), nullptr);
  EXPECT_EQ(runtime_acp_.size_for_tests(), 16u);
  EXPECT_FALSE(shared->client().is_open());
  locks.clear();
  dispose_everything();
}

}  // namespace
}  // namespace vz::chat
