/*
 * Runs the loop that owns the relay socket and, on each turn, serves either a periodic tick or one
 * socket event. A reader coroutine per socket queues events in a shared inbox and signals the
 * loop, which acts only on those of the current socket. Ticks run the link work and then renew,
 * texts run the control frame handling and sometimes reauth, and an error on either path ends in
 * fail, which empties the slot and sets the back-off. The inbox is shared with the readers; the
 * slot, back-off and tick time are the loop's alone.
 */
#include "remote/runtime/link_task.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/core/async/deadline.hpp"
#include "libs/core/async/task_set.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/runtime/control_frames.hpp"
#include "remote/runtime/host.hpp"
#include "remote/runtime/link_recovery.hpp"
#include "remote/runtime/link_work.hpp"
#include "remote/runtime/remote_service.hpp"

namespace vz::remote {
namespace {

// An event of the socket with the serial number of that socket, so that
// what a dropped socket still reports is told apart.
struct TaggedEvent {
  std::uint64_t serial = 0;
  SocketEvent event;
};

// Where the socket's reader leaves its events: each is queued, then
// signalled on the channel, whose send waits until the loop takes it.
struct Inbox {
  using Signals = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Capacity 0 means no signal is buffered, which holds each reader to one waiting event.
  explicit Inbox(const boost::asio::any_io_executor& executor) : signals(executor, 0) {}

  std::mutex mutex;
  std::deque<TaggedEvent> events;
  Signals signals;
  // A ping or pong arrived since the loop last looked.
  std::atomic<bool> heard{false};

  std::optional<TaggedEvent> take() {
    std::lock_guard lock(mutex);
    if (events.empty()) return std::nullopt;
    TaggedEvent event = std::move(events.front());
    events.pop_front();
    return event;
  }
};

boost::asio::awaitable<void> read_socket(std::shared_ptr<RelaySocket> socket, std::uint64_t serial,
                                         std::shared_ptr<Inbox> inbox) {
  for (;;) {
    auto reading = socket->next_event();
    SocketEvent event = co_await std::move(reading);
    // Worked out before the event is moved into the queue, after which its fields can no longer be
    // relied on.
    const bool last = event.kind == SocketEvent::Kind::Close || event.kind == SocketEvent::Kind::Broken;
    {
      std::lock_guard lock(inbox->mutex);
      inbox->events.push_back(TaggedEvent{serial, std::move(event)});
    }
    // The mutex is already released here; held across this wait, it could block the loop in
    // take().
    co_await inbox->signals.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    if (last) co_return;
  }
}

// The loop's own state between its turns.
struct Loop {
  ConnectionSlot slot;
  Backoff backoff;
  // Raised for each new reader and never reset, so events of an earlier socket cannot match it.
  std::uint64_t serial = 0;
  // The socket the current reader was started for; it is only compared, never dereferenced.
  const RelaySocket* reading = nullptr;
  core::SteadyTime next_tick;

