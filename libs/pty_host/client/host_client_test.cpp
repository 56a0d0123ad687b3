/*
 * Runs a HostClient against a FakeHost in the same process, both on one io_context that turns only
 * while a test drives it. A test starts the host on a temporary data directory, connects through
 * that directory, scripts answers or stream frames, and turns the loop until a visible condition
 * holds. The clock is manual, so a timeout comes only when a test advances it. Events go through
 * the client's sink into a log, which the tests compare with the expected order.
 */
#include "libs/pty_host/client/host_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/core/clock.hpp"
#include "libs/pty_host/client/host_socket.hpp"
#include "libs/pty_host/client/testing/fake_host.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::pty {
namespace {

namespace asio = boost::asio;
using testing::Answer;
using testing::FakeHost;
using testing::HelloAnswer;
using vz::testing::run_to_completion;
using vz::testing::TempDir;

// Reading the error of a result that holds a value is undefined, so an unexpected success is
// recorded as a failure and answered with a placeholder Io error. A caller that expects Io still
// fails, through the EXPECT_FALSE.
template <typename T>
ClientError error_of(const ClientResult<T>& result) {
  EXPECT_FALSE(result.has_value()) << "expected an error";
  if (result.has_value()) return ClientError::of(ClientErrorKind::Io);
  return result.error();
}

// Posting puts the rest of the coroutine behind the handlers that are already queued, so other
// coroutines get a turn. It does not wait for time or for I/O.
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Lets the loop turn until `ready` holds; fails the test after many turns.
template <typename Ready>
asio::awaitable<bool> turn_until(Ready ready) {
  // The limit counts turns, not time, so a condition that never comes true fails the test instead
  // of hanging it. `ready` is tested before the yield, so a condition that already holds costs no
  // turn.
  for (int i = 0; i < 200'000; ++i) {
    if (ready()) co_return true;
    co_await yield();
  }
  // This failure is not fatal: the test goes on, which is why callers check sizes with ASSERT
  // before they index into events or requests.
  ADD_FAILURE() << "condition never held";
  co_return false;
}

// Only the last byte is set, so session(1) is 00000000-0000-0000-0000-000000000001, the id spelled
// out in the JSON of the malformed frame test.
core::Uuid session(std::uint8_t n) {
  core::Uuid::ByteArray bytes{};
  bytes[15] = n;
  return core::Uuid(bytes);
}

// The length comes from the view and not from a terminator, so zero bytes inside the text are
// kept. The four-byte zero length frame below needs that.
core::Bytes bytes_of(std::string_view text) {
  auto view = core::as_bytes(text);
  return core::Bytes(view.begin(), view.end());
}

Frame chunk(const core::Uuid& id, std::uint64_t seq, std::string_view text = "x") {
  return Frame{Frame::Data{id, seq, bytes_of(text)}};
}

class HostClientTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE returns from the enclosing function without a value, so this helper has to stay
  // void.
  void start_host(FakeHost::Options options = {}) {
    auto started = FakeHost::start(io.get_executor(), data_dir(), options);
    ASSERT_TRUE(started) << started.error().describe();
    host = *started;
  }

  // A directory below the temporary one, so that a test with several rounds can delete it whole
  // and start the next host afresh while `dir` stays.
  std::filesystem::path data_dir() const { return dir.path() / "pty-host"; }

  // Connecting by data directory makes each test also cover reading the token and finding the
  // socket.
  ClientResult<HostClient::Connected> connect(ConnectOptions options = {}) {
    return run_to_completion(io, HostClient::connect_data_dir(data_dir(), options, clock));
  }

  HostClient::Connected connected(ConnectOptions options = {}) {
    auto result = connect(options);
    EXPECT_TRUE(result) << (result ? "" : result.error().describe());
    return std::move(*result);
  }

  // The loop moves only inside such a call. Frames sent and coroutines spawned between two calls
  // make no progress until the next one.
  template <typename T>
  T run(asio::awaitable<T> operation) {
    return run_to_completion(io, std::move(operation));
  }

