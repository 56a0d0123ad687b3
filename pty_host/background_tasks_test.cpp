// Idle shutdown and checkpoints of a host run in process on a manual clock.

#include "pty_host/background_tasks.hpp"

#include "libs/pty_host/history/history_writer.hpp"
#include "pty_host/in_process_host_harness.hpp"

namespace vz::pty_host::testing {
namespace {

// Quarters of 15 s, 500 ms and 10 ms: the first is cut to the 1 s maximum, the second passes
// unchanged, the third is raised to the 20 ms minimum.
TEST(IdleWatchPeriod, IsAQuarterOfTheTimeoutWithinBounds) {
  EXPECT_EQ(idle_watch_period(60s), 1000ms);
  EXPECT_EQ(idle_watch_period(2000ms), 500ms);
  EXPECT_EQ(idle_watch_period(40ms), 20ms);
}

// Shutdown needs both the idle timeout and the minimum uptime to have passed. With no client or
// session ever present, the uptime is what still holds the host at 119 s.
TEST(IdleWatch, AHostNeverUsedStopsAtTheFirstLookAfterItsMinimumUptime) {
  InProcessHost host;
  host.advance(119s);
  EXPECT_FALSE(host.shutdown_requested());
  host.advance(1s);
  EXPECT_TRUE(host.shutdown_requested());
}

// Each tick that sees the client clears the idle start, so the 200 s spent connected count for
// nothing.
TEST(IdleWatch, AConnectedClientKeepsTheHostAndIdlenessCountsFromItsLeaving) {
  InProcessHost host;
  {
    TestClient client(host.data_dir());
    ASSERT_TRUE(client.connected());
    host.advance(200s);
    EXPECT_FALSE(host.shutdown_requested());
    client.close();
  }
  // The disconnect travels over a real socket, not the manual clock. Advancing earlier could let
  // ticks still see the client and start the idle count late.
  ASSERT_TRUE(eventually([&] { return host.host().client_count() == 0; }));
  host.advance(59s);
  EXPECT_FALSE(host.shutdown_requested());
  // Idleness is counted from the first tick that finds the host empty, up to one period after the
  // client left; 59 s plus 2 s leaves room for that.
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
  // With the client gone, the live session alone must keep the host up.
  client.close();
  ASSERT_TRUE(eventually([&] { return host.host().client_count() == 0; }));
  host.advance(300s);
  EXPECT_FALSE(host.shutdown_requested());
}

// Polls, since the file appears some time after the clock has moved. Empty if none could be read
// before eventually gave up.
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
  // The output must have arrived before the clock moves, so that the tick finds a changed screen
  // and log.last_seq is there to compare with.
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
  // The text comes twice, once as the terminal's echo of the input and once from cat.
  ASSERT_TRUE(read_until_output(client, id, log, "while off\r\nwhile off"));
  host.advance(10s);
  EXPECT_FALSE(std::filesystem::exists(folder / "checkpoint.json"));

  // Nothing is written after persistence returns, so this checkpoint must cover the output
  // produced while it was off.
  ASSERT_TRUE(client.call(pty::Call{pty::SetPersistenceCall{pty::PersistenceArgs{true}}}));
  host.advance(5s);
  checkpoint = wait_for_checkpoint(folder);
  ASSERT_TRUE(checkpoint);
  EXPECT_EQ(checkpoint->seq, log.last_seq);
}

}  // namespace
}  // namespace vz::pty_host::testing
