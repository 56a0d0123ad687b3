/*
 * Moves terminal output from a sender to a receiver through a bounded queue, with an overflow list
 * behind it for events that must not be refused. Both ends share one state, guarded by the wait
 * queue's mutex. Waiters are picked under that lock and woken after it is released, so a woken
 * side does not run into a lock its waker still holds. Closing either end wakes readers and
 * senders alike.
 */
#include "terminals/terminal_host/route_channel.hpp"

#include <deque>
#include <vector>

#include "libs/core/wait_queue.hpp"

namespace vz::terminals {

namespace {
// The two keys tag the kinds of waiter that share one wait queue, so a push can wake readers
// without disturbing senders waiting for room, and a read the reverse.
constexpr std::int64_t kReceiverKey = 0;
constexpr std::int64_t kRoomKey = 1;
using Waiters = std::vector<core::detail::WaitQueue::Waiter>;
}  // namespace

struct RouteReceiver::State {
  std::shared_ptr<core::detail::WaitQueue> queue = core::detail::WaitQueue::create();
  std::size_t capacity = kRouteChannelEvents;
  std::deque<pty::TerminalOutputEvent> items;
  // Holds events only while items is full: send_eventually adds here only when there is no room,
  // and try_recv refills items after each pop. That is why ended can look at items alone.
  std::deque<pty::TerminalOutputEvent> backlog;
  bool sender_closed = false;
  bool receiver_closed = false;

  // With the lock held.
  bool has_room() const { return backlog.empty() && items.size() < capacity; }
  Waiters take(std::int64_t key) {
    return queue->take_if([key](std::int64_t k) { return k == key; });
  }
};

RouteReceiver::~RouteReceiver() {
  Waiters waiting;
  {
    std::lock_guard lock(state_->queue->mutex());
    state_->receiver_closed = true;
    state_->items.clear();
    state_->backlog.clear();
    waiting = state_->queue->take();
  }
  core::detail::WaitQueue::wake(std::move(waiting));
}

std::optional<pty::TerminalOutputEvent> RouteReceiver::try_recv() {
  Waiters waiting;
  std::optional<pty::TerminalOutputEvent> event;
  {
    std::lock_guard lock(state_->queue->mutex());
    if (state_->items.empty()) return std::nullopt;
    event.emplace(std::move(state_->items.front()));
    state_->items.pop_front();
    // The backlog moves up into the freed place, in order.
    while (!state_->backlog.empty() && state_->items.size() < state_->capacity) {
      state_->items.push_back(std::move(state_->backlog.front()));
      state_->backlog.pop_front();
    }
    // With capacity 2, a and b in items and c in the backlog, reading a moves c up and wakes
    // nobody; reading b then leaves only c, so senders waiting for room are woken.
    if (state_->has_room()) waiting = state_->take(kRoomKey);
  }
  core::detail::WaitQueue::wake(std::move(waiting));
  return event;
}

boost::asio::awaitable<std::optional<pty::TerminalOutputEvent>> RouteReceiver::recv() {
  auto state = state_;
  // A wake-up is only a hint: look again until there is something or the end.
  for (;;) {
    co_await state->queue->wait([&] { return !state->items.empty() || state->sender_closed; }, kReceiverKey);
    if (auto event = try_recv()) co_return event;
    // An event pushed after the failed try_recv makes this false, and the loop goes round to read
    // it even if the sender has closed since.
    if (ended()) co_return std::nullopt;
  }
}

bool RouteReceiver::ended() const {
  std::lock_guard lock(state_->queue->mutex());
  return state_->items.empty() && state_->sender_closed;
}

RouteChannel::RouteChannel(std::size_t capacity) : state_(std::make_shared<RouteReceiver::State>()) {
  // With zero there would never be room: events would pile up in the backlog, and try_recv, which
  // looks at items first, would never reach them.
  state_->capacity = capacity == 0 ? 1 : capacity;
}

RouteChannel::~RouteChannel() { close_sender(); }

std::shared_ptr<RouteChannel> RouteChannel::create(std::size_t capacity) {
  return std::shared_ptr<RouteChannel>(new RouteChannel(capacity));
}

core::TrySend RouteChannel::try_send(pty::TerminalOutputEvent event) {
  Waiters waiting;
  {
    std::lock_guard lock(state_->queue->mutex());
    if (state_->receiver_closed || state_->sender_closed) return core::TrySend::Closed;
    if (!state_->has_room()) return core::TrySend::Full;
    state_->items.push_back(std::move(event));
    waiting = state_->take(kReceiverKey);
  }
  core::detail::WaitQueue::wake(std::move(waiting));
  return core::TrySend::Sent;
}

void RouteChannel::send_eventually(pty::TerminalOutputEvent event) {
  Waiters waiting;
  {
    std::lock_guard lock(state_->queue->mutex());
    if (state_->receiver_closed || state_->sender_closed) return;
    if (state_->has_room()) {
      state_->items.push_back(std::move(event));
      waiting = state_->take(kReceiverKey);
    } else {
      // No reader needs waking here, since items is already full.
      state_->backlog.push_back(std::move(event));
    }
  }
  core::detail::WaitQueue::wake(std::move(waiting));
}

// True reserves nothing: another sender can take the place first, so a following try_send may
// still return Full.
boost::asio::awaitable<bool> RouteChannel::wait_for_room() {
  auto state = state_;
  for (;;) {
    co_await state->queue->wait([&] { return state->receiver_closed || state->sender_closed || state->has_room(); },
                                kRoomKey);
    std::lock_guard lock(state->queue->mutex());
    if (state->receiver_closed || state->sender_closed) co_return false;
    if (state->has_room()) co_return true;
  }
}

void RouteChannel::close_sender() {
  Waiters waiting;
  {
    std::lock_guard lock(state_->queue->mutex());
    if (state_->sender_closed) return;
    state_->sender_closed = true;
    waiting = state_->queue->take();
  }
  core::detail::WaitQueue::wake(std::move(waiting));
}

bool RouteChannel::receiver_closed() const {
  std::lock_guard lock(state_->queue->mutex());
  return state_->receiver_closed;
}

std::size_t RouteChannel::queued() const {
  std::lock_guard lock(state_->queue->mutex());
  return state_->items.size() + state_->backlog.size();
}

std::unique_ptr<RouteReceiver> RouteChannel::receiver() { return std::make_unique<RouteReceiver>(state_); }

}  // namespace vz::terminals
