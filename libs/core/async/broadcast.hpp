#pragma once

// One sender, many receivers; each receiver sees every value sent after it
// subscribed, unless it falls more than `capacity` values behind, in which
// case it learns how many it missed and goes on from the oldest kept.
//
// Thread-safe; `recv` may be awaited from coroutines on any executor and the
// waiter resumes on its own. A task cancelled while it waits leaves the wait
// with an `operation_aborted` exception. Destroying the broadcast closes it:
// receivers drain what is kept, then see Closed.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "libs/core/wait_queue.hpp"

namespace vz::core {

struct BroadcastError {
  enum class Kind { Lagged, Closed };
  Kind kind;
  std::uint64_t missed = 0;
};

template <typename T>
class Broadcast {
  struct State {
    std::shared_ptr<detail::WaitQueue> queue = detail::WaitQueue::create();
    std::deque<T> items;
    std::uint64_t first_sequence = 0;  // sequence of items.front()
    std::uint64_t next_sequence = 0;
    std::size_t capacity = 0;
    bool closed = false;
  };

 public:
  class Receiver {
   public:
    boost::asio::awaitable<std::expected<T, BroadcastError>> recv() {
      auto state = state_;
      co_await state->queue->wait([&] { return next_ < state->next_sequence || state->closed; });
      std::lock_guard lock(state->queue->mutex());
      if (next_ < state->first_sequence) {
        std::uint64_t missed = state->first_sequence - next_;
        next_ = state->first_sequence;
        co_return std::unexpected(BroadcastError{BroadcastError::Kind::Lagged, missed});
      }
      if (next_ >= state->next_sequence) {
        co_return std::unexpected(BroadcastError{BroadcastError::Kind::Closed, 0});
      }
      T item = state->items[next_ - state->first_sequence];
      ++next_;
      co_return item;
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> state, std::uint64_t next) : state_(std::move(state)), next_(next) {}
    std::shared_ptr<State> state_;
    std::uint64_t next_;
  };

  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>()) {
    state_->capacity = capacity == 0 ? 1 : capacity;
  }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() { close(); }

  Receiver subscribe() {
    std::lock_guard lock(state_->queue->mutex());
    return Receiver(state_, state_->next_sequence);
  }

  void send(T value) {
    std::vector<detail::WaitQueue::Waiter> waiting;
    {
      std::lock_guard lock(state_->queue->mutex());
      if (state_->closed) return;
      state_->items.push_back(std::move(value));
      ++state_->next_sequence;
      if (state_->items.size() > state_->capacity) {
        state_->items.pop_front();
        ++state_->first_sequence;
      }
      waiting = state_->queue->take();
    }
    detail::WaitQueue::wake(std::move(waiting));
  }

  // Receivers drain what is kept, then see Closed.
  void close() {
    std::vector<detail::WaitQueue::Waiter> waiting;
    {
      std::lock_guard lock(state_->queue->mutex());
      state_->closed = true;
      waiting = state_->queue->take();
    }
    detail::WaitQueue::wake(std::move(waiting));
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vz::core
