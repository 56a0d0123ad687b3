/*
 * Drives the router against an in-process fake host on a single event loop that the tests turn by
 * hand. Events enter either through direct calls on the router or through a pumped client
 * connection, and come out of the output queues that registering a route hands back. Tests take
 * events from those queues and compare sequence numbers, text and exit statuses, while the fake
 * host's request log shows which attach and hook-reply calls the router made. Background work
 * moves when the loop is turned, so an effect is awaited with a condition, and an absence is
 * checked after a fixed number of turns. Time comes from manual clocks.
 */
#include "terminals/terminal_host/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/core/log.hpp"
#include "libs/pty_host/client/testing/fake_host.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::terminals {
namespace {

namespace asio = boost::asio;
using pty::testing::Answer;
using pty::testing::FakeHost;
using vz::testing::run_to_completion;
using vz::testing::TempDir;

// The number lands in the last of the sixteen bytes, so different numbers give different ids; 0
// would give the all-zero id.
core::Uuid route_session(std::uint8_t n) {
  core::Uuid::ByteArray bytes{};
  bytes[15] = n;
  return core::Uuid(bytes);
}

core::Bytes bytes_of(std::string_view text) {
  auto view = core::as_bytes(text);
  return core::Bytes(view.begin(), view.end());
}

std::string text_of(const core::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Resumes behind the handlers already queued on the loop, so running it once gives them a turn.
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// A flattened queue event that compares easily: exactly one of `output` and `exit` is set.
struct Seen {
  std::uint64_t seq;
  std::optional<std::string> output;
  std::optional<pty::TerminalExitStatus> exit;
};

Seen seen(const pty::TerminalOutputEvent& event) {
  if (const auto* out = std::get_if<pty::TerminalOutputEvent::Output>(&event.payload)) {
    return {event.sequence, text_of(out->bytes), std::nullopt};
  }
  // std::get throws on a payload that is neither output nor exit, so an unexpected kind fails the
  // test instead of passing as an empty event.
  return {event.sequence, std::nullopt, std::get<pty::TerminalOutputEvent::Exited>(event.payload).status};
}

pty::Snapshot snapshot_of(const core::Uuid& id, bool alive = true, std::optional<pty::TerminalExitStatus> exit = {}) {
  pty::Snapshot snapshot;
  snapshot.session_id = id;
  // Set far from the routes' own small counters, so a replay numbered from the snapshot would show
  // up in the sequence checks.
  snapshot.seq = 1000;
  snapshot.alive = alive;
  snapshot.exit = std::move(exit);
  snapshot.screen = bytes_of("SCREEN");
  return snapshot;
}

// The members are declared in dependency order: destruction runs in reverse, so the fixture's
// reference to the router goes before the clock and the loop it was created with.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeHost::start(io.get_executor(), dir.path() / "pty-host", {});
    ASSERT_TRUE(started);
    host = *started;
    // The host must already be started here, since the client connects through the same data
    // directory.
    auto connected = run_to_completion(io, pty::HostClient::connect_data_dir(dir.path() / "pty-host", {}, clock));
    ASSERT_TRUE(connected);
    client = connected->client;
    router = Router::create(io.get_executor(), clock);
  }

  void TearDown() override {
    // Background tasks are cancelled while the client they may be calling is still open.
    router->shutdown();
    client.close();
  }

  void start_pump(std::uint64_t generation = 1) {
    // The coroutine starts when the loop next turns, and `client` is copied into the pump at that
    // moment. Routes registered right after this call are therefore in place before the first
    // event is read.
    asio::co_spawn(
        io,
        [this, generation]() -> asio::awaitable<void> {
          pump_result = co_await router->pump(client, generation);
          pump_done = true;
        },
        asio::detached);
  }

