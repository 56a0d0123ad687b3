#pragma once

// The output of one terminal as its reader sees it: the terminal's one
// output queue (libs/pty_host/output_queue.hpp), which holds what the
// window has not read yet under the terminal's one back-pressure rule.
//
// A terminal of the terminal host has its queue filled directly by the
// host's event router; an in-process terminal's channel is pumped into it by
// a task of the feed's own, which waits while the rule holds it back and
// sheds once the window has stopped reading.
//
// `try_take` and the wake-ups may be called from any task. Destroying the
// feed closes the queue's reading side (the producer then sees Closed) and
// cancels the pump at its next wait; the pump never keeps the feed alive.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/pty_host/output_queue.hpp"
#include "libs/pty_host/terminal_session.hpp"

namespace vz::terminals {

using OutputFeedLimits = pty::OutputQueueLimits;

class OutputFeed {
 public:
  using Taken = pty::OutputQueue::Taken;
  using OutputObserver = pty::OutputQueue::OutputObserver;

  // Adopts the receiver's queue when it has one, else starts the pump on a
  // strand of `executor`. `clock` must outlive the feed.
  static std::shared_ptr<OutputFeed> spawn(std::unique_ptr<pty::TerminalOutputReceiver> receiver,
                                           const boost::asio::any_io_executor& executor, const core::Clock& clock,
                                           OutputFeedLimits limits = {}, OutputObserver observer = {});

  ~OutputFeed();
  OutputFeed(const OutputFeed&) = delete;
  OutputFeed& operator=(const OutputFeed&) = delete;

  // The oldest queued event, without waiting.
  std::optional<Taken> try_take() { return queue_->try_take(); }
  // True once the session's channel has ended and nothing more will come.
  bool closed() const { return queue_->closed(); }

  // The reader's wake-up (an event was queued or the feed closed): take the
  // version before `try_take`, then wait for a change from it.
  std::uint64_t reader_version() const { return queue_->reader_version(); }
  boost::asio::awaitable<void> reader_woken(std::uint64_t seen) const { return queue_->reader_woken(seen); }

  // For tests and benchmarks: output bytes and events queued now.
  std::size_t queued_bytes() const { return queue_->queued_bytes(); }
  std::size_t queued_events() const { return queue_->queued_events(); }

 private:
  explicit OutputFeed(std::shared_ptr<pty::OutputQueue> queue) : queue_(std::move(queue)) {}

  std::shared_ptr<pty::OutputQueue> queue_;
  core::TaskHandle pump_;
};

}  // namespace vz::terminals
