/*
 * Checks the two halves of the recovery rules apart: the plan chosen for an outcome, and the retry
 * time a Backoff derives from a chosen wait. Random numbers are passed in by hand, so the drawn
 * waits are exact. Plans are compared whole, so a field that an expected plan leaves out is still
 * checked, against its default.
 */
#include "remote/runtime/link_backoff.hpp"

#include <gtest/gtest.h>

namespace vz::remote {
namespace {

TEST(LinkBackoff, EveryOutcomePlansItsRowOfTheTable) {
  using O = LinkOutcome;
  struct Case {
    const char* label;
    LinkOutcome outcome;
    std::uint32_t closes_4401;
    FailurePlan plan;
  };
  // The defaults left standing are no revocation, a changed status text, no refresh and the
  // exponential wait. A row with an empty last_error therefore expects the text to be cleared, not
  // kept.
  const std::vector<Case> cases = {
      {"unreachable", O::failed(RemoteError::Unreachable), 0, {.last_error = RemoteError::Unreachable}},
      {"unavailable", O::failed(RemoteError::Unavailable), 0, {.last_error = RemoteError::Unavailable}},
      {"signed out",
       O::failed(RemoteError::SignedOut),
       0,
       {.revoke_all = true, .last_error = RemoteError::SignedOut, .refresh_session = true, .wait = LinkWait::Fifteen}},
      {"not permitted",
       O::failed(RemoteError::NotPermitted),
       0,
       {.revoke_all = true, .last_error = RemoteError::NotPermitted, .wait = LinkWait::Fifteen}},
      {"unverified",
       O::failed(RemoteError::Unverified),
       0,
       {.revoke_all = true, .last_error = RemoteError::Unverified, .wait = LinkWait::Fifteen}},
      {"refused while reconnecting",
       {.kind = O::Kind::RefusedWhileReconnecting, .error = RemoteError::NotPermitted},
       0,
       {.revoke_all = true, .sets_last_error = false, .wait = LinkWait::None}},
      {"close without a code", O::closed(std::nullopt), 0, {.last_error = RemoteError::Unreachable}},
      {"close 1000", O::closed(1000), 0, {.last_error = RemoteError::Unreachable}},
      {"close 4400", O::closed(4400), 0, {.last_error = RemoteError::Unreachable}},
      {"close 1001", O::closed(1001), 0, {.last_error = std::nullopt, .wait = LinkWait::Short}},
      {"close 1008",
       O::closed(1008),
       0,
       {.revoke_all = true, .last_error = RemoteError::Unavailable, .wait = LinkWait::Sixty}},
      {"first close 4401",
       O::closed(4401),
       1,
       {.revoke_all = true, .last_error = std::nullopt, .refresh_session = true, .wait = LinkWait::Short}},
      {"second close 4401",
       O::closed(4401),
       2,
       {.revoke_all = true, .last_error = std::nullopt, .refresh_session = true, .wait = LinkWait::Fifteen}},
      {"close 4410 while ready", O::closed(4410), 0, {.revoke_all = true, .last_error = std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_failure(c.outcome, c.closes_4401), c.plan) << c.label;
}

TEST(LinkBackoff, ExponentialWaitsGrowToTheirCeilingAndFixedOnesLeaveTheAttempts) {
  struct Case {
    std::uint32_t attempts;
    std::int64_t least;
    std::int64_t most;
  };
  // Attempts 0, 1 and 2 have bases 15, 30 and 60, and a fifth either way gives 12-18, 24-36 and
  // 48-72. From attempt 3 on the base stays at 60 instead of reaching 120.
  for (const Case& c : {Case{0, 12, 18}, Case{1, 24, 36}, Case{2, 48, 72}, Case{3, 48, 72}, Case{40, 48, 72}}) {
    EXPECT_EQ(exponential_wait(c.attempts, 0), c.least) << c.attempts;
    std::int64_t most = 0;
    // The widest range holds 25 whole seconds, 48 to 72. The sweep must meet the upper end
    // exactly, so a draw that stops one short or goes one over fails.
    for (std::uint32_t r = 0; r < 100; ++r) most = std::max(most, exponential_wait(c.attempts, r));
    EXPECT_EQ(most, c.most) << c.attempts;
  }

  Backoff backoff;
  const std::int64_t now = 1'800'000'000;
  // One backoff is used throughout, so each wait builds on the count the previous one left.
  for (std::int64_t least : {12, 24, 48, 48}) {
    backoff.wait(LinkWait::Exponential, now, 0);
    EXPECT_EQ(backoff.retry_time, now + least);
    EXPECT_TRUE(backoff.retrying);
  }
  EXPECT_EQ(backoff.attempts, 4u);
  // The four attempts survive a fixed wait, so an exponential wait straight after it would still
  // be at the ceiling.
  backoff.wait(LinkWait::Fifteen, now, 0);
  EXPECT_EQ(backoff.retry_time, now + 15);
  EXPECT_FALSE(backoff.retrying);
  EXPECT_EQ(backoff.attempts, 4u);
  // The random number decides between one second and none: 7 gives one, 6 gives none. No wait is
  // stored as 0, not as now.
  backoff.wait(LinkWait::Short, now, 7);
  EXPECT_EQ(backoff.retry_time, now + 1);
  backoff.wait(LinkWait::Short, now, 6);
  EXPECT_EQ(backoff.retry_time, 0) << "no wait at all";
  backoff.wait(LinkWait::None, now, 5);
  EXPECT_EQ(backoff.retry_time, 0);
  // Adding 60 would pass the largest 64-bit value, so the retry time has to stop there instead of
  // overflowing.
  backoff.wait(LinkWait::Sixty, std::numeric_limits<std::int64_t>::max() - 10, 0);
  EXPECT_EQ(backoff.retry_time, std::numeric_limits<std::int64_t>::max());
  backoff.reset();
  EXPECT_EQ(backoff.attempts, 0u);
  backoff.wait(LinkWait::Exponential, now, 0);
  EXPECT_EQ(backoff.retry_time, now + 12);
}

}  // namespace
}  // namespace vz::remote
