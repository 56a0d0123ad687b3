/*
 * Keeps a countdown that can be stopped, as one watched state. While running, the state holds a
 * deadline; while paused, it holds the time left, and pause and resume convert one into the other.
 * Each conversion is published, which makes spent look at the state again.
 */
#include "plugins/gateway/call_budget.hpp"

#include "libs/core/async/deadline.hpp"
#include "libs/core/async/race.hpp"

namespace vz::plugins::gateway {

CallBudget::CallBudget(const core::Clock& clock, std::chrono::steady_clock::duration limit)
    : clock_(clock), state_(State{.paused = false, .deadline = clock.now_monotonic() + limit, .left = {}}) {}

void CallBudget::pause() {
  State state = state_.get();
  if (state.paused) return;
  // A deadline already passed leaves zero, so resuming then ends the budget at once.
  state.left = std::max(state.deadline - clock_.now_monotonic(), std::chrono::steady_clock::duration::zero());
  state.paused = true;
  state_.set(state);
}

void CallBudget::resume() {
  State state = state_.get();
  if (!state.paused) return;
  state.deadline = clock_.now_monotonic() + state.left;
  state.paused = false;
  state_.set(state);
}

boost::asio::awaitable<void> CallBudget::spent() {
  for (;;) {
    const auto seen = state_.snapshot();
    if (seen.value.paused) {
      auto changing = state_.changed(seen.version);
      (void)co_await std::move(changing);
      continue;
    }
    auto waiting = clock_.wait_until(seen.value.deadline);
    auto changing = state_.changed(seen.version);
    auto first = co_await core::either(std::move(waiting), std::move(changing));
    if (first.index() == 0) co_return;
  }
}

}  // namespace vz::plugins::gateway
