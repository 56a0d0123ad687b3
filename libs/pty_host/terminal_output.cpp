#include "libs/pty_host/terminal_output.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "libs/core/async/watch.hpp"
#include "libs/process/borrowed_descriptor.hpp"

namespace vz::pty {

namespace detail {

// The items travel through `channel`; `mutex` guards the account of what
// the consumer has not taken yet. The sender books an item before it puts
// it in and the receiver strikes it off after taking it out, so the account
// never shows less than the channel holds and the budget holds for the
// channel too. `taken` changes whenever the consumer takes an item or goes
// away: a sender short of room waits on it.
struct OutputChannelState {
  explicit OutputChannelState(std::size_t places) : capacity(places == 0 ? 1 : places), channel(capacity) {}

  static std::size_t size_of(const TerminalOutputEvent& item) {
    const auto* output = std::get_if<TerminalOutputEvent::Output>(&item.payload);
    return output != nullptr ? output->bytes.size() : 0;
  }

  const std::size_t capacity;
  core::Channel<TerminalOutputEvent> channel;
  core::Watch<int> taken{0};

  mutable std::mutex mutex;
  std::deque<std::size_t> sizes;  // of the items booked and not taken, oldest first
  std::size_t bytes = 0;
  std::size_t peak_bytes = 0;
  bool receiver_gone = false;
  // Takes the events while the receiver is in `deliver_to`; events of at
  // most `direct_bytes` go to it from the sender while nothing is booked
  // and the receiver holds none it has not handed over (`in_hand`).
  std::shared_ptr<DirectOutputConsumer> consumer;
  std::size_t direct_bytes = 0;
  bool in_hand = false;

  // With the mutex held.
  bool takes_directly(std::size_t size) const {
    return consumer != nullptr && size <= direct_bytes && sizes.empty() && !in_hand;
  }

  // With the mutex held.
  void book(std::size_t size) {
    sizes.push_back(size);
    bytes += size;
    peak_bytes = std::max(peak_bytes, bytes);
  }

  void strike_oldest() {
    std::lock_guard lock(mutex);
    if (sizes.empty()) return;
    bytes -= sizes.front();
    sizes.pop_front();
  }

  void unbook_newest() {
    std::lock_guard lock(mutex);
    if (sizes.empty()) return;
    bytes -= sizes.back();
    sizes.pop_back();
  }

  // Only the version matters to the waiter.
  void announce_taken() { taken.set(0); }

  // Waits until `has_room` holds (under the mutex) or the receiver is gone;
  // true when it is gone. `has_room` may book the item it found room for.
  template <typename HasRoom>
  boost::asio::awaitable<bool> wait_until(HasRoom has_room) {
    for (;;) {
      // The version is read before the look, so a take between the look
      // and the wait still wakes us.
      const auto seen = taken.snapshot().version;
      {
        std::lock_guard lock(mutex);
        if (receiver_gone) co_return true;
        if (has_room()) co_return false;
      }
      auto change = taken.changed(seen);
      co_await std::move(change);
    }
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

boost::asio::awaitable<bool> OutputSender::send(TerminalOutputEvent item) {
  auto state = state_;
  if (!state) co_return false;
  const std::size_t size = OutputChannelState::size_of(item);
  // Decided under the lock that books items: with nothing booked or in
  // hand, every event before this one has been handed over.
  std::shared_ptr<DirectOutputConsumer> consumer;
  auto room = state->wait_until([&] {
    if (state->takes_directly(size)) {
      consumer = state->consumer;
      return true;
    }
    if (state->sizes.size() >= state->capacity) return false;
    state->book(size);
    return true;
  });
  if (co_await std::move(room)) co_return false;
  if (consumer) {
    if (!consumer->deliver(std::move(item))) {
      auto held = consumer->room();
      co_await std::move(held);
    }
    co_return true;
  }
  // Booked, so the channel has a free place: only this end puts items in.
  if (state->channel.try_send(std::move(item)) == core::TrySend::Sent) co_return true;
  state->unbook_newest();
  co_return false;
}

core::TrySend OutputSender::try_send(TerminalOutputEvent item) {
  if (!state_) return core::TrySend::Closed;
  std::shared_ptr<DirectOutputConsumer> consumer;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return core::TrySend::Closed;
    const std::size_t size = OutputChannelState::size_of(item);
    if (state_->takes_directly(size)) {
      consumer = state_->consumer;
    } else {
      if (state_->sizes.size() >= state_->capacity) return core::TrySend::Full;
      state_->book(size);
    }
  }
  // Without waiting, the consumer's rule cannot hold this sender back.
  if (consumer) {
    consumer->deliver(std::move(item));
    return core::TrySend::Sent;
  }
  const auto sent = state_->channel.try_send(std::move(item));
  if (sent != core::TrySend::Sent) state_->unbook_newest();
  return sent;
}

boost::asio::awaitable<bool> OutputSender::wait_for_room(std::size_t next_size, std::size_t budget) {
  auto state = state_;
  if (!state) co_return true;
  auto room = state->wait_until([&] { return state->sizes.empty() || state->bytes + next_size <= budget; });
  co_return co_await std::move(room);
}

bool OutputSender::receiver_gone() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->receiver_gone;
}

std::size_t OutputSender::unconsumed_items() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->sizes.size();
}

std::size_t OutputSender::unconsumed_bytes() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->bytes;
}

