#pragma once

// The one wait of a turn's driver task (drive_run, feed_acp_turn): until
// its input is ready (output or an item queued, or the stream ended), the
// driver's wake time, or the authority's revocation. It takes no input, so
// a wait that loses its race can never lose any. Brings in the deadline
// race (libs/core/async/deadline.hpp): include it only where a driver task waits.

#include <cstdint>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "chat/runs/remote_authority.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/async/race.hpp"
#include "libs/core/clock.hpp"

namespace vz::chat {

enum class TurnWoken : std::uint8_t { Input, Due, Revoked };

// `ready()`: an awaitable that completes once the input is ready and takes
// nothing.
template <typename Ready>
boost::asio::awaitable<TurnWoken> wait_for_turn_input(Ready ready, core::SteadyTime due, const core::Clock& clock,
                                                      RemoteAuthority* authority) {
  auto input = [&]() -> boost::asio::awaitable<bool> {
    if (due == core::SteadyTime::max()) {
      co_await ready();
      co_return true;
    }
    auto waiting = core::with_deadline(clock, due, ready());
    co_return co_await std::move(waiting);
  };
  if (authority == nullptr) co_return co_await input() ? TurnWoken::Input : TurnWoken::Due;
  auto raced = co_await core::either(input(), authority->cancelled());
  if (raced.index() == 1) co_return TurnWoken::Revoked;
  co_return std::get<0>(raced) ? TurnWoken::Input : TurnWoken::Due;
}

}  // namespace vz::chat
