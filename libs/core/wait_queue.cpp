#include "libs/core/wait_queue.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace vz::core::detail {

namespace {

namespace asio = boost::asio;

// The io_context behind an executor as tasks and tests make them (plain, or
// wrapped in a strand), or null for any other kind.
const asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  if (const auto* plain = executor.target<asio::io_context::executor_type>()) return &plain->context();
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return &strand->get_inner_executor().context();
  }
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return io_context_of(strand->get_inner_executor());
  }
  return nullptr;
}

}  // namespace

bool WaitQueue::can_resume(const Waiter& waiter) {
  if (!waiter.executor) return false;
  // Only an io_context says whether it stopped; other executors are trusted.
  const asio::io_context* io = io_context_of(waiter.executor);
  return io == nullptr || !io->stopped();
}

}  // namespace vz::core::detail
