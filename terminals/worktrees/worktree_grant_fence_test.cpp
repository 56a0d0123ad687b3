// The worktree grant fence's two sides on one loop: shared holds never wait
// on each other, the exclusive side waits for them and holds new ones back
// while it waits, and an exclusive wait that is cancelled lets them go on.

#include "terminals/worktrees/worktree_grant_fence.hpp"

#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "libs/core/async/runtime.hpp"

namespace vz::terminals {
namespace {

namespace asio = boost::asio;

class GrantFence : public ::testing::Test {
 protected:
  void settle() {
    io.restart();
    io.poll();
  }
  core::TaskHandle start(asio::awaitable<void> task) { return core::spawn(io.get_executor(), std::move(task)); }
  // Takes the shared side into `into`, noting `id` once it holds it.
  asio::awaitable<void> share(int id, WorktreeGrantFence::Hold& into) {
    into = co_await fence.shared();
    order.push_back(id);
  }
  asio::awaitable<void> own(int id, WorktreeGrantFence::Hold& into) {
    into = co_await fence.exclusive();
    order.push_back(id);
  }

  asio::io_context io;
  WorktreeGrantFence fence;
  std::vector<int> order;
};

TEST_F(GrantFence, AWaitingRemovalHoldsNewStartsBackUntilTheEarlierOnesEnd) {
  WorktreeGrantFence::Hold first, second, removal, later;
  auto a = start(share(1, first));
  auto b = start(share(2, second));
  settle();
  EXPECT_EQ(order, std::vector<int>({1, 2}));
  EXPECT_EQ(fence.shared_holders(), 2u);

  auto c = start(own(3, removal));
  settle();
  auto d = start(share(4, later));
  settle();
  EXPECT_EQ(order, std::vector<int>({1, 2}));
  EXPECT_TRUE(fence.exclusive_pending());
  EXPECT_EQ(fence.shared_waiting(), 1u);

  first.release();
  second.release();
  settle();
  EXPECT_EQ(order, std::vector<int>({1, 2, 3}));
  removal.release();
  settle();
  EXPECT_EQ(order, std::vector<int>({1, 2, 3, 4}));
  EXPECT_FALSE(fence.exclusive_pending());
  EXPECT_EQ(fence.shared_waiting(), 0u);
}

TEST_F(GrantFence, ACancelledRemovalLetsTheStartsBehindItGoOn) {
  WorktreeGrantFence::Hold first, removal, later;
  auto a = start(share(1, first));
  settle();
  auto c = start(own(2, removal));
  settle();
  auto d = start(share(3, later));
  settle();
  EXPECT_EQ(order, std::vector<int>({1}));

  c.cancel();
  settle();
  EXPECT_EQ(c.outcome(), core::TaskOutcome::Cancelled);
  EXPECT_EQ(order, std::vector<int>({1, 3}));
  EXPECT_FALSE(fence.exclusive_pending());
  EXPECT_EQ(fence.shared_holders(), 2u);
}

}  // namespace
}  // namespace vz::terminals