  // Turns the loop until `ready` holds (a stuck test fails instead of hanging).
  template <typename Ready>
  void turn_until(Ready ready) {
    // The condition is evaluated once more after it first holds, so one with side effects, such as
    // draining a queue into a vector, must stay true when called again.
    for (int i = 0; i < 200'000 && !ready(); ++i) run_to_completion(io, yield());
    // A fatal assertion leaves just this helper and the test body runs on, which is why callers
    // check sizes again before they index.
    ASSERT_TRUE(ready()) << "condition never held";
  }
  // For checks that something did not happen: it gives background tasks 200 turns to show
  // themselves, a generous bound and not a proof.
  void settle() {
    for (int i = 0; i < 200; ++i) run_to_completion(io, yield());
  }

  // The count runs from the start of the fake host, so tests that loop over cases compare against
  // a number taken beforehand.
  std::size_t calls_of(pty::CallOp op) const {
    std::size_t n = 0;
    for (const auto& request : host->requests()) n += request.call.kind() == op ? 1 : 0;
    return n;
  }

  // Takes what is queued now without waiting. Taking also makes room, which can let a resync that
  // waits on a full queue go on.
  std::vector<Seen> drain(pty::OutputQueue& queue) {
    std::vector<Seen> out;
    while (auto taken = queue.try_take()) out.push_back(seen(taken->event));
    return out;
  }

  TempDir dir;
  asio::io_context io;
  core::ManualClock clock;
  std::shared_ptr<FakeHost> host;
  pty::HostClient client;
  std::shared_ptr<Router> router;
  // The outer optional is empty until the pump returns; the inner one is the pump's own result,
  // empty when the application closed the connection.
  std::optional<std::optional<std::vector<core::Uuid>>> pump_result;
  bool pump_done = false;
};

TEST_F(RouterTest, RoutesCountTheirOwnOutputFromZero) {
  const core::Uuid id = route_session(1);
  router->output(client, id, bytes_of("before"));  // no route: dropped
  auto ends = router->register_route(id, 1);
  ASSERT_TRUE(ends);
  EXPECT_FALSE(router->register_route(id, 1));  // the first route stays
  router->output(client, id, bytes_of("a"));
  router->output(client, id, bytes_of("b"));
  auto all = drain(*ends->output);
  ASSERT_EQ(all.size(), 2u);
  // Output dropped for want of a route used up no number: "a" is 0 and "b" is 1.
  EXPECT_EQ(all[0].seq, 0u);
  EXPECT_EQ(all[0].output, "a");
  EXPECT_EQ(all[1].seq, 1u);
  EXPECT_TRUE(router->has_routes());
  router->unregister(id);
  EXPECT_FALSE(router->has_routes());
  EXPECT_TRUE(ends->output->ended());
}

// The connection's events reach the routes as the client reads them: output
// lands in the terminal's queue in order, and the host's word that a
// terminal nobody reads any more fell behind ends that terminal's route.
TEST_F(RouterTest, TheConnectionFeedsTheTerminalsQueuesDirectly) {
  const core::Uuid id = route_session(1);
  const core::Uuid gone = route_session(2);
  start_pump();
  auto ends = router->register_route(id, 1);
  auto gone_ends = router->register_route(gone, 1);
  ASSERT_TRUE(ends && gone_ends);
  // With its reader gone, this terminal has no use for a replay, so the resync event below must
  // remove the route without asking the host for a snapshot.
  gone_ends->output->close_reader();
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    host->send_stream(pty::Frame{pty::Frame::Data{id, seq, bytes_of("out" + std::to_string(seq))}});
  }
  host->send_stream_event(pty::Event{pty::ResyncEvent{gone}});
  // The condition looks at the queue length without taking anything, so all three events are still
  // there to be drained in order.
  turn_until([&] { return ends->output->queued_events() == 3 && !router->has_route(gone); });
  auto all = drain(*ends->output);
  ASSERT_EQ(all.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    // The host numbers these frames 1 to 3, while the route hands them on as 0 to 2 from its own
    // counter.
    EXPECT_EQ(all[i].seq, i);
    EXPECT_EQ(all[i].output, "out" + std::to_string(i + 1));
  }
  EXPECT_TRUE(router->has_route(id));
  EXPECT_EQ(calls_of(pty::CallOp::Attach), 0u);
}

