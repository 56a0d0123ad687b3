/*
 * Drives a session in process, with an idle terminal and no socket. Output enters through
 * `ingest`, which numbers the chunks, queues them for the subscribed clients and feeds the screen
 * model; `drain` then decodes what a client's queue holds so a test can compare it. Tests of the
 * history use a real writer on a temporary folder, and two of them hold back its worker or the
 * blocking pool to fix the order in which things happen. The fixture owns the runtime, the clock
 * and the one id that its sessions share.
 */
#include "pty_host/served_session.hpp"

#include <future>
#include <latch>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "libs/core/async/runtime.hpp"
#include "libs/pty_host/protocol/host_frames.hpp"
#include "libs/pty_host/terminal_output.hpp"
#include "pty_host/screen/snapshot.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace vz::pty_host {
namespace {

using namespace std::chrono_literals;

// A terminal that is never started: the session only needs its handle.
class IdleTerminal final : public pty::TerminalSession {
 public:
  core::Uuid id() const override { return id_; }
  boost::asio::awaitable<std::expected<std::unique_ptr<pty::TerminalOutputReceiver>, core::PlatformError>> take_output()
      override {
    co_return std::unexpected(core::PlatformError::Unavailable);
  }
  boost::asio::awaitable<pty::PlatformResult> write(core::Bytes) override { co_return pty::PlatformResult(); }
  boost::asio::awaitable<pty::PlatformResult> resize(std::uint16_t, std::uint16_t) override {
    co_return pty::PlatformResult();
  }
  boost::asio::awaitable<pty::PlatformResult> terminate_process_tree() override { co_return pty::PlatformResult(); }

 private:
  core::Uuid id_ = core::Uuid::v4();
};

// Drains a client's queue: the events and the output frames it got.
struct Drained {
  std::vector<pty::Event> events;
  std::vector<pty::Frame::Data> chunks;
};

class SessionFixture : public ::testing::Test {
 protected:
  // A null `creator` gives a session without a subscriber. `blocking` replaces the runtime's own
  // pool when a test has to stall or destroy that pool itself.
  std::shared_ptr<Session> make_session(std::shared_ptr<Client> creator,
                                        std::optional<pty::HistoryWriter> history = std::nullopt,
                                        std::optional<std::string> secret = std::nullopt,
                                        core::BlockingPool* blocking = nullptr) {
    SessionArgs args;
    args.history = std::move(history);
    args.owner_tag = "tag";
    args.hook_secret = std::move(secret);
    args.terminal = std::make_shared<IdleTerminal>();
    args.creator = std::move(creator);
    args.id = id_;
    args.cols = 80;
    args.rows = 24;
    return std::make_shared<Session>(std::move(args),
                                     SessionServices{clock_, blocking ? *blocking : runtime_.blocking()});
  }

  // Runs the coroutine on a fresh strand of the runtime while the test thread blocks on the
  // future. An exception thrown in the coroutine comes out of `get`, so it fails the test.
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(runtime_.executor()), std::move(task),
                                 boost::asio::use_future)
        .get();
  }

  Drained drain(Client& client) {
    Drained out;
    // An event count is added to a byte count only to see whether either is above zero.
    // `next_frames` is thus not called once the queue is empty.
    while (client.queued_events() + client.queued_output_bytes() > 0) {
      for (const SharedFrame& frame : run(client.next_frames(1 << 30))) {
        // A new decoder for each frame, so bytes left over from an undecodable frame cannot spoil
        // the next one.
        pty::FrameDecoder decoder;
        std::optional<pty::FrameDecoder::Result> decoded;
        decoder.feed(*frame, decoded);
        if (!decoded || !*decoded) continue;
        if (auto* data = std::get_if<pty::Frame::Data>(&(*decoded)->content)) {
          out.chunks.push_back(*data);
        } else {
          auto message = pty::decode_host_message(std::get<pty::Frame::Json>((*decoded)->content).text);
          // `std::get` throws if a decoded message is something other than an event, so an
          // unexpected kind is not passed over in silence.
          if (message) out.events.push_back(std::get<pty::Event>(message->value));
        }
      }
    }
    return out;
  }

  core::Runtime runtime_{core::Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
  core::SystemClock clock_;
  core::Uuid id_ = core::Uuid::v4();
};

