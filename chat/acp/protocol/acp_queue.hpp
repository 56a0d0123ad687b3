#pragma once

// The queues of a protocol session: the agent's messages on their way to
// the pump (bounded), the pump's commands and a turn's items (unbounded),
// and the single-value cells in which answers arrive. Unlike a plain
// channel, a queue can be waited on without taking anything out of it
// (`ready`), and a task that serves several queues and cells can have them
// ring one bell (`watch`) whenever something arrives or closes, so the pump
// waits on all its inputs with one wait, then chooses which one to serve,
// and never loses a message to a wait it gave up.
//
// Thread-safe; the waits may be awaited from coroutines on any executor.
// A task cancelled while it waits leaves with `operation_aborted`.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "libs/core/async/set_once.hpp"
#include "libs/core/wait_queue.hpp"

namespace vz::chat::acp {

// Wakes the task waiting on it. A ring while nobody waits is kept for the
// next wait, so a ring between a task's look at its inputs and its wait is
// never lost.
class AcpBell {
 public:
  AcpBell() = default;
  AcpBell(const AcpBell&) = delete;
  AcpBell& operator=(const AcpBell&) = delete;

  void ring() {
    std::vector<core::detail::WaitQueue::Waiter> waiting;
    {
      std::lock_guard lock(queue_->mutex());
      waiting = queue_->take();
      if (waiting.empty()) rung_ = true;
    }
    core::detail::WaitQueue::wake(std::move(waiting));
  }

  // Completes after a ring: at once for one that came since the last wait.
  boost::asio::awaitable<void> wait() {
    auto queue = queue_;
    bool& rung = rung_;
    co_await queue->wait([&rung] { return std::exchange(rung, false); });
  }

 private:
  std::shared_ptr<core::detail::WaitQueue> queue_ = core::detail::WaitQueue::create();
  bool rung_ = false;  // guarded by the wait queue's mutex
};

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
    Offer offered = offer(value);
    while (offered == Offer::Full) {
      co_await queue->wait([&] { return closed_ || items_.size() < capacity_; }, kSender);
      offered = offer(value);
    }
    co_return offered == Offer::Taken;
  }

  // Never waits: false when the queue is closed or full.
  bool try_send(T value) { return offer(value) == Offer::Taken; }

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
    std::optional<T> item = try_recv();
    while (!item && !ended()) {
      co_await ready();
      item = try_recv();
    }
    co_return item;
  }

  // Completes once an item is queued or the queue is closed; takes nothing.
  boost::asio::awaitable<void> ready() {
    auto queue = queue_;
    co_await queue->wait([&] { return closed_ || !items_.empty(); }, kReceiver);
  }

  // From now on every item that arrives, and the close, ring `bell`.
  void watch(std::shared_ptr<AcpBell> bell) {
    std::lock_guard lock(queue_->mutex());
    bell_ = std::move(bell);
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
    std::shared_ptr<AcpBell> bell;
    {
      std::lock_guard lock(queue_->mutex());
      closed_ = true;
      waiting = queue_->take();
      bell = bell_;
    }
    core::detail::WaitQueue::wake(std::move(waiting));
    if (bell) bell->ring();
  }

 private:
  enum class Offer : std::uint8_t { Taken, Full, Closed };

  // Takes the value when there is room.
  Offer offer(T& value) {
    std::vector<core::detail::WaitQueue::Waiter> waiting;
    std::shared_ptr<AcpBell> bell;
    {
      std::lock_guard lock(queue_->mutex());
      if (closed_) return Offer::Closed;
      if (items_.size() >= capacity_) return Offer::Full;
      items_.push_back(std::move(value));
      waiting = queue_->take_if([](std::int64_t side) { return side == kReceiver; });
      bell = bell_;
    }
    core::detail::WaitQueue::wake(std::move(waiting));
    if (bell) bell->ring();
    return Offer::Taken;
  }

  std::shared_ptr<core::detail::WaitQueue> queue_ = core::detail::WaitQueue::create();
  std::size_t capacity_;
  std::deque<T> items_;  // guarded by the wait queue's mutex
  std::shared_ptr<AcpBell> bell_;
  bool closed_ = false;
};

// A value set once, that tasks may wait for (a `core::SetOnce`), and that
// rings a watcher's bell when it is set. The first value wins. Destroying
// the cell ends the waits still pending with `operation_aborted`.
template <typename T>
class AcpCell {
 public:
  AcpCell() = default;
  AcpCell(const AcpCell&) = delete;
  AcpCell& operator=(const AcpCell&) = delete;

  // False, changing nothing, when a value is there already.
  bool set(T value) {
    if (!cell_.set(std::move(value))) return false;
    std::shared_ptr<AcpBell> bell;
    {
      std::lock_guard lock(bell_mutex_);
      bell = bell_;
    }
    if (bell) bell->ring();
    return true;
  }

  bool has_value() const { return cell_.has_value(); }
  std::optional<T> get() const { return cell_.get(); }
  boost::asio::awaitable<T> wait() { return cell_.wait(); }

  // Rings `bell` when the value comes (at once when it is there). A value
  // set while the bell is being given may ring it twice, never not at all.
  void watch(std::shared_ptr<AcpBell> bell) {
    {
      std::lock_guard lock(bell_mutex_);
      bell_ = bell;
    }
    if (cell_.has_value()) bell->ring();
  }

 private:
  core::SetOnce<T> cell_;
  std::mutex bell_mutex_;
  std::shared_ptr<AcpBell> bell_;
};

}  // namespace vz::chat::acp