TEST_F(RouterTest, AFullChannelIsReplayedFromAFreshSnapshot) {
  const core::Uuid id = route_session(1);
  for (bool exit_while_resyncing : {false, true}) {
    SCOPED_TRACE(exit_while_resyncing ? "exit while resyncing" : "output resumes");
    host->set_responder([&](const pty::Request& request) {
      if (request.call.kind() == pty::CallOp::Attach)
        return Answer::ok(pty::Reply{pty::AttachedReply{snapshot_of(id)}});
      return pty::testing::default_answer(request.call, 1);
    });
    start_pump();
    // The request log is shared by both cases, so the second one starts from the attach already
    // made by the first.
    const std::size_t attaches = calls_of(pty::CallOp::Attach);
    auto ends = router->register_route(id, 1);
    ASSERT_TRUE(ends);
    // These 256 small chunks fill a queue with the default limits; nobody reads meanwhile, so the
    // next chunk is the one that finds it full.
    for (int i = 0; i < 256; ++i) router->output(client, id, bytes_of("chunk" + std::to_string(i)));
    router->output(client, id, bytes_of("lost-1"));  // full: a resync begins
    router->output(client, id, bytes_of("lost-2"));  // dropped while resyncing
    router->lag(client, id);                         // already resyncing: nothing more
    // The route is resyncing, so this exit is held back and must come out behind the replayed
    // screen.
    if (exit_while_resyncing) router->exited(id, pty::TerminalExitStatus{2, std::nullopt});
    settle();
    EXPECT_EQ(calls_of(pty::CallOp::Attach), attaches) << "no replay before the terminal takes something";

    // Takes chunk 0, which makes the room the waiting resync needs before it asks for a snapshot.
    // Asking earlier would fetch a screen that could not be queued yet.
    auto first = ends->output->try_take();  // the terminal takes one event
    ASSERT_TRUE(first);
    turn_until([&] { return calls_of(pty::CallOp::Attach) == attaches + 1; });
    const auto attach = host->requests().back();
    EXPECT_EQ(attach.call, (pty::Call{pty::AttachCall{{id, false}}}));
    // The replay lands behind what the terminal still holds.
    std::vector<Seen> all{seen(first->event)};
    // 256 chunks and one replay make 257 events. The held-back exit may arrive in the same drain,
    // so the count is a lower bound.
    turn_until([&] {
      for (auto& s : drain(*ends->output)) all.push_back(std::move(s));
      return all.size() >= 257u;
    });
    ASSERT_GE(all.size(), 257u);
    for (std::uint64_t i = 0; i < 256; ++i) {
      EXPECT_EQ(all[i].seq, i);
      EXPECT_EQ(all[i].output, "chunk" + std::to_string(i));
    }
    // The two lost chunks took no sequence number: the last chunk is 255 and the replay follows as
    // 256, whatever number the snapshot carries.
    EXPECT_EQ(all[256].seq, 256u);
    EXPECT_EQ(all[256].output, std::string(kScreenResetPrefix) + "SCREEN");
    if (exit_while_resyncing) {
      // If the earlier drain already took the exit, this holds at once; otherwise it waits for
      // event 258.
      turn_until([&] {
        for (auto& s : drain(*ends->output)) all.push_back(std::move(s));
        return all.size() == 258u;
      });
      ASSERT_EQ(all.size(), 258u);
      EXPECT_EQ(all[257].exit, (pty::TerminalExitStatus{2, std::nullopt}));
      EXPECT_TRUE(ends->output->ended());
      EXPECT_FALSE(router->has_routes());
    } else {
      // The replay has put the route back to live, so this goes straight into the queue as number
      // 257, with no loop turn in between.
      router->output(client, id, bytes_of("after"));
      auto after = drain(*ends->output);
      ASSERT_EQ(after.size(), 1u);
      EXPECT_EQ(after[0].seq, 257u);
      EXPECT_EQ(after[0].output, "after");
      // The next case registers the same id again, which would be refused while this route exists.
      // In the other branch the exit has already removed it.
      router->unregister(id);
    }
    host->set_responder({});
    // Start over on a fresh connection for the next case.
    client.close();
    // The old pump must be finished before a new one starts, and the flag is cleared so that the
    // next wait cannot be satisfied by this end.
    turn_until([&] { return pump_done; });
    pump_done = false;
    auto connected = run_to_completion(io, pty::HostClient::connect_data_dir(dir.path() / "pty-host", {}, clock));
    ASSERT_TRUE(connected);
    client = connected->client;
    router->reset_for_connection();
  }
}

