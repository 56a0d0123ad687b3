// The live voice socket registry on its own, and its sockets end to end
// against the fake hosted service: each way a socket ends gives exactly
// one "closed" with its code, last, with the entry and the permit given
// back; pings every 20 s while frames flow; the idle end; close_all.

#include <gtest/gtest.h>

#include "voice/live/voice_live_test_fixture.hpp"

namespace vz::voice {
namespace {

using namespace std::chrono_literals;
using Frame = vz::testing::FakeHostedService::SocketFrame;

TEST(VoiceLiveRegistry, InsertsUpToTwoUnderTheNotedGenerationAndForgetsWhatItRemoves) {
  boost::asio::io_context io;
  core::ManualClock clock;
  // The pointer has an empty owner, so it refers to the local clock without owning it; the clock
  // is declared first and so outlives the registry.
  VoiceLiveSockets sockets(io.get_executor(), std::shared_ptr<const core::Clock>(std::shared_ptr<void>(), &clock));
  // The receiver and the observer go when `add` returns. The entry still counts, since `insert`
  // looks only at the number of entries and the generation.
  auto add = [&](std::uint32_t noted) {
    LiveQueueEnds queue = LiveQueueEnds::make();
    LiveCloseCell cell = LiveCloseCell::make();
    return sockets.insert(std::move(queue.sender), std::move(cell.sender), noted);
  };
  EXPECT_EQ(add(0), 1u);
  EXPECT_EQ(add(0), 2u);
  EXPECT_FALSE(add(0).has_value()) << "a third entry";
  sockets.remove(1);
  // Neither a second removal nor an id never given out may disturb the entry for 2.
  sockets.remove(1);
  sockets.remove(77);
  EXPECT_EQ(sockets.size(), 1u);
  EXPECT_FALSE(sockets.sender(1).has_value());
  EXPECT_TRUE(sockets.sender(2).has_value());
  // The refused third insert returned before the counter moved, so the next id is 3, not 4.
  EXPECT_EQ(add(0), 3u) << "ids are never given twice";

  sockets.close_all();
  EXPECT_EQ(sockets.size(), 0u);
  EXPECT_EQ(sockets.generation(), 1u);
  EXPECT_FALSE(add(0).has_value()) << "a connect that noted the generation before close_all";
  // The insert refused for its old generation used up no id either.
  EXPECT_EQ(add(1), 4u);
  sockets.close_all();
  sockets.close_all();
  EXPECT_EQ(sockets.generation(), 3u) << "close_all on an empty registry still counts";
}

TEST(VoiceLiveRegistry, RemoveFiresTheCloseCellAndEndsTheQueueOnceTheLastSenderGoes) {
  boost::asio::io_context io;
  core::ManualClock clock;
  VoiceLiveSockets sockets(io.get_executor(), std::shared_ptr<const core::Clock>(std::shared_ptr<void>(), &clock));
  LiveQueueEnds queue = LiveQueueEnds::make();
  LiveCloseCell cell = LiveCloseCell::make();
  const auto id = sockets.insert(std::move(queue.sender), std::move(cell.sender), 0);
  ASSERT_TRUE(id.has_value());
  // This copy shares the entry's hold on the queue, as a send in progress would.
  std::optional<LiveSender> copy = sockets.sender(*id);
  EXPECT_FALSE(cell.observer.fired());
  sockets.remove(*id);
  // No executor runs in this test: firing the cell and closing the queue both happen inside the
  // calls themselves.
  EXPECT_TRUE(cell.observer.fired());
  EXPECT_FALSE(queue.receiver.queue().is_closed()) << "a send still holds its copy";
  copy.reset();
  EXPECT_TRUE(queue.receiver.queue().is_closed());

  auto permit = sockets.try_permit();
  auto second = sockets.try_permit();
  EXPECT_TRUE(permit && second);
  EXPECT_FALSE(sockets.try_permit().has_value());
  // Letting a permit go returns it at once. The one taken on the next line is a temporary and goes
  // back at the end of its statement.
  second.reset();
  EXPECT_TRUE(sockets.try_permit().has_value());
}

class LiveVoiceSockets : public testing::LiveVoiceFixture {};

struct EndCase {
  std::string name;
  // Called with the open socket's id and the name of its event channel, once a first message has
  // come through.
  std::function<void(testing::LiveVoiceFixture&, std::uint32_t, const std::string&)> end;
  std::uint16_t code;
};

std::vector<EndCase> end_cases() {
  using T = testing::LiveVoiceFixture;
  auto frame = [](Frame sent) {
    // `sent` is captured by value because the closure outlives the call that made it.
    return [sent](T& t, std::uint32_t, const std::string&) { t.hosted_.send_on_socket(sent); };
  };
  return {
      {"voice_live_close", [](T& t, std::uint32_t id, const std::string&) { EXPECT_TRUE(t.close(id).has_value()); },
       1000},
      {"close_all", [](T& t, std::uint32_t, const std::string&) { t.sockets->close_all(); }, 1000},
      {"a binary frame", frame({.kind = Frame::Kind::Binary, .data = "b"}), 1003},
      {"a Close with 4000", frame({.kind = Frame::Kind::Close, .close_code = 4000}), 4000},
      {"a Close with 1001", frame({.kind = Frame::Kind::Close, .close_code = 1001}), 1001},
      {"a Close without a code", frame({.kind = Frame::Kind::CloseWithoutCode}), 1005},
      {"a message of 1,048,577 bytes", frame({.data = std::string(kLiveMessageLimit + 1, 'x')}), 1006},
      {"a page that went away",
       [](T& t, std::uint32_t, const std::string& events) {
         // The socket notices a lost page only when a send to it fails, so a frame must follow.
         // The page keeps even failed sends, which is how the 1001 can still be read.
         t.page->go_away(events);
         t.hosted_.send_on_socket({.data = "hello"});
       },
       1001},
  };
}

TEST_F(LiveVoiceSockets, EachWayASocketEndsGivesExactlyOneClosedWithItsCode) {
  std::size_t index = 0;
  for (const EndCase& c : end_cases()) {
    SCOPED_TRACE(c.name);
    // A channel name for each case keeps one case's events out of the next one's counts.
    const std::string events = "voice-live/" + std::to_string(++index);
    const std::uint32_t id = open(events);
    hosted_.send_on_socket({.data = "first"});
    // Proves the relay is running before the case ends it.
    ASSERT_TRUE(account::testing::eventually([&] { return !heard(events).empty(); }));
    c.end(*this, id, events);
    EXPECT_EQ(closed_code(events), c.code);
    // Polled, not read once: the task sends "closed" before its permit goes back.
    EXPECT_TRUE(all_released());
    // Real time for a stray second "closed" to show itself before the count.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(closed_events(events), 1u);
    EXPECT_EQ(heard(events).back()["kind"], "closed") << "closed comes last";
    EXPECT_TRUE(close(id).has_value()) << "closing again is no error";
    EXPECT_EQ(closed_events(events), 1u);
  }
}

TEST_F(LiveVoiceSockets, RelaysTextBothWaysUnchangedAndInOrder) {
  const std::uint32_t id = open();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(send(id, "to service " + std::to_string(i)).has_value());
  ASSERT_TRUE(hosted_.wait_for_socket_messages(5, 5s));
  const auto received = hosted_.socket_messages();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(received[i].data, "to service " + std::to_string(i));
    EXPECT_FALSE(received[i].binary);
  }
  // Quotes and a non-ASCII letter show that the text travels as a plain string, not parsed as
  // JSON; the empty frame after it must still give an event.
  hosted_.send_on_socket({.data = R"({"type":"partial","text":"hé"})"});
  hosted_.send_on_socket({.data = ""});
  ASSERT_TRUE(account::testing::eventually([&] { return heard().size() == 2; }));
  EXPECT_EQ(heard()[0], (core::Json{{"kind", "message"}, {"data", R"({"type":"partial","text":"hé"})"}}));
  EXPECT_EQ(heard()[1], (core::Json{{"kind", "message"}, {"data", ""}}));
}

TEST_F(LiveVoiceSockets, PingsEveryTwentySecondsWhileFramesFlowBothWays) {
  const std::uint32_t id = open();
  // The relay must already be waiting on the manual clock, or the first advance could come before
  // its 20 s began.
  ASSERT_TRUE(account::testing::eventually([&] { return live_clock.pending_waits() == 1; }));
  for (std::size_t round = 1; round <= 4; ++round) {
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(send(id, "frame").has_value());
      hosted_.send_on_socket({.data = "answer"});
    }
    // 19 s and then 1 s make up one interval, so the ping is tested on both sides of its due time.
    tick(19s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(hosted_.socket_pings(), round - 1) << "no ping before its 20 s";
    tick(1s);
    ASSERT_TRUE(account::testing::eventually([&] { return hosted_.socket_pings() == round; }));
  }
  ASSERT_TRUE(account::testing::eventually([&] { return heard().size() >= 12; }));
  // Four rounds of three answers each. The rounds cover 80 s, past the idle limit of 60 s, so the
  // socket lives on only because incoming items renew it.
  EXPECT_EQ(heard().size(), 12u);
  EXPECT_EQ(closed_events(), 0u) << "a flow of frames ends nothing";
}

TEST_F(LiveVoiceSockets, ASilentServiceEndsAtTheFirstTickSixtySecondsAfterItsLastFrame) {
  script({.protocol = "tavren-live", .silent = true});
  open();
  ASSERT_TRUE(account::testing::eventually([&] { return live_clock.pending_waits() == 1; }));
  tick(5s);
  hosted_.send_on_socket({.data = "last words"});
  // The frame must be taken in while the clock reads 5 s, since the silence is counted from that
  // moment.
  ASSERT_TRUE(account::testing::eventually([&] { return heard().size() == 1; }));
  tick(15s);  // 20 s: a ping, unanswered
  tick(20s);  // 40 s
  tick(20s);  // 60 s: 55 s of silence
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(closed_events(), 0u);
  // `tick` would wait for the socket to wait on the clock again, which an ended socket never does,
  // so the clock is moved directly.
  live_clock.advance(20s);  // 80 s: 75 s of silence
  EXPECT_EQ(closed_code(), 1006);
  EXPECT_TRUE(all_released());
}

TEST_F(LiveVoiceSockets, CloseAllEndsEverySocketWithNormalClosure) {
  open("voice-live/a");
  open("voice-live/b");
  // Two sockets use up both permits, so `all_released` shows that each task gave its own back.
  sockets->close_all();
  EXPECT_EQ(closed_code("voice-live/a"), 1000);
  EXPECT_EQ(closed_code("voice-live/b"), 1000);
  EXPECT_TRUE(all_released());
}

TEST_F(LiveVoiceSockets, ANewDocumentLeavesTheClosedEventUndelivered) {
  const std::uint32_t id = open();
  hosted_.send_on_socket({.data = "before"});
  ASSERT_TRUE(account::testing::eventually([&] { return heard().size() == 1; }));
  channels->new_document();
  // This frame makes the relay try the front end; the failed send is what ends the socket.
  hosted_.send_on_socket({.data = "after"});
  EXPECT_TRUE(all_released()) << "the socket ended (1001) when its page was gone";
  // The page records even sends it fails, so a count of 1 shows that neither "after" nor "closed"
  // got as far as the page.
  EXPECT_EQ(heard().size(), 1u);
  // The entry is gone from the registry by now, and a send to its id gets the command error.
  EXPECT_EQ(send(id, "x"), std::unexpected(domain::CommandFailure(
                               domain::CommandError{"voice_unavailable", "The Live connection closed."})));
}

}  // namespace
}  // namespace vz::voice