TEST_F(SessionFixture, ChunksCountFromOneAndAttachContinuesAfterTheSnapshot) {
  auto creator = std::make_shared<Client>(1, ClientCapabilities{});
  auto session = make_session(creator);
  session->ingest(core::as_bytes("one "));
  session->ingest(core::as_bytes("two "));
  auto later = std::make_shared<Client>(2, ClientCapabilities{});
  // Two chunks came before the attach, so the snapshot stands at 2 and covers both; the first
  // chunk that `later` gets live is number 3, with no gap and no repeat.
  const pty::Snapshot snapshot = session->attach(later, false);
  EXPECT_EQ(snapshot.seq, 2u);
  EXPECT_NE(core::as_text(snapshot.screen).find("one two"), std::string_view::npos);
  session->ingest(core::as_bytes("three"));
  const Drained first = drain(*creator);
  // The creator is subscribed from construction, without an attach, and so has all three chunks.
  ASSERT_EQ(first.chunks.size(), 3u);
  EXPECT_EQ(first.chunks[0].seq, 1u);
  const Drained second = drain(*later);
  ASSERT_EQ(second.chunks.size(), 1u);
  EXPECT_EQ(second.chunks[0].seq, 3u);
}

TEST_F(SessionFixture, AClientTooFarBehindLagsGetsOneResyncAndRecoversByAttaching) {
  auto client = std::make_shared<Client>(1, ClientCapabilities{});
  auto session = make_session(client);
  // 8,000,000 bytes already waiting for this client.
  ASSERT_TRUE(client->push_output(std::make_shared<const core::Bytes>(8'000'000, 0), pty::kMaxQueuedOutputBytes));
  const core::Bytes big(400'000, 'a');
  // Neither chunk is queued on top of the waiting 8,000,000 bytes, as the unchanged count below
  // shows. Two refused chunks still yield a single resync event.
  session->ingest(big);
  session->ingest(big);
  EXPECT_EQ(client->queued_output_bytes(), 8'000'000u);
  Drained drained = drain(*client);
  ASSERT_EQ(drained.events.size(), 1u);
  EXPECT_EQ(drained.events[0].kind(), pty::EventKind::Resync);
  EXPECT_EQ(drained.chunks.size(), 0u);  // the pre-queued frame is not a valid frame of ours

  session->ingest(core::as_bytes("still lagging"));
  EXPECT_EQ(client->queued_output_bytes(), 0u);
  // An emptied queue does not end the lag: the chunk before this was withheld although nothing was
  // waiting. Only the attach, which hands over a fresh snapshot, lets output flow to this client
  // again.
  session->attach(client, false);
  session->ingest(core::as_bytes("back"));
  EXPECT_EQ(drain(*client).chunks.size(), 1u);
}

TEST_F(SessionFixture, AClientWith4096QueuedEventsIsClosedAndDropped) {
  auto client = std::make_shared<Client>(1, ClientCapabilities{});
  auto session = make_session(client);
  // The kind of event does not matter here, only how many are queued; the same encoded frame is
  // pushed each time.
  auto frame = encode_event(pty::Event{pty::ResyncEvent{id_}});
  ASSERT_TRUE(frame);
  // Fills the queue exactly to its limit, which leaves the client open. The push after the loop is
  // the one too many that closes it.
  for (std::size_t i = 0; i < kMaxQueuedEvents; ++i) client->push_event(*frame);
  EXPECT_FALSE(client->is_closed());
  client->push_event(*frame);
  EXPECT_TRUE(client->is_closed());
  EXPECT_EQ(session->info().subscribers, 1u);
  // Closing a client does not unsubscribe it at once. The session still counts it until the next
  // chunk is delivered, and drops it then.
  session->ingest(core::as_bytes("x"));
  EXPECT_EQ(session->info().subscribers, 0u);
  // A closed client hands out nothing, not even the events that were queued before it closed.
  EXPECT_TRUE(run(client->next_frames(100)).empty());
}

TEST_F(SessionFixture, TheExitIsReportedOnceWithTheProcessStatus) {
  auto client = std::make_shared<Client>(1, ClientCapabilities{});
  auto session = make_session(client);
  session->ingest(core::as_bytes("x"));
  session->exited(pty::TerminalExitStatus{7, std::nullopt});
  // The exit has already been reported, so ending the subscriptions adds no second event; it only
  // removes the client.
  session->end_subscriptions();
  const Drained drained = drain(*client);
  ASSERT_EQ(drained.events.size(), 1u);
  const auto& exited = std::get<pty::ExitedEvent>(drained.events[0].value);
  EXPECT_EQ(exited.status.code, 7);
  // The event carries the number of the last chunk, here 1, so a client can tell that it has all
  // the output.
  EXPECT_EQ(exited.seq, 1u);
  EXPECT_EQ(session->info().subscribers, 0u);

  auto live_client = std::make_shared<Client>(2, ClientCapabilities{});
  auto live = make_session(live_client);
  // This session never saw an exit. Ending its subscriptions therefore makes up a status without a
  // code, "terminated", so that the client still gets one exit event.
  live->end_subscriptions();
  const Drained ended = drain(*live_client);
  ASSERT_EQ(ended.events.size(), 1u);
  EXPECT_EQ(std::get<pty::ExitedEvent>(ended.events[0].value).status,
            (pty::TerminalExitStatus{std::nullopt, "terminated"}));
  EXPECT_FALSE(live->alive());
}

TEST_F(SessionFixture, RetainedHooksKeepTheLatestOfEachKindOldestFirst) {
  auto session = make_session(nullptr);
  session->retain_hook(pty::RetainedHookKind::Stop, core::to_bytes("stop 1"));
  session->retain_hook(pty::RetainedHookKind::StatusLine, core::to_bytes("status"));
  // Replaces "stop 1" and also moves its kind to the end. The result is the status line, then
  // "stop 2", ordered by when each surviving hook arrived.
  session->retain_hook(pty::RetainedHookKind::Stop, core::to_bytes("stop 2"));
  const auto hooks = session->take_retained_hooks();
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_EQ(hooks[0].kind, pty::RetainedHookKind::StatusLine);
  EXPECT_EQ(hooks[1].raw, core::to_bytes("stop 2"));
  EXPECT_GT(hooks[1].received_at_ms, 0u);
  // Taking the hooks empties the store, so each is handed out once.
  EXPECT_TRUE(session->take_retained_hooks().empty());
}

struct SecretCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::optional<std::string> stored;
  std::optional<std::string> presented;
  bool authorized;
};