TEST_F(RouterTest, AFailedReplayOrADeadSessionEndsTheTerminal) {
  // Which status the terminal ends with: a failed attach falls back to the exit held back during
  // the resync, or to an empty status when there is none; a snapshot of a dead session brings its
  // own.
  const struct {
    const char* what;
    bool attach_fails;
    std::optional<pty::TerminalExitStatus> pending;
    std::optional<pty::TerminalExitStatus> snapshot_exit;
    pty::TerminalExitStatus expected;
  } cases[] = {
      {"attach fails, exit pending", true, pty::TerminalExitStatus{5, std::nullopt}, std::nullopt,
       pty::TerminalExitStatus{5, std::nullopt}},
      {"attach fails, nothing pending", true, std::nullopt, std::nullopt, pty::TerminalExitStatus{}},
      {"snapshot of an ended session", false, std::nullopt, pty::TerminalExitStatus{0, std::nullopt},
       pty::TerminalExitStatus{0, std::nullopt}},
  };
  start_pump();
  std::uint8_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const core::Uuid id = route_session(++n);
    host->set_responder([&](const pty::Request& request) {
      if (request.call.kind() != pty::CallOp::Attach) return pty::testing::default_answer(request.call, 1);
      if (c.attach_fails) return Answer::error(pty::HostError::no_such_session());
      return Answer::ok(pty::Reply{pty::AttachedReply{snapshot_of(id, false, c.snapshot_exit)}});
    });
    auto ends = router->register_route(id, 1);
    ASSERT_TRUE(ends);
    // The queue is empty and so has room, and the resync can attach without the terminal taking
    // anything first.
    router->lag(client, id);
    if (c.pending) router->exited(id, *c.pending);
    std::vector<Seen> all;
    turn_until([&] {
      for (auto& s : drain(*ends->output)) all.push_back(std::move(s));
      return !all.empty() && all.back().exit.has_value();
    });
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().exit, c.expected);
    EXPECT_EQ(all.size(), c.attach_fails ? 1u : 2u);  // a replay precedes the exit of a dead session
    EXPECT_TRUE(ends->output->ended());
  }
}

TEST_F(RouterTest, SnapshotsForLiveRoutesAndRepeatedHandBacksChangeNothing) {
  const core::Uuid id = route_session(1);
  auto ends = router->register_route(id, 1);
  ASSERT_TRUE(ends);
  // A live route waits for no snapshot; replaying this one would wipe the terminal's screen and
  // repeat its contents.
  router->attached(snapshot_of(id));
  EXPECT_FALSE(ends->output->try_take());
  router->mark_handed_back(id, pty::TerminalExitStatus{7, std::nullopt});
  router->mark_handed_back(id, pty::TerminalExitStatus{9, std::nullopt});
  ASSERT_TRUE(ends->handback->get());
  // The first hand-back stays: 7 is kept and the later 9 is ignored.
  EXPECT_EQ(ends->handback->get()->agent_exit, (pty::TerminalExitStatus{7, std::nullopt}));
  // A hand-back does not end the route, so the exit is still delivered, with its own status 0 and
  // not the agent's 7.
  router->exited(id, pty::TerminalExitStatus{0, std::nullopt});
  auto all = drain(*ends->output);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].exit, (pty::TerminalExitStatus{0, std::nullopt}));
  EXPECT_FALSE(router->has_routes());
}

// A hook handler whose behaviour a case picks.
class ScriptedHandler final : public platform::HookRelayHandler {
 public:
  // Silent waits on a value that is never set, so it leaves through cancellation alone;
  // FinishWithoutAnswer returns at once with the reply still unset.
  enum class Mode { Answer, Silent, FinishWithoutAnswer };
  explicit ScriptedHandler(Mode mode) : mode_(mode) {}
  asio::awaitable<void> handle(core::Bytes request, std::uint16_t port, platform::HookReply reply) override {
    // Recorded before the mode is looked at, so a test can tell that a handler was called even
    // when it gave no answer.
    seen_port = port;
    seen_request = text_of(request);
    if (mode_ == Mode::Answer) reply->set(bytes_of("HTTP/1.1 200 OK\r\n\r\n"));
    if (mode_ == Mode::Silent) co_await never_.wait();
  }
  std::uint16_t seen_port = 0;
  std::string seen_request;

 private:
  Mode mode_;
  core::SetOnce<bool> never_;
};

