#include "libs/pty_host/output_queue.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/clock.hpp"

namespace vz::pty {
namespace {

using namespace std::chrono_literals;

TerminalOutputEvent output_event(std::uint64_t sequence, std::string text) {
  return TerminalOutputEvent{sequence, TerminalOutputEvent::Output{core::Bytes(text.begin(), text.end())}};
}

TerminalOutputEvent exit_event(std::uint64_t sequence) {
  return TerminalOutputEvent{sequence, TerminalOutputEvent::Exited{TerminalExitStatus{0, std::nullopt}}};
}

class OutputQueueTest : public ::testing::Test {
 protected:
  core::ManualClock clock;
  std::shared_ptr<OutputQueue> queue =
      OutputQueue::create(clock, {.back_pressure_bytes = 8, .shed_above_bytes = 16, .overflow_events = 4});

  std::vector<std::uint64_t> take_all() {
    std::vector<std::uint64_t> taken;
    while (auto next = queue->try_take()) taken.push_back(next->event.sequence);
    return taken;
  }
};

// A producer that cannot wait is told Full while the reader keeps up and
// the queue holds its limit of events; what must not be lost (a replay, an
// exit) still goes in behind them, in order, and counts until it is taken.
TEST_F(OutputQueueTest, AFullQueueRefusesOutputButTakesWhatMustNotBeLost) {
  for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(queue->offer(output_event(i, "ab")), OutputQueue::Offer::Sent);
  EXPECT_EQ(queue->offer(output_event(4, "ab")), OutputQueue::Offer::Full);
  queue->push(output_event(4, "replay"));
  ASSERT_TRUE(queue->try_take());
  EXPECT_EQ(queue->offer(output_event(5, "ab")), OutputQueue::Offer::Full);
  ASSERT_TRUE(queue->try_take());
  EXPECT_EQ(queue->offer(output_event(5, "ab")), OutputQueue::Offer::Sent);
  queue->push(exit_event(6));
  EXPECT_EQ(take_all(), (std::vector<std::uint64_t>{2, 3, 4, 5, 6}));
}

// Once the reader has stopped taking, the oldest output beyond the shedding
// limit is dropped, counted for the reader.
TEST_F(OutputQueueTest, AGoneReaderIsShedFor) {
  queue = OutputQueue::create(clock, {.back_pressure_bytes = 8, .shed_above_bytes = 16, .overflow_events = 100});
  clock.advance(3s);
  for (std::uint64_t i = 0; i < 10; ++i) EXPECT_EQ(queue->offer(output_event(i, "abcd")), OutputQueue::Offer::Sent);
  EXPECT_EQ(queue->queued_bytes(), 16u);
  auto first = queue->try_take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->event.sequence, 6u);
  EXPECT_EQ(first->dropped, 6u);
  EXPECT_EQ(take_all(), (std::vector<std::uint64_t>{7, 8, 9}));
}

TEST_F(OutputQueueTest, EitherSideClosing) {
  EXPECT_EQ(queue->offer(output_event(0, "a")), OutputQueue::Offer::Sent);
  queue->close_sender();
  EXPECT_TRUE(queue->closed());
  EXPECT_FALSE(queue->ended());  // what was queued is still there
  EXPECT_EQ(queue->offer(output_event(1, "b")), OutputQueue::Offer::Closed);
  EXPECT_EQ(take_all(), (std::vector<std::uint64_t>{0}));
  EXPECT_TRUE(queue->ended());

  auto other = OutputQueue::create(clock);
  other->push(output_event(0, "a"));
  other->close_reader();
  EXPECT_EQ(other->queued_events(), 0u);
  EXPECT_EQ(other->offer(output_event(1, "b")), OutputQueue::Offer::Closed);
}

// The shell integration's scanner sees every chunk once and in order,
// including what was queued before it was set.
TEST_F(OutputQueueTest, TheObserverSeesQueuedOutputFirstThenEachNewChunk) {
  queue->push(output_event(0, "a"));
  queue->push(output_event(1, "b"));
  std::string seen;
  queue->set_observer([&](core::ByteView bytes) { seen.append(bytes.begin(), bytes.end()); });
  EXPECT_EQ(seen, "ab");
  (void)queue->try_take();
  EXPECT_EQ(queue->offer(output_event(2, "c")), OutputQueue::Offer::Sent);
  queue->push(exit_event(3));
  EXPECT_EQ(seen, "abc");
}

// A receiver hands its queue over whole; one never handed over closes the
// reading side when it goes.
TEST_F(OutputQueueTest, AReceiverHandsTheQueueOverOrClosesIt) {
  auto receiver = queue->receiver();
  EXPECT_EQ(receiver->take_queue(), queue);
  receiver.reset();
  EXPECT_FALSE(queue->reader_closed());
  queue->receiver().reset();
  EXPECT_TRUE(queue->reader_closed());
}

}  // namespace
}  // namespace vz::pty
