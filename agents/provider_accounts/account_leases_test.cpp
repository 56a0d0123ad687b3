/*
 * Checks the account gates and lease cells by counting shared holds and trying the exclusive side,
 * as a sign-out would.
 */
#include "agents/provider_accounts/account_leases.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "tests/support/async_test.hpp"

namespace vz::agents::provider_accounts {
namespace {

class LeaseGate : public ::testing::Test {
 protected:
  // Drives the wait to its end, so it suits only a gate that nobody holds exclusively.
  SharedLease shared(const core::Uuid& account) { return vz::testing::run_to_completion(io_, leases_.shared(account)); }

  boost::asio::io_context io_;
  Leases leases_;
  const core::Uuid account_ = core::Uuid::v4();
};

TEST_F(LeaseGate, TheGateOfAnAccountIsMadeOnceAndKeptForIt) {
  auto first = leases_.gate(account_);
  EXPECT_EQ(leases_.gate(account_), first);
  EXPECT_NE(leases_.gate(core::Uuid::v4()), first);
}

TEST_F(LeaseGate, SharedLeasesCoexistAndKeepTheExclusiveSideOut) {
  SharedLease one = shared(account_);
  SharedLease two = shared(account_);
  auto gate = leases_.gate(account_);
  EXPECT_EQ(gate->shared_holds(), 2u);
  EXPECT_FALSE(gate->try_lock()) << "a sign-out is refused while a lease is held";
  one.release();
  EXPECT_FALSE(gate->try_lock());
  two.release();
  // The guard from this try is a temporary and gives the gate back at once.
  EXPECT_TRUE(gate->try_lock()) << "free once both are dropped";
  EXPECT_TRUE(shared(core::Uuid::v4()).owns_lock()) << "other accounts are independent";
}

TEST_F(LeaseGate, ASharedLeaseAskedForDuringASignOutWaitsForItsEnd) {
  auto gate = leases_.gate(account_);
  auto exclusive = gate->try_lock();
  ASSERT_TRUE(exclusive);
  // The coroutine writes here through a reference, so an empty value means it is still waiting.
  std::optional<SharedLease> granted;
  boost::asio::co_spawn(
      io_, [&]() -> boost::asio::awaitable<void> { granted.emplace(co_await leases_.shared(account_)); },
      boost::asio::detached);
  // Long enough for the coroutine to start and reach its wait; the time limit ends the run.
  io_.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(granted) << "waits while the sign-out holds the gate";
  exclusive->release();
  // An io context that has stopped runs nothing more until it is restarted.
  io_.restart();
  io_.run_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(granted);
  EXPECT_TRUE(granted->owns_lock());
}

TEST_F(LeaseGate, ACellGivesItsLeaseBackExactlyOnce) {
  LeaseCell cell = lease_cell(shared(account_));
  LeaseCell copy = cell;
  auto gate = leases_.gate(account_);
  release(cell);
  EXPECT_EQ(gate->shared_holds(), 0u);
  release(copy);
  SharedLease other = shared(account_);
  // The cell is already empty, so the count stays at the 1 held by `other`; giving back a second
  // time would bring it to 0.
  release(cell);
  EXPECT_EQ(gate->shared_holds(), 1u) << "a second release gives back nothing more";
}

}  // namespace
}  // namespace vz::agents::provider_accounts
