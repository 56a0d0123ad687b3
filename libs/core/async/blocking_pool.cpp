/*
 * Splits numbered pieces among the calling thread and pool helpers, and runs single bodies on the
 * pool for a coroutine. The caller and its helpers draw indices from one shared counter, and the
 * caller sleeps until the count of finished pieces is full. The coroutine path posts the work to
 * the pool, then posts the completion back to the waiter's executor.
 */
#include "libs/core/async/blocking_pool.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vz::core {

namespace {

// What the caller and its helpers share; a helper that starts after every
// piece was taken finds nothing left and never touches `work`.
struct ParallelPieces {
  std::atomic<std::size_t> next = 0;
  std::size_t count = 0;
  // Borrowed from the caller, who stays in run_in_parallel until every piece is done.
  const std::function<void(std::size_t)>* work = nullptr;
  std::mutex mutex;
  std::condition_variable all_done;
  std::size_t done = 0;                    // guarded by mutex
  std::vector<std::exception_ptr> faults;  // guarded by mutex, by piece
};

void take_pieces(ParallelPieces& pieces) {
  // Each thread's last draw overshoots, so `next` may end above `count`: 3 pieces and 2 threads
  // leave it at 5.
  for (std::size_t i = pieces.next++; i < pieces.count; i = pieces.next++) {
    std::exception_ptr fault;
    try {
      (*pieces.work)(i);
    } catch (...) {
      fault = std::current_exception();
    }
    std::lock_guard lock(pieces.mutex);
    if (fault) pieces.faults[i] = std::move(fault);
    if (++pieces.done == pieces.count) pieces.all_done.notify_all();
  }
}

}  // namespace

void run_in_parallel(std::size_t count, std::size_t helpers, const std::function<void(std::size_t)>& work) {
  if (count == 0) return;
  auto pieces = std::make_shared<ParallelPieces>();
  pieces->count = count;
  pieces->work = &work;
  pieces->faults.resize(count);
  if (BlockingPool* pool = BlockingPool::current()) {
    // The caller takes pieces too, so 3 pieces with 8 helpers allowed post only 2.
    const std::size_t posted = std::min(helpers, count - 1);
    for (std::size_t i = 0; i < posted; ++i) {
      // The shared copy keeps the state alive for a helper that starts after the caller has
      // returned.
      boost::asio::post(pool->executor(), [pieces, pool] {
        BlockingPool::Serving serving(*pool);
        take_pieces(*pieces);
      });
    }
  }
  take_pieces(*pieces);
  std::unique_lock lock(pieces->mutex);
  pieces->all_done.wait(lock, [&] { return pieces->done == pieces->count; });
  for (std::exception_ptr& fault : pieces->faults) {
    if (fault) std::rethrow_exception(fault);
  }
}

namespace detail {

boost::asio::awaitable<void> run_on_pool(BlockingPool& pool, std::move_only_function<void()> work) {
  // A named initiation capturing references only: g++ 12 may destroy
  // temporaries of a co_await expression twice.
  auto initiation = [&pool, &work](auto handler) {
    // Read before the capture list below moves the handler away.
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::post(pool.executor(), [work = std::move(work), handler = std::move(handler), executor]() mutable {
      work();
      boost::asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(); });
    });
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(initiation,
                                                                                     boost::asio::use_awaitable);
}

}  // namespace detail

}  // namespace vz::core
