#pragma once

// Lets an event loop wait on a descriptor that someone else owns. Included
// by the library's own sources only: it brings in Asio's descriptors.

#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>

namespace vz::pty::detail {

// Registers `fd` with the loop of `executor` for as long as it lives and
// gives it back unclosed. Use it from that loop only.
class BorrowedDescriptor {
 public:
  BorrowedDescriptor(const boost::asio::any_io_executor& executor, int fd) : fd_(fd), descriptor_(executor, fd) {}
  ~BorrowedDescriptor() { (void)descriptor_.release(); }
  BorrowedDescriptor(const BorrowedDescriptor&) = delete;
  BorrowedDescriptor& operator=(const BorrowedDescriptor&) = delete;

  // Completes once the descriptor is readable (at once when it already is).
  // The loop learns of readiness by edges, and an edge that came while
  // nobody waited is gone: so look first, then wait, with nothing between.
  // That holds only on a loop that one thread runs (the reaper's): with
  // more threads, another one may take the edge in between.
  boost::asio::awaitable<void> readable() {
    pollfd entry{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, 0) > 0) co_return;
    co_await descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_read, boost::asio::use_awaitable);
  }

  // One read, waiting while nothing is ready: the read is tried first and
  // the loop remembers readiness for reads, so this is safe on any loop.
  // The error (end of file and EIO included) or the count.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(std::span<std::uint8_t> buffer) {
    auto read = descriptor_.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return co_await std::move(read);
  }

 private:
  int fd_;
  boost::asio::posix::stream_descriptor descriptor_;
};

}  // namespace vz::pty::detail
