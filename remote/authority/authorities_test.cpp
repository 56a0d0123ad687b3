/*
 * Drives the issue, revoke and suspend paths of the table and the checks made through an
 * authority, with a manual clock and an event loop that the tests step by hand. The fixture issues
 * through the table under test, so a revoke or suspend there reaches its authorities. Waits are
 * observed by running the loop until nothing is ready, and the lock rule is tested with real
 * threads.
 */
#include "remote/authority/authorities.hpp"

#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "chat/runs/remote_authority.hpp"
#include "libs/core/async/watch.hpp"
#include "libs/core/clock.hpp"
#include "tests/support/async_test.hpp"

namespace vz::remote {
namespace {

using domain::ChatRunMode;
using kit::RemoteScope;

constexpr std::int64_t kNow = 1'700'000'000;

boost::asio::awaitable<int> count_run(OperationScope, int* ran) { co_return ++*ran; }

class AuthoritiesTest : public ::testing::Test {
 protected:
  std::shared_ptr<Authority> issue(std::string link = "link-a", std::vector<RemoteScope> scopes = {RemoteScope::Read},
                                   std::int64_t expires_at = kNow + 60) {
    return authorities_.issue_until(std::move(link), std::move(scopes), expires_at, false);
  }
  static OperationScope scope_of(const std::shared_ptr<Authority>& authority) { return OperationScope(authority); }
  static bool valid(const std::shared_ptr<Authority>& authority) {
    return Authority::validate_operation(scope_of(authority), RemoteScope::Read);
  }
  // Whether `cancelled` has completed once the loop ran dry.
  // A wait that does not complete stays behind on the loop and goes with it.
  bool cancelled_now(const std::shared_ptr<Authority>& authority) {
    // Shared with the completion handler, because a wait left on the loop can outlive this call.
    auto done = std::make_shared<bool>(false);
    boost::asio::co_spawn(io_, Authority::cancelled(authority), [done](std::exception_ptr error) { *done = !error; });
    // A loop that ran out of work stays stopped, and `poll` would then return without running
    // anything until this reset.
    io_.restart();
    io_.poll();
    return *done;
  }

  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(kNow * 1000);
  // Shares the clock with the fixture, so a test can move time under authorities already issued;
  // `clock_` is declared first because this initialiser reads it.
  Authorities authorities_{clock_};
  boost::asio::io_context io_;
};

TEST_F(AuthoritiesTest, TheModeIsReadOnlyUnlessFilesWriteAndTerminalControlAreBothHeld) {
  struct Row {
    std::vector<RemoteScope> scopes;
    ChatRunMode asked;
    ChatRunMode given;
  };
  // The second row shows that the order of scopes and extra ones do not matter; the single-scope
  // rows show that either scope alone gives ReadOnly even when FullAccess is asked for.
  const std::vector<Row> rows = {
      {{RemoteScope::FilesWrite, RemoteScope::TerminalControl}, ChatRunMode::FullAccess, ChatRunMode::FullAccess},
      {{RemoteScope::TerminalControl, RemoteScope::Read, RemoteScope::FilesWrite}, ChatRunMode::AcceptEdits,
       ChatRunMode::AcceptEdits},
      {{RemoteScope::FilesWrite}, ChatRunMode::FullAccess, ChatRunMode::ReadOnly},
      {{RemoteScope::TerminalControl}, ChatRunMode::FullAccess, ChatRunMode::ReadOnly},
      {{RemoteScope::Read, RemoteScope::Control, RemoteScope::GitWrite}, ChatRunMode::AcceptEdits, ChatRunMode::ReadOnly},
      {{}, ChatRunMode::FullAccess, ChatRunMode::ReadOnly},
  };
  for (const Row& row : rows) {
    const auto authority = issue("link-a", row.scopes);
    EXPECT_EQ(Authority::current_mode(scope_of(authority), row.asked), row.given);
    EXPECT_EQ(authority->read_only(), row.given == ChatRunMode::ReadOnly);
    EXPECT_EQ(authority->run_authority()->read_only(), authority->read_only());
  }
  // Revocation does not change the mode.
  const auto writable = issue("link-a", {RemoteScope::FilesWrite, RemoteScope::TerminalControl});
  authorities_.revoke();
  EXPECT_EQ(Authority::current_mode(scope_of(writable), ChatRunMode::FullAccess), ChatRunMode::FullAccess);
}

TEST_F(AuthoritiesTest, OutsideAnyAuthorityNothingIsPermitted) {
  const OperationScope outside;
  // With no authority there is nothing to narrow, so the asked mode comes back unchanged; the
  // checks below refuse instead.
  EXPECT_EQ(Authority::current_mode(outside, ChatRunMode::FullAccess), ChatRunMode::FullAccess);
  EXPECT_FALSE(Authority::validate_operation(outside, RemoteScope::Read));
  int runs = 0;
  EXPECT_FALSE(Authority::with_operation(outside, RemoteScope::Read, [&runs] { ++runs; }));
  EXPECT_FALSE(Authority::with_operation(outside, RemoteScope::Read, [] { return 7; }).has_value());
  EXPECT_EQ(runs, 0);
  int ran = 0;
  auto operation = [&ran](OperationScope scope) { return count_run(std::move(scope), &ran); };
  // `execute` returns before it calls the start function, so not even the coroutine is made.
  EXPECT_FALSE(vz::testing::run_to_completion(io_, Authority::execute(nullptr, operation)).has_value());
  EXPECT_EQ(ran, 0);
}

TEST_F(AuthoritiesTest, ChecksNeedTheScopeAnUnrevokedAuthorityAndATimeBeforeTheExpiry) {
  const auto authority = issue("link-a", {RemoteScope::Read, RemoteScope::FilesWrite}, kNow + 2);
  const OperationScope scope = scope_of(authority);
  EXPECT_TRUE(Authority::validate_operation(scope, RemoteScope::FilesWrite));
  EXPECT_FALSE(Authority::validate_operation(scope, RemoteScope::Control));
  EXPECT_EQ(Authority::with_operation(scope, RemoteScope::FilesWrite, [] { return 5; }), 5);
  EXPECT_FALSE(Authority::with_operation(scope, RemoteScope::GitWrite, [] { return 5; }).has_value());
  // Now kNow + 1, still below the expiry of kNow + 2.
  clock_->advance(std::chrono::seconds(1));
  EXPECT_TRUE(Authority::validate_operation(scope, RemoteScope::Read));
  // The expiry's own second is past it.
  clock_->advance(std::chrono::seconds(1));
  EXPECT_FALSE(Authority::validate_operation(scope, RemoteScope::Read));
  EXPECT_FALSE(Authority::with_operation(scope, RemoteScope::FilesWrite, [] { return 5; }).has_value());
  // Expiry wakes nobody and revokes nothing.
  EXPECT_FALSE(authority->revoked());
  EXPECT_FALSE(cancelled_now(authority));
  // A clock before the Unix epoch reads as 0.
  clock_->set_unix_ms(-5'000);
  // With time at 0, an expiry of 0 is already reached (0 >= 0) while an expiry of 1 still lies
  // ahead.
  EXPECT_FALSE(valid(issue("link-a", {RemoteScope::Read}, 0)));
  EXPECT_TRUE(valid(issue("link-a", {RemoteScope::Read}, 1)));
}

TEST_F(AuthoritiesTest, RevokingReachesTheLinkItNamesOrEveryLink) {
  authorities_.revoke();
  authorities_.revoke("link-a");
  EXPECT_EQ(authorities_.entries(), 0u);

  const auto a = issue("link-a");
  const auto b = issue("link-b");
  authorities_.revoke("link-c");
  EXPECT_TRUE(valid(a));
  EXPECT_TRUE(valid(b));
  // A revoke drops only entries that match or whose authority is gone; both authorities are still
  // held here.
  EXPECT_EQ(authorities_.entries(), 2u);
  authorities_.revoke("link-a");
  EXPECT_FALSE(valid(a));
  EXPECT_TRUE(a->run_authority()->revoked());
  EXPECT_TRUE(valid(b));
  EXPECT_EQ(authorities_.entries(), 1u);
  // A link id matches byte for byte.
  authorities_.revoke("LINK-B");
  EXPECT_TRUE(valid(b));
  authorities_.revoke();
  EXPECT_FALSE(valid(b));
  EXPECT_EQ(authorities_.entries(), 0u);
  // Revoked stays revoked.
  authorities_.revoke();
  EXPECT_TRUE(a->revoked());
}

TEST_F(AuthoritiesTest, TheTableKeepsNoAuthorityAlive) {
  std::weak_ptr<Authority> dropped = issue("link-a");
  // The returned pointer was a temporary, so the authority is gone after that statement, while its
  // entry stays until the next issue or revoke.
  EXPECT_TRUE(dropped.expired());
  EXPECT_EQ(authorities_.entries(), 1u);
  // Issuing first erases the expired entry and then adds its own, so the count stays 1.
  const auto kept = issue("link-a");
  EXPECT_EQ(authorities_.entries(), 1u);
  (void)issue("link-b");
  // Clears both: `link-a` is revoked, and the `link-b` entry goes because its authority is already
  // gone, although the name does not match.
  authorities_.revoke("link-a");
  EXPECT_EQ(authorities_.entries(), 0u);
}

TEST_F(AuthoritiesTest, SuspendedLinksIssueRevokedAuthorities) {
  struct Row {
    std::optional<std::string_view> suspended;
    std::string issued_for;
    bool born_revoked;
  };
  const std::vector<Row> rows = {
      {std::nullopt, "link-a", true},
      {"link-a", "link-a", true},
      {"link-b", "link-a", false},
  };
  for (const Row& row : rows) {
    // Issued before the suspension, so it is revoked by the revoke inside `suspend`, not by the
    // key.
    const auto before = issue(row.issued_for);
    Suspension suspension = authorities_.suspend(row.suspended);
    EXPECT_EQ(before->revoked(), row.born_revoked);
    const auto during = issue(row.issued_for);
    EXPECT_EQ(during->revoked(), row.born_revoked);
    EXPECT_EQ(valid(during), !row.born_revoked);
    EXPECT_EQ(cancelled_now(during), row.born_revoked);
    suspension.end();
    EXPECT_FALSE(issue(row.issued_for)->revoked());
    // What was revoked stays revoked.
    EXPECT_EQ(during->revoked(), row.born_revoked);
  }
}

TEST_F(AuthoritiesTest, SuspensionsNestAndEachGuardEndsItsOwnEntry) {
  std::optional<Suspension> first = authorities_.suspend("link-a");
  std::optional<Suspension> second = authorities_.suspend("link-a");
  {
    // Three entries stand here; leaving the block removes only the one for every link, which frees
    // `link-b` but not `link-a`.
    Suspension all = authorities_.suspend();
    EXPECT_TRUE(issue("link-b")->revoked());
  }
  EXPECT_FALSE(issue("link-b")->revoked());
  first.reset();
  EXPECT_TRUE(issue("link-a")->revoked());
  // A moved guard owns the entry once.
  Suspension moved = std::move(*second);
  // The moved-from guard has no table left, so destroying it removes nothing; `link-a` stays
  // suspended by `moved`.
  second.reset();
  EXPECT_TRUE(issue("link-a")->revoked());
  moved.end();
  moved.end();
  EXPECT_FALSE(issue("link-a")->revoked());
}

TEST_F(AuthoritiesTest, ARevokeWaitsForTheOperationUnderWayAndNoneRunsAfterIt) {
  const auto authority = issue("link-a", {RemoteScope::FilesWrite});
  // Two signals fix the order: `entered` shows that the operation holds its lock, and `released`
  // keeps it there until the test lets go.
  std::latch entered(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread saving([&] {
    EXPECT_TRUE(Authority::with_operation(scope_of(authority), RemoteScope::FilesWrite, [&] {
      entered.count_down();
      released.wait();
    }));
  });
  entered.wait();
  auto revoking = std::async(std::launch::async, [this] { authorities_.revoke("link-a"); });
  // The revoke is stuck on the operation lock, so it cannot finish in this time; `revoked` below
  // does not take that lock and can be asked meanwhile.
  EXPECT_EQ(revoking.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(authority->revoked());
  // Must come before `get` and `join`, which would otherwise wait forever.
  release.set_value();
  revoking.get();
  saving.join();
  EXPECT_TRUE(authority->revoked());
  int runs = 0;
  EXPECT_FALSE(Authority::with_operation(scope_of(authority), RemoteScope::FilesWrite, [&runs] { ++runs; }));
  EXPECT_EQ(runs, 0);
}

TEST_F(AuthoritiesTest, CancelledCompletesOnRevocationAndForLateWaiters) {
  const auto authority = issue();
  bool done = false;
  boost::asio::co_spawn(io_, Authority::cancelled(authority), [&done](std::exception_ptr) { done = true; });
  // Lets the coroutine reach its wait before the revoke, so this covers a waiter that is woken,
  // and `cancelled_now` further down covers one that arrives late.
  io_.poll();
  EXPECT_FALSE(done);
  authorities_.revoke();
  io_.restart();
  io_.run();
  EXPECT_TRUE(done);
  EXPECT_TRUE(cancelled_now(authority));
  // Without an authority it never completes on its own.
  EXPECT_FALSE(cancelled_now(nullptr));
}

// `resumed` is set only past the wait, so it tells a cancelled operation from one that went on.
boost::asio::awaitable<int> wait_then_answer(OperationScope, core::Watch<int>* go, bool* resumed) {
  auto seen = go->snapshot();
  auto next = co_await go->changed(seen.version);
  *resumed = true;
  co_return next.value;
}

// Revokes from inside the operation; this does not deadlock because `execute` does not hold the
// operation lock while the operation runs.
boost::asio::awaitable<int> revoke_then_answer(OperationScope, Authorities* authorities) {
  authorities->revoke();
  co_return 3;
}

TEST_F(AuthoritiesTest, ExecuteRunsTheOperationUntilTheAuthorityIsRevoked) {
  auto answer = [](OperationScope scope) -> boost::asio::awaitable<std::string> {
    co_return scope.current()->link_id();
  };
  EXPECT_EQ(vz::testing::run_to_completion(io_, Authority::execute(issue("link-a"), answer)), "link-a");

  // Revoked while it waits: the operation is cancelled at its wait.
  core::Watch<int> go(0);
  bool resumed = false;
  // The outer optional tells whether `execute` completed, the inner one whether it gave an answer.
  std::optional<std::optional<int>> output;
  auto start = [&](OperationScope scope) { return wait_then_answer(std::move(scope), &go, &resumed); };
  boost::asio::co_spawn(io_, Authority::execute(issue("link-a"), start),
                        [&output](std::exception_ptr, std::optional<int> value) { output = value; });
  io_.restart();
  io_.poll();
  EXPECT_FALSE(output.has_value());
  authorities_.revoke();
  io_.restart();
  io_.run();
  ASSERT_TRUE(output.has_value());
  EXPECT_FALSE(output->has_value());
  // Would wake the operation if it were still waiting; `resumed` staying false shows that it was
  // ended at the wait.
  go.set(1);
  io_.restart();
  io_.run();
  EXPECT_FALSE(resumed);
}

TEST_F(AuthoritiesTest, ExecuteGivesNothingWhenRevocationCameFirstOrAlongWithTheEnd) {
  const auto revoked = issue();
  authorities_.revoke();
  int ran = 0;
  auto count = [&ran](OperationScope scope) { return count_run(std::move(scope), &ran); };
  // The coroutine object is made, but `run_until_revoked` returns before awaiting it, so its body
  // never starts and the counter stays 0.
  EXPECT_FALSE(vz::testing::run_to_completion(io_, Authority::execute(revoked, count)).has_value());
  EXPECT_EQ(ran, 0);
  auto self_revoking = [this](OperationScope scope) { return revoke_then_answer(std::move(scope), &authorities_); };
  // The operation ends with 3 without waiting, but the check after the race sees the revocation
  // and the answer is dropped.
  EXPECT_FALSE(vz::testing::run_to_completion(io_, Authority::execute(issue(), self_revoking)).has_value());
}

}  // namespace
}  // namespace vz::remote
