/*
 * Gives one terminal a single output queue: the one its receiver already has, or a new one that a
 * spawned coroutine fills from the receiver event by event. The pump ends when the channel ends or
 * the reader has gone.
 */
#include "terminals/manager/output_feed.hpp"

namespace vz::terminals {

namespace {

// Moves an in-process session's channel into the queue, holding back while
// the window is behind.
boost::asio::awaitable<void> pump_output(std::shared_ptr<pty::OutputQueue> queue,
                                         std::unique_ptr<pty::TerminalOutputReceiver> receiver) {
  for (;;) {
    std::optional<pty::TerminalOutputEvent> event = co_await receiver->recv();
    if (!event) {
      queue->close_sender();
      co_return;
    }
    // Checked after the receive, so an event that arrives once the reader has gone is dropped
    // here.
    if (queue->reader_closed()) co_return;
    queue->push(std::move(*event));
    co_await queue->hold_back();
  }
}

}  // namespace

std::shared_ptr<OutputFeed> OutputFeed::spawn(std::unique_ptr<pty::TerminalOutputReceiver> receiver,
                                              const boost::asio::any_io_executor& executor, const core::Clock& clock,
                                              OutputFeedLimits limits, OutputObserver observer) {
  std::shared_ptr<pty::OutputQueue> queue = receiver->take_queue();
  const bool direct = queue != nullptr;
  if (!direct) queue = pty::OutputQueue::create(clock, limits);
  if (observer) queue->set_observer(std::move(observer));
  // The constructor is private, so make_shared could not call it. The feed copies the pointer,
  // which leaves the local one free to be moved into the pump.
  std::shared_ptr<OutputFeed> feed(new OutputFeed(queue));
  if (!direct) {
    feed->pump_ = core::spawn(executor, pump_output(std::move(queue), std::move(receiver)),
                              {.name = "terminal.output_feed", .on_failure = {}});
  }
  return feed;
}

OutputFeed::~OutputFeed() {
  queue_->close_reader();
  pump_.cancel();
}

}  // namespace vz::terminals
