#pragma once

// The queues of a protocol session: the agent's messages on their way to
// the pump (bounded), the pump's commands and a turn's items (unbounded).
// Unlike a plain channel, a queue can be waited on without taking anything
// out of it (`ready`), so the pump can wait on several queues at once and
// then choose which one to serve without ever losing a message to the
// waits it gave up.
//
// Thread-safe; the waits may be awaited from coroutines on any executor.
// A task cancelled while it waits leaves with `operation_aborted`.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "libs/core/wait_queue.hpp"

namespace vz::chat::acp {

template <typename T>
class AcpQueue {
  static constexpr std::int64_t kReceiver = 0;
  static constexpr std::int64_t kSender = 1;

 public:
  // A capacity of 0 means unbounded.
  explicit AcpQueue(std::size_t capacity = 0)
      : capacity_(capacity == 0 ? std::numeric_limits<std::size_t>::max() : capacity) {}
  AcpQueue(const AcpQueue&) = delete;
  AcpQueue& operator=(const AcpQueue&) = delete;
  ~AcpQueue() { close(); }

  // Waits while the queue is full; false when it is (or gets) closed.
  boost::asio::awaitable<bool> send(T value) {
    auto queue = queue_;
    for (;;) {
      co_await queue->wait([&] { return closed_ || items_.size() < capacity_; }, kSender);
      std::vector<core::detail::WaitQueue::Waiter> waiting;
      {
        std::lock_guard lock(queue->mutex());
        if (closed_) co_return false;
        if (items_.size() >= capacity_) continue;
        items_.push_back(std::move(value));
        waiting = queue->take_if([](std::int64_t side) { return side == kReceiver; });
      }
      core::detail::WaitQueue::wake(std::move(waiting));
      co_return true;
    }
  }

  // Never waits: false when the queue is closed or full.
  bool try_send(T value) {
    std::vector<core::detail::WaitQueue::Waiter> waiting;
    {
      std::lock_guard lock(queue_->mutex());
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
      waiting = queue_->take_if([](std::int64_t side) { return side == kReceiver; });
    }
    core::detail::WaitQueue::wake(std::move(waiting));
    return true;
  }

  std::optional<T> try_recv() {
    std::vector<core::detail::WaitQueue::Waiter> waiting;
    std::optional<T> item;
    {
      std::lock_guard lock(queue_->mutex());
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
      waiting = queue_->take_if([](std::int64_t side) { return side == kSender; });
    }
    core::detail::WaitQueue::wake(std::move(waiting));
    return item;
  }

  // Waits for the next item; nullopt once the queue is closed and drained.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      co_await ready();
      if (auto item = try_recv()) co_return item;
      if (ended()) co_return std::nullopt;
    }
  }

  // Completes once an item is queued or the queue is closed; takes nothing.
  boost::asio::awaitable<void> ready() {
    auto queue = queue_;
    co_await queue->wait([&] { return closed_ || !items_.empty(); }, kReceiver);
  }

  bool has_item() const {
    std::lock_guard lock(queue_->mutex());
    return !items_.empty();
  }
  // Closed with nothing left to take.
  bool ended() const {
    std::lock_guard lock(queue_->mutex());
    return closed_ && items_.empty();
  }
  bool is_closed() const {
    std::lock_guard lock(queue_->mutex());
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(queue_->mutex());
    return items_.size();
  }

  // Senders fail from now on; what is queued can still be taken.
  void close() {
    std::vector<core::detail::WaitQueue::Waiter> waiting;
    {
      std::lock_guard lock(queue_->mutex());
      closed_ = true;
      waiting = queue_->take();
    }
    core::detail::WaitQueue::wake(std::move(waiting));
  }

 private:
  std::shared_ptr<core::detail::WaitQueue> queue_ = core::detail::WaitQueue::create();
  std::size_t capacity_;
  std::deque<T> items_;  // guarded by the wait queue's mutex
  bool closed_ = false;
};

}  // namespace vz::chat::acp
