#pragma once

// The latest value of something, with a version that grows on every change,
// and waits for the next change.
//
// Thread-safe; `changed` may be awaited from coroutines on any executor and
// the waiter resumes on its own. A task cancelled while it waits leaves the
// wait with an `operation_aborted` exception. Destroying the watch ends its
// pending waits the same way.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "libs/core/wait_queue.hpp"

namespace vz::core {

template <typename T>
class Watch {
 public:
  struct Snapshot {
    T value;
    std::uint64_t version;
  };

  explicit Watch(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    std::vector<detail::WaitQueue::Waiter> waiting;
    {
      std::lock_guard lock(state_->queue->mutex());
      state_->closed = true;
      waiting = state_->queue->take();
    }
    detail::WaitQueue::wake(std::move(waiting), boost::asio::error::operation_aborted);
  }

  void set(T value, Resume how = Resume::Posted) {
    std::vector<detail::WaitQueue::Waiter> waiting;
    {
      std::lock_guard lock(state_->queue->mutex());
      state_->value = std::move(value);
      ++state_->version;
      waiting = state_->queue->take();
    }
    detail::WaitQueue::wake(std::move(waiting), {}, how);
  }

  Snapshot snapshot() const {
    std::lock_guard lock(state_->queue->mutex());
    return Snapshot{state_->value, state_->version};
  }
  T get() const { return snapshot().value; }

  // Waits for a change not yet woken, so a test can tell that a task
  // reached its wait.
  std::size_t waiting() const {
    std::lock_guard lock(state_->queue->mutex());
    return state_->queue->size();
  }

  // Waits until the version differs from `seen`, then returns the latest.
  boost::asio::awaitable<Snapshot> changed(std::uint64_t seen) {
    auto state = state_;
    co_await state->queue->wait([&] { return state->closed || state->version != seen; });
    std::lock_guard lock(state->queue->mutex());
    // Woken by the watch going away, not by a change: ends as a cancelled wait.
    if (state->version == seen) throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return Snapshot{state->value, state->version};
  }

  // Waits until `ready` holds for the value: at once when it already does.
  template <typename Ready>
  boost::asio::awaitable<void> until(Ready ready) {
    auto state = state_;
    co_await state->queue->wait([&] { return state->closed || ready(state->value); });
    std::lock_guard lock(state->queue->mutex());
    // Woken by the watch going away: ends as a cancelled wait.
    if (!ready(state->value)) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

 private:
  struct State {
    explicit State(T initial) : value(std::move(initial)) {}
    std::shared_ptr<detail::WaitQueue> queue = detail::WaitQueue::create();
    T value;
    std::uint64_t version = 0;
    bool closed = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vz::core
