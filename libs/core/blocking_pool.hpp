#pragma once

// Blocking work (database calls, file scans) runs on its own thread pool so
// that it never stalls the task runtime. `run_blocking` may be awaited from
// coroutines on any executor; the caller resumes on its own.

#include <cstddef>
#include <expected>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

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

}  // namespace vz::core
