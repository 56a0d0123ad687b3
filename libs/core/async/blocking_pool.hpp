#pragma once

// Blocking work (database calls, file scans) runs on its own thread pool so
// that it never stalls the task runtime. `run_blocking` may be awaited from
// coroutines on any executor; the caller resumes on its own.
//
// Work that splits into pieces (`run_in_parallel`) borrows the pool of the
// thread it runs on: a body of the pool runs on it, and the workers of a
// Runtime serve its pool (`BlockingPool::Serving`). No piece ever starts a
// thread of its own.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace vz::core {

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

  // The pool the calling thread serves: the one whose body it runs, or its
  // Runtime's; none on any other thread.
  static BlockingPool* current() { return current_slot(); }
  // While it lives, the calling thread serves `pool`.
  class Serving {
   public:
    explicit Serving(BlockingPool& pool) : previous_(std::exchange(current_slot(), &pool)) {}
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
    ~Serving() { current_slot() = previous_; }

   private:
    BlockingPool* previous_;
  };

 private:
  static BlockingPool*& current_slot() {
    thread_local BlockingPool* pool = nullptr;
    return pool;
  }

  boost::asio::thread_pool pool_;
};

// Runs work(0) ... work(count - 1), the calling thread taking part and up to
// `helpers` bodies of the calling thread's pool (BlockingPool::current)
// helping; on a thread that serves no pool the caller runs them all. The
// caller never waits for a helper that has not started, so a pool whose
// threads are all busy (the caller's among them) only makes it slower. An
// exception a piece throws is rethrown here once every piece has ended:
// the one of the lowest piece, as if they had run one after another.
void run_in_parallel(std::size_t count, std::size_t helpers, const std::function<void(std::size_t)>& work);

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

// Runs `work` on the pool and resumes the caller on its own executor: the
// one initiation that every body shares, compiled once, where one for each
// body's type took a good part of the compile of every unit that runs them.
boost::asio::awaitable<void> run_on_pool(BlockingPool& pool, std::move_only_function<void()> work);
}  // namespace detail

// Runs `body` on the pool and resumes the caller on its own executor with the
// result. An exception escaping the body becomes BlockingFailure::Panicked.
// The body runs to its end even when the caller is cancelled meanwhile.
template <typename F>
boost::asio::awaitable<BlockingResult<std::invoke_result_t<F&>>> run_blocking(BlockingPool& pool, F body) {
  using Out = BlockingResult<std::invoke_result_t<F&>>;
  // The work holds the body and a share of its result, so neither depends
  // on this frame while it runs.
  auto out = std::make_shared<std::optional<Out>>();
  auto work = [&pool, out, body = std::move(body)]() mutable {
    BlockingPool::Serving serving(pool);
    out->emplace(detail::invoke_catching(body));
  };
  auto done = detail::run_on_pool(pool, std::move(work));
  co_await std::move(done);
  co_return std::move(**out);
}

}  // namespace vz::core
