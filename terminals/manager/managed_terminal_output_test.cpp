/*
 * Checks `ManagedTerminalOutput` against a real `OutputFeed`, with the test at the sending end of
 * the channel. Events carry session sequence numbers from one running counter, the feed drains
 * them on the session runtime, and `read` turns them into numbered answers. Because the feed works
 * concurrently, tests wait for its queue or closed state before relying on what a read will find.
 * Deadlines and the feed's hold-back time run on a manual clock, so they pass only when a test
 * advances it.
 */
#include "terminals/manager/managed_terminal_output.hpp"

#include <future>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include "libs/core/clock.hpp"
#include "libs/pty_host/pty_test_support.hpp"
#include "libs/pty_host/terminal_output.hpp"

namespace vz::terminals {
namespace {

using namespace std::chrono_literals;
using pty::testing::block_on;
using pty::testing::eventually;
using pty::testing::session_runtime;

// A feed over a real output channel whose sending end the test holds, on a
// manual clock.
class OutputStateTest : public ::testing::Test {
 protected:
  core::ManualClock clock;
  // Member order matters from here: `feed` takes the receiver out of `channel` and uses `clock`,
  // and `output` shares `feed`, so each must be declared after what it is built from.
  pty::OutputChannel channel = pty::bounded_output_channel(8192);
  std::uint64_t next_sequence = 0;
  std::shared_ptr<OutputFeed> feed =
      OutputFeed::spawn(std::move(channel.receiver), session_runtime().executor(), clock);
  ManagedTerminalOutput output{feed};

  // Closing the sender ends the channel first; `reset` then drops only the fixture's reference,
  // since `output` holds the feed until it is destroyed itself.
  ~OutputStateTest() override {
    channel.sender.close();
    feed.reset();
  }

  void send_output(std::size_t bytes, char fill = 'x') {
    ASSERT_EQ(
        channel.sender.try_send(pty::TerminalOutputEvent{
            next_sequence++, pty::TerminalOutputEvent::Output{core::Bytes(bytes, static_cast<std::uint8_t>(fill))}}),
        core::TrySend::Sent);
  }
  void send_exit(std::int32_t code) {
    ASSERT_EQ(channel.sender.try_send(pty::TerminalOutputEvent{
                  next_sequence++, pty::TerminalOutputEvent::Exited{pty::TerminalExitStatus{code, std::nullopt}}}),
              core::TrySend::Sent);
  }
  // Waits until the feed has queued `events` (it drains the channel on its own).
  void wait_queued(std::size_t events) {
    // A failed assertion here returns from this helper only, so the test body goes on after the
    // recorded failure.
    ASSERT_TRUE(eventually([&] { return feed->queued_events() >= events; }));
  }

