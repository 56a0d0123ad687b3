#pragma once

// Suspended coroutines waiting for a condition, the building block of the
// async primitives. A waiter is resumed on its own executor, never inline in
// the thread that wakes it, and a waiter whose task is cancelled leaves the
// queue and resumes with `operation_aborted`, which surfaces as an exception
// at the wait (the task stops at its next wait).
//
// Thread-safety: the queue's mutex guards the queue and, by convention, the
// state of the primitive that owns it. Cancellation is expected to be emitted
// on the waiting task's own strand (TaskHandle does this).
//
// A waiter is never left behind by its loop: when the execution context it
// resumes on shuts down (a stopped runtime going, a test's io_context
// destroyed), its waits leave every queue unresumed and their frames are
// destroyed with that context's other pending work. Otherwise a frame that
// holds the primitive it waits on (or that nothing wakes any more) would keep
// itself, the queue and all it holds for the life of the process.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vz::core {

// How a woken waiter is resumed; either way on its own executor, never
// inline in the waker.
enum class Resume : std::uint8_t {
  // As new work of that executor: its loop may hand it to another thread.
  Posted,
  // As a continuation of the waker's own handler: a waker that runs on one
  // of that loop's threads resumes it itself once its handler returns,
  // instead of waking another thread for it. For wakers that go back to
  // their loop at once, such as a connection's reader.
  AfterWaker,
};

}  // namespace vz::core

namespace vz::core::detail {

class WaitQueue : public std::enable_shared_from_this<WaitQueue> {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // Move-only: the type-erased handler's greedy constructor would otherwise
  // make it look copyable to containers, which then wrap it in itself.
  struct Waiter {
    Waiter(std::uint64_t id_, std::int64_t key_, Handler handler_, boost::asio::any_io_executor executor_,
           boost::asio::cancellation_slot slot_)
        : id(id_), key(key_), handler(std::move(handler_)), executor(std::move(executor_)), slot(slot_) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    Waiter(Waiter&&) noexcept = default;
    // Boost 1.81's handler move assignment copies through the greedy
    // constructor and recurses; assign by rebuilding instead.
    Waiter& operator=(Waiter&& other) noexcept {
      if (this != &other) {
        std::destroy_at(this);
        std::construct_at(this, std::move(other));
      }
      return *this;
    }

    std::uint64_t id = 0;
    std::int64_t key = 0;  // free for the owner: a deadline, a side of a channel...
    Handler handler;
    boost::asio::any_io_executor executor;  // where the waiter resumes
    boost::asio::cancellation_slot slot;
  };

  static std::shared_ptr<WaitQueue> create();
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  ~WaitQueue();

  // Removes, without resuming them, the waiters of every queue that resume
  // on `context`, and destroys their handlers: the frames go with the
  // context's pending work. Called as `context` shuts down.
  static void abandon_waiters_of(const boost::asio::execution_context& context);

  std::mutex& mutex() { return mutex_; }

  // Suspends until woken. `ready` runs with the mutex held; when it answers
  // true the wait ends at once (still resumed through the executor).
  template <typename Ready>
  boost::asio::awaitable<void> wait(Ready ready, std::int64_t key = 0) {
    // `self` keeps the queue alive for the whole wait. The initiation only
    // captures trivially destructible things: g++ 12 may destroy temporaries
    // of a co_await expression twice.
    auto self = shared_from_this();
    WaitQueue* queue = self.get();
    auto initiation = [queue, &ready, key](auto handler) { queue->enqueue(std::move(handler), ready, key); };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(boost::system::error_code)>(
        initiation, boost::asio::use_awaitable);
  }

  // The same wait with its end as a value: `operation_aborted` when the
  // waiter was cancelled (or its queue's owner ended the waits), instead of
  // the exception.
  template <typename Ready>
  boost::asio::awaitable<boost::system::error_code> wait_quietly(Ready ready, std::int64_t key = 0) {
    auto self = shared_from_this();
    WaitQueue* queue = self.get();
    auto initiation = [queue, &ready, key](auto handler) { queue->enqueue(std::move(handler), ready, key); };
    constexpr auto kAsValue = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto [error] = co_await boost::asio::async_initiate<decltype(kAsValue), void(boost::system::error_code)>(
        initiation, kAsValue);
    co_return error;
  }

  // With the mutex held: removes up to `max` waiters from the front.
  std::vector<Waiter> take(std::size_t max = static_cast<std::size_t>(-1)) {
    std::vector<Waiter> out;
    while (!waiters_.empty() && out.size() < max) {
      out.push_back(std::move(waiters_.front()));
      waiters_.erase(waiters_.begin());
    }
    return out;
  }