  Loop() = default;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // An aborted task leaves its socket closed, which ends its reader too.
  ~Loop() { drop_connection(slot); }
};

boost::asio::awaitable<void> run_tick(RemoteService& service, const Host& host, Loop& loop) {
  // Before the retry time a pass runs only if `retrying` is set and a Remote action asked for a
  // new socket. Waits that clear `retrying`, such as the 60 s after a close 1008, run out in full.
  if (kit::unix_now(service.clock()) < loop.backoff.retry_time) {
    if (!loop.backoff.retrying) co_return;
    auto locking = service.lock_state();
    // The lock ends with this block, so it is free again before the link work starts.
    RemoteService::StateLock lock = co_await std::move(locking);
    if (!lock.state() || !lock->reconnect) co_return;
    loop.backoff.retry_time = 0;
  }
  auto working = tick_work(service, host, loop.slot);
  auto worked = co_await std::move(working);
  // The link work can succeed and leave no socket, and then there is nothing to renew.
  if (worked && loop.slot) {
    auto renewing = renew(service, host, loop.slot);
    worked = co_await std::move(renewing);
  }
  if (worked) co_return;
  auto failing = fail(service, host, loop.slot, loop.backoff, LinkOutcome::failed(worked.error()), link_random());
  co_await std::move(failing);
}

boost::asio::awaitable<std::expected<void, RemoteError>> handle_text(RemoteService& service, const Host& host,
                                                                     Loop& loop, std::string text) {
  auto frame = core::parse_json(text, {.max_bytes = kMaxSocketMessageBytes});
  // Text that is not JSON ends the session like any other Unverified error: operations revoked and
  // a wait of 15 s.
  if (!frame) co_return std::unexpected(RemoteError::Unverified);
  auto handling = handle_control_frame(service, host, loop.slot, std::move(*frame));
  auto effect = co_await std::move(handling);
  if (!effect) co_return std::unexpected(effect.error());
  // After a hello the next exponential wait is 12-18 s again, and the next close 4401 counts as
  // the first.
  if (effect->acknowledged_hello) loop.backoff.reset();
  // Only makes the tick due now; the pass itself runs in a later turn, after this frame is
  // finished.
  if (effect->resync) loop.next_tick = service.clock().now_monotonic();
  if (!effect->reauth) co_return std::expected<void, RemoteError>{};
  auto renewing = reauth(host, loop.slot, kit::unix_now(service.clock()));
  co_return co_await std::move(renewing);
}

boost::asio::awaitable<void> handle_event(RemoteService& service, const Host& host, Loop& loop, SocketEvent event) {
  if (loop.slot) loop.slot->last_frame = kit::unix_now(service.clock());
  // This outcome stands for events that are neither text nor a close, such as a broken socket.
  LinkOutcome outcome = LinkOutcome::failed(RemoteError::Unreachable);
  if (event.kind == SocketEvent::Kind::Text) {
    auto handling = handle_text(service, host, loop, event.data);
    auto handled = co_await std::move(handling);
    if (handled) co_return;
    outcome = LinkOutcome::failed(handled.error());
  } else if (event.kind == SocketEvent::Kind::Close) {
    outcome = LinkOutcome::closed(event.close_code);
  }
  auto failing = fail(service, host, loop.slot, loop.backoff, outcome, link_random());
  co_await std::move(failing);
}

// The next tick after the one due now; ticks missed meanwhile are skipped.
core::SteadyTime following_tick(core::SteadyTime due, core::SteadyTime now) {
  // With an interval T and a tick due at 0, handling it at 0.4 T gives T and keeps the beat.
  // Handling it at 2.5 T gives 3.5 T, one tick instead of a burst of late ones.
  core::SteadyTime next = due + kTickInterval;
  if (next <= now) next = now + kTickInterval;
  return next;
}

// One turn: waits for the tick or the socket's next event and handles it.
boost::asio::awaitable<void> turn(RemoteService& service, const Host& host, Loop& loop, core::TaskSet& readers,
                                  std::shared_ptr<Inbox> inbox) {
  const core::Clock& clock = service.clock();
  if (loop.slot && loop.slot->socket.get() != loop.reading) {
    loop.reading = loop.slot->socket.get();
    // The callback only sets a flag and holds its own share of the inbox, so the slot is left to
    // the loop.
    loop.slot->socket->on_control([inbox] { inbox->heard = true; });
    readers.start(read_socket(loop.slot->socket, ++loop.serial, inbox), "remote.relay_socket_reader");
  }
  // Forgotten along with the slot, so a later socket at the same address still gets a reader.
  if (!loop.slot) loop.reading = nullptr;
  bool signalled = false;
  if (loop.slot) {
    auto waiting = core::with_deadline(clock, loop.next_tick, inbox->signals.async_receive(boost::asio::use_awaitable));
    signalled = co_await std::move(waiting);
  } else {
    auto waiting = clock.wait_until(loop.next_tick);
    co_await std::move(waiting);
  }
  // A ping or pong heard while the loop waited counts before the tick
  // looks at the relay's silence.
  if (inbox->heard.exchange(false) && loop.slot) loop.slot->last_frame = kit::unix_now(clock);
  if (signalled) {
    std::optional<TaggedEvent> tagged = inbox->take();
    // An event of a dropped socket is used up here without effect: with serial 3 current, one
    // tagged 2 is ignored. The tick time is untouched, so no tick is lost.
    if (!tagged || tagged->serial != loop.serial || !loop.slot) co_return;
    auto handling = handle_event(service, host, loop, std::move(tagged->event));
    co_return co_await std::move(handling);
  }
  // Set before the pass, so the time the pass takes counts towards the interval and a failing pass
  // cannot leave the tick overdue.
  loop.next_tick = following_tick(loop.next_tick, clock.now_monotonic());
  auto ticking = run_tick(service, host, loop);
  co_await std::move(ticking);
}

}  // namespace

boost::asio::awaitable<void> drive(std::shared_ptr<const Host> host, std::weak_ptr<RemoteService> weak) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto inbox = std::make_shared<Inbox>(executor);
  // Declared before the loop state and so destroyed after it: the socket is dropped, which ends
  // its reader, before the set of readers goes.
  core::TaskSet readers(executor);
  Loop loop;
  bool first = true;
  for (;;) {
    // The strong reference lasts for one turn, which keeps the references passed to turn valid. A
    // service released meanwhile lives on until that turn ends, and the next lock then finds it
    // gone.
    std::shared_ptr<RemoteService> service = weak.lock();
    if (!service) {
      drop_connection(loop.slot);
      co_return;
    }
    // The first tick is due at once. It is set here because the clock is reached through the
    // service.
    if (first) loop.next_tick = service->clock().now_monotonic();
    first = false;
    auto turning = turn(*service, *host, loop, readers, inbox);
    co_await std::move(turning);
  }
}

}  // namespace vz::remote