  // For reads that should succeed: an error is recorded as a failure and comes back as an Idle
  // answer. The one-second deadline cannot pass by itself, so a read with nothing to deliver
  // blocks instead of answering Idle.
  OutputAnswer read(bool terminating = false) {
    auto answer =
        block_on(session_runtime().executor(),
                 output.read({.clock = clock, .deadline = clock.now_monotonic() + 1s, .terminating = terminating}));
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(OutputAnswer{});
  }
};

TEST_F(OutputStateTest, ConsecutiveChunksMergeAndTheExitComesNext) {
  for (int i = 0; i < 3; ++i) send_output(10'240);
  send_exit(0);
  // Merging takes only what is already queued, so all four events must be there before the read;
  // otherwise the first answer could be shorter than 30,720 bytes.
  wait_queued(4);
  OutputAnswer first = read();
  EXPECT_EQ(first.kind, OutputAnswer::Kind::Output);
  EXPECT_EQ(first.bytes.size(), 30'720u);
  EXPECT_EQ(first.sequence, 0u);
  OutputAnswer exit = read();
  EXPECT_EQ(exit.kind, OutputAnswer::Kind::Exited);
  EXPECT_EQ(exit.sequence, 1u);  // the two merged events left no gap
  EXPECT_EQ(exit.status.code, 0);
  // Every later read repeats the exit.
  OutputAnswer again = read();
  EXPECT_EQ(again.kind, OutputAnswer::Kind::Exited);
  EXPECT_EQ(again.sequence, 1u);
}

TEST_F(OutputStateTest, AnAnswerHoldsAtMost64KiBAndASingleLargerEventWhole) {
  struct Case {
    std::vector<std::size_t> events;
    std::vector<std::size_t> answers;
  };
  // Each case runs on the feed after the previous one.
  const std::vector<Case> cases = {
      {{40'000, 30'000}, {40'000, 30'000}},  // together above 64 KiB
      {{65'536, 1}, {65'536, 1}},            // a full answer takes no more
      {{100'000}, {100'000}},                // one event is never split
      {{20'000, 20'000, 20'000, 20'000}, {60'000, 20'000}},
  };
  // Runs on across the cases. In the last one, session events 5, 6 and 7 merge into answer 5,
  // which raises the skipped count to 2, so event 8 is numbered 8 - 2 = 6.
  std::uint64_t expected_sequence = 0;
  for (const Case& c : cases) {
    for (std::size_t size : c.events) send_output(size);
    wait_queued(c.events.size());
    for (std::size_t size : c.answers) {
      OutputAnswer answer = read();
      EXPECT_EQ(answer.bytes.size(), size);
      EXPECT_EQ(answer.sequence, expected_sequence++);
    }
  }
}

TEST_F(OutputStateTest, ReplayAtAdmissionComesFirstInChunksThenLiveOutputContinuesTheNumbers) {
  ASSERT_TRUE(output.admit_replay(core::Bytes(150'000, 'r')));
  // Admission only fills the ring and sets the base to 3, the number of chunks in 150,000 bytes;
  // this call makes them readable. Live event 0 then becomes 0 + 3 = 3.
  output.queue_replay();
  send_output(10);
  wait_queued(1);
  std::vector<std::pair<std::size_t, std::uint64_t>> seen;
  for (int i = 0; i < 4; ++i) {
    OutputAnswer answer = read();
    seen.emplace_back(answer.bytes.size(), answer.sequence);
    EXPECT_EQ(answer.replay, i < 3);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::uint64_t>>{{65'536, 0}, {65'536, 1}, {18'928, 2}, {10, 3}}));
}

TEST_F(OutputStateTest, AnotherViewGetsTheRingNumberedUpToTheLastAnswer) {
  for (int i = 0; i < 5; ++i) {
    send_output(70'000, static_cast<char>('a' + i));
    wait_queued(1);
    EXPECT_EQ(read().sequence, static_cast<std::uint64_t>(i));
  }
  // 350,000 bytes make six chunks from the oldest byte; answers 0..4 were
  // sent, so the newest five chunks come back numbered 0..4.
  output.queue_replay();
  std::vector<std::uint64_t> sequences;
  std::size_t total = 0;
  core::Bytes last;
  for (int i = 0; i < 5; ++i) {
    OutputAnswer answer = read();
    EXPECT_TRUE(answer.replay);
    sequences.push_back(answer.sequence);
    total += answer.bytes.size();
    last = answer.bytes;
  }
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  // The oldest chunk is left out because a sixth number would fall below 0. The last chunk is the
  // short one, 22,320 bytes, and lies wholly within the final event's 70,000.
  EXPECT_EQ(total, 350'000u - 65'536u);
  EXPECT_EQ(last, core::Bytes(350'000 - 5 * 65'536, 'e'));
  // Live output goes on after the last number sent.
  send_output(3);
  wait_queued(1);
  OutputAnswer live = read();
  EXPECT_FALSE(live.replay);
  EXPECT_EQ(live.sequence, 5u);
}

TEST_F(OutputStateTest, AChannelEndingWithoutAnExitIsReportedAsOneExitOfUnknownStatus) {
  send_output(5);
  channel.sender.close();
  EXPECT_EQ(read().kind, OutputAnswer::Kind::Output);
  for (int i = 0; i < 3; ++i) {
    OutputAnswer answer = read();
    EXPECT_EQ(answer.kind, OutputAnswer::Kind::Exited);
    // The made-up exit takes the number after the output's 0, and later reads repeat the stored
    // exit rather than numbering a new one.
    EXPECT_EQ(answer.sequence, 1u);
    EXPECT_EQ(answer.status, pty::TerminalExitStatus{});
  }
  EXPECT_TRUE(output.ended_without_exit());
}

TEST_F(OutputStateTest, AChannelEndingWhileTheTerminalIsEndedIsUnavailable) {
  channel.sender.close();
  ASSERT_TRUE(eventually([&] { return feed->closed(); }));
  // Calls `output.read` directly because the fixture's helper treats an error as a failure. With
  // `terminating` set, the closed feed gives an error instead of a made-up exit.
  auto answer = block_on(session_runtime().executor(),
                         output.read({.clock = clock, .deadline = clock.now_monotonic() + 1s, .terminating = true}));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), core::PlatformError::Unavailable);
}

TEST_F(OutputStateTest, NothingToReadAnswersIdleAtTheDeadline) {
  std::promise<OutputAnswer> done;
  auto future = done.get_future();
  boost::asio::co_spawn(
      session_runtime().executor(),
      [&]() -> boost::asio::awaitable<void> {
        auto answer = co_await output.read({.clock = clock, .deadline = clock.now_monotonic() + 1s});
        // An error is turned into an Output answer so that it cannot pass for the expected Idle.
        done.set_value(answer.value_or(OutputAnswer::output(99, {})));
      },
      boost::asio::detached);
  // The deadline is computed when the coroutine runs, so the clock may move only once the read is
  // waiting; advancing earlier would push the deadline back.
  ASSERT_TRUE(eventually([&] { return clock.pending_waits() >= 1; }));
  EXPECT_EQ(future.wait_for(0ms), std::future_status::timeout);
  clock.advance(999ms);
  EXPECT_EQ(future.wait_for(0ms), std::future_status::timeout);
  clock.advance(1ms);
  EXPECT_EQ(future.get().kind, OutputAnswer::Kind::Idle);
}

TEST_F(OutputStateTest, OutputArrivingDuringTheWaitIsAnsweredAtOnce) {
  std::promise<OutputAnswer> done;
  auto future = done.get_future();
  boost::asio::co_spawn(
      session_runtime().executor(),
      [&]() -> boost::asio::awaitable<void> {
        auto answer = co_await output.read({.clock = clock, .deadline = clock.now_monotonic() + 1s});
        done.set_value(answer.value_or(OutputAnswer{}));
      },
      boost::asio::detached);
  // Makes sure the read is already waiting, so the output has to wake it. The clock is never
  // advanced, which rules out the deadline as the cause.
  ASSERT_TRUE(eventually([&] { return clock.pending_waits() >= 1; }));
  send_output(7);
  OutputAnswer answer = future.get();
  EXPECT_EQ(answer.kind, OutputAnswer::Kind::Output);
  EXPECT_EQ(answer.bytes.size(), 7u);
}

TEST_F(OutputStateTest, TheFeedHoldsBackAbove64KiBUntilTheReaderTakesSomething) {
  for (int i = 0; i < 3; ++i) send_output(40'000);
  // Two are queued (80,000 bytes); the third waits in the session's channel.
  wait_queued(2);
  EXPECT_EQ(feed->queued_events(), 2u);
  EXPECT_EQ(channel.sender.unconsumed_items(), 1u);
  // The second event does not fit beside the first (80,000 bytes), so the read sets it aside for
  // the next answer; taking it out also makes room in the feed.
  EXPECT_EQ(read().bytes.size(), 40'000u);
  ASSERT_TRUE(eventually([&] { return channel.sender.unconsumed_items() == 0; }));
}

TEST_F(OutputStateTest, AReaderGoneForThreeSecondsLetsTheFeedShedAllButTheNewestMebibyte) {
  constexpr int kEvents = 80;  // 5 MiB
  for (int i = 0; i < kEvents; ++i) send_output(65'536, static_cast<char>('A' + i % 26));
  wait_queued(2);
  EXPECT_EQ(channel.sender.unconsumed_items(), static_cast<std::size_t>(kEvents - 2));
  clock.advance(2999ms);
  EXPECT_EQ(channel.sender.unconsumed_items(), static_cast<std::size_t>(kEvents - 2));
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return channel.sender.unconsumed_items() == 0; }));
  // One mebibyte is 16 events of 65,536 bytes; the bounds here and below allow one more.
  ASSERT_TRUE(eventually([&] { return feed->queued_events() <= 17; }));
  EXPECT_LE(feed->queued_bytes(), 1'048'576u + 65'536u);

  // What is left reads on without a gap in the numbers, ending with the newest.
  const std::size_t left = feed->queued_events();
  // Numbering starts at 0 although the oldest events were shed: their count is added to the
  // skipped total. Each event fills an answer, so one read takes exactly one event.
  std::uint64_t expected = 0;
  OutputAnswer answer;
  for (std::size_t i = 0; i < left; ++i) {
    answer = read();
    EXPECT_EQ(answer.sequence, expected++);
  }
  // The newest event has index 79, and 79 % 26 = 1, so its fill is 'B'.
  EXPECT_EQ(answer.bytes, core::Bytes(65'536, static_cast<std::uint8_t>('A' + (kEvents - 1) % 26)));
}

}  // namespace
}  // namespace vz::terminals
