#include "pty_host/client_queue.hpp"

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "libs/core/files/unique_fd.hpp"

#include <gtest/gtest.h>

namespace vz::pty_host {
namespace {

SharedFrame frame_of(const std::string& text) { return std::make_shared<const core::Bytes>(text.begin(), text.end()); }

std::string concatenated(const std::vector<SharedFrame>& frames) {
  std::string out;
  for (const SharedFrame& frame : frames) out.append(frame->begin(), frame->end());
  return out;
}

// The stream connection's socket (`ours`) and the application's end
// (`theirs`), with the writer's loop played by the test.
class ClientSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours_ = core::UniqueFd(fds[0]);
    theirs_ = core::UniqueFd(fds[1]);
    client_.attach_socket(ours_.get());
  }
  void TearDown() override {
    client_.detach_socket();
    client_.close();
  }

  // The writer asks for frames; it has taken them, or waits for some, when
  // this returns.
  std::future<std::vector<SharedFrame>> next_frames() {
    auto taken = boost::asio::co_spawn(io_, client_.next_frames(1 << 30), boost::asio::use_future);
    io_.restart();
    io_.poll();
    return taken;
  }
  std::vector<SharedFrame> woken(std::future<std::vector<SharedFrame>>& taken) {
    io_.restart();
    io_.run_one();
    return taken.get();
  }

  // Exactly `count` bytes from the application's end.
  std::string receive(std::size_t count) {
    std::string out(count, '\0');
    std::size_t at = 0;
    while (at < count) {
      const ssize_t got = ::read(theirs_.get(), out.data() + at, count - at);
      if (got <= 0) break;
      at += static_cast<std::size_t>(got);
    }
    out.resize(at);
    return out;
  }

  boost::asio::io_context io_;  // the writer's, run by the test
  Client client_{1, ClientCapabilities{}};
  core::UniqueFd ours_;
  core::UniqueFd theirs_;
};

TEST_F(ClientSocket, FramesGoStraightOutOnlyWhileTheWriterWaitsWithNothingQueued) {
  // The writer has not asked for frames yet: they wait for it.
  ASSERT_TRUE(client_.push_output(frame_of("one "), 1 << 20));
  client_.push_event(frame_of("event "));
  EXPECT_EQ(client_.queued_events(), 1u);
  auto first_take = next_frames();
  std::vector<SharedFrame> taken = first_take.get();
  EXPECT_EQ(concatenated(taken), "one event ");
  // Still being written: the next frame queues behind them.
  ASSERT_TRUE(client_.push_output(frame_of("two "), 1 << 20));
  EXPECT_EQ(client_.queued_output_bytes(), 4u);
  const std::string first = concatenated(taken);
  ASSERT_EQ(::write(ours_.get(), first.data(), first.size()), static_cast<ssize_t>(first.size()));
  auto second_take = next_frames();
  taken = second_take.get();
  const std::string second = concatenated(taken);
  ASSERT_EQ(::write(ours_.get(), second.data(), second.size()), static_cast<ssize_t>(second.size()));

  // Now the writer waits and nothing is queued: frames leave at once, in
  // the order they came.
  auto waiting = next_frames();
  ASSERT_TRUE(client_.push_output(frame_of("three "), 1 << 20));
  client_.push_event(frame_of("four"));
  EXPECT_EQ(client_.queued_output_bytes(), 0u);
  EXPECT_EQ(client_.queued_events(), 0u);
  EXPECT_EQ(receive(24), "one event two three four");
  client_.close();
  EXPECT_TRUE(woken(waiting).empty());
}

TEST_F(ClientSocket, WhatTheSocketDoesNotTakeIsLeftForTheWriterWhole) {
  int small = 4096;
  ASSERT_EQ(::setsockopt(ours_.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::string large(1 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  auto waiting = next_frames();
  ASSERT_TRUE(client_.push_output(frame_of(large), 8 << 20));
  ASSERT_TRUE(client_.push_output(frame_of("after"), 8 << 20));
  // Part went at once; the rest and what came after it wait.
  EXPECT_GT(client_.queued_output_bytes(), 5u);
  EXPECT_LT(client_.queued_output_bytes(), large.size());
  std::string sent_at_once_and_queued;
  std::thread reader([&] { sent_at_once_and_queued = receive(large.size() + 5); });
  const std::string rest = concatenated(woken(waiting));
  ASSERT_FALSE(rest.empty());
  ASSERT_EQ(::write(ours_.get(), rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  reader.join();
  EXPECT_EQ(sent_at_once_and_queued, large + "after");
}

// A session's frames leave in their own order; the sessions take turns, a
// frame each, so a quiet session's echo waits behind one frame of a flood.
TEST(ClientLanes, SessionsTakeTurnsAndEachKeepsItsOwnOrder) {
  boost::asio::io_context io;
  Client client(1, ClientCapabilities{});
  const core::Uuid flood = core::Uuid::v4();
  const core::Uuid quiet = core::Uuid::v4();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(client.push_output(flood, frame_of("F" + std::to_string(i)), 1 << 20));
  ASSERT_TRUE(client.push_output(quiet, frame_of("q0"), 1 << 20));
  client.push_event(quiet, frame_of("qexit"));
  client.push_event(frame_of("hook"));
  ASSERT_TRUE(client.push_output(flood, frame_of("F4"), 1 << 20));

  std::vector<std::string> order;
  // Two bytes a batch: one frame each time.
  while (client.queued_events() + client.queued_output_bytes() > 0) {
    auto taken = boost::asio::co_spawn(io, client.next_frames(2), boost::asio::use_future);
    io.restart();
    io.run();
    for (const SharedFrame& frame : taken.get()) order.emplace_back(frame->begin(), frame->end());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"F0", "q0", "hook", "F1", "qexit", "F2", "F3", "F4"}));

  // A batch gathers a frame of each session in turn until it is full.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.push_output(flood, frame_of("G" + std::to_string(i)), 1 << 20));
  ASSERT_TRUE(client.push_output(quiet, frame_of("q1"), 1 << 20));
  auto batch = boost::asio::co_spawn(io, client.next_frames(6), boost::asio::use_future);
  io.restart();
  io.run();
  EXPECT_EQ(concatenated(batch.get()), "G0q1G1");
  EXPECT_EQ(client.queued_output_bytes(), 2u);
}

}  // namespace
}  // namespace vz::pty_host