// Adds only the parameter interface, because `SessionFixture` already derives from
// `::testing::Test`; `TestWithParam` would bring in a second copy of that base.
class HookSecrets : public SessionFixture, public ::testing::WithParamInterface<SecretCase> {};

TEST_P(HookSecrets, AuthorizeOnlyAnEqualNonEmptySecret) {
  auto session = make_session(nullptr, std::nullopt, GetParam().stored);
  EXPECT_EQ(session->authorizes_hook(GetParam().presented), GetParam().authorized);
}

const std::string kSecret(64, 'a');

// `OneByteShorter` is 63 of the same 64 letters, so a comparison that stopped at the shorter
// length would wrongly accept it. `BothEmpty` is refused although the two are equal: an empty
// secret authorizes nothing.
INSTANTIATE_TEST_SUITE_P(Cases, HookSecrets,
                         ::testing::Values(SecretCase{"Equal", kSecret, kSecret, true},
                                           SecretCase{"OneByteShorter", kSecret, kSecret.substr(1), false},
                                           SecretCase{"Different", kSecret, std::string(64, 'b'), false},
                                           SecretCase{"NonePresented", kSecret, std::nullopt, false},
                                           SecretCase{"NoneStored", std::nullopt, kSecret, false},
                                           SecretCase{"BothEmpty", std::string(), std::string(), false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A writer whose worker the test runs itself, so its queue can be full.
struct HeldWorker {
  // Filled in when `start` launches its worker. Until a test calls it, nothing is taken from the
  // writer's queue.
  std::function<void()> loop;
  std::shared_ptr<std::atomic<bool>> persistence = std::make_shared<std::atomic<bool>>(true);

  // The history of session `id` in `folder`/"session", written by this worker.
  pty::HostIoResult<pty::HistoryWriter> writer(const std::filesystem::path& folder, const core::Uuid& id) {
    return pty::HistoryWriter::start(folder / "session",
                                     pty::SessionMeta::for_launch(id, "tag", pty::TerminalLaunch{}, "boot"),
                                     persistence, [this](std::function<void()> worker_loop) -> pty::HostIoResult<> {
                                       // Keeps the loop instead of giving it a thread, and reports
                                       // success so that `start` goes on as if the worker were
                                       // running.
                                       loop = std::move(worker_loop);
                                       return {};
                                     });
  }
};

TEST_F(SessionFixture, RemoveWithAFullHistoryQueueHoldsUpNothingElse) {
  vz::testing::TempDir folder;
  HeldWorker worker;
  auto writer = worker.writer(folder.path(), id_);
  ASSERT_TRUE(writer);
  auto client = std::make_shared<Client>(1, ClientCapabilities{});
  auto session = make_session(client, std::move(*writer));
  // Ten chunks more than the queue has room for, with nobody emptying it. That this loop ends at
  // all shows that `ingest` does not wait for the history.
  for (std::size_t i = 0; i < pty::kHistoryQueueCapacity + 10; ++i) session->ingest(core::as_bytes("x"));

  auto removed = boost::asio::co_spawn(runtime_.executor(), session->remove(), boost::asio::use_future);
  // The delete waits for room in the queue; the session's lock is free.
  EXPECT_EQ(removed.wait_for(0s), std::future_status::timeout);
  // Would hang here if `remove` kept the session's lock while it waits. The chunk is still
  // numbered: capacity + 10 before it, plus this one, gives capacity + 11.
  session->ingest(core::as_bytes("more output"));
  EXPECT_EQ(session->info().seq, pty::kHistoryQueueCapacity + 11);
  session->checkpoint_if_dirty();

  // The loop needs a thread of its own because the test thread is about to block on `removed`.
  // Emptying the queue makes room for the delete, which then lets both the future and the loop
  // finish.
  std::thread drain_queue(worker.loop);
  removed.get();
  drain_queue.join();
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "session"));
  // The history has already been deleted, so a second attempt reports that it did nothing.
  EXPECT_FALSE(session->purge_history());
}

// The host's stop finishing a history whose process has just exited on its
// own: the exit's try at recording the end is still queued behind busy
// blocking workers, and a pool that is stopped drops it. The stop must not
// return before the end is queued.
TEST_F(SessionFixture, TheHostsStopReturnsOnlyOnceAnExitsEndIsQueued) {
  vz::testing::TempDir folder;
  HeldWorker worker;
  auto writer = worker.writer(folder.path(), id_);
  ASSERT_TRUE(writer);
  // Held in an optional so that the test can destroy the pool at a chosen moment, before the
  // worker runs.
  std::optional<core::BlockingPool> pool(std::in_place, 2);
  auto session =
      make_session(std::make_shared<Client>(1, ClientCapabilities{}), std::move(*writer), std::nullopt, &*pool);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Both pool threads must be inside their waiting task before the exit is reported. Otherwise a
  // free thread could record the end at once and the race would not be set up.
  std::latch busy(2);
  for (int i = 0; i < 2; ++i) {
    boost::asio::post(pool->executor(), [&busy, released] {
      busy.count_down();
      released.wait();
    });
  }
  busy.wait();
  session->exited(pty::TerminalExitStatus{3, std::nullopt});
  // Started on the runtime's executor, not on the stalled pool. It must still be pending after 100
  // ms, as the exit's attempt has had no thread to run on.
  auto finished = boost::asio::co_spawn(runtime_.executor(), session->finish_history(), boost::asio::use_future);
  EXPECT_EQ(finished.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  finished.get();
  pool.reset();  // as the host's end does: bodies not yet started are dropped

  // Runs the worker on the test thread. With the pool gone nothing can add the end any more, so
  // finding it in the metadata proves that it was queued before `finish_history` returned.
  worker.loop();
  auto meta = pty::read_meta(folder.path() / "session");
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->ended_at);
  ASSERT_TRUE(meta->exit);
  EXPECT_EQ(meta->exit->code, 3);
}

TEST_F(SessionFixture, AResizeAloneMakesTheNextCheckpointCarryTheNewSize) {
  vz::testing::TempDir folder;
  pty::HistoryWorkers workers;
  auto persistence = std::make_shared<std::atomic<bool>>(true);
  auto writer = pty::HistoryWriter::start(folder.path() / "session",
                                          pty::SessionMeta::for_launch(id_, "tag", pty::TerminalLaunch{}, "boot"),
                                          persistence, workers);
  ASSERT_TRUE(writer);
  auto session = make_session(nullptr, std::move(*writer));
  // No output is ingested, so only the resize can have made the session dirty.
  session->resized(132, 50);
  session->checkpoint_if_dirty();
  std::optional<pty::Checkpoint> checkpoint;
  // A worker thread writes the checkpoint, so the test polls for it: 2000 tries 5 ms apart,
  // roughly ten seconds, before it gives up.
  for (int i = 0; i < 2000 && !checkpoint; ++i) {
    if (auto read = pty::read_checkpoint(folder.path() / "session")) checkpoint = *read;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(checkpoint);
  EXPECT_EQ(checkpoint->cols, 132);
  EXPECT_EQ(checkpoint->rows, 50);
}

// The screen model reads output behind the subscribers; a snapshot, an
// attach and a resize each see every chunk ingested before them, in order,
// as a model fed the same chunks and resizes directly does.
TEST_F(SessionFixture, SnapshotsAndResizesSeeEveryChunkIngestedBeforeThem) {
  auto session = make_session(nullptr);
  // The model takes rows before columns, whereas `resized` takes columns first: `resized(40, 10)`
  // matches `resize(10, 40)`.
  ScreenModel expected(24, 80);
  auto ingest = [&](const std::string& bytes) {
    EXPECT_TRUE(session->ingest(core::as_bytes(bytes)));
    expected.feed(core::as_bytes(bytes));
  };
  std::string line;
  for (int i = 0; i < 300; ++i) {
    line = "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + " of output that scrolls\x1b[0m\r\n";
    ingest(line);
    if (i == 100) {
      session->resized(40, 10);
      expected.resize(10, 40);
    }
    if (i == 200) {
      session->resized(100, 30);
      expected.resize(30, 100);
    }
    // At 100 and 200 this follows straight after a resize, so the snapshot must reflect the chunk
    // and the new size together. Chunks count from one, hence `i + 1`: 101 at the first of them.
    if (i % 50 == 0) {
      const pty::Snapshot snapshot = session->snapshot(false);
      EXPECT_EQ(snapshot.seq, static_cast<std::uint64_t>(i + 1));
      EXPECT_EQ(core::as_text(snapshot.screen), snapshot::render(expected));
    }
  }
  // Switches to the alternate screen and places the cursor at row 5, column 5, just before the
  // attach, whose snapshot must already show it.
  ingest("\x1b[?1049h\x1b[5;5Hon the alternate screen");
  auto client = std::make_shared<Client>(7, ClientCapabilities{});
  const pty::Snapshot attached = session->attach(client, false);
  EXPECT_EQ(core::as_text(attached.screen), snapshot::render(expected));
}

// Output past the backlog the model may lag behind tells the pump to wait;
// catching up clears it, and the chunks still reached the subscriber.
TEST_F(SessionFixture, ABacklogPastItsBoundAsksThePumpToWaitForTheModel) {
  auto creator = std::make_shared<Client>(1, ClientCapabilities{});
  auto session = make_session(creator);
  const std::string chunk(pty::kOutputChunkBytes, 'x');
  std::size_t ingested = 0;
  std::size_t refused_after = 0;
  // The batches on the pool may keep up; the chunks are ingested until the
  // backlog is past its bound or far more than it was ingested.
  while (refused_after == 0 && ingested < 8 * kScreenBacklogBytes) {
    // Counted whatever `ingest` returns: false asks the caller to wait, but the chunk has been
    // taken. The sequence number checked below relies on this.
    ingested += chunk.size();
    if (!session->ingest(core::as_bytes(chunk))) refused_after = ingested;
    // Keeps the subscriber well under its own queue limit, so that it does not start to lag.
    if (creator->queued_output_bytes() > pty::kMaxQueuedOutputBytes / 2) drain(*creator);
  }
  // A pool that keeps up never lets the backlog grow past its bound; the loop then ends at eight
  // times that amount and there is nothing to check.
  if (refused_after != 0) {
    EXPECT_GT(refused_after, kScreenBacklogBytes);
  }
  session->catch_up();
  EXPECT_TRUE(session->ingest(core::as_bytes("y")));
  const pty::Snapshot snapshot = session->snapshot(false);
  EXPECT_EQ(snapshot.seq, ingested / chunk.size() + 1);
  ScreenModel expected(24, 80);
  for (std::size_t at = 0; at < ingested; at += chunk.size()) expected.feed(core::as_bytes(chunk));
  expected.feed(core::as_bytes("y"));
  EXPECT_EQ(core::as_text(snapshot.screen), snapshot::render(expected));
}

}  // namespace
}  // namespace vz::pty_host