  // Advances the clock by `by` once something waits on it.
  void advance_when_waiting(std::chrono::steady_clock::duration by) {
    // Spawned and not awaited, because the caller goes on to block in the very operation that
    // should time out. It must therefore be called before that operation. Advancing before the
    // client has begun to wait would not count towards its limit, hence the check of
    // pending_waits.
    asio::co_spawn(
        io,
        [this, by]() -> asio::awaitable<void> {
          co_await turn_until([this] { return clock.pending_waits() > 0; });
          clock.advance(by);
        },
        asio::detached);
  }

  // What a client's sink was given, in order.
  struct EventLog {
    std::vector<HostEvent> events;
    std::size_t size() const { return events.size(); }
    // Looks at the last event only: anything delivered after the Disconnected event would make
    // this false again, and the waiting test would fail.
    bool closed() const { return !events.empty() && std::holds_alternative<DisconnectedEvent>(events.back().value); }
  };

  // The sink shares ownership of the log, so it may outlive the test's own pointer. Call this once
  // per client, as deliver_events allows only one sink.
  std::shared_ptr<EventLog> deliver(const HostClient& client) {
    auto log = std::make_shared<EventLog>();
    client.deliver_events([log](HostEvent event) { log->events.push_back(std::move(event)); });
    return log;
  }

  // Leaves the log empty, so a later wait on size() or closed() counts only events that came after
  // the drain.
  std::vector<HostEvent> drain(EventLog& log) { return std::exchange(log.events, {}); }

  // Members are destroyed in reverse order: the fixture lets go of the host before the loop it was
  // started on, and the directory goes last.
  TempDir dir;
  asio::io_context io;
  core::ManualClock clock;
  std::shared_ptr<FakeHost> host;
};

// The control connection is greeted first, so a row's stream answer matters only when its control
// answer is accepted. Another minor version connects; another major fails as Protocol on either
// connection.
TEST_F(HostClientTest, HandshakeAnswersDecideTheConnection) {
  const struct {
    const char* what;
    HelloAnswer control;
    HelloAnswer stream;
    std::optional<ClientErrorKind> error;
  } cases[] = {
      {"normal", HelloAnswer::Normal, HelloAnswer::Normal, std::nullopt},
      {"another minor", HelloAnswer::Minor7, HelloAnswer::Normal, std::nullopt},
      {"another major", HelloAnswer::Major2, HelloAnswer::Normal, ClientErrorKind::Protocol},
      {"closed", HelloAnswer::Close, HelloAnswer::Normal, ClientErrorKind::Closed},
      {"not a message", HelloAnswer::Garbage, HelloAnswer::Normal, ClientErrorKind::Protocol},
      {"data frame", HelloAnswer::DataFrame, HelloAnswer::Normal, ClientErrorKind::Protocol},
      {"stream closed", HelloAnswer::Normal, HelloAnswer::Close, ClientErrorKind::Closed},
      {"stream of another major", HelloAnswer::Normal, HelloAnswer::Major2, ClientErrorKind::Protocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous round's host left behind, so that this round's client can only find
    // the new host.
    std::filesystem::remove_all(data_dir());
    start_host({.control_hello = c.control, .stream_hello = c.stream});
    auto result = connect();
    if (!c.error) {
      ASSERT_TRUE(result) << result.error().describe();
      // The fake host lives in the test process, so the pid it reports is the test's own.
      EXPECT_EQ(result->client.host_pid(), ::getpid());
      EXPECT_FALSE(result->client.disconnected());
      result->client.close();
    } else {
      EXPECT_EQ(error_of(result).kind, *c.error);
    }
    host.reset();
  }
}

// The advance equals the default request_timeout of 5 seconds, so a wait that has just reached its
// limit must already count as expired. No real time passes.
TEST_F(HostClientTest, SilentHostTimesOutOnTheClock) {
  start_host({.control_hello = HelloAnswer::Silent});
  advance_when_waiting(std::chrono::seconds(5));
  EXPECT_EQ(error_of(connect()).kind, ClientErrorKind::Timeout);
}

TEST_F(HostClientTest, NoTokenOrNoSocketIsAnIoError) {
  EXPECT_EQ(error_of(connect()).kind, ClientErrorKind::Io);  // no host.token
  start_host();
  host->stop();
  // stop() may take some turns to have effect; connecting while the listener is still open would
  // not test the refused case.
  run(turn_until([&] { return !host->listening(); }));
  auto result = connect();  // the token is there, nobody listens
  EXPECT_EQ(error_of(result).kind, ClientErrorKind::Io);
}

// The ids start at 1 for the first call, so the two hellos use none and do not show up in
// requests().
TEST_F(HostClientTest, RequestsAreNumberedFromOneAndWrittenAsTheCodecSays) {
  start_host();
  auto [client] = connected();
  EXPECT_TRUE(run(client.kill_all()));
  EXPECT_TRUE(run(client.detach(std::nullopt)));
  EXPECT_TRUE(run(client.set_persistence(false)));
  auto requests = host->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].id, 1u);
  EXPECT_EQ(requests[0].call.kind(), CallOp::KillAll);
  EXPECT_EQ(requests[1].id, 2u);
  EXPECT_EQ(requests[1].call, Call{DetachCall{{std::nullopt}}});
  EXPECT_EQ(requests[2].id, 3u);
  EXPECT_EQ(requests[2].call, Call{SetPersistenceCall{{false}}});
  // Pins the text on the wire: a detach without a session is written as an explicit null, not by
  // leaving the key out.
  EXPECT_EQ(encode_message(ClientMessage{requests[1]}).value(),
            R"({"type":"request","body":{"id":2,"call":{"op":"detach","args":{"sessionId":null}}}})");
}

