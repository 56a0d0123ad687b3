#pragma once

// Coroutine primitives on Boost.Asio: a fair async mutex, a watch (latest
// value + change notification), a broadcast, a set-once cell, a bounded
// channel, blocking work on a thread pool and racing an operation with a
// deadline.
//
// All primitives are thread-safe and may be used from coroutines on any
// executor; waiters resume on their own executor. A task cancelled while it
// waits leaves the wait with an `operation_aborted` exception. Destroying a
// primitive ends its pending waits the same way.

#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>

#include "libs/core/clock.hpp"
#include "libs/core/wait_queue.hpp"

namespace vz::core {

// ---------------------------------------------------------------------------
// A mutex for coroutines. Waiters get the lock in the order they asked for
// it: unlock hands it straight to the oldest waiter.
class AsyncMutex {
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
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex() : queue_(detail::WaitQueue::create()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex() { close(); }

  boost::asio::awaitable<Guard> lock() {
    auto queue = queue_;
    co_await queue->wait([this] {
      if (locked_) return false;
      locked_ = true;
      return true;
    });
    co_return Guard(this);
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lock(queue_->mutex());
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

 private:
  void unlock() {
    std::vector<detail::WaitQueue::Waiter> next;
    {
      std::lock_guard lock(queue_->mutex());
      next = queue_->take(1);
      // With a waiter the lock passes to it and stays taken.
      if (next.empty()) locked_ = false;
    }
    detail::WaitQueue::wake(std::move(next));
  }

  void close() {
    std::vector<detail::WaitQueue::Waiter> waiting;
    {
      std::lock_guard lock(queue_->mutex());
      waiting = queue_->take();
    }
    detail::WaitQueue::wake(std::move(waiting), boost::asio::error::operation_aborted);
  }

  std::shared_ptr<detail::WaitQueue> queue_;
  bool locked_ = false;  // guarded by the queue's mutex
};

// ---------------------------------------------------------------------------
// The latest value of something, with a version that grows on every change.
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

  void set(T value) {
    std::vector<detail::WaitQueue::Waiter> waiting;
    {
      std::lock_guard lock(state_->queue->mutex());
      state_->value = std::move(value);
      ++state_->version;
      waiting = state_->queue->take();
    }
    detail::WaitQueue::wake(std::move(waiting));
  }

  Snapshot snapshot() const {
    std::lock_guard lock(state_->queue->mutex());
    return Snapshot{state_->value, state_->version};
  }
  T get() const { return snapshot().value; }

  // Waits until the version differs from `seen`, then returns the latest.
  boost::asio::awaitable<Snapshot> changed(std::uint64_t seen) {
    auto state = state_;
    co_await state->queue->wait([&] { return state->version != seen; });
    std::lock_guard lock(state->queue->mutex());
    co_return Snapshot{state->value, state->version};
  }

 private:
  struct State {
    explicit State(T initial) : value(std::move(initial)) {}
    std::shared_ptr<detail::WaitQueue> queue = detail::WaitQueue::create();
    T value;
    std::uint64_t version = 0;
  };
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// A cell written once; readers may wait for it.
template <typename T>
class SetOnce {
 public:
  SetOnce() : state_(std::make_shared<State>()) {}
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;

  // The first value wins; later calls answer false and change nothing.
  bool set(T value) {
    std::vector<detail::WaitQueue::Waiter> waiting;
    {
      std::lock_guard lock(state_->queue->mutex());
      if (state_->value) return false;
      state_->value.emplace(std::move(value));
      waiting = state_->queue->take();
    }
    detail::WaitQueue::wake(std::move(waiting));
    return true;
  }

  std::optional<T> get() const {
    std::lock_guard lock(state_->queue->mutex());
    return state_->value;
  }

  boost::asio::awaitable<T> wait() {
    auto state = state_;
    co_await state->queue->wait([&] { return state->value.has_value(); });
    std::lock_guard lock(state->queue->mutex());
    co_return *state->value;
  }

 private:
  struct State {
    std::shared_ptr<detail::WaitQueue> queue = detail::WaitQueue::create();
    std::optional<T> value;
  };
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// One sender, many receivers; each receiver sees every value sent after it
// subscribed, unless it falls more than `capacity` values behind, in which
// case it learns how many it missed and goes on from the oldest kept.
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

// ---------------------------------------------------------------------------
// A bounded queue between tasks. `send` waits while the queue is full;
// `recv` waits while it is empty and answers nullopt once it is closed and
// drained.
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

// ---------------------------------------------------------------------------
// Blocking work (database calls, file scans) runs on its own thread pool so
// that it never stalls the task runtime.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads) : pool_(threads == 0 ? 1 : threads) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Waits for the bodies already started; bodies not started are dropped.
  ~BlockingPool() {
    pool_.stop();
    pool_.join();
  }

  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
  void stop() { pool_.stop(); }
  void join() { pool_.join(); }

 private:
  boost::asio::thread_pool pool_;
};

// Why a blocking body gave no result: it threw ("panicked").
enum class BlockingFailure { Panicked };

template <typename R>
using BlockingResult = std::expected<R, BlockingFailure>;

namespace detail {
template <typename F>
auto invoke_catching(F& body) -> BlockingResult<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      body();
      return {};
    } else {
      return body();
    }
  } catch (...) {
    return std::unexpected(BlockingFailure::Panicked);
  }
}
}  // namespace detail

// Runs `body` on the pool and resumes the caller on its own executor with the
// result. An exception escaping the body becomes BlockingFailure::Panicked.
// The body runs to its end even when the caller is cancelled meanwhile.
template <typename F>
boost::asio::awaitable<BlockingResult<std::invoke_result_t<F&>>> run_blocking(BlockingPool& pool, F body) {
  using Out = BlockingResult<std::invoke_result_t<F&>>;
  // A named initiation capturing references only: g++ 12 may destroy
  // temporaries of a co_await expression twice.
  auto initiation = [&pool, &body](auto handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::post(pool.executor(), [body = std::move(body), handler = std::move(handler), executor]() mutable {
      Out out = detail::invoke_catching(body);
      boost::asio::post(executor, [handler = std::move(handler), out = std::move(out)]() mutable {
        std::move(handler)(std::move(out));
      });
    });
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Out)>(
      initiation, boost::asio::use_awaitable);
}

// ---------------------------------------------------------------------------
// Races `operation` with a deadline on `clock`: the result, or nullopt when
// the deadline came first (the operation is then cancelled at its next wait).
template <typename T>
boost::asio::awaitable<std::optional<T>> with_deadline(const Clock& clock, SteadyTime deadline,
                                                       boost::asio::awaitable<T> operation) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(operation) || clock.sleep_until(deadline));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

// As above for an operation without a result: true when it finished in time.
inline boost::asio::awaitable<bool> with_deadline(const Clock& clock, SteadyTime deadline,
                                                  boost::asio::awaitable<void> operation) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(operation) || clock.sleep_until(deadline));
  co_return outcome.index() == 0;
}

template <typename T>
boost::asio::awaitable<std::optional<T>> with_timeout(const Clock& clock, std::chrono::steady_clock::duration timeout,
                                                      boost::asio::awaitable<T> operation) {
  co_return co_await with_deadline(clock, clock.now_monotonic() + timeout, std::move(operation));
}

inline boost::asio::awaitable<bool> with_timeout(const Clock& clock, std::chrono::steady_clock::duration timeout,
                                                 boost::asio::awaitable<void> operation) {
  co_return co_await with_deadline(clock, clock.now_monotonic() + timeout, std::move(operation));
}

}  // namespace vz::core
