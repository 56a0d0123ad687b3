#pragma once

// Racing a sign-in step with a deadline on the sign-in service's wall clock
// (`Clock`). Whenever both could end, the deadline is looked at first: a
// deadline already passed wins even against an operation that would end at
// once, and an operation that ends as the deadline comes loses. The loser
// is dropped; a dropped lock acquisition takes no lock.
//
// Brings in Asio's awaitable operators: include it only where a race is
// written. The operation's result type must be default-constructible.

#include <cstdint>
#include <expected>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "account/sign_in/auth_ports.hpp"
#include "libs/core/async/race.hpp"

namespace vz::account {

// Why `with_deadline` gave no value.
enum class DeadlineMiss : std::uint8_t { DeadlineReached, ClockFailed };

// The operation's value (it completed in time), or the miss.
template <typename T>
using DeadlineOutcome = std::expected<T, DeadlineMiss>;

namespace detail {

inline std::expected<void, DeadlineMiss> deadline_check(const Clock& clock, std::int64_t deadline) {
  if (deadline < 0) return std::unexpected(DeadlineMiss::ClockFailed);
  const auto now = clock.now_unix_ms();
  if (!now) return std::unexpected(DeadlineMiss::ClockFailed);
  if (*now >= deadline) return std::unexpected(DeadlineMiss::DeadlineReached);
  return {};
}

}  // namespace detail

template <typename T>
boost::asio::awaitable<DeadlineOutcome<T>> with_deadline(const Clock& clock, std::int64_t deadline,
                                                         boost::asio::awaitable<T> operation) {
  if (auto before = detail::deadline_check(clock, deadline); !before) co_return std::unexpected(before.error());
  auto sleeping = clock.sleep_until_unix_ms(deadline);
  auto raced = co_await core::either(std::move(operation), std::move(sleeping));
  if (raced.index() == 1) {
    co_return std::unexpected(std::get<1>(raced) ? DeadlineMiss::DeadlineReached : DeadlineMiss::ClockFailed);
  }
  if (auto after = detail::deadline_check(clock, deadline); !after) co_return std::unexpected(after.error());
  co_return std::move(std::get<0>(raced));
}

}  // namespace vz::account
