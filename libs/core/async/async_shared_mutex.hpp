#pragma once

// A readers-writer lock for coroutines whose exclusive side is only ever
// tried, never awaited: any number of shared holds coexist, `try_lock`
// succeeds only while none is held, and a shared hold asked for while the
// exclusive side is held waits until that hold ends. Guarding no data, it
// is a gate: holders of the shared side keep the exclusive side out.
//
// Thread-safe; `lock_shared` may be awaited from coroutines on any executor
// and the waiter resumes on its own. A task cancelled while it waits leaves
// the wait with an `operation_aborted` exception. Guards keep the lock's
// state alive, so a guard may outlive the lock object itself.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "libs/core/wait_queue.hpp"

namespace vz::core {

class AsyncSharedMutex {
  struct State {
    std::shared_ptr<detail::WaitQueue> queue = detail::WaitQueue::create();
    std::size_t shared = 0;  // guarded by the queue's mutex
    bool exclusive = false;  // likewise
  };

 public:
  enum class Side : unsigned char { Shared, Exclusive };

  // One hold of either side; dropping it gives the hold back.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)), side_(other.side_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
        side_ = other.side_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    bool owns_lock() const { return state_ != nullptr; }
    void release() {
      if (auto state = std::move(state_)) AsyncSharedMutex::unlock(*state, side_);
    }

   private:
    friend class AsyncSharedMutex;
    Guard(std::shared_ptr<State> state, Side side) : state_(std::move(state)), side_(side) {}
    std::shared_ptr<State> state_;
    Side side_ = Side::Shared;
  };

  AsyncSharedMutex() : state_(std::make_shared<State>()) {}
  AsyncSharedMutex(const AsyncSharedMutex&) = delete;
  AsyncSharedMutex& operator=(const AsyncSharedMutex&) = delete;

  // Waits, without a time limit, while the exclusive side is held.
  boost::asio::awaitable<Guard> lock_shared() {
    auto state = state_;
    for (;;) {
      if (auto guard = try_lock_shared()) co_return std::move(*guard);
      co_await state->queue->wait([&state] { return !state->exclusive; });
    }
  }

  std::optional<Guard> try_lock_shared() {
    std::lock_guard lock(state_->queue->mutex());
    if (state_->exclusive) return std::nullopt;
    ++state_->shared;
    return Guard(state_, Side::Shared);
  }

  // The exclusive side, only when nothing at all is held.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(state_->queue->mutex());
    if (state_->exclusive || state_->shared > 0) return std::nullopt;
    state_->exclusive = true;
    return Guard(state_, Side::Exclusive);
  }

  // Shared holds now (for tests and logs).
  std::size_t shared_holds() const {
    std::lock_guard lock(state_->queue->mutex());
    return state_->shared;
  }

 private:
  static void unlock(State& state, Side side) {
    std::vector<detail::WaitQueue::Waiter> woken;
    {
      std::lock_guard lock(state.queue->mutex());
      if (side == Side::Shared) {
        --state.shared;
        return;
      }
      state.exclusive = false;
      // Every waiter only wants the shared side: all of them may go on.
      woken = state.queue->take();
    }
    detail::WaitQueue::wake(std::move(woken));
  }

  std::shared_ptr<State> state_;
};

}  // namespace vz::core
