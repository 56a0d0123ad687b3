#pragma once

// A bounded queue between tasks. `send` waits while the queue is full;
// `recv` waits while it is empty and answers nullopt once it is closed and
// drained.
//
// Thread-safe; `send` and `recv` may be awaited from coroutines on any
// executor and the waiter resumes on its own. A task cancelled while it waits
// leaves the wait with an `operation_aborted` exception. Destroying the
// channel closes it.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "libs/core/wait_queue.hpp"

namespace vz::core {

enum class TrySend { Sent, Full, Closed };

template <typename T>
class Channel {
  static constexpr std::int64_t kReceiver = 0;
  static constexpr std::int64_t kSender = 1;

  struct State {
    std::shared_ptr<detail::WaitQueue> queue = detail::WaitQueue::create();
    std::deque<T> items;
    std::size_t capacity = 1;
    bool closed = false;

    // Moves the value in only when it fits.
    TrySend push(T& value) {
      std::vector<detail::WaitQueue::Waiter> waiting;
      {
        std::lock_guard lock(queue->mutex());
        if (closed) return TrySend::Closed;
        if (items.size() >= capacity) return TrySend::Full;
        items.push_back(std::move(value));
        waiting = queue->take_if([](std::int64_t side) { return side == kReceiver; });
      }
      detail::WaitQueue::wake(std::move(waiting));
      return TrySend::Sent;
    }

    std::optional<T> pop() {
      std::vector<detail::WaitQueue::Waiter> waiting;
      std::optional<T> item;
      {
        std::lock_guard lock(queue->mutex());
        if (items.empty()) return std::nullopt;
        item.emplace(std::move(items.front()));
        items.pop_front();
        waiting = queue->take_if([](std::int64_t side) { return side == kSender; });
      }
      detail::WaitQueue::wake(std::move(waiting));
      return item;
    }
  };

 public:
  explicit Channel(std::size_t capacity) : state_(std::make_shared<State>()) {
    state_->capacity = capacity == 0 ? 1 : capacity;
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() { close(); }

  // False when the channel was closed before the value got in.
  boost::asio::awaitable<bool> send(T value) {
    auto state = state_;
    for (;;) {
      co_await state->queue->wait([&] { return state->closed || state->items.size() < state->capacity; }, kSender);
      // Another sender may have taken the free place meanwhile.
      TrySend result = state->push(value);
      if (result != TrySend::Full) co_return result == TrySend::Sent;
    }
  }

  TrySend try_send(T value) { return state_->push(value); }

  boost::asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    for (;;) {
      co_await state->queue->wait([&] { return state->closed || !state->items.empty(); }, kReceiver);
      if (auto item = state->pop()) co_return item;
      std::lock_guard lock(state->queue->mutex());
      if (state->closed) co_return std::nullopt;
    }
  }

  std::optional<T> try_recv() { return state_->pop(); }

  // Waits until a value is queued or the channel is closed, and takes
  // nothing: a wait given up (raced with a deadline) loses no value, where a
  // `recv` that finished as it was given up would take one with it.
  boost::asio::awaitable<void> wait_ready() {
    auto state = state_;
    co_await state->queue->wait([&] { return state->closed || !state->items.empty(); }, kReceiver);
  }

  // Senders fail from now on; receivers drain what is queued.
  void close() {
    std::vector<detail::WaitQueue::Waiter> waiting;
    {
      std::lock_guard lock(state_->queue->mutex());
      state_->closed = true;
      waiting = state_->queue->take();
    }
    detail::WaitQueue::wake(std::move(waiting));
  }

  bool is_closed() const {
    std::lock_guard lock(state_->queue->mutex());
    return state_->closed;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->queue->mutex());
    return state_->items.size();
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vz::core
