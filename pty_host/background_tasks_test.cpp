// Idle shutdown and checkpoints of a host run in process on a manual clock.

#include "pty_host/background_tasks.hpp"

#include "libs/pty_host/history_writer.hpp"
#include "pty_host/in_process_host_harness.hpp"

namespace vz::pty_host::testing {
namespace {

TEST(IdleWatchPeriod, IsAQuarterOfTheTimeoutWithinBounds) {
  EXPECT_EQ(idle_watch_period(60s), 1000ms);
  EXPECT_EQ(idle_watch_period(2000ms), 500ms);
  EXPECT_EQ(idle_watch_period(40ms), 20ms);
}

// Ticks of the idle watch, each with the count of sessions ended so far and
// whether the host just became idle, and when memory is given back.
TEST(MemoryTrimSchedule, TrimsOnceEndsSettleAfterLongChurnAndOnBecomingIdle) {
  struct Tick {
    std::uint64_t ended;
    bool became_idle;
    bool trims;
  };
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
  };
  std::vector<Tick> churn;
  for (std::uint64_t i = 1; i < kMaxMemoryTrimDelayTicks; ++i) churn.push_back({i, false, false});
  churn.push_back({kMaxMemoryTrimDelayTicks, false, true});
  churn.push_back({kMaxMemoryTrimDelayTicks + 1, false, false});
  const Case cases[] = {
      {"NothingEndedNothingTrimmed", {{0, false, false}, {0, false, false}}},
      // A burst of ends spread over two ticks is trimmed once, a tick after
      // the last of them.
      {"ABurstIsTrimmedOnceItSettles", {{3, false, false}, {63, false, false}, {63, false, true}, {63, false, false}}},
      {"EndsAfterATrimAreTrimmedAgain", {{1, false, false}, {1, false, true}, {2, false, false}, {2, false, true}}},
      {"BecomingIdleTrims", {{0, true, true}, {0, false, false}}},
      // Becoming idle right after ends trims at once and again once the
      // ends have settled.
      {"IdleRightAfterEnds", {{5, true, true}, {5, false, true}, {5, false, false}}},
      {"SteadyChurnIsTrimmedAnyway", churn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryTrimSchedule schedule;
    for (std::size_t i = 0; i < c.ticks.size(); ++i) {
      EXPECT_EQ(schedule.tick(c.ticks[i].ended, c.ticks[i].became_idle), c.ticks[i].trims) << "tick " << i;
    }
  }
}

TEST(IdleWatch, AHostNeverUsedStopsAtTheFirstLookAfterItsMinimumUptime) {
  InProcessHost host;
  host.advance(119s);
  EXPECT_FALSE(host.shutdown_requested());
  host.advance(1s);
  EXPECT_TRUE(host.shutdown_requested());
}

TEST(IdleWatch, AConnectedClientKeepsTheHostAndIdlenessCountsFromItsLeaving) {
  InProcessHost host;
  {
    TestClient client(host.data_dir());
    ASSERT_TRUE(client.connected());
    host.advance(200s);
    EXPECT_FALSE(host.shutdown_requested());
    client.close();
  }
  ASSERT_TRUE(eventually([&] { return host.host().client_count() == 0; }));
  host.advance(59s);
  EXPECT_FALSE(host.shutdown_requested());
  host.advance(2s);
  EXPECT_TRUE(host.shutdown_requested());
}

TEST(IdleWatch, ALiveSessionKeepsTheHostAnExitedOneDoesNot) {
  InProcessHost host;
  TestClient client(host.data_dir());
  const core::Uuid live = core::Uuid::v4();
  const core::Uuid done = core::Uuid::v4();
  ASSERT_TRUE(client.call(create_call(live, shell_launch("exec cat", host.root()))));
  ASSERT_TRUE(client.call(create_call(done, shell_launch("exit 0", host.root()))));
  // The reaper's final sweeps run on the clock too.
  ASSERT_TRUE(eventually([&] {
    host.clock().advance(10ms);
    return host.host().live_sessions() == 1;
  }));
  client.close();
  ASSERT_TRUE(eventually([&] { return host.host().client_count() == 0; }));
  host.advance(300s);
  EXPECT_FALSE(host.shutdown_requested());
}

std::optional<pty::Checkpoint> wait_for_checkpoint(const std::filesystem::path& folder) {
  std::optional<pty::Checkpoint> found;
  eventually([&] {
    if (auto read = pty::read_checkpoint(folder)) found = *read;
    return found.has_value();
  });
  return found;
}

TEST(CheckpointLoop, WritesChangedScreensEveryFiveSecondsWhilePersistenceIsOn) {
  InProcessHost host;
  TestClient client(host.data_dir());
  const core::Uuid id = core::Uuid::v4();
  ASSERT_TRUE(client.call(create_call(id, shell_launch("printf 'on screen\\n'; exec cat", host.root()))));
  StreamLog log;
  ASSERT_TRUE(read_until_output(client, id, log, "on screen"));
  const auto folder = host.host().paths().session(id);

  host.advance(5s);
  auto checkpoint = wait_for_checkpoint(folder);
  ASSERT_TRUE(checkpoint);
  EXPECT_EQ(checkpoint->seq, log.last_seq);
  EXPECT_NE(core::as_text(checkpoint->screen).find("on screen"), std::string_view::npos);

  ASSERT_TRUE(client.call(pty::Call{pty::SetPersistenceCall{pty::PersistenceArgs{false}}}));
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(folder / "checkpoint.json"); }));
  ASSERT_TRUE(client.call(write_call(id, "while off\n")));
  ASSERT_TRUE(read_until_output(client, id, log, "while off\r\nwhile off"));
  host.advance(10s);
  EXPECT_FALSE(std::filesystem::exists(folder / "checkpoint.json"));

  ASSERT_TRUE(client.call(pty::Call{pty::SetPersistenceCall{pty::PersistenceArgs{true}}}));
  host.advance(5s);
  checkpoint = wait_for_checkpoint(folder);
  ASSERT_TRUE(checkpoint);
  EXPECT_EQ(checkpoint->seq, log.last_seq);
}

}  // namespace
}  // namespace vz::pty_host::testing