TEST_F(RouterTest, HookRequestsAreAnsweredInTime) {
  using Mode = ScriptedHandler::Mode;
  // The path picks the time limit, and a zero limit marks the cases where the answer must come
  // without the clock moving.
  const struct {
    const char* what;
    std::optional<Mode> handler;
    std::string_view path;
    std::chrono::milliseconds limit;  // 0: at once
    std::string_view answer;
  } cases[] = {
      {"no handler", std::nullopt, "/t/x", std::chrono::milliseconds(0), kFallbackHookAnswer},
      {"handler answers", Mode::Answer, "/t/x", std::chrono::milliseconds(0), "HTTP/1.1 200 OK\r\n\r\n"},
      {"handler gives up", Mode::FinishWithoutAnswer, "/u/x", std::chrono::milliseconds(0), kFallbackHookAnswer},
      {"silent handler, terminal hook", Mode::Silent, "/t/x", kHookAnswerLimitTerminal, kFallbackHookAnswer},
      {"silent handler, user hook", Mode::Silent, "/u/x", kHookAnswerLimitUser, kFallbackHookAnswer},
  };
  std::uint64_t request_id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A clock of its own, so no earlier case's timer counts as this one's.
    core::ManualClock hook_clock;
    // Declared after its clock, so this reference to the router is released first.
    auto fresh = Router::create(io.get_executor(), hook_clock);
    std::shared_ptr<ScriptedHandler> handler;
    if (c.handler) {
      handler = std::make_shared<ScriptedHandler>(*c.handler);
      fresh->install_hook_relay(handler);
    }
    const std::size_t before = calls_of(pty::CallOp::HookReply);
    fresh->hook(client, 4242, ++request_id, bytes_of("POST " + std::string(c.path) + " HTTP/1.1\r\n\r\n"));
    if (c.limit.count() > 0) {
      // The timer must be waiting on the clock before time moves. If it were set after the
      // advance, its limit would count from the later time and the answer would come too late.
      turn_until([&] { return hook_clock.pending_waits() > 0; });
      // For a terminal hook the clock goes to 799 ms, where no reply may exist yet, and the last
      // millisecond then brings the fallback at 800 ms.
      hook_clock.advance(c.limit - std::chrono::milliseconds(1));
      settle();
      EXPECT_EQ(calls_of(pty::CallOp::HookReply), before) << "answered before the limit";
      hook_clock.advance(std::chrono::milliseconds(1));
    }
    turn_until([&] { return calls_of(pty::CallOp::HookReply) == before + 1; });
    const auto reply = host->requests().back();
    // The request id differs per case, so a late reply from an earlier case cannot pass for this
    // one.
    EXPECT_EQ(reply.call, (pty::Call{pty::HookReplyCall{{request_id, bytes_of(c.answer)}}}));
    if (handler) {
      EXPECT_EQ(handler->seen_port, 4242);
    }
    fresh->shutdown();
    settle();  // the cancelled handler leaves before its clock goes
  }
}

TEST_F(RouterTest, ASecondHookHandlerAndAFailedReplyAreOnlyLogged) {
  std::vector<std::string> lines;
  // The sink writes into a local vector and the log settings are global, so both are put back
  // before the checks below and before the vector goes away.
  core::set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  const auto filter = core::log_filter();
  core::set_log_filter(core::LogFilter::Debug);
  auto first = std::make_shared<ScriptedHandler>(ScriptedHandler::Mode::Answer);
  router->install_hook_relay(first);
  // Silent on purpose: had it replaced the first handler, the first would have seen no request.
  router->install_hook_relay(std::make_shared<ScriptedHandler>(ScriptedHandler::Mode::Silent));
  // The fake host refuses every hook reply as expired.
  router->hook(client, 0, 99, bytes_of("POST /t/x HTTP/1.1\r\n\r\n"));
  turn_until([&] { return calls_of(pty::CallOp::HookReply) == 1; });
  // The host logs the request before its refusal has travelled back to the router, so more turns
  // are needed until the failure is logged.
  settle();
  core::set_log_sink({});
  core::set_log_filter(filter);
  EXPECT_FALSE(first->seen_request.empty());  // the first handler answered
  auto has = [&](std::string_view event) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(event) != std::string::npos; });
  };
  EXPECT_TRUE(has("terminal_host.hook_relay_already_installed"));
  EXPECT_TRUE(has("terminal_host.hook_reply_failed"));
}