void OutputSender::close() {
  if (auto state = std::exchange(state_, nullptr)) state->channel.close();
}

// --- receiving end ----------------------------------------------------------

OutputReceiver::~OutputReceiver() {
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->consumer = nullptr;
    state_->sizes.clear();
    state_->bytes = 0;
  }
  state_->channel.close();
  // Free the queued output now, not when the sender lets go of the state.
  while (state_->channel.try_recv()) {
  }
  state_->announce_taken();
}

std::optional<TerminalOutputEvent> OutputReceiver::taken(std::optional<TerminalOutputEvent> item) {
  if (item) {
    state_->strike_oldest();
    state_->announce_taken();
  }
  return item;
}

boost::asio::awaitable<std::optional<TerminalOutputEvent>> OutputReceiver::recv() {
  auto state = state_;
  auto next = state->channel.recv();
  std::optional<TerminalOutputEvent> item = co_await std::move(next);
  co_return taken(std::move(item));
}

std::optional<TerminalOutputEvent> OutputReceiver::try_recv() { return taken(state_->channel.try_recv()); }

boost::asio::awaitable<bool> OutputReceiver::deliver_to(std::shared_ptr<DirectOutputConsumer> consumer,
                                                        std::size_t direct_bytes) {
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    state->consumer = consumer;
    state->direct_bytes = direct_bytes;
  }
  for (;;) {
    auto next = state->channel.recv();
    std::optional<TerminalOutputEvent> item = co_await std::move(next);
    if (!item) co_return true;
    {
      // Struck off and in hand in one step: the sender sees one or the other.
      std::lock_guard lock(state->mutex);
      if (!state->sizes.empty()) {
        state->bytes -= state->sizes.front();
        state->sizes.pop_front();
      }
      state->in_hand = true;
    }
    state->announce_taken();
    const bool room = consumer->deliver(std::move(*item));
    if (!room) {
      auto held = consumer->room();
      co_await std::move(held);
    }
    std::lock_guard lock(state->mutex);
    state->in_hand = false;
  }
}

std::size_t OutputReceiver::queued_items() const {
  std::lock_guard lock(state_->mutex);
  return state_->sizes.size();
}

std::size_t OutputReceiver::queued_bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->bytes;
}

std::size_t OutputReceiver::peak_queued_bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->peak_bytes;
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

namespace {

namespace asio = boost::asio;
using detail::BorrowedDescriptor;

}  // namespace

asio::awaitable<void> run_output_forwarder(PtyReader reader, OutputSender sender,
                                           std::shared_ptr<const ProcessExitSignal> exit) {
  BorrowedDescriptor master(co_await asio::this_coro::executor, reader.descriptor());
  std::vector<std::uint8_t> buffer(kOutputChunkBytes);
  std::uint64_t sequence = 0;
  bool ended = false;
  while (!ended) {
    auto read = master.read_some(buffer);
    auto [error, count] = co_await std::move(read);
    // Cancelled: stop. Any other failure ends the output like its end (EIO
    // is the end: the slave side has been closed).
    if (error == asio::error::operation_aborted) co_return;
    if (error || count == 0) break;
    std::size_t filled = count;
    ended = drain_ready(reader, buffer, buffer.size(), filled);
    auto room = sender.wait_for_room(filled);
    if (co_await std::move(room)) co_return;
    TerminalOutputEvent item{sequence, TerminalOutputEvent::Output{core::Bytes(
                                           buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(filled))}};
    auto send = sender.send(std::move(item));
    if (!co_await std::move(send)) co_return;
    ++sequence;
  }
  // No co_await inside the item's initializer: g++ 12 may destroy the
  // temporaries of such an expression twice.
  auto waiting = exit->wait();
  TerminalExitStatus status = co_await std::move(waiting);
  TerminalOutputEvent last{sequence, TerminalOutputEvent::Exited{std::move(status)}};
  auto send = sender.send(std::move(last));
  (void)co_await std::move(send);
}

}  // namespace vz::pty