TEST_F(HostClientTest, RepliesOfTheWrongKindAndHostErrorsFailTheCall) {
  start_host();
  // Two well-formed replies of a kind the call does not expect, and one error from the host. Each
  // answers the right id, so only the call is at fault and the connection can stay up.
  host->set_responder([](const Request& request) {
    if (request.call.kind() == CallOp::SetPersistence) return Answer::ok(Reply{SessionsReply{}});
    if (request.call.kind() == CallOp::Attach) return Answer::ok(Reply{AckReply{}});
    if (request.call.kind() == CallOp::Kill) return Answer::error(HostError::no_such_session());
    return testing::default_answer(request.call, 1);
  });
  auto [client] = connected();
  EXPECT_EQ(error_of(run(client.set_persistence(true))).kind, ClientErrorKind::Protocol);
  EXPECT_EQ(error_of(run(client.attach(session(1), false))).kind, ClientErrorKind::Protocol);
  auto killed = run(client.kill(session(1)));
  ASSERT_EQ(error_of(killed).kind, ClientErrorKind::Host);
  // The host's error has to reach the caller unchanged, not just as the kind Host.
  EXPECT_EQ(killed.error().host, HostError::no_such_session());
  // None of these ends the client.
  EXPECT_FALSE(client.disconnected());
  EXPECT_TRUE(run(client.call(Call{ListCall{}})));
}

// Base64 turns every 3 bytes into 4 characters, so 3,200,000 bytes become 4,266,668, above the
// 4,194,304 of 4 MiB. The client must find this out before it writes anything, since part of a
// frame would spoil the connection for later calls.
TEST_F(HostClientTest, ARequestTooLargeForAFrameIsNeverSent) {
  start_host();
  auto [client] = connected();
  // 3.2 MB of input is more than 4 MiB of base64.
  auto result = run(client.write(session(1), core::Bytes(3'200'000, 'x'), false));
  EXPECT_EQ(error_of(result).kind, ClientErrorKind::Protocol);
  EXPECT_TRUE(host->requests().empty());
  EXPECT_FALSE(client.disconnected());
  // The next request still goes out, with the next id.
  EXPECT_TRUE(run(client.call(Call{ListCall{}})));
  ASSERT_EQ(host->requests().size(), 1u);
  // The refused write had already taken id 1. Ids therefore rise but may have gaps, and the host
  // cannot count on consecutive ones.
  EXPECT_EQ(host->requests()[0].id, 2u);
}

