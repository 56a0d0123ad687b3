/*
 * Lets coroutines hold the fence either together (shared) or alone (exclusive), suspending those
 * that must wait. A caller first counts itself as waiting, then turns that count into a hold in
 * one step under the queue's mutex. Releasing a hold wakes the waiters, which test their condition
 * again. The state is shared with the holds, so a hold can be released after the fence is gone.
 */
#include "terminals/worktrees/worktree_grant_fence.hpp"

#include <mutex>
#include <vector>

#include <boost/system/system_error.hpp>

#include "libs/core/wait_queue.hpp"

namespace vz::terminals {

// Guarded by the queue's mutex.
struct WorktreeGrantFence::State {
  std::shared_ptr<core::detail::WaitQueue> queue = core::detail::WaitQueue::create();
  std::size_t shared_holders = 0;
  std::size_t shared_waiting = 0;
  // Above zero, this keeps new shared holds out, so a steady stream of them cannot starve an
  // exclusive caller.
  std::size_t exclusive_waiting = 0;
  // Never true while `shared_holders` is above zero.
  bool exclusive_held = false;
};

void WorktreeGrantFence::Hold::release() {
  if (!state_) return;
  // Emptying the member first makes a second release do nothing, so a count is not taken down
  // twice.
  const std::shared_ptr<State> state = std::exchange(state_, nullptr);
  std::vector<core::detail::WaitQueue::Waiter> waiting;
  {
    std::lock_guard lock(state->queue->mutex());
    if (exclusive_) {
      state->exclusive_held = false;
    } else {
      --state->shared_holders;
    }
    // Every waiter looks again: the first exclusive one, or all shared ones
    // when none is left, go on.
    waiting = state->queue->take();
  }
  // Woken outside the lock, because the waiters need the same mutex to look again.
  core::detail::WaitQueue::wake(std::move(waiting));
}

WorktreeGrantFence::WorktreeGrantFence() : state_(std::make_shared<State>()) {}
WorktreeGrantFence::~WorktreeGrantFence() = default;

boost::asio::awaitable<WorktreeGrantFence::SharedHold> WorktreeGrantFence::shared() {
  auto state = state_;
  {
    std::lock_guard lock(state->queue->mutex());
    ++state->shared_waiting;
  }
  for (;;) {
    bool taken = false;
    const boost::system::error_code ended = co_await state->queue->wait_quietly([&state, &taken] {
      // With two shared holders and one exclusive caller waiting, a third shared caller waits
      // until the exclusive one has come and gone.
      if (state->exclusive_held || state->exclusive_waiting > 0) return false;
      --state->shared_waiting;
      ++state->shared_holders;
      taken = true;
      return true;
    });
    // Tested before the error, so a hold already counted is handed over and not lost to a
    // cancellation. With neither set, the loop waits again.
    if (taken) co_return SharedHold(state, false);
    if (ended) {
      {
        std::lock_guard lock(state->queue->mutex());
        // No wake is needed: no caller's condition depends on the number of shared waiters.
        --state->shared_waiting;
      }
      throw boost::system::system_error(ended);
    }
  }
}

boost::asio::awaitable<WorktreeGrantFence::ExclusiveHold> WorktreeGrantFence::exclusive() {
  auto state = state_;
  {
    std::lock_guard lock(state->queue->mutex());
    ++state->exclusive_waiting;
  }
  for (;;) {
    bool taken = false;
    const boost::system::error_code ended = co_await state->queue->wait_quietly([&state, &taken] {
      // Other exclusive waiters do not matter here; whichever tests first when the fence is free
      // gets it.
      if (state->exclusive_held || state->shared_holders > 0) return false;
      --state->exclusive_waiting;
      state->exclusive_held = true;
      taken = true;
      return true;
    });
    if (taken) co_return ExclusiveHold(state, true);
    if (ended) {
      // A cancelled wait gives up its place, and the shared holds it kept
      // waiting go on.
      std::vector<core::detail::WaitQueue::Waiter> waiting;
      {
        std::lock_guard lock(state->queue->mutex());
        --state->exclusive_waiting;
        waiting = state->queue->take();
      }
      core::detail::WaitQueue::wake(std::move(waiting));
      throw boost::system::system_error(ended);
    }
  }
}

std::size_t WorktreeGrantFence::shared_holders() const {
  std::lock_guard lock(state_->queue->mutex());
  return state_->shared_holders;
}

std::size_t WorktreeGrantFence::shared_waiting() const {
  std::lock_guard lock(state_->queue->mutex());
  return state_->shared_waiting;
}

// Stays true from the request to the release, as waiting becomes holding within one locked step.
bool WorktreeGrantFence::exclusive_pending() const {
  std::lock_guard lock(state_->queue->mutex());
  return state_->exclusive_held || state_->exclusive_waiting > 0;
}

// The fence is taken by value, so this coroutine keeps it alive while it waits.
boost::asio::awaitable<WorktreeGrantFence::SharedHold> admit_grant_mutation(std::shared_ptr<WorktreeGrantFence> fence) {
  co_return co_await fence->shared();
}

}  // namespace vz::terminals
