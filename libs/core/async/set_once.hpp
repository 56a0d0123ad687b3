#pragma once

// A cell written once; readers may wait for it.
//
// Thread-safe; `wait` may be awaited from coroutines on any executor and the
// waiter resumes on its own. A task cancelled while it waits leaves the wait
// with an `operation_aborted` exception. Destroying the cell ends its pending
// waits the same way.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "libs/core/wait_queue.hpp"

namespace vz::core {

template <typename T>
class SetOnce {
 public:
  SetOnce() : state_(std::make_shared<State>()) {}
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;
  ~SetOnce() {
    std::vector<detail::WaitQueue::Waiter> waiting;
    {
      std::lock_guard lock(state_->queue->mutex());
      state_->closed = true;
      waiting = state_->queue->take();
    }
    detail::WaitQueue::wake(std::move(waiting), boost::asio::error::operation_aborted);
  }

  // The first value wins; later calls answer false and change nothing.
  bool set(T value, Resume how = Resume::Posted) {
    std::vector<detail::WaitQueue::Waiter> waiting;
    {
      std::lock_guard lock(state_->queue->mutex());
      if (state_->value) return false;
      state_->value.emplace(std::move(value));
      waiting = state_->queue->take();
    }
    detail::WaitQueue::wake(std::move(waiting), {}, how);
    return true;
  }

  bool has_value() const {
    std::lock_guard lock(state_->queue->mutex());
    return state_->value.has_value();
  }
  std::optional<T> get() const {
    std::lock_guard lock(state_->queue->mutex());
    return state_->value;
  }

  boost::asio::awaitable<T> wait() {
    auto state = state_;
    co_await state->queue->wait([&] { return state->closed || state->value.has_value(); });
    std::lock_guard lock(state->queue->mutex());
    // A wait that began as the cell went away ends as the others did.
    if (!state->value) throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return *state->value;
  }

 private:
  struct State {
    std::shared_ptr<detail::WaitQueue> queue = detail::WaitQueue::create();
    std::optional<T> value;
    bool closed = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vz::core