// Request 1 asks for the status but is answered late with a sessions reply. Because the kinds
// differ, a reply handed to the wrong call would show in the final check.
TEST_F(HostClientTest, ALateReplyIsDroppedAfterTheTimeout) {
  start_host();
  host->set_responder([](const Request& request) {
    if (request.id == 1) return Answer::silence();
    return testing::default_answer(request.call, 1);
  });
  auto [client] = connected();
  // Set up after connecting, so that the wait it finds is the call's and not one of a hello.
  advance_when_waiting(std::chrono::seconds(5));
  EXPECT_EQ(error_of(run(client.call(Call{StatusCall{}}))).kind, ClientErrorKind::Timeout);
  // The answer to request 1 comes now; request 2 must still get its own.
  host->respond(1, Outcome(Reply{SessionsReply{}}));
  // Nobody waits for id 1 any more. The client must skip that reply without treating it as a
  // broken protocol, or this call would fail as Disconnected.
  auto reply = run(client.call(Call{StatusCall{}}));
  ASSERT_TRUE(reply) << reply.error().describe();
  EXPECT_EQ(reply->kind(), ReplyKind::Status);
}

TEST_F(HostClientTest, AMalformedControlFrameDisconnectsEveryCall) {
  // The first two cannot be read as a message. The last two are an event and output, which belong
  // to the stream connection and are refused on this one.
  const core::Bytes broken[] = {
      bytes_of(std::string("\0\0\0\0", 4)),                 // zero length
      encode_json_frame(R"({"type":"response"})").value(),  // not a message
      encode_json_frame(
          R"({"type":"event","body":{"event":"resync","data":{"session_id":"00000000-0000-0000-0000-000000000001"}}})")
          .value(),
      encode_data_frame(session(1), 1, bytes_of("x")).value(),  // output on the control connection
  };
  for (const auto& bytes : broken) {
    std::filesystem::remove_all(data_dir());
    start_host();
    // With no answer from the host, only the broken frame can end the waiting call.
    host->set_responder([](const Request&) { return Answer::silence(); });
    auto [client] = connected();
    auto events = deliver(client);
    std::optional<ClientResult<Reply>> waiting;
    // The coroutine holds its own copy of the handle; both copies share one connection state.
    asio::co_spawn(
        io, [&, c = client]() -> asio::awaitable<void> { waiting = co_await c.call(Call{ListCall{}}); },
        asio::detached);
    // The request must have arrived before the broken frame is sent. Otherwise the call might
    // start on a client that is already disconnected, which is the separate case checked further
    // down.
    run(turn_until([&] { return host->requests().size() == 1; }));
    host->send_control_bytes(bytes);
    run(turn_until([&] { return waiting.has_value(); }));
    EXPECT_EQ(error_of(*waiting).kind, ClientErrorKind::Disconnected);
    EXPECT_TRUE(client.disconnected());
    EXPECT_EQ(error_of(run(client.call(Call{ListCall{}}))).kind, ClientErrorKind::Disconnected);
    EXPECT_EQ(host->requests().size(), 1u);  // nothing was sent
    run(turn_until([&] { return events->closed(); }));
    auto all = drain(*events);
    // Both connections end here, yet the sink is told once.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], HostEvent{DisconnectedEvent{}});
    host.reset();
  }
}

