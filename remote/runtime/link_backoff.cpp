/*
 * Turns the way a connection ended into a plan, and the plan's kind of wait into a time for the
 * next try. `plan_failure` only decides and returns; `Backoff::wait` changes the back-off's own
 * fields. Clock and random number are passed in, so results follow from the arguments, except in
 * `link_random`.
 */
#include "remote/runtime/link_backoff.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include "libs/core/crypto.hpp"

namespace vz::remote {
namespace {

// For 4401 the count decides the wait: 1 gives the short one, 2 gives fifteen seconds.
FailurePlan plan_close(std::optional<std::uint16_t> code, std::uint32_t closes_4401) {
  const FailurePlan unreachable{.last_error = RemoteError::Unreachable};
  if (!code) return unreachable;
  switch (*code) {
    case 1001:
      return {.last_error = std::nullopt, .wait = LinkWait::Short};
    case 1008:
      return {.revoke_all = true, .last_error = RemoteError::Unavailable, .wait = LinkWait::Sixty};
    case 4401:
      return {.revoke_all = true,
              .last_error = std::nullopt,
              .refresh_session = true,
              .wait = closes_4401 <= 1 ? LinkWait::Short : LinkWait::Fifteen};
    case 4410:
      return {.revoke_all = true, .last_error = std::nullopt};
    default:
      return unreachable;
  }
}

// Compares before adding, since signed overflow is undefined. `b` must not be negative, or the
// subtraction itself could overflow.
std::int64_t later_by(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
  return a > kLatest - b ? kLatest : a + b;
}

}  // namespace

FailurePlan plan_failure(const LinkOutcome& outcome, std::uint32_t closes_4401) {
  switch (outcome.kind) {
    case LinkOutcome::Kind::Close:
      return plan_close(outcome.close_code, closes_4401);
    case LinkOutcome::Kind::RefusedWhileReconnecting:
      // Leaves the stored error as it is, unlike a plan with an empty `last_error`.
      return {.revoke_all = true, .sets_last_error = false, .wait = LinkWait::None};
    case LinkOutcome::Kind::Error:
      break;
  }
  const RemoteError error = outcome.error;
  if (error == RemoteError::Unreachable || error == RemoteError::Unavailable) return {.last_error = error};
  return {.revoke_all = true,
          .last_error = error,
          .refresh_session = error == RemoteError::SignedOut,
          .wait = LinkWait::Fifteen};
}

std::int64_t exponential_wait(std::uint32_t attempts, std::uint32_t random) {
  // The base is 15, 30, then 60 from two attempts on; capping the shift at 8 keeps it defined for
  // large counts. The result lies within a fifth of the base: attempts 1 and random 20 give 30 - 6
  // + 20 % 13 = 31.
  const std::int64_t base = std::min<std::int64_t>(15 << std::min<std::uint32_t>(attempts, 8), 60);
  const std::int64_t spread = base / 5;
  return base - spread + static_cast<std::int64_t>(random % static_cast<std::uint32_t>(2 * spread + 1));
}

void Backoff::wait(LinkWait wait, std::int64_t now, std::uint32_t random) {
  std::int64_t seconds = 0;
  switch (wait) {
    case LinkWait::None:
      seconds = 0;
      break;
    case LinkWait::Short:
      seconds = random & 1u;
      break;
    case LinkWait::Fifteen:
      seconds = 15;
      break;
    case LinkWait::Sixty:
      seconds = 60;
      break;
    case LinkWait::Exponential:
      seconds = exponential_wait(attempts, random);
      // Raised after use, and held at the maximum, since wrapping to 0 would shorten the wait to
      // about 15 seconds again.
      attempts = attempts == std::numeric_limits<std::uint32_t>::max() ? attempts : attempts + 1;
      break;
  }
  retrying = wait == LinkWait::Exponential;
  // Zero stands for no waiting, also when the short wait draws 0.
  retry_time = seconds == 0 ? 0 : later_by(now, seconds);
}

std::uint32_t link_random() {
  std::array<std::uint8_t, 4> bytes{};
  // Without random bytes the result is 0, which still works: the exponential wait then takes its
  // lower end, 12 seconds at first.
  if (!core::fill_random(std::span<std::uint8_t>(bytes))) return 0;
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

}  // namespace vz::remote
