#pragma once

// The output feed of one terminal: a task that drains the session's output
// channel into a queue of its own, so that a slow window never holds the
// terminal's program back for long, and sheds the oldest output once the
// window has stopped reading.
//
// Back-pressure: while more than 64 KiB are queued the task stops receiving
// until the reader takes something, but for at most 3 seconds after the
// reader's last take. After that the reader counts as gone: the task sheds
// the oldest output beyond 1 MiB (counting what it dropped) and goes on
// receiving, however much remains queued.
//
// `try_take` and the wake-ups may be called from any task; the queue's lock
// is a short plain lock. Destroying the feed cancels its task at its next
// wait; the task never keeps the feed alive.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "libs/core/clock.hpp"
#include "libs/core/runtime.hpp"
#include "libs/pty_host/terminal_session.hpp"

namespace vz::terminals {

struct OutputFeedLimits {
  std::size_t back_pressure_bytes = 65'536;
  std::size_t shed_above_bytes = 1'048'576;
  std::chrono::steady_clock::duration reader_gone_after = std::chrono::seconds(3);
};

class OutputFeed {
 public:
  struct State;

  // An event and how many output events were shed before it.
  struct Taken {
    pty::TerminalOutputEvent event;
    std::uint64_t dropped = 0;
  };

  // Sees every output chunk as it arrives, on the feed's task (the shell
  // integration's mark scanner); it must not wait.
  using OutputObserver = std::function<void(core::ByteView)>;

  // Starts the task on a strand of `executor`. `clock` must outlive it.
  static std::shared_ptr<OutputFeed> spawn(std::unique_ptr<pty::TerminalOutputReceiver> receiver,
                                           const boost::asio::any_io_executor& executor, const core::Clock& clock,
                                           OutputFeedLimits limits = {}, OutputObserver observer = {});

  ~OutputFeed();
  OutputFeed(const OutputFeed&) = delete;
  OutputFeed& operator=(const OutputFeed&) = delete;

  // The oldest queued event, without waiting.
  std::optional<Taken> try_take();
  // True once the session's channel has ended and nothing more will come.
  bool closed() const;

  // The reader's wake-up (an event was queued or the feed closed): take the
  // version before `try_take`, then wait for a change from it.
  std::uint64_t reader_version() const;
  boost::asio::awaitable<void> reader_woken(std::uint64_t seen) const;

  // For tests and benchmarks: output bytes and events queued now.
  std::size_t queued_bytes() const;
  std::size_t queued_events() const;

 private:
  explicit OutputFeed(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
  core::TaskHandle task_;
};

}  // namespace vz::terminals
