#include "pty_host/client.hpp"

#include "libs/core/wait_queue.hpp"

namespace vz::pty_host {

Client::Client(std::uint64_t id, ClientCapabilities capabilities)
    : id_(id), capabilities_(capabilities), queue_(core::detail::WaitQueue::create()) {}

Client::~Client() { close(); }

bool Client::push_output(const SharedFrame& frame, std::size_t limit) {
  std::vector<core::detail::WaitQueue::Waiter> waiting;
  {
    std::lock_guard lock(queue_->mutex());
    if (output_bytes_ + frame->size() > limit) return false;
    output_bytes_ += frame->size();
    items_.push_back(Item{frame, true});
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
    } else {
      ++events_;
      items_.push_back(Item{std::move(frame), false});
    }
    waiting = queue_->take();
  }
  core::detail::WaitQueue::wake(std::move(waiting));
}

boost::asio::awaitable<std::vector<SharedFrame>> Client::next_frames(std::size_t max_bytes) {
  auto queue = queue_;
  co_await queue->wait([this] { return closed_.load() || !items_.empty(); });
  std::vector<SharedFrame> frames;
  std::lock_guard lock(queue->mutex());
  if (closed_.load()) co_return frames;
  std::size_t taken = 0;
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
