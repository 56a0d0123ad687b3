#include "pty_host/client_queue.hpp"

#include <sys/socket.h>

#include "libs/core/wait_queue.hpp"

namespace vz::pty_host {

Client::Client(std::uint64_t id, ClientCapabilities capabilities)
    : id_(id), capabilities_(capabilities), queue_(core::detail::WaitQueue::create()) {}

Client::~Client() { close(); }

SharedFrame Client::send_at_once(const SharedFrame& frame) {
  if (socket_ < 0 || writer_busy_ || !nothing_queued() || closed_.load() || frame->empty()) return frame;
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

void Client::detach_socket() {
  std::lock_guard lock(queue_->mutex());
  socket_ = -1;
  writer_busy_ = true;
}

void Client::enqueue(const core::Uuid& session, Item item) {
  Lane& lane = lanes_[session];
  if (lane.empty()) turns_.push_back(session);
  lane.push_back(std::move(item));
}

bool Client::push_output(const core::Uuid& session, const SharedFrame& frame, std::size_t limit) {
  std::vector<core::detail::WaitQueue::Waiter> waiting;
  {
    std::lock_guard lock(queue_->mutex());
    if (output_bytes_ + frame->size() > limit) return false;
    SharedFrame rest = send_at_once(frame);
    if (!rest) return true;
    output_bytes_ += rest->size();
    enqueue(session, Item{std::move(rest), true});
    waiting = queue_->take();
  }
  core::detail::WaitQueue::wake(std::move(waiting));
  return true;
}

void Client::push_event(const core::Uuid& session, SharedFrame frame) {
  std::vector<core::detail::WaitQueue::Waiter> waiting;
  {
    std::lock_guard lock(queue_->mutex());
    if (events_ >= kMaxQueuedEvents) {
      // A client this far behind has stopped reading: it is dropped.
      closed_.store(true);
      waiting = queue_->take();
    } else if (SharedFrame rest = send_at_once(frame)) {
      ++events_;
      enqueue(session, Item{std::move(rest), false});
      waiting = queue_->take();
    }
  }
  core::detail::WaitQueue::wake(std::move(waiting));
}

boost::asio::awaitable<std::vector<SharedFrame>> Client::next_frames(std::size_t max_bytes) {
  auto queue = queue_;
  {
    // What this writer took last is written: frames may go at once again.
    std::lock_guard lock(queue->mutex());
    writer_busy_ = false;
  }
  std::vector<SharedFrame> frames;
  for (;;) {
    co_await queue->wait([this] { return closed_.load() || !nothing_queued(); });
    std::lock_guard lock(queue->mutex());
    // Woken with nothing queued (what woke it went out at once): wait on.
    if (closed_.load() || !nothing_queued()) break;
  }
  std::lock_guard lock(queue->mutex());
  if (closed_.load()) co_return frames;
  writer_busy_ = true;
  std::size_t taken = 0;
  while (!turns_.empty()) {
    const core::Uuid session = turns_.front();
    auto lane = lanes_.find(session);
    Item& front = lane->second.front();
    if (!frames.empty() && taken + front.frame->size() > max_bytes) break;
    Item item = std::move(front);
    lane->second.pop_front();
    turns_.pop_front();
    // A lane that still holds frames waits for its next turn behind the
    // others.
    if (lane->second.empty()) {
      lanes_.erase(lane);
    } else {
      turns_.push_back(session);
    }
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
