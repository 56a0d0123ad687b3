#include "libs/pty_host/terminal_output.hpp"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <pthread.h>

#include "libs/core/wait_queue.hpp"

namespace vz::pty {

namespace detail {

// The queue's mutex guards every member. Async receivers wait on the queue
// with key kReceiver, async senders with kSender; the forwarder thread waits
// on `room`.
struct OutputChannelState {
  static constexpr std::int64_t kReceiver = 0;
  static constexpr std::int64_t kSender = 1;

  explicit OutputChannelState(std::size_t places) : capacity(places == 0 ? 1 : places) {}

  std::shared_ptr<core::detail::WaitQueue> queue = core::detail::WaitQueue::create();
  std::condition_variable room;
  std::deque<TerminalOutputEvent> items;
  std::size_t capacity;
  std::size_t bytes = 0;
  std::size_t peak_bytes = 0;
  bool sender_closed = false;
  bool receiver_closed = false;

  static std::size_t size_of(const TerminalOutputEvent& item) {
    const auto* output = std::get_if<TerminalOutputEvent::Output>(&item.payload);
    return output != nullptr ? output->bytes.size() : 0;
  }

  // With the mutex held.
  void push_locked(TerminalOutputEvent&& item) {
    bytes += size_of(item);
    peak_bytes = std::max(peak_bytes, bytes);
    items.push_back(std::move(item));
  }

  // Moves the item in when there is a free place. nullopt when full;
  // false when the receiver is gone.
  std::optional<bool> try_push(TerminalOutputEvent& item) {
    std::vector<core::detail::WaitQueue::Waiter> waiting;
    {
      std::lock_guard lock(queue->mutex());
      if (receiver_closed) return false;
      if (items.size() >= capacity) return std::nullopt;
      push_locked(std::move(item));
      waiting = queue->take_if([](std::int64_t side) { return side == kReceiver; });
    }
    core::detail::WaitQueue::wake(std::move(waiting));
    return true;
  }

  std::optional<TerminalOutputEvent> pop() {
    std::vector<core::detail::WaitQueue::Waiter> waiting;
    std::optional<TerminalOutputEvent> item;
    {
      std::lock_guard lock(queue->mutex());
      if (items.empty()) return std::nullopt;
      item.emplace(std::move(items.front()));
      items.pop_front();
      bytes -= size_of(*item);
      waiting = queue->take_if([](std::int64_t side) { return side == kSender; });
    }
    room.notify_all();
    core::detail::WaitQueue::wake(std::move(waiting));
    return item;
  }

  void close_side(bool receiver) {
    std::vector<core::detail::WaitQueue::Waiter> waiting;
    std::deque<TerminalOutputEvent> dropped;
    {
      std::lock_guard lock(queue->mutex());
      if (receiver) {
        receiver_closed = true;
        dropped.swap(items);  // freed outside the lock
        bytes = 0;
      } else {
        sender_closed = true;
      }
      waiting = queue->take();
    }
    room.notify_all();
    core::detail::WaitQueue::wake(std::move(waiting));
  }
};

}  // namespace detail

using detail::OutputChannelState;

OutputChannel bounded_output_channel(std::size_t capacity) {
  auto state = std::make_shared<OutputChannelState>(capacity);
  return OutputChannel{OutputSender(state), std::make_unique<OutputReceiver>(state)};
}

// --- sending end ------------------------------------------------------------

OutputSender& OutputSender::operator=(OutputSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

bool OutputSender::send_blocking(TerminalOutputEvent item) {
  if (!state_) return false;
  std::vector<core::detail::WaitQueue::Waiter> waiting;
  {
    std::unique_lock lock(state_->queue->mutex());
    state_->room.wait(lock, [&] { return state_->receiver_closed || state_->items.size() < state_->capacity; });
    if (state_->receiver_closed) return false;
    state_->push_locked(std::move(item));
    waiting = state_->queue->take_if([](std::int64_t side) { return side == OutputChannelState::kReceiver; });
  }
  core::detail::WaitQueue::wake(std::move(waiting));
  return true;
}

boost::asio::awaitable<bool> OutputSender::send(TerminalOutputEvent item) {
  auto state = state_;
  if (!state) co_return false;
  for (;;) {
    co_await state->queue->wait([&] { return state->receiver_closed || state->items.size() < state->capacity; },
                                OutputChannelState::kSender);
    // Another sender may have taken the place meanwhile; then wait again.
    if (auto pushed = state->try_push(item)) co_return *pushed;
  }
}

std::size_t OutputSender::capacity() const { return state_ ? state_->capacity : 0; }

std::size_t OutputSender::free_places() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->queue->mutex());
  return state_->capacity - std::min(state_->capacity, state_->items.size());
}

bool OutputSender::wait_free_places_above(std::size_t places) const {
  if (!state_) return false;
  std::unique_lock lock(state_->queue->mutex());
  state_->room.wait(lock, [&] {
    return state_->receiver_closed || state_->capacity - std::min(state_->capacity, state_->items.size()) > places;
  });
  return !state_->receiver_closed;
}