  // With the mutex held: removes the waiters whose key satisfies `pred`, in
  // queue order.
  template <typename Pred>
  std::vector<Waiter> take_if(Pred pred) {
    std::vector<Waiter> out;
    std::vector<Waiter> kept;
    for (auto& waiter : waiters_) {
      (pred(waiter.key) ? out : kept).push_back(std::move(waiter));
    }
    waiters_ = std::move(kept);
    return out;
  }

  // With the mutex held.
  bool empty() const { return waiters_.empty(); }
  std::size_t size() const { return waiters_.size(); }
  template <typename Pred>
  std::size_t count_if(Pred pred) const {
    std::size_t count = 0;
    for (const auto& waiter : waiters_) count += pred(waiter.key) ? 1 : 0;
    return count;
  }

  // Without the mutex: resumes the taken waiters, in order.
  static void wake(std::vector<Waiter>&& waiters, boost::system::error_code ec = {}, Resume how = Resume::Posted) {
    for (auto& waiter : waiters) resume(std::move(waiter), ec, how);
  }

  // Whether the waiter's executor may still run it: false once the
  // io_context behind it has stopped. Any thread.
  static bool can_resume(const Waiter& waiter);

  // Without the mutex: resumes the waiter, or calls `dropped` when its
  // executor destroys the resumption without running it (its context went
  // away first). For hand-overs that must not be lost with the waiter.
  template <typename Dropped>
  static void resume_or(Waiter&& waiter, Dropped dropped) {
    struct OnDrop {
      explicit OnDrop(Dropped f) : callback(std::move(f)) {}
      OnDrop(OnDrop&& other) noexcept : callback(std::move(other.callback)), armed(std::exchange(other.armed, false)) {}
      OnDrop(const OnDrop&) = delete;
      OnDrop& operator=(const OnDrop&) = delete;
      OnDrop& operator=(OnDrop&&) = delete;
      ~OnDrop() {
        if (armed) callback();
      }
      Dropped callback;
      bool armed = true;
    };
    auto executor = waiter.executor;
    boost::asio::post(executor, [waiter = std::move(waiter), on_drop = OnDrop(std::move(dropped))]() mutable {
      on_drop.armed = false;
      if (waiter.slot.is_connected()) waiter.slot.clear();
      std::move(waiter.handler)(boost::system::error_code{});
    });
  }

 private:
  WaitQueue() = default;

  // Makes sure that `executor`'s context removes its waiters as it shuts down.
  static void watch_context_of(const boost::asio::any_io_executor& executor);

  template <typename H, typename Ready>
  void enqueue(H handler, Ready& ready, std::int64_t key) {
    boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
    watch_context_of(executor);
    // The type-erased handler takes over the caller's cancellation slot and
    // offers its own; our cancellation hook goes on that one.
    Handler erased(std::move(handler));
    auto slot = erased.get_cancellation_slot();
    std::unique_lock lock(mutex_);
    if (ready()) {
      lock.unlock();
      resume(Waiter{0, key, std::move(erased), executor, {}}, {});
      return;
    }
    std::uint64_t id = ++next_id_;
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), id](boost::asio::cancellation_type) {
        if (auto queue = weak.lock()) queue->cancel(id);
      });
    }
    waiters_.push_back(Waiter{id, key, std::move(erased), executor, slot});
  }

  static void resume(Waiter&& waiter, boost::system::error_code ec, Resume how = Resume::Posted) {
    auto executor = waiter.executor;
    auto resumption = [waiter = std::move(waiter), ec]() mutable {
      if (waiter.slot.is_connected()) waiter.slot.clear();
      std::move(waiter.handler)(ec);
    };
    if (how == Resume::AfterWaker) {
      boost::asio::defer(executor, std::move(resumption));
    } else {
      boost::asio::post(executor, std::move(resumption));
    }
  }

  void cancel(std::uint64_t id) {
    std::vector<Waiter> cancelled;
    {
      std::lock_guard lock(mutex_);
      cancelled = take_if_id(id);
    }
    wake(std::move(cancelled), boost::asio::error::operation_aborted);
  }

  std::vector<Waiter> take_if_id(std::uint64_t id) {
    std::vector<Waiter> out;
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        out.push_back(std::move(*it));
        waiters_.erase(it);
        break;
      }
    }
    return out;
  }

  std::mutex mutex_;
  std::vector<Waiter> waiters_;
  std::uint64_t next_id_ = 0;
  // Every live queue, linked under the registry's mutex (wait_queue.cpp).
  WaitQueue* previous_ = nullptr;
  WaitQueue* next_ = nullptr;
};

}  // namespace vz::core::detail
