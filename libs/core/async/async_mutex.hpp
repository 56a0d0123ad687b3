#pragma once

// A mutex for coroutines. Waiters get the lock in the order they asked for
// it: unlock hands it straight to the oldest waiter whose executor can still
// run it. A waiter whose executor has stopped gives up its place (its wait
// ends with `operation_aborted` should that executor ever run again), and a
// hand-over that its executor drops unrun passes the lock on, so a stopped
// executor never leaves the mutex locked.
//
// Thread-safe; `lock` may be awaited from coroutines on any executor and the
// waiter resumes on its own. A task cancelled while it waits leaves the wait
// with an `operation_aborted` exception. Destroying the mutex ends its pending
// waits the same way; guards must not outlive it.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>

#include "libs/core/wait_queue.hpp"

namespace vz::core {

class AsyncMutex {
  struct State {
    std::shared_ptr<detail::WaitQueue> queue = detail::WaitQueue::create();
    bool locked = false;  // guarded by the queue's mutex
  };

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    bool owns_lock() const { return owner_ != nullptr; }
    void release() {
      if (owner_ != nullptr) AsyncMutex::unlock(std::exchange(owner_, nullptr)->state_);
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex() { close(); }

  boost::asio::awaitable<Guard> lock() {
    auto state = state_;
    // While it waits the waiter counts as work of its executor, as an Asio
    // operation would, so its io_context stops only when told to and a
    // stopped one is told apart from one that merely ran out of work.
    auto executor = co_await boost::asio::this_coro::executor;
    auto work = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
    for (;;) {
      // A free lock is taken here, without a resumption in between that a
      // stopped executor could drop with the lock taken.
      if (auto guard = try_lock()) co_return std::move(*guard);
      // Only `unlock` hands the lock over (and takes care of a dropped
      // hand-over); a wait that ends because the lock was freed meanwhile
      // just tries again.
      bool handed_over = true;
      co_await state->queue->wait([&state, &handed_over] {
        if (state->locked) return false;
        handed_over = false;
        return true;
      });
      if (handed_over) co_return Guard(this);
    }
  }

  // How many tasks wait for the lock now.
  std::size_t waiting() const {
    std::lock_guard lock(state_->queue->mutex());
    return state_->queue->size();
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lock(state_->queue->mutex());
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(this);
  }

 private:
  // Passes the lock to the oldest waiter that can still run, or frees it.
  static void unlock(const std::shared_ptr<State>& state) {
    std::vector<detail::WaitQueue::Waiter> next;
    std::vector<detail::WaitQueue::Waiter> stranded;
    {
      std::lock_guard lock(state->queue->mutex());
      while (next.empty() && !state->queue->empty()) {
        auto front = state->queue->take(1);
        (detail::WaitQueue::can_resume(front.front()) ? next : stranded).push_back(std::move(front.front()));
      }
      // With a waiter the lock passes to it and stays taken.
      if (next.empty()) state->locked = false;
    }
    detail::WaitQueue::wake(std::move(stranded), boost::asio::error::operation_aborted);
    if (next.empty()) return;
    // Should the waiter's executor drop the hand-over unrun (it stopped and
    // was destroyed meanwhile), the lock goes on to the next waiter.
    detail::WaitQueue::resume_or(std::move(next.front()), [weak = std::weak_ptr<State>(state)] {
      if (auto alive = weak.lock()) unlock(alive);
    });
  }

  void close() {
    std::vector<detail::WaitQueue::Waiter> waiting;
    {
      std::lock_guard lock(state_->queue->mutex());
      waiting = state_->queue->take();
    }
    detail::WaitQueue::wake(std::move(waiting), boost::asio::error::operation_aborted);
  }

  std::shared_ptr<State> state_;
};

}  // namespace vz::core
