#pragma once

// The one output queue of a terminal: what its session produced and the
// window has not read yet, with the terminal's one back-pressure rule.
//
// A producer that can wait (the pump of an in-process terminal) waits while
// more than `back_pressure_bytes` are queued, until the reader takes
// something, but for at most `reader_gone_after` after the reader's last
// take; after that the reader counts as gone, the oldest output beyond
// `shed_above_bytes` is shed (counted for the reader) and the producer goes
// on. A producer that cannot wait (the terminal host's event router, whose
// one connection serves every terminal) may queue up to `overflow_events`
// events and is then told Full: it drops output and replays the screen once
// the reader has taken something, so a window that comes back sees the
// screen as it is. Exits and replays that must not be lost are pushed past
// the rule.
//
// The producer's side closes with `close_sender` (the reader drains what is
// queued, then sees the end); the reader's side closes with `close_reader`
// (every later offer sees Closed and the queue empties).
//
// Any thread. Waits resume on the waiter's executor; the clock must outlive
// the queue.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "libs/core/clock.hpp"
#include "libs/core/text/bytes.hpp"
#include "libs/pty_host/terminal_session.hpp"

namespace vz::pty {

struct OutputQueueLimits {
  std::size_t back_pressure_bytes = 65'536;
  std::size_t shed_above_bytes = 1'048'576;
  std::chrono::steady_clock::duration reader_gone_after = std::chrono::seconds(3);
  // Events a producer that cannot wait may queue before it is told Full.
  std::size_t overflow_events = 256;
};

class OutputQueue : public std::enable_shared_from_this<OutputQueue> {
 public:
  struct State;

  // An event and how many output events were shed before it.
  struct Taken {
    TerminalOutputEvent event;
    std::uint64_t dropped = 0;
  };
  enum class Offer : std::uint8_t { Sent, Full, Closed };
  // Sees every output chunk as it is queued, on the producer's thread (the
  // shell integration's mark scanner); it must not wait.
  using OutputObserver = std::function<void(core::ByteView)>;

  static std::shared_ptr<OutputQueue> create(const core::Clock& clock, OutputQueueLimits limits = {});
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // -- The producer's side.
  // Queues the event unless the queue holds its limit of events (Full) or
  // either side closed (Closed); sheds once the reader is gone. Never waits.
  Offer offer(TerminalOutputEvent event);
  // Queues the event whatever the rule says; dropped only when the reader
  // is gone.
  void push(TerminalOutputEvent event);
  // A producer that can wait: returns once the rule lets it go on (shedding
  // when the reader has stopped taking).
  boost::asio::awaitable<void> hold_back();
  // Waits until an offer would not be Full: true, or false once either side
  // closed.
  boost::asio::awaitable<bool> wait_for_room();
  void close_sender();
  bool reader_closed() const;

  // -- The reader's side.
  std::optional<Taken> try_take();
  // True once the producer closed (what is queued may still be taken).
  bool closed() const;
  // Nothing queued and the producer closed.
  bool ended() const;
  // The reader's wake-up (an event was queued or the producer closed): take
  // the version before `try_take`, then wait for a change from it.
  std::uint64_t reader_version() const;
  boost::asio::awaitable<void> reader_woken(std::uint64_t seen) const;
  void close_reader();
  // Sets the observer and shows it the output already queued.
  void set_observer(OutputObserver observer);

  // A receiver over this queue, for callers that read events one by one;
  // it hands the queue over whole through `take_queue`.
  std::unique_ptr<TerminalOutputReceiver> receiver();

  std::size_t queued_bytes() const;
  std::size_t queued_events() const;

 private:
  explicit OutputQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vz::pty