// The host's resync arrives as a LagEvent; the other frames keep their content. Five kinds in one
// run also show that output and events share a single order.
TEST_F(HostClientTest, StreamFramesBecomeEventsInOrder) {
  start_host();
  auto [client] = connected();
  auto events = deliver(client);
  host->send_stream(chunk(session(1), 1, "hi"));
  host->send_stream_event(Event{ResyncEvent{session(1)}});
  host->send_stream_event(Event{ExitedEvent{session(1), 1, TerminalExitStatus{0, std::nullopt}}});
  host->send_stream_event(Event{HandedBackEvent{session(2), std::nullopt}});
  host->send_stream_event(Event{HookRequestEvent{7, bytes_of("POST /t/x")}});
  run(turn_until([&] { return events->size() == 5; }));
  auto all = drain(*events);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0], (HostEvent{OutputEvent{session(1), 1, bytes_of("hi")}}));
  EXPECT_EQ(all[1], HostEvent{LagEvent{session(1)}});
  EXPECT_EQ(all[2], (HostEvent{ExitedEvent{session(1), 1, TerminalExitStatus{0, std::nullopt}}}));
  EXPECT_EQ(all[3], (HostEvent{HandedBackEvent{session(2), std::nullopt}}));
  EXPECT_EQ(all[4], (HostEvent{HookRequestEvent{7, bytes_of("POST /t/x")}}));

  // A response on the stream connection breaks the protocol.
  host->send_stream_bytes(
      encode_json_frame(R"({"type":"response","body":{"id":1,"outcome":{"ok":{"kind":"ack"}}}})").value());
  run(turn_until([&] { return events->closed(); }));
  // The first five events were drained above, so the log holds just the end, and the stray
  // response itself leaves no event.
  EXPECT_EQ(drain(*events), std::vector<HostEvent>{HostEvent{DisconnectedEvent{}}});
  EXPECT_TRUE(client.disconnected());
}

// The same arguments give equal snapshots, so a test can compare the one the host sent with the
// one in the event.
Snapshot snapshot_of(const core::Uuid& id, std::uint64_t seq) {
  Snapshot snapshot;
  snapshot.session_id = id;
  snapshot.seq = seq;
  snapshot.alive = true;
  snapshot.screen = bytes_of("screen");
  return snapshot;
}

// Keeps the order and any repeats, so output that is delivered twice or out of order shows up in
// the comparison.
std::vector<std::uint64_t> output_seqs(const std::vector<HostEvent>& events, const core::Uuid& id) {
  std::vector<std::uint64_t> out;
  for (const auto& event : events) {
    if (const auto* output = std::get_if<OutputEvent>(&event.value); output && output->session_id == id) {
      out.push_back(output->seq);
    }
  }
  return out;
}

// In the first round chunks 5 to 12 arrive during the attach and the snapshot has seq 9, so 5 to 9
// are dropped and 10, 11 and 12 follow it. In the second the attach fails, and with no snapshot to
// cover them all eight held chunks are released.
TEST_F(HostClientTest, AttachLinesUpTheSnapshotWithTheLiveOutput) {
  start_host();
  // Attach gets no automatic answer, so the test can send chunks while the call is in flight and
  // then respond itself.
  host->set_responder([](const Request& request) {
    if (request.call.kind() == CallOp::Attach) return Answer::silence();
    return testing::default_answer(request.call, 1);
  });
  auto [client] = connected();
  auto events = deliver(client);
  const core::Uuid a = session(1);
  const core::Uuid marker = session(2);

  for (bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds ? "attached" : "attach failed");
    std::optional<ClientResult<Snapshot>> attached;
    asio::co_spawn(
        io, [&, c = client]() -> asio::awaitable<void> { attached = co_await c.attach(a, false); }, asio::detached);
    // Reading the count after co_spawn is fine: the loop is not turning, so the attach has sent
    // nothing yet.
    const std::size_t before = host->requests().size();
    run(turn_until([&] { return host->requests().size() == before + 1; }));
    // The failing round starts at 20, above the floor of 9 that the first round left. Lower
    // numbers would be dropped as old output and hide whether held chunks are released.
    const std::uint64_t first = succeeds ? 5 : 20;
    for (std::uint64_t seq = first; seq <= first + 7; ++seq) host->send_stream(chunk(a, seq));
    // Once the marker of another session is queued, every chunk before it
    // has reached the client.
    host->send_stream_event(Event{ResyncEvent{marker}});
    // One event, although eight chunks were sent before it: the chunks are being held back, while
    // another session's event passes straight through.
    run(turn_until([&] { return events->size() == 1; }));
    host->respond(host->requests().back().id, succeeds ? Outcome(Reply{AttachedReply{snapshot_of(a, 9)}})
                                                       : Outcome(std::unexpected(HostError::no_such_session())));
    run(turn_until([&] { return attached.has_value(); }));
    auto all = drain(*events);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0], HostEvent{LagEvent{marker}});
    if (succeeds) {
      ASSERT_TRUE(*attached);
      // The marker, the snapshot and the three newer chunks.
      ASSERT_EQ(all.size(), 5u);
      EXPECT_EQ(all[1], HostEvent{AttachedEvent{snapshot_of(a, 9)}});
      EXPECT_EQ(output_seqs(all, a), (std::vector<std::uint64_t>{10, 11, 12}));
    } else {
      EXPECT_EQ(error_of(*attached).kind, ClientErrorKind::Host);
      EXPECT_EQ(output_seqs(all, a), (std::vector<std::uint64_t>{20, 21, 22, 23, 24, 25, 26, 27}));
    }
  }

  // After the snapshot of seq 9, older output is dropped but an exit is not.
  host->send_stream(chunk(a, 8));
  host->send_stream_event(Event{ExitedEvent{a, 8, TerminalExitStatus{}}});
  // The exit was sent after chunk 8, so once it is here the chunk has been read and dropped. This
  // also shows that the failed attach did not clear the floor.
  run(turn_until([&] { return events->size() == 1; }));
  auto late = drain(*events);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ExitedEvent>(late[0].value));

  // A route that ended forgets the floor: a new session under the same id
  // starts its output from 1 again.
  client.drop_floor(a);
  host->send_stream(chunk(a, 1));
  run(turn_until([&] { return events->size() == 1; }));
  EXPECT_EQ(output_seqs(drain(*events), a), std::vector<std::uint64_t>{1});
}