TEST_F(RouterTest, TheEndOfAConnectionEndsOrKeepsItsRoutes) {
  enum class Close { None, Plain, Ending };
  for (Close close : {Close::None, Close::Plain, Close::Ending}) {
    SCOPED_TRACE(static_cast<int>(close));
    auto fresh = Router::create(io.get_executor(), clock);
    // The routes belong to connections 7 and 8, and ending 7 must leave the second one live.
    auto mine = fresh->register_route(route_session(1), 7);
    auto other = fresh->register_route(route_session(2), 8);
    ASSERT_TRUE(mine && other);
    if (close == Close::Plain) fresh->begin_close();
    if (close == Close::Ending) fresh->begin_close_ending(pty::TerminalExitStatus{std::nullopt, "terminated"});
    auto ended = fresh->end_connection(7);
    // Nobody asked for a close, so the session is returned for re-attachment and its queue stays
    // open.
    if (close == Close::None) {
      ASSERT_TRUE(ended);
      EXPECT_EQ(*ended, std::vector<core::Uuid>{route_session(1)});
      // Resyncing now: output waits for the re-attachment.
      fresh->output(client, route_session(1), bytes_of("dropped"));
      EXPECT_FALSE(mine->output->try_take());
      // Rebinding moves the kept route to connection 9; a session without a route is refused, not
      // created.
      EXPECT_TRUE(fresh->rebind(route_session(1), 9));
      EXPECT_FALSE(fresh->rebind(route_session(3), 9));
    } else {
      EXPECT_FALSE(ended);
      // A plain close ends the queue without an exit event, while a close with an ending puts that
      // status in as the last event.
      auto all = drain(*mine->output);
      if (close == Close::Plain) {
        EXPECT_TRUE(all.empty());
      } else {
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].exit, (pty::TerminalExitStatus{std::nullopt, "terminated"}));
      }
      EXPECT_TRUE(mine->output->ended());
    }
    // Another connection's route is untouched.
    fresh->output(client, route_session(2), bytes_of("still here"));
    auto still = drain(*other->output);
    ASSERT_EQ(still.size(), 1u);
    EXPECT_EQ(still[0].output, "still here");
  }
}

// A restart tells the host to kill its terminals before the connection
// ends: the host's own report of such an exit, when it comes first, says
// what the restart says.
TEST_F(RouterTest, AnExitReportedWhileTheConnectionClosesWithAnEndingSaysTheEnding) {
  auto fresh = Router::create(io.get_executor(), clock);
  auto mine = fresh->register_route(route_session(1), 7);
  ASSERT_TRUE(mine);
  fresh->begin_close_ending(pty::TerminalExitStatus{std::nullopt, "terminated"});
  fresh->exited(route_session(1), pty::TerminalExitStatus{1, "hangup"});
  EXPECT_FALSE(fresh->end_connection(7));
  auto all = drain(*mine->output);
  // One exit and not two: the reported exit already ended the route, so the end of the connection
  // finds nothing left to finish.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].exit, (pty::TerminalExitStatus{std::nullopt, "terminated"}));
  EXPECT_TRUE(mine->output->ended());
}

TEST_F(RouterTest, ARouteThatEndsForgetsItsSessionsOutputFloor) {
  const core::Uuid id = route_session(1);
  host->set_responder([&](const pty::Request& request) {
    if (request.call.kind() != pty::CallOp::Attach) return pty::testing::default_answer(request.call, 1);
    auto snapshot = snapshot_of(id);
    // Attaching at 50 makes the client treat output up to 50 as part of the snapshot, which sets
    // the floor this test is about.
    snapshot.seq = 50;
    return Answer::ok(pty::Reply{pty::AttachedReply{snapshot}});
  });
  // Ending a route reaches its client through the generation the pump runs under, so the pump must
  // be running with the generation 1 that the routes use.
  start_pump();
  auto first = router->register_route(id, 1);
  // Attaches through the client directly. This sets the floor, and turning the loop also gives the
  // pump its start before the route is dropped.
  ASSERT_TRUE(run_to_completion(io, client.attach(id, false)));
  router->unregister(id);
  // The same id starts again in the host, its output numbered from 1.
  auto second = router->register_route(id, 1);
  ASSERT_TRUE(second);
  // Number 3 lies below the old floor of 50 and would be discarded as already shown if
  // unregistering had left that floor in place.
  host->send_stream(pty::Frame{pty::Frame::Data{id, 3, bytes_of("fresh")}});
  std::optional<pty::TerminalOutputEvent> event;
  turn_until([&] {
    // The check on `event` keeps the first one when the condition is evaluated again after it
    // holds.
    if (auto taken = second->output->try_take(); !event && taken) event = std::move(taken->event);
    return event.has_value();
  });
  EXPECT_EQ(seen(*event).output, "fresh");
}

TEST_F(RouterTest, IdleCloseIsRefusedWhileARouteExists) {
  auto ends = router->register_route(route_session(1), 1);
  EXPECT_FALSE(router->begin_close_if_idle());
  // Not closing: the end of the connection keeps the route for re-attachment.
  EXPECT_TRUE(router->end_connection(1));
  router->unregister(route_session(1));
  EXPECT_TRUE(router->begin_close_if_idle());
  // Once closing, the result is empty even though no route is left, which differs from an empty
  // list of sessions to re-attach.
  EXPECT_FALSE(router->end_connection(1));
}

}  // namespace
}  // namespace vz::terminals
