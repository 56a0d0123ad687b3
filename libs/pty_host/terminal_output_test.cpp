/*
 * Exercises the output channel between a terminal's reader and its consumer, from the bare queue
 * up to a shell in a real pseudo-terminal. The channel tests push numbered events through a sender
 * and check order, counts and the end; the hand-over tests attach a consumer and check which
 * thread delivers. The drain loop runs on scripted reads, while the forwarder and writer tests use
 * a terminal pair whose streams share one stop state. Waits that must stay pending are first
 * observed to time out and then released by the event under test, so the order of steps within a
 * test matters. The last tests cover the exit signal that supplies the final output item.
 */
#include "libs/pty_host/terminal_output.hpp"

#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <boost/asio/detached.hpp>

#include "libs/core/async/watch.hpp"
#include "libs/process/pty_process.hpp"
#include "libs/pty_host/pty_test_support.hpp"
#include "tests/support/async_test.hpp"

namespace vz::pty {
namespace {

using namespace std::chrono_literals;
using testing::block_on;
using testing::Collected;
using testing::eventually;

// The content is filler: the sequence number identifies the event and the size drives the byte
// accounting, so `output_item(1, 2)` is event 1 worth two bytes.
TerminalOutputEvent output_item(std::uint64_t sequence, std::size_t size) {
  return TerminalOutputEvent{sequence, TerminalOutputEvent::Output{core::Bytes(size, 'x')}};
}

// --- channel ------------------------------------------------------------------

class OutputChannelTest : public ::testing::Test {
 protected:
  // With a single worker, tasks take turns on one thread that is never the test's own. The
  // hand-over tests depend on both facts, for ordering and for comparing thread ids.
  core::Runtime runtime{core::Runtime::Options{.worker_threads = 1, .blocking_threads = 1}};

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    // Blocks the test's thread until the operation ends, so it suits operations that can finish by
    // themselves. One that needs a later step of the test is started with `start_future` instead.
    return block_on(runtime.executor(), std::move(operation));
  }
};

TEST_F(OutputChannelTest, DeliversInOrderThenEndsAfterTheSenderGoes) {
  auto channel = bounded_output_channel(3);
  EXPECT_EQ(channel.sender.try_send(output_item(0, 1)), core::TrySend::Sent);
  EXPECT_TRUE(run(channel.sender.send(output_item(1, 2))));
  // Items and bytes are counted separately: two events of one and two bytes make 2 items and 3
  // bytes.
  EXPECT_EQ(channel.receiver->queued_items(), 2u);
  EXPECT_EQ(channel.receiver->queued_bytes(), 3u);
  // Closing does not discard what is queued: both events are still received, and the third `recv`
  // reports the end.
  channel.sender.close();

  auto first = run(channel.receiver->recv());
  auto second = run(channel.receiver->recv());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->sequence, 0u);
  EXPECT_EQ(second->sequence, 1u);
  EXPECT_EQ(run(channel.receiver->recv()), std::nullopt);
  EXPECT_EQ(channel.receiver->queued_bytes(), 0u);
}