TEST_F(HostClientTest, TheStreamIsReadOnceASinkTakesItAndNothingIsHeldBetween) {
  start_host();
  auto [client] = connected();
  // Twelve chunks of 1 MiB are meant to be more than the socket buffers hold, so that frames the
  // client does not read stay visible as unsent on the host.
  constexpr std::size_t kChunk = 1 << 20;
  constexpr std::uint64_t kFrames = 12;
  const std::string text(kChunk, 'y');
  for (std::uint64_t seq = 1; seq <= kFrames; ++seq) host->send_stream(chunk(session(1), seq, text));
  // Without a sink the host keeps its backlog.
  for (int i = 0; i < 2000; ++i) run(yield());
  // A client that read ahead without a sink would let the host empty its backlog during those
  // turns.
  EXPECT_GT(host->unsent_stream_frames(), 0u);

  // With one, every frame reaches it as it is read, in order, once, though
  // nobody takes anything from a queue.
  auto events = deliver(client);
  run(turn_until([&] { return events->size() == kFrames; }));
  std::vector<std::uint64_t> seqs = output_seqs(events->events, session(1));
  ASSERT_EQ(seqs.size(), kFrames);
  for (std::uint64_t i = 0; i < kFrames; ++i) EXPECT_EQ(seqs[i], i + 1);
  EXPECT_EQ(host->unsent_stream_frames(), 0u);
}

TEST_F(HostClientTest, CloseEndsTheClientWithOneDisconnectedEvent) {
  // A sink given before the close, and one given only after it.
  for (bool sink_first : {true, false}) {
    SCOPED_TRACE(sink_first ? "sink first" : "sink after the close");
    std::filesystem::remove_all(data_dir());
    start_host();
    auto [client] = connected();
    std::shared_ptr<EventLog> events;
    if (sink_first) events = deliver(client);
    client.close();
    EXPECT_TRUE(client.disconnected());
    // A call after the close fails at once; the empty request list at the end of the round
    // confirms that it never reached the host.
    EXPECT_EQ(error_of(run(client.call(Call{ListCall{}}))).kind, ClientErrorKind::Disconnected);
    if (!sink_first) {
      for (int i = 0; i < 200; ++i) run(yield());  // the control reader sees the end first
      events = deliver(client);
    }
    run(turn_until([&] { return events->closed(); }));
    // closed() is true from the first Disconnected event. These extra turns give a second one,
    // from the other reader, the chance to appear and fail the comparison.
    for (int i = 0; i < 100; ++i) run(yield());
    EXPECT_EQ(events->events, std::vector<HostEvent>{HostEvent{DisconnectedEvent{}}});
    EXPECT_TRUE(host->requests().empty());
    host.reset();
  }
}