bool OutputSender::receiver_gone() const {
  if (!state_) return true;
  std::lock_guard lock(state_->queue->mutex());
  return state_->receiver_closed;
}

void OutputSender::close() {
  if (auto state = std::exchange(state_, nullptr)) state->close_side(false);
}

// --- receiving end ----------------------------------------------------------

OutputReceiver::~OutputReceiver() { state_->close_side(true); }

boost::asio::awaitable<std::optional<TerminalOutputEvent>> OutputReceiver::recv() {
  auto state = state_;
  for (;;) {
    co_await state->queue->wait([&] { return state->sender_closed || !state->items.empty(); },
                                OutputChannelState::kReceiver);
    if (auto item = state->pop()) co_return item;
    std::lock_guard lock(state->queue->mutex());
    if (state->sender_closed && state->items.empty()) co_return std::nullopt;
  }
}

std::optional<TerminalOutputEvent> OutputReceiver::try_recv() { return state_->pop(); }

std::size_t OutputReceiver::queued_items() const {
  std::lock_guard lock(state_->queue->mutex());
  return state_->items.size();
}

std::size_t OutputReceiver::queued_bytes() const {
  std::lock_guard lock(state_->queue->mutex());
  return state_->bytes;
}

std::size_t OutputReceiver::peak_queued_bytes() const {
  std::lock_guard lock(state_->queue->mutex());
  return state_->peak_bytes;
}

// --- budget -----------------------------------------------------------------

void QueuedOutput::forget_taken(std::size_t in_flight) {
  // The channel keeps order, so the oldest sizes are the ones taken.
  while (sizes_.size() > in_flight) {
    total_ -= sizes_.front();
    sizes_.pop_front();
  }
}

bool QueuedOutput::wait_for_room(const OutputSender& sender, std::size_t next_size) {
  for (;;) {
    if (sender.receiver_gone()) return true;
    // One look at the free places serves both the bookkeeping and the wait,
    // so a consumer that takes the last item meanwhile cannot be missed.
    const std::size_t free = sender.free_places();
    forget_taken(sender.capacity() - free);
    if (sizes_.empty() || total_ + next_size <= kOutputBudgetBytes) return false;
    // Wait until the consumer has taken one more item.
    if (!sender.wait_free_places_above(free)) return true;
  }
}

void QueuedOutput::record(std::size_t size) {
  sizes_.push_back(size);
  total_ += size;
}

// --- forwarder --------------------------------------------------------------

bool drain_ready(ReadReady& reader, std::span<std::uint8_t> buffer, std::size_t capacity, std::size_t& filled) {
  capacity = std::min(capacity, buffer.size());
  for (int attempt = 0; attempt < kDrainAttempts && filled < capacity; ++attempt) {
    auto ready = reader.read_ready(buffer.subspan(filled, capacity - filled));
    if (!ready) {
      if (ready.error().number == EINTR) continue;
      return true;
    }
    if (!ready->has_value()) return false;
    if (**ready == 0) return true;
    filled += std::min(**ready, capacity - filled);
  }
  return false;
}

void run_output_forwarder(ReadReady& reader, OutputSender& sender, const ProcessExitSignal& exit) {
  std::vector<std::uint8_t> buffer(kOutputChunkBytes);
  QueuedOutput queued;
  std::uint64_t sequence = 0;
  bool ended = false;
  while (!ended) {
    auto count = reader.read(buffer);
    if (!count) {
      if (count.error().number == EINTR) continue;
      break;  // a failed read ends the output like its end
    }
    if (*count == 0) break;
    std::size_t filled = *count;
    ended = drain_ready(reader, buffer, buffer.size(), filled);
    if (queued.wait_for_room(sender, filled)) return;
    TerminalOutputEvent item{sequence, TerminalOutputEvent::Output{core::Bytes(
                                           buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(filled))}};
    if (!sender.send_blocking(std::move(item))) return;
    ++sequence;
    queued.record(filled);
  }
  TerminalOutputEvent last{sequence, TerminalOutputEvent::Exited{exit.wait_blocking()}};
  sender.send_blocking(std::move(last));
}

void name_current_thread(std::string_view name) {
  std::string shortened(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), shortened.c_str());
}

std::expected<std::thread, std::error_code> spawn_draining_output_forwarder(
    std::unique_ptr<ReadReady> reader, OutputSender sender, std::shared_ptr<const ProcessExitSignal> exit) {
  try {
    return std::thread([reader = std::move(reader), sender = std::move(sender), exit = std::move(exit)]() mutable {
      name_current_thread("terminal-output");
      run_output_forwarder(*reader, sender, *exit);
    });
  } catch (const std::system_error& error) {
    return std::unexpected(error.code());
  }
}

}  // namespace vz::pty
