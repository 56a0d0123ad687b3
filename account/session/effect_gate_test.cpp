/*
 * Checks the effect gate's ordering, the commands that take its shared side, and the registries of
 * AuthenticatedResources. The gate tests start coroutines on a loop they step by hand: each task
 * appends to order_ once it holds its side, and releasing a guard followed by settle() lets the
 * next one move. The remaining tests need no such stepping and run each coroutine to its end.
 */
#include "account/session/effect_gate.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "account/session/authenticated_resources.hpp"
#include "account/session/entitled_command.hpp"
#include "account/session/local_session.hpp"
#include "tests/support/async_test.hpp"

namespace vz::account {
namespace {

// Tasks on one loop that the test steps by hand, so the order of events is
// the test's and not the scheduler's.
class GateTest : public ::testing::Test {
 protected:
  void start(boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(io_, std::move(task), boost::asio::detached);
    settle();
  }
  // Runs whatever is ready and returns, leaving waiting tasks suspended. restart() comes first
  // because a loop that ran out of work is stopped, and poll() on it would do nothing.
  void settle() {
    io_.restart();
    io_.poll();
  }
  // Takes a side of the gate into `guard` and notes `what` once it holds
  // it. Parameters, not captures: a task outlives the statement that
  // starts it, and a lambda's captures would not.
  boost::asio::awaitable<void> take_shared(EffectGate::SharedGuard& guard, const char* what) {
    // The guard is written through a reference after the wait, so it has to outlive the task.
    // Until then it stays empty, which is why holds() tells whether the side was granted.
    guard = co_await gate_.shared();
    order_.push_back(what);
  }
  boost::asio::awaitable<void> take_exclusive(EffectGate::ExclusiveGuard& guard, const char* what) {
    guard = co_await gate_.exclusive();
    order_.push_back(what);
  }

  boost::asio::io_context io_;
  EffectGate gate_;
  std::vector<std::string> order_;
};

TEST_F(GateTest, ATeardownWaitsForEveryEffectInFlightAndHoldsBackLaterOnes) {
  EffectGate::SharedGuard first;
  EffectGate::ExclusiveGuard teardown;
  EffectGate::SharedGuard late;
  start(take_shared(first, "effect"));
  // Takes the turnstile and keeps it while the holder count is 1. The late request then queues at
  // the turnstile without being counted as a holder.
  start(take_exclusive(teardown, "teardown"));
  start(take_shared(late, "late effect"));
  EXPECT_EQ(order_, std::vector<std::string>{"effect"}) << "the teardown waits, and the effect after it too";
  EXPECT_EQ(gate_.shared_holders(), 1u);

  first.release();
  // release() takes the count from 1 to 0 at once, but the waiting teardown resumes only when the
  // loop runs.
  settle();
  EXPECT_EQ(order_, (std::vector<std::string>{"effect", "teardown"}));
  EXPECT_FALSE(late.holds());

  teardown.release();
  settle();
  EXPECT_EQ(order_, (std::vector<std::string>{"effect", "teardown", "late effect"}));
  EXPECT_EQ(gate_.shared_holders(), 1u);
}

TEST_F(GateTest, EffectsDoNotWaitForEachOther) {
  // Sized up front because the tasks keep references to the elements; growing the vector would
  // move them.
  std::vector<EffectGate::SharedGuard> held(3);
  for (auto& guard : held) {
    start(take_shared(guard, "effect"));
  }
  EXPECT_EQ(gate_.shared_holders(), 3u);
  // Destroying the guards lowers the count from 3 to 0 directly, with no turn of the loop needed.
  held.clear();
  EXPECT_EQ(gate_.shared_holders(), 0u);
  EffectGate::ExclusiveGuard teardown;
  start(take_exclusive(teardown, "teardown"));
  EXPECT_TRUE(teardown.holds()) << "with no effect in flight the teardown goes at once";
}

TEST(EntitledCommand, TheLocalSessionGrantsEffectsThroughTheGate) {
  auto session = LocalSession::create();
  AuthenticatedResources resources;
  {
    // At the end of this block moved goes first, then effect, then the emptied command, so both
    // the lease and the shared side are back before the checks after it.
    EntitledCommand command = EntitledCommand::issue(session);
    ASSERT_TRUE(command.has_lease());
    EXPECT_EQ(session->open_leases(), 1u);
    auto effect = vz::testing::run_to_completion(command.begin_effect(resources));
    ASSERT_TRUE(effect.has_value());
    EXPECT_TRUE(effect->holds());
    EXPECT_EQ(resources.gate().shared_holders(), 1u) << "the effect holds the shared side";
    EntitledCommand moved = std::move(command);
    EXPECT_EQ(session->open_leases(), 1u) << "moving a command keeps its one lease";
  }
  EXPECT_EQ(resources.gate().shared_holders(), 0u);
  EXPECT_EQ(session->open_leases(), 0u) << "dropping the command revokes its lease";
}

TEST(EntitledCommand, WithoutALeaseOrWithARevokedOneEffectsAreRefused) {
  AuthenticatedResources resources;
  EntitledCommand unsigned_in = EntitledCommand::issue(nullptr);
  EXPECT_FALSE(unsigned_in.has_lease());
  auto refused = vz::testing::run_to_completion(unsigned_in.begin_effect(resources));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), domain::AuthServiceError::AuthenticationRequired);

  auto session = LocalSession::create();
  auto lease = session->issue_lease();
  ASSERT_TRUE(lease.has_value());
  session->revoke_lease(lease->lease_number);
  EXPECT_FALSE(session->revalidate_lease(*lease));
  auto other = LocalSession::create();
  // The lease handed over is a fresh one, not the revoked one above, so the refusal comes from the
  // session being a different one.
  EXPECT_FALSE(other->revalidate_lease(*session->issue_lease())) << "a lease of another session";
}

TEST(AuthenticatedResources, RegistriesTrackAndForgetWork) {
  AuthenticatedResources resources;
  const core::Uuid terminal = core::Uuid::v4();
  const core::Uuid thread = core::Uuid::v4();
  const core::Uuid run = core::Uuid::v4();
  const core::Uuid newer = core::Uuid::v4();
  // Capturing by reference works here because the closure lives until the end of the full
  // expression, and run_to_completion finishes the coroutine within it. The checks inside are
  // EXPECT, as ASSERT uses a plain return, which a coroutine does not allow.
  vz::testing::run_to_completion([&]() -> boost::asio::awaitable<void> {
    co_await resources.track_terminal(terminal);
    co_await resources.track_chat_run(thread, run);
    co_await resources.track_chat_run(thread, newer);  // one tracked turn per thread
    EXPECT_EQ(co_await resources.terminals(), std::vector<core::Uuid>(1, terminal));
    // The entry now reads thread -> newer, so a late end of the old run leaves it alone and the
    // size stays 1.
    co_await resources.forget_chat_run(thread, run);  // not the thread's run any more
    EXPECT_EQ((co_await resources.chat_runs()).size(), 1u);
    co_await resources.forget_chat_thread(thread);
    co_await resources.forget_terminal(terminal);
    co_await resources.forget_terminal(terminal);  // an id that is gone is no error
    EXPECT_TRUE((co_await resources.chat_runs()).empty());
    EXPECT_TRUE((co_await resources.terminals()).empty());
  }());
}

}  // namespace
}  // namespace vz::account
