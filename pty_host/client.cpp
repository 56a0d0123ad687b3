/*
 * Queues output and event frames for one client's stream and hands them in batches to the
 * coroutine that writes the socket. A push first tries a non-blocking send from the pushing thread
 * and queues only what the socket did not take. That shortcut is open only while the queue is
 * empty and the writer holds no batch, which keeps the bytes in order. The queue's mutex guards
 * this state, and waiters are woken after it is released.
 */
#include "pty_host/client.hpp"

#include <sys/socket.h>

#include "libs/core/wait_queue.hpp"

namespace vz::pty_host {

Client::Client(std::uint64_t id, ClientCapabilities capabilities)
    : id_(id), capabilities_(capabilities), queue_(core::detail::WaitQueue::create()) {}

Client::~Client() { close(); }

// Call with the queue's mutex held. Returns what is still to be sent: null if all went, the same
// frame if nothing did, otherwise a copy of the tail, so 60 bytes sent of 100 leave a new 40-byte
// frame.
SharedFrame Client::send_at_once(const SharedFrame& frame) {
  if (socket_ < 0 || writer_busy_ || !items_.empty() || closed_.load() || frame->empty()) return frame;
  const ssize_t sent = ::send(socket_, frame->data(), frame->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  // Full or failing: the writer takes it from the queue and meets the
  // failure itself.
  if (sent <= 0) return frame;
  const auto count = static_cast<std::size_t>(sent);
  if (count == frame->size()) return nullptr;
  return std::make_shared<const core::Bytes>(frame->begin() + static_cast<std::ptrdiff_t>(count), frame->end());
}

void Client::attach_socket(int fd) {
  std::lock_guard lock(queue_->mutex());
  socket_ = fd;
}

// Taking the mutex waits out a send in progress, so no push uses the descriptor after this
// returns. Direct sends stay off until next_frames clears writer_busy_.
void Client::detach_socket() {
  std::lock_guard lock(queue_->mutex());
  socket_ = -1;
  writer_busy_ = true;
}

bool Client::push_output(const SharedFrame& frame, std::size_t limit) {
  std::vector<core::detail::WaitQueue::Waiter> waiting;
  {
    std::lock_guard lock(queue_->mutex());
    // Checked before any byte is sent, so a refused frame is never partly on the wire. With 80
    // bytes queued and a limit of 100, a 30-byte frame is refused.
    if (output_bytes_ + frame->size() > limit) return false;
    SharedFrame rest = send_at_once(frame);
    if (!rest) return true;
    output_bytes_ += rest->size();
    items_.push_back(Item{std::move(rest), true});
    waiting = queue_->take();
  }
  core::detail::WaitQueue::wake(std::move(waiting));
  return true;
}

void Client::push_event(SharedFrame frame) {
  std::vector<core::detail::WaitQueue::Waiter> waiting;
  {
    std::lock_guard lock(queue_->mutex());
    if (events_ >= kMaxQueuedEvents) {
      // A client this far behind has stopped reading: it is dropped.
      closed_.store(true);
      waiting = queue_->take();
    } else if (SharedFrame rest = send_at_once(frame)) {
      ++events_;
      items_.push_back(Item{std::move(rest), false});
      waiting = queue_->take();
    }
  }
  core::detail::WaitQueue::wake(std::move(waiting));
}

// Asking for the next batch tells the client that the previous one is written. An empty result
// means closed, and frames still queued are then not handed out.
boost::asio::awaitable<std::vector<SharedFrame>> Client::next_frames(std::size_t max_bytes) {
  auto queue = queue_;
  {
    // What this writer took last is written: frames may go at once again.
    std::lock_guard lock(queue->mutex());
    writer_busy_ = false;
  }
  std::vector<SharedFrame> frames;
  for (;;) {
    co_await queue->wait([this] { return closed_.load() || !items_.empty(); });
    std::lock_guard lock(queue->mutex());
    // Woken with nothing queued (what woke it went out at once): wait on.
    if (closed_.load() || !items_.empty()) break;
  }
  std::lock_guard lock(queue->mutex());
  if (closed_.load()) co_return frames;
  // Set before the mutex is released, so a push made while this batch is being written queues
  // behind it.
  writer_busy_ = true;
  std::size_t taken = 0;
  // The first frame is taken whatever its size, or an oversized one would block the queue for
  // good. With a maximum of 65536, frames of 40000 and 30000 bytes go in separate batches.
  while (!items_.empty() && (frames.empty() || taken + items_.front().frame->size() <= max_bytes)) {
    Item item = std::move(items_.front());
    items_.pop_front();
    if (item.output) {
      output_bytes_ -= item.frame->size();
    } else {
      --events_;
    }
    taken += item.frame->size();
    frames.push_back(std::move(item.frame));
  }
  co_return frames;
}

void Client::close() {
  std::vector<core::detail::WaitQueue::Waiter> waiting;
  {
    std::lock_guard lock(queue_->mutex());
    closed_.store(true);
    waiting = queue_->take();
  }
  core::detail::WaitQueue::wake(std::move(waiting));
}

std::size_t Client::queued_output_bytes() const {
  std::lock_guard lock(queue_->mutex());
  return output_bytes_;
}

std::size_t Client::queued_events() const {
  std::lock_guard lock(queue_->mutex());
  return events_;
}

}  // namespace vz::pty_host