TEST_F(HostClientTest, AStoppedSinkGetsNothingMore) {
  start_host();
  auto [client] = connected();
  auto events = deliver(client);
  host->send_stream(chunk(session(1), 1));
  run(turn_until([&] { return events->size() == 1; }));
  client.stop_events();
  host->send_stream(chunk(session(1), 2));
  // Waits until chunk 2 has left the host, so that its absence from the log comes from stop_events
  // and not from a frame that was never sent.
  run(turn_until([&] { return host->unsent_stream_frames() == 0; }));
  client.close();
  for (int i = 0; i < 200; ++i) run(yield());
  EXPECT_EQ(output_seqs(events->events, session(1)), std::vector<std::uint64_t>{1});
  // Even the final Disconnected event is withheld once the sink is stopped.
  EXPECT_FALSE(events->closed());
}

// The router's sink starts an attach from inside a delivery (a resync); the
// client must take that call and line its events up as usual.
TEST_F(HostClientTest, ASinkMayCallBackIntoTheClient) {
  start_host();
  auto [client] = connected();
  const core::Uuid a = session(1);
  host->set_responder([&](const Request& request) {
    if (request.call.kind() == CallOp::Attach) return Answer::ok(Reply{AttachedReply{snapshot_of(a, 3)}});
    return testing::default_answer(request.call, 1);
  });
  std::vector<HostEvent> seen;
  std::optional<ClientResult<Snapshot>> attached;
  // The sink refers to `seen` and `attached` by reference and also holds a copy of the client.
  // Declared after both, this guard is destroyed first, also when an ASSERT leaves the test early,
  // so the sink is gone before the locals it uses.
  struct StopEvents {
    HostClient client;
    ~StopEvents() { client.stop_events(); }
  } stop{client};
  client.deliver_events([&, c = client](HostEvent event) {
    if (std::holds_alternative<LagEvent>(event.value)) {
      // The sink must not wait, so it only starts the attach and returns; the call itself runs in
      // later turns of the loop.
      asio::co_spawn(
          io, [&, c]() -> asio::awaitable<void> { attached = co_await c.attach(a, false); }, asio::detached);
    }
    // Comes last because it moves the event away; the check above still needs its value.
    seen.push_back(std::move(event));
  });
  host->send_stream_event(Event{ResyncEvent{a}});
  // The attach is over before chunks 3 and 4 are sent, so here the floor left by the snapshot
  // drops chunk 3, not the holding back during the call.
  run(turn_until([&] { return attached.has_value(); }));
  host->send_stream(chunk(a, 3));
  host->send_stream(chunk(a, 4));
  run(turn_until([&] { return output_seqs(seen, a).size() == 1; }));
  ASSERT_TRUE(*attached);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], HostEvent{LagEvent{a}});
  EXPECT_EQ(seen[1], HostEvent{AttachedEvent{snapshot_of(a, 3)}});
  EXPECT_EQ(output_seqs(seen, a), std::vector<std::uint64_t>{4});
}

// The caller sees Disconnected and not Io, although it is the connection that failed under the
// call.
TEST_F(HostClientTest, AHostThatGoesAwayFailsTheWaitingCall) {
  start_host();
  host->set_responder([](const Request&) { return Answer::silence(); });
  auto [client] = connected();
  auto events = deliver(client);
  std::optional<ClientResult<Reply>> waiting;
  asio::co_spawn(
      io, [&, c = client]() -> asio::awaitable<void> { waiting = co_await c.call(Call{StatusCall{}}); },
      asio::detached);
  run(turn_until([&] { return host->requests().size() == 1; }));
  host->stop();
  // Waits for both outcomes, since the test does not rely on which of them comes first.
  run(turn_until([&] { return waiting.has_value() && events->closed(); }));
  EXPECT_EQ(error_of(*waiting).kind, ClientErrorKind::Disconnected);
  EXPECT_EQ(drain(*events), std::vector<HostEvent>{HostEvent{DisconnectedEvent{}}});
}

}  // namespace
}  // namespace vz::pty