TEST_F(OutputChannelTest, ReleasingTheReceiverFailsSendersAndDropsTheQueue) {
  auto channel = bounded_output_channel(2);
  ASSERT_EQ(channel.sender.try_send(output_item(0, 1)), core::TrySend::Sent);
  ASSERT_EQ(channel.sender.try_send(output_item(1, 1)), core::TrySend::Sent);
  // The capacity of two is used up, so the third event is refused at once instead of waiting.
  EXPECT_EQ(channel.sender.try_send(output_item(2, 1)), core::TrySend::Full);
  // A full channel holds the sender back until the receiver goes.
  auto blocked = vz::testing::start_future(runtime.executor(), channel.sender.send(output_item(2, 1)));
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  // Destroying the receiver is what wakes the blocked send. It ends with false because the event
  // can no longer reach anyone.
  channel.receiver.reset();
  ASSERT_EQ(blocked.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  EXPECT_TRUE(channel.sender.receiver_gone());
  // The two queued events leave the account together with the receiver, so nothing keeps counting
  // as unconsumed.
  EXPECT_EQ(channel.sender.unconsumed_items(), 0u);
  EXPECT_FALSE(run(channel.sender.send(output_item(3, 1))));
}

TEST_F(OutputChannelTest, AsyncSendWaitsForRoom) {
  // Room for a single item makes the second send wait after just one event.
  auto channel = bounded_output_channel(1);
  ASSERT_EQ(channel.sender.try_send(output_item(0, 1)), core::TrySend::Sent);
  auto sent = vz::testing::start_future(runtime.executor(), channel.sender.send(output_item(1, 1)));
  EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout);
  // Taking the item frees the one slot, and that lets the pending send finish with true.
  ASSERT_TRUE(channel.receiver->try_recv().has_value());
  ASSERT_EQ(sent.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(sent.get());
}

// --- budget -------------------------------------------------------------------

TEST_F(OutputChannelTest, BudgetCountsWhatTheConsumerHasNotTaken) {
  auto channel = bounded_output_channel(kOutputChannelItems);
  // Four 64 KiB chunks fill the budget exactly.
  for (std::uint64_t i = 0; i < 4; ++i) {
    // False means there is room; true would mean the receiver has gone. The fourth request asks
    // for exactly the remaining 64 KiB and still passes, so the budget is an inclusive limit.
    ASSERT_FALSE(run(channel.sender.wait_for_room(kOutputChunkBytes)));
    ASSERT_TRUE(run(channel.sender.send(output_item(i, kOutputChunkBytes))));
  }
  EXPECT_EQ(channel.sender.unconsumed_bytes(), kOutputBudgetBytes);

  // One byte more waits until the consumer takes an item.
  auto waiting = vz::testing::start_future(runtime.executor(), channel.sender.wait_for_room(1));
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  // Removing one chunk leaves three of four in the account, which makes the single requested byte
  // fit.
  ASSERT_TRUE(channel.receiver->try_recv().has_value());
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(channel.sender.unconsumed_items(), 3u);
  EXPECT_EQ(channel.sender.unconsumed_bytes(), 3 * kOutputChunkBytes);

  // A consumer that goes away releases the forwarder.
  ASSERT_TRUE(run(channel.sender.send(output_item(4, kOutputChunkBytes))));
  // The send just before brought the account back to four chunks, so one byte has to wait again.
  // This time no item is taken, and the answer changes to true when the receiver is destroyed.
  auto abandoned = vz::testing::start_future(runtime.executor(), channel.sender.wait_for_room(1));
  EXPECT_EQ(abandoned.wait_for(50ms), std::future_status::timeout);
  channel.receiver.reset();
  ASSERT_EQ(abandoned.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(abandoned.get());
}

TEST_F(OutputChannelTest, AnEmptyAccountAlwaysHasRoom) {
  auto channel = bounded_output_channel(kOutputChannelItems);
  // A request of twice the budget could never fit beside the limit. Granting it while nothing is
  // unconsumed keeps an oversized event from waiting forever.
  EXPECT_FALSE(run(channel.sender.wait_for_room(kOutputBudgetBytes * 2)));
}

// --- direct hand-over ----------------------------------------------------------

// Records what it is given and on which thread; holds the sender back once
// `hold_after` items came, until the test opens the gate.
class RecordingConsumer final : public DirectOutputConsumer {
 public:
  // The default is the largest `size_t`, a count no test reaches, so such a consumer accepts
  // everything without holding the sender back.
  explicit RecordingConsumer(std::size_t hold_after = static_cast<std::size_t>(-1)) : hold_after_(hold_after) {}

  // The sender's thread and the receiver's task can both end up here, hence the lock. The event is
  // recorded before the answer is worked out: with `hold_after` 1 the first event is kept, and 1 <
  // 1 gives false, which holds back what follows.
  bool deliver(TerminalOutputEvent event) override {
    std::lock_guard lock(mutex_);
    sequences_.push_back(event.sequence);
    threads_.push_back(std::this_thread::get_id());
    return sequences_.size() < hold_after_;
  }
  // Suspends on the gate until `open` sets it, without blocking the worker that runs the sender.
  boost::asio::awaitable<void> room() override {
    auto opened = gate_.changed(0);
    co_await std::move(opened);
  }
  void open() { gate_.set(1); }

  // Returns a copy made under the lock, so a test can poll it while deliveries are still being
  // recorded.
  std::vector<std::uint64_t> sequences() const {
    std::lock_guard lock(mutex_);
    return sequences_;
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  const std::size_t hold_after_;
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> sequences_;
  std::vector<std::thread::id> threads_;
  core::Watch<int> gate_{0};
};

TEST_F(OutputChannelTest, AHandOverTakesSmallEventsOnTheSendersThreadWhileNothingIsQueued) {
  auto channel = bounded_output_channel(8);
  ASSERT_EQ(channel.sender.try_send(output_item(0, 1)), core::TrySend::Sent);
  ASSERT_EQ(channel.sender.try_send(output_item(1, 1)), core::TrySend::Sent);
  auto consumer = std::make_shared<RecordingConsumer>();
  // The 16 is the largest size that may skip the queue. The events below sit on both sides of it:
  // 16 bytes goes directly, 17 is queued.
  auto handed = vz::testing::start_future(runtime.executor(), channel.receiver->deliver_to(consumer, 16));
  // What was queued goes first, from the receiver's task.
  ASSERT_TRUE(eventually([&] { return consumer->sequences().size() == 2; }));
  EXPECT_EQ(handed.wait_for(50ms), std::future_status::timeout);  // until the output ends

  // Small events skip the channel: the sender's own call delivers them.
  EXPECT_EQ(channel.sender.try_send(output_item(2, 16)), core::TrySend::Sent);
  // `run` executes this send on the worker, so its thread would not tell the two paths apart.
  // Event 2 came from `try_send` on the test's thread, which is why its thread is the one
  // compared.
  EXPECT_TRUE(run(channel.sender.send(output_item(3, 1))));
  // Checked without `eventually`: a direct delivery has happened by the time the send returns.
  EXPECT_EQ(consumer->sequences(), (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(consumer->threads()[2], std::this_thread::get_id());
  // A larger one is queued and handed over by the receiver's task.
  EXPECT_EQ(channel.sender.try_send(output_item(4, 17)), core::TrySend::Sent);
  ASSERT_TRUE(eventually([&] { return consumer->sequences().size() == 5; }));
  EXPECT_NE(consumer->threads()[4], std::this_thread::get_id());

  // The hand-over lasts as long as the output, so closing the sender is what lets `deliver_to`
  // return true.
  channel.sender.close();
  ASSERT_EQ(handed.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(handed.get());
}

TEST_F(OutputChannelTest, AConsumerThatSaysNoHoldsADirectSenderUntilItHasRoom) {
  auto channel = bounded_output_channel(8);
  // Limit 1 makes the very first delivery answer false.
  auto consumer = std::make_shared<RecordingConsumer>(1);
  auto handed = vz::testing::start_future(runtime.executor(), channel.receiver->deliver_to(consumer, 16));
  // The one worker has run the hand-over's start once a task started after
  // it has run.
  run([]() -> boost::asio::awaitable<int> { co_return 0; }());
  // The queue is empty and the event is small, so the send delivers it directly and then waits in
  // the consumer's `room`.
  auto first = vz::testing::start_future(runtime.executor(), channel.sender.send(output_item(0, 1)));
  // The event has arrived although its send is still pending. A false answer postpones the sender,
  // it does not reject the event.
  ASSERT_TRUE(eventually([&] { return consumer->sequences().size() == 1; }));
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
  consumer->open();
  ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  channel.sender.close();
  ASSERT_EQ(handed.wait_for(2s), std::future_status::ready);
}

// A sender of small and large events racing the receiver's task from
// another thread: every event arrives once, in order, whichever way it went.
TEST(OutputHandOver, KeepsTheOrderWhileTheSenderRuns) {
  // Two workers let the sender and the receiver's task run truly in parallel; with one they would
  // merely alternate.
  core::Runtime runtime{core::Runtime::Options{.worker_threads = 2, .blocking_threads = 1}};
  // The interleaving differs from run to run, so many short rounds give the switch between direct
  // and queued delivery more chances to go wrong.
  for (int round = 0; round < 50; ++round) {
    auto channel = bounded_output_channel(4);
    constexpr std::uint64_t kEvents = 400;
    auto sender = std::make_shared<OutputSender>(std::move(channel.sender));
    auto consumer = std::make_shared<RecordingConsumer>();
    auto handed = vz::testing::start_future(runtime.executor(), channel.receiver->deliver_to(consumer, 4));
    // The sender is a parameter, not a capture: parameters live in the coroutine's frame, while
    // captures would vanish with this temporary lambda at the end of the statement.
    auto sending = vz::testing::start_future(runtime.executor(), [](std::shared_ptr<OutputSender> out) -> boost::asio::awaitable<bool> {
      for (std::uint64_t i = 0; i < kEvents; ++i) {
        // Sizes cycle from 1 to 7 against a direct limit of 4. Event 3 has 4 bytes and may go
        // directly, event 4 has 5 and must be queued, event 7 is back to 1 byte and must not
        // overtake those still queued.
        if (!co_await out->send(output_item(i, 1 + i % 7))) co_return false;
      }
      out->close();
      co_return true;
    }(sender));
    ASSERT_EQ(sending.wait_for(5s), std::future_status::ready);
    ASSERT_TRUE(sending.get());
    // The sender may finish while events are still queued, so the record is complete only after
    // the hand-over has ended too.
    ASSERT_EQ(handed.wait_for(5s), std::future_status::ready);
    std::vector<std::uint64_t> expected(kEvents);
    for (std::uint64_t i = 0; i < kEvents; ++i) expected[i] = i;
    ASSERT_EQ(consumer->sequences(), expected) << "round " << round;
  }
}

// --- drain_ready --------------------------------------------------------------

// Answers a scripted list of read_ready results.
class ScriptedReader final : public ReadReady {
 public:
  using Step = IoResult<std::optional<std::size_t>>;
  explicit ScriptedReader(std::vector<Step> steps) : steps_(std::move(steps)) {}
  IoResult<std::optional<std::size_t>> read_ready(std::span<std::uint8_t> buffer) override {
    ++calls;
    // A used-up script keeps answering one byte and never reports "nothing ready", which leaves
    // the loop's own limits as the way to stop.
    if (steps_.empty()) return std::optional<std::size_t>(std::min<std::size_t>(1, buffer.size()));
    Step step = steps_.front();
    steps_.erase(steps_.begin());
    // Clamped to the buffer, as a real read never returns more than it was offered.
    if (step && step->has_value()) step = std::optional<std::size_t>(std::min(**step, buffer.size()));
    return step;
  }
  int calls = 0;

 private:
  std::vector<Step> steps_;
};

TEST(DrainReady, Outcomes) {
  using Step = ScriptedReader::Step;
  // An empty optional means nothing is ready for now, while a count of zero means the output is
  // over. Mixing them up would end a live terminal or keep reading a finished one.
  const Step nothing = std::optional<std::size_t>();
  const Step end = std::optional<std::size_t>(0);
  auto count = [](std::size_t n) { return Step(std::optional<std::size_t>(n)); };
  auto error = [](int number) { return Step(std::unexpected(IoError{number, {}})); };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::size_t capacity;
    bool ended;
    std::size_t filled;  // starting from 10
    int calls;
  };
  // Each expected fill is 10 plus the bytes read: 10 + 5 + 7 = 22 after three calls, the third
  // finding nothing. EINTR adds no bytes but costs a call, so 10 + 3 = 13 also takes three. The
  // last case stops at 74 of 1000 bytes, through the attempt limit alone.
  const Case cases[] = {
      {"nothing ready", {nothing}, 100, false, 10, 1},
      {"gathers until nothing is ready", {count(5), count(7), nothing}, 100, false, 22, 3},
      {"end of output", {count(5), end}, 100, true, 15, 2},
      {"a failure ends like the end", {error(EBADF)}, 100, true, 10, 1},
      {"interrupted reads use attempts", {error(EINTR), count(3), nothing}, 100, false, 13, 3},
      {"stops when the buffer is full", {count(90)}, 100, false, 100, 1},
      {"stops after 64 attempts", {}, 1000, false, 10 + 64, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader reader(c.steps);
    std::vector<std::uint8_t> buffer(c.capacity);
    // A start above zero shows that reads are added to what the buffer already holds.
    std::size_t filled = 10;
    EXPECT_EQ(drain_ready(reader, buffer, c.capacity, filled), c.ended);
    EXPECT_EQ(filled, c.filled);
    EXPECT_EQ(reader.calls, c.calls);
  }
}

// --- forwarder over a real pseudo-terminal ------------------------------------

class Forwarder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(stop, nullptr);
    auto opened = open_pty(80, 24);
    ASSERT_TRUE(opened.has_value());
    pty = std::move(*opened);
    // Raw mode switches off echo, line editing and newline translation, so bytes cross the
    // terminal unchanged and "abc" is read back as "abc".
    termios mode{};
    ASSERT_EQ(::tcgetattr(pty.slave.get(), &mode), 0);
    ::cfmakeraw(&mode);
    ASSERT_EQ(::tcsetattr(pty.slave.get(), TCSANOW, &mode), 0);
    auto made = master_streams(pty.master.get(), stop);
    ASSERT_TRUE(made.has_value());
    streams.emplace(std::move(*made));
  }

  // Runs the forwarder as a task, reading from our pseudo-terminal.
  core::TaskHandle forward(OutputSender sender, std::shared_ptr<const ProcessExitSignal> exit) {
    // Moves the reader out of `streams`, so a test can forward once; the writer stays behind.
    return runtime.spawn(run_output_forwarder(std::move(streams->reader), std::move(sender), std::move(exit)));
  }

  bool ends(const core::TaskHandle& task) {
    // Any outcome other than Running counts, so this tells that the task finished, not how.
    return block_on(runtime.executor(), task.join(), 5s) != core::TaskOutcome::Running;
  }

  // Declared first and therefore destroyed last, after the descriptors and streams its tasks may
  // use.
  core::Runtime runtime{core::Runtime::Options{.worker_threads = 2, .blocking_threads = 1}};
  PtyPair pty;
  std::shared_ptr<StopState> stop = StopState::create();
  std::optional<MasterStreams> streams;
};

TEST_F(Forwarder, ConsumerThatNeverReadsHoldsItBackAndReleasingStopsIt) {
  auto channel = bounded_output_channel();
  auto exit = std::make_shared<ProcessExitSignal>();  // never set: the forwarder must not wait for it
  auto forwarder = forward(std::move(channel.sender), exit);
  // The terminal's process writes far more than the budget.
  std::thread writer([fd = pty.slave.get()] {
    // 1024 blocks of 4096 bytes are 4 MiB against a budget of four 64 KiB chunks, so the writer is
    // sure to block once the forwarder stops reading.
    std::vector<char> block(4096, 'o');
    for (int i = 0; i < 1024; ++i) {
      if (::write(fd, block.data(), block.size()) < 0) return;
    }
  });

  // More than three of the four chunks is enough: reads can come up short, so the queue need not
  // fill to the last byte.
  ASSERT_TRUE(eventually([&] { return channel.receiver->queued_bytes() > kOutputBudgetBytes - kOutputChunkBytes; }));
  EXPECT_LE(channel.receiver->queued_bytes(), kOutputBudgetBytes);
  EXPECT_LE(channel.receiver->queued_items(), kOutputChannelItems);

  channel.receiver.reset();
  EXPECT_TRUE(ends(forwarder));
  // Hang up, so the blocked writer gets EIO and ends.
  streams.reset();
  pty.master.reset();
  // Joined after the hang-up, since with nobody reading the master the blocked write would not
  // return.
  writer.join();
}

TEST_F(Forwarder, ExitFollowsTheLastOutput) {
  auto channel = bounded_output_channel();
  auto exit = std::make_shared<ProcessExitSignal>();
  auto forwarder = forward(std::move(channel.sender), exit);
  ASSERT_EQ(::write(pty.slave.get(), "abc", 3), 3);
  pty.slave.reset();  // hang-up: EIO on the master is the end of output
  // Set after the hang-up and long after "abc" was written, yet the status must still come out
  // behind the text.
  ASSERT_TRUE(exit->set(TerminalExitStatus{.code = 5, .signal = std::nullopt}));
  // Once the task has ended no more items can be added, so an empty `try_recv` below means that
  // everything was collected.
  ASSERT_TRUE(ends(forwarder));

  std::string text;
  std::vector<TerminalOutputEvent> items;
  while (auto item = channel.receiver->try_recv()) items.push_back(std::move(*item));
  // At least one output chunk plus the exit. The three bytes may be split over several reads, so
  // the loop joins the chunks instead of expecting one.
  ASSERT_GE(items.size(), 2u);
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    const auto& bytes = std::get<TerminalOutputEvent::Output>(items[i].payload).bytes;
    text.append(bytes.begin(), bytes.end());
    EXPECT_EQ(items[i].sequence, i);
  }
  EXPECT_EQ(text, "abc");
  // The exit takes the next number in the same count: with "abc" in one chunk, the output is 0 and
  // the exit is 1.
  EXPECT_EQ(items.back().sequence, items.size() - 1);
  EXPECT_EQ(std::get<TerminalOutputEvent::Exited>(items.back().payload).status.code, 5);
}

// --- writer ------------------------------------------------------------------

// Fills the terminal's input until writes stay blocked: the kernel moves
// input on to the line discipline in the background, so one EAGAIN is not
// yet a full terminal.
void fill_input(int master) {
  std::vector<std::uint8_t> block(4096, 'i');
  for (;;) {
    // Relies on a non-blocking master: a full terminal ends the loop with EAGAIN instead of
    // hanging the test.
    while (::write(master, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    pollfd entry{.fd = master, .events = POLLOUT, .revents = 0};
    // A poll that times out after 100 ms found no room in all that time, which counts as full.
    // Otherwise room has appeared and the filling goes on.
    if (::poll(&entry, 1, 100) == 0) return;
  }
}

TEST_F(Forwarder, BlockedWriteEndsWhenTheStopStateIsSet) {
  fill_input(pty.master.get());
  std::promise<IoResult<std::size_t>> result;
  // The write blocks its caller, so it gets a thread of its own and reports through the promise.
  std::thread writer([&] { result.set_value(streams->writer.write(core::as_bytes("more"))); });
  auto outcome = result.get_future();
  EXPECT_EQ(outcome.wait_for(60ms), std::future_status::timeout);  // still waiting
  // The slave is still open and its input still full, so the stop request is what ends the write.
  stop->request_stop();
  ASSERT_EQ(outcome.wait_for(500ms), std::future_status::ready);
  writer.join();
  auto written = outcome.get();
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().number, EPIPE);
  EXPECT_EQ(written.error().message(), "Terminal stopped.");
}

TEST_F(Forwarder, BlockedWriteFailsWhenTheOtherSideHangsUp) {
  fill_input(pty.master.get());
  std::promise<IoResult<std::size_t>> result;
  std::thread writer([&] { result.set_value(streams->writer.write(core::as_bytes("more"))); });
  auto outcome = result.get_future();
  EXPECT_EQ(outcome.wait_for(30ms), std::future_status::timeout);
  // Here the stop state stays unset and closing the slave ends the wait. The message tells the two
  // endings apart.
  pty.slave.reset();
  ASSERT_EQ(outcome.wait_for(500ms), std::future_status::ready);
  writer.join();
  auto written = outcome.get();
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "Terminal closed.");
}

// --- native session output ------------------------------------------------------

class SessionOutput : public testing::SessionFixture {};

TEST_F(SessionOutput, BurstStaysWithinTheBudgetAndKeepsOrder) {
  auto session = start(testing::shell_launch("seq 1 150000"));
  auto output = output_of(*session);
  // The queue counters belong to the concrete receiver, not to the interface, hence the cast.
  auto* receiver = dynamic_cast<OutputReceiver*>(output.get());
  ASSERT_NE(receiver, nullptr);
  // Let the budget fill before reading anything.
  ASSERT_TRUE(eventually([&] { return receiver->queued_bytes() > 180 * 1024; }));

  Collected got;
  ASSERT_TRUE(read_to_end(*output, got));
  std::ostringstream expected;
  // This terminal is not in raw mode, so each newline of `seq` arrives as "\r\n". The whole text
  // is 1,088,895 bytes, more than four times the budget, and passes only if reading resumes as the
  // consumer catches up.
  for (int i = 1; i <= 150000; ++i) expected << i << "\r\n";
  EXPECT_EQ(got.text, expected.str());
  EXPECT_LE(receiver->peak_queued_bytes(), kOutputBudgetBytes);
  for (std::size_t i = 0; i < got.items.size(); ++i) {
    EXPECT_EQ(got.items[i].sequence, i);
    // The exit item carries no bytes, so the chunk limit is checked on output items alone.
    if (auto* chunk = std::get_if<TerminalOutputEvent::Output>(&got.items[i].payload)) {
      EXPECT_LE(chunk->bytes.size(), kOutputChunkBytes);
    }
  }
  EXPECT_EQ(got.exit->code, 0);
}

// --- exit signal ----------------------------------------------------------------

TEST(ProcessExitSignal, FirstStatusWins) {
  ProcessExitSignal signal;
  EXPECT_FALSE(signal.is_set());
  EXPECT_TRUE(signal.set({.code = 1, .signal = std::nullopt}));
  // The refused status leaves the first one in place, for `get` and `wait_blocking` alike.
  EXPECT_FALSE(signal.set({.code = 2, .signal = std::nullopt}));
  EXPECT_EQ(signal.get()->code, 1);
  EXPECT_EQ(signal.wait_blocking().code, 1);
}

TEST(ProcessExitSignal, BlockingWaitReturnsOnceSet) {
  ProcessExitSignal signal;
  auto waiting = std::async(std::launch::async, [&] { return signal.wait_blocking(); });
  EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
  signal.set({.code = std::nullopt, .signal = "Killed"});
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(waiting.get().signal, "Killed");
}

TEST(ProcessExitSignal, TimedWait) {
  core::Runtime runtime(core::Runtime::Options{.worker_threads = 1, .blocking_threads = 1});
  core::ManualClock clock;
  auto signal = std::make_shared<ProcessExitSignal>();
  // The promise carries the result back to the test's thread. Each step waits for its future
  // before going on, so the locals captured by reference outlive the coroutine.
  auto wait = [&](std::promise<bool>* out) -> boost::asio::awaitable<void> {
    out->set_value(co_await signal->wait_timeout(clock, 1s));
  };

  // Not recorded in time.
  std::promise<bool> timed_out;
  boost::asio::co_spawn(runtime.executor(), wait(&timed_out), boost::asio::detached);
  // The wait has to be registered before the clock moves. Advancing earlier would start the second
  // from the new time, and the result would never come.
  ASSERT_TRUE(eventually([&] { return clock.pending_waits() == 1; }));
  clock.advance(1s);
  EXPECT_FALSE(timed_out.get_future().get());

  // Recorded while waiting.
  std::promise<bool> woken;
  boost::asio::co_spawn(runtime.executor(), wait(&woken), boost::asio::detached);
  ASSERT_TRUE(eventually([&] { return clock.pending_waits() == 1; }));
  // A status with neither code nor signal still counts as recorded. The clock stands still here,
  // so the signal itself must wake the wait.
  signal->set({});
  EXPECT_TRUE(woken.get_future().get());

  // Already recorded: true without waiting at all.
  std::promise<bool> at_once;
  boost::asio::co_spawn(runtime.executor(), wait(&at_once), boost::asio::detached);
  EXPECT_TRUE(at_once.get_future().get());
}

}  // namespace
}  // namespace vz::pty
