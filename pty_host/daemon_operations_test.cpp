// The operations, signals and misbehaving clients against the real host.

#include <algorithm>
#include <csignal>
#include <fstream>

#include <fmt/format.h>

#include "libs/pty_host/history/history_writer.hpp"
#include "pty_host/daemon_harness.hpp"

namespace vz::pty_host::testing {
namespace {

// Gives each test its own host and a client holding both a control and a stream connection. The
// helpers send one call over the control connection and hand back its outcome, while output and
// events arrive on the stream.
class HostOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A constructor cannot fail a test, so both members only record whether they came up. A failed
    // assertion here skips the test body, which would otherwise use connections that do not exist.
    ASSERT_TRUE(host_.started());
    ASSERT_TRUE(client_.connected());
  }
  // The creating client is subscribed to the new session at once, so tests read its output without
  // an attach call.
  pty::Outcome create(const core::Uuid& id, const std::string& script) {
    return client_.call(create_call(id, shell_launch(script, host_.root())));
  }
  pty::HostStatus status() {
    auto outcome = client_.call(pty::Call{pty::StatusCall{}});
    return outcome ? std::get<pty::StatusReply>(outcome->value).status : pty::HostStatus{};
  }
  pty::Outcome set_persistence(bool enabled) {
    return client_.call(pty::Call{pty::SetPersistenceCall{pty::PersistenceArgs{enabled}}});
  }

  // Must stay declared before the client, whose initializer needs the data folder. Destruction
  // runs in reverse, so the client is gone before the host is shut down.
  RunningHost host_;
  TestClient client_{host_.data_dir()};
};

TEST_F(HostOperationsTest, TheSixtyFifthCreateIsRefusedBeforeAnythingStarts) {
  // The sleeps outlast the test, so all 64 sessions are still live when the next create arrives.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(create(core::Uuid::v4(), "exec sleep 600")) << i;
  const core::Uuid extra = core::Uuid::v4();
  EXPECT_EQ(error_of(create(extra, "exec sleep 600")), pty::HostError::too_many_sessions());
  EXPECT_EQ(status().sessions, 64u);
  EXPECT_EQ(status().live_sessions, 64u);
  // The refused id has no history folder either, so the limit is checked before anything is
  // written to disk.
  EXPECT_FALSE(std::filesystem::exists(host_.paths().session(extra)));
  ASSERT_TRUE(client_.call(pty::Call{pty::KillAllCall{}}));
  // Read without polling: the sessions must already be gone from the count when the kill-all call
  // is answered.
  EXPECT_EQ(status().sessions, 0u);
}

TEST_F(HostOperationsTest, StatusDescribesTheHost) {
  const pty::HostStatus now = status();
  EXPECT_EQ(now.pid, host_.process().pid());
  EXPECT_EQ(now.app_version, "1.0.0");
  EXPECT_EQ(now.protocol_major, 1);
  EXPECT_EQ(now.protocol_minor, 1);
  // One client, although it holds two connections: the stream connection joins under the client id
  // that the control connection was given.
  EXPECT_EQ(now.clients, 1u);
  EXPECT_TRUE(now.hook_port);
  EXPECT_TRUE(now.persistence);
  EXPECT_EQ(now.boot_id, pty::boot_id());
  EXPECT_GT(now.started_at_ms, 0u);
}

TEST_F(HostOperationsTest, OperationsOnNothingAnswerAck) {
  EXPECT_TRUE(client_.call(pty::Call{pty::KillAllCall{}}));
  // Without an id, detach covers all of the client's subscriptions; with one, it covers that
  // session only.
  EXPECT_TRUE(client_.call(pty::Call{pty::DetachCall{pty::DetachArgs{std::nullopt}}}));
  const core::Uuid id = core::Uuid::v4();
  ASSERT_TRUE(create(id, "exec cat"));
  TestClient other(host_.data_dir());
  EXPECT_TRUE(other.call(pty::Call{pty::DetachCall{pty::DetachArgs{id}}}));  // never subscribed
  // The other client's detach must leave this client's own subscription in place.
  EXPECT_EQ(list_sessions(client_).at(0).subscribers, 1u);
  EXPECT_TRUE(client_.call(pty::Call{pty::DetachCall{pty::DetachArgs{std::nullopt}}}));
  EXPECT_EQ(list_sessions(client_).at(0).subscribers, 0u);
}

TEST_F(HostOperationsTest, StartupInputReachesTheTerminal) {
  const core::Uuid id = core::Uuid::v4();
  ASSERT_TRUE(create(id, "exec cat"));
  // Built by hand because write_call passes false as the last argument, and this test needs true.
  ASSERT_TRUE(client_.call(pty::Call{pty::WriteCall{pty::WriteArgs{id, core::to_bytes("boot\n"), true}}}));
  StreamLog log;
  EXPECT_TRUE(read_until_output(client_, id, log, "boot"));
}

TEST_F(HostOperationsTest, ShutdownIfIdleWaitsForTheLastLiveSession) {
  const core::Uuid id = core::Uuid::v4();
  ASSERT_TRUE(create(id, "exec sleep 600"));
  auto busy = client_.call(pty::Call{pty::ShutdownIfIdleCall{}});
  ASSERT_TRUE(busy);
  EXPECT_FALSE(std::get<pty::ShuttingDownReply>(busy->value).shutting_down);
  EXPECT_TRUE(host_.process().running());
  EXPECT_EQ(status().live_sessions, 1u);

  ASSERT_TRUE(client_.call(pty::Call{pty::ResizeCall{pty::ResizeArgs{id, 90, 30}}}));
  const core::Uuid ended = core::Uuid::v4();
  // This session ends by itself and is not killed, so the idle check has an ended session to deal
  // with as well as a killed one.
  ASSERT_TRUE(create(ended, "exit 0"));
  ASSERT_TRUE(client_.call(kill_call(id)));
  // Exits are noticed some time after the calls are answered, so the count is polled before asking
  // again.
  ASSERT_TRUE(eventually([&] { return status().live_sessions == 0; }));
  auto idle = client_.call(pty::Call{pty::ShutdownIfIdleCall{}});
  ASSERT_TRUE(idle);
  EXPECT_TRUE(std::get<pty::ShuttingDownReply>(idle->value).shutting_down);
  // An empty result, meaning the host did not end in time, also compares unequal to 0 and fails.
  EXPECT_EQ(host_.process().wait(20s), 0);
}

TEST_F(HostOperationsTest, ASessionCreatedWithPersistenceOffKeepsNoHistory) {
  ASSERT_TRUE(set_persistence(false));
  const core::Uuid id = core::Uuid::v4();
  ASSERT_TRUE(create(id, "exec cat"));
  EXPECT_EQ(list_sessions(client_).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(host_.paths().session(id)));
  EXPECT_FALSE(status().persistence);
}

TEST_F(HostOperationsTest, TurningPersistenceOffPurgesSavedScrollbackButKeepsMeta) {
  const auto sessions = host_.paths().sessions();
  const std::vector<std::string> files = {"output.log", "output.log.1", "checkpoint.json", "meta.json"};
  // This folder is named like a session but belongs to none that runs; "stranger" is not a session
  // id, so the purge has to leave its files alone.
  const std::string dead = core::Uuid::v4().to_string();
  std::filesystem::create_directories(sessions / dead);
  std::filesystem::create_directories(sessions / "stranger");
  for (const auto& file : files) {
    std::ofstream(sessions / dead / file) << "x";
    std::ofstream(sessions / "stranger" / file) << "x";
  }
  const core::Uuid live = core::Uuid::v4();
  ASSERT_TRUE(create(live, "printf 'kept\\n'; exec cat"));
  // Wait for the file, or the later check that it disappears could pass before it was ever
  // written.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(host_.paths().session(live) / "output.log"); }));

  ASSERT_TRUE(set_persistence(false));
  // The dead session's files must be gone once the call is answered; those of the live session,
  // checked below, may take a little longer.
  for (const auto& file : {"output.log", "output.log.1", "checkpoint.json"}) {
    EXPECT_FALSE(std::filesystem::exists(sessions / dead / file)) << file;
    EXPECT_TRUE(std::filesystem::exists(sessions / "stranger" / file)) << file;
  }
  EXPECT_TRUE(std::filesystem::exists(sessions / dead / "meta.json"));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(host_.paths().session(live) / "output.log"); }));
  EXPECT_TRUE(std::filesystem::exists(host_.paths().session(live) / "meta.json"));
}

TEST_F(HostOperationsTest, MisbehavingClientsDisturbNobodyElse) {
  const core::Uuid id = core::Uuid::v4();
  ASSERT_TRUE(create(id, "printf 'start\\n'; exec cat"));
  StreamLog log;
  ASSERT_TRUE(read_until_output(client_, id, log, "start"));
  {
    // Attached, then never reads its stream while much output flows.
    TestClient stalled(host_.data_dir());
    ASSERT_TRUE(stalled.call(attach_call(id)));
    ASSERT_TRUE(client_.call(write_call(id, "")));
    const core::Uuid busy = core::Uuid::v4();
    // Twelve megabytes flood past the stalled client's queue, one megabyte
    // per line typed, so that the reader below (attached before the first
    // byte) is never further behind than a megabyte, however loaded the
    // machine; a reader 8 MiB behind would rightly be told to resync.
    ASSERT_TRUE(stalled.call(create_call(busy, shell_launch("stty -opost; for i in 1 2 3 4 5 6 7 8 9 10 11 12; do "
                                                            "read go; head -c 1000000 /dev/zero | tr '\\0' x; "
                                                            "printf \"M$i;\"; done; printf END; exec cat",
                                                            host_.root()))));
    // The script blocks on its first read until "go" is typed, so attaching here misses none of
    // the output.
    ASSERT_TRUE(client_.call(attach_call(busy)));
    StreamLog busy_log;
    for (int megabyte = 1; megabyte <= 12; ++megabyte) {
      ASSERT_TRUE(client_.call(write_call(busy, "go\n")));
      ASSERT_TRUE(read_until_output(client_, busy, busy_log, fmt::format("M{};", megabyte))) << megabyte;
    }
    ASSERT_TRUE(read_until_output(client_, busy, busy_log, "END"));
    // Neither the markers nor the echoed "go" contain an x, so the exact count shows that no chunk
    // was lost or sent twice.
    EXPECT_EQ(std::count(busy_log.output.begin(), busy_log.output.end(), 'x'), 12'000'000);
  }
  // Garbage after the handshake, and a frame cut off by a disconnect.
  {
    auto token = pty::HostToken::read(host_.paths().token());
    ASSERT_TRUE(token);
    // The lengths are explicit because both literals begin with zero bytes, where a plain
    // string_view would end. The second announces 0x1000 = 4096 bytes but carries 12 in all, so
    // the host is still waiting for the rest when the stream closes at the end of the iteration.
    for (std::string_view bytes : {std::string_view("\x00\x00\x00\x09\x01not json!", 13),
                                   std::string_view("\x00\x00\x10\x00\x01{\"type\"", 12)}) {
      boost::asio::io_context io;
      auto stream = run_to_completion(io, pty::connect(pty::Endpoint::for_data_dir(host_.data_dir())));
      ASSERT_TRUE(stream);
      pty::Hello hello;
      hello.token = token->to_hex();
      auto frame = pty::Frame::json(pty::ClientMessage{hello});
      ASSERT_TRUE(run_to_completion(io, (*stream)->write_all(*frame->encode())));
      // Reading the answer to the hello first makes sure the bad bytes arrive after the handshake.
      ASSERT_TRUE(run_to_completion(io, pty::read_frame(**stream)));
      ASSERT_TRUE(run_to_completion(io, (*stream)->write_all(core::as_bytes(bytes))));
    }
  }
  ASSERT_TRUE(client_.call(write_call(id, "still here\n")));
  // The terminal echoes the typed line and cat then prints it again, so the doubled text shows
  // that both input and output still work.
  EXPECT_TRUE(read_until_output(client_, id, log, "still here\r\nstill here"));
  EXPECT_TRUE(eventually([&] { return status().clients == 1; }));
}

std::optional<pid_t> read_pid(const std::filesystem::path& file) {
  std::optional<pid_t> pid;
  eventually([&] {
    std::ifstream in(file);
    pid_t value = 0;
    // The shell creates the file before it writes the number; an empty file fails to parse and is
    // looked at again.
    if (in >> value) pid = value;
    return pid.has_value();
  });
  return pid;
}

// Signal 0 delivers nothing and only tests for existence. A process that ended but was not yet
// reaped still exists, so callers poll.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class SignalEnd : public ::testing::TestWithParam<int> {};

TEST_P(SignalEnd, EndsEverySessionKeepsItsHistoryAndCleansUp) {
  RunningHost host;
  ASSERT_TRUE(host.started());
  TestClient client(host.data_dir());
  std::vector<std::pair<core::Uuid, pid_t>> sessions;
  for (int i = 0; i < 2; ++i) {
    const core::Uuid id = core::Uuid::v4();
    // The shell writes its own pid, and exec keeps that pid for sleep, so the file names the
    // process that must be gone later.
    const auto pid_file = host.root() / ("pid" + std::to_string(i));
    ASSERT_TRUE(client.call(create_call(
        id, shell_launch("echo $$ > '" + pid_file.string() + "'; printf 'hello\\n'; exec sleep 600", host.root()))));
    auto pid = read_pid(pid_file);
    ASSERT_TRUE(pid);
    sessions.emplace_back(id, *pid);
  }
  client.close();
  ::kill(host.process().pid(), GetParam());
  // Status 0 rather than 128 + signal shows that the host caught the signal and ended in order.
  EXPECT_EQ(host.process().wait(30s), 0);
  for (const auto& [id, pid] : sessions) {
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
    auto meta = pty::read_meta(host.paths().session(id));
    ASSERT_TRUE(meta) << "the history is kept";
    EXPECT_TRUE(meta->ended_at);
    EXPECT_TRUE(meta->exit);
  }
  EXPECT_FALSE(std::filesystem::exists(host.data_dir() / "h1.sock"));
  EXPECT_FALSE(std::filesystem::exists(host.paths().info()));
  EXPECT_FALSE(std::filesystem::exists(host.paths().token()));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalEnd, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Term" : "Int"; });

TEST(HostCrash, AKilledHostLeavesHistoriesTheNextHostsClientsCanRead) {
  RunningHost host;
  ASSERT_TRUE(host.started());
  const core::Uuid id = core::Uuid::v4();
  const auto pid_file = host.root() / "pid";
  {
    TestClient client(host.data_dir());
    ASSERT_TRUE(client.call(create_call(
        id,
        shell_launch("echo $$ > '" + pid_file.string() + "'; printf 'saved line\\n'; exec sleep 600", host.root()))));
  }
  const auto folder = host.paths().session(id);
  // SIGKILL leaves the host no chance to write anything more, so the line must be in the file
  // before the kill.
  ASSERT_TRUE(eventually(
      [&] { return vz::testing::read_file(folder / "output.log").find("saved line") != std::string::npos; }));
  auto pid = read_pid(pid_file);
  ASSERT_TRUE(pid);
  ::kill(host.process().pid(), SIGKILL);
  // SIGKILL is 9, so 137 is expected. Waiting here also ensures that the old host is gone before
  // the next one takes over its folder.
  ASSERT_EQ(host.process().wait(20s), 128 + SIGKILL);
  ::kill(*pid, SIGKILL);  // a killed host could not end its session

  Process next({"--data-dir", host.data_dir().string()}, host.root() / "next.txt");
  ASSERT_TRUE(eventually([&] {
    auto info = pty::HostInfo::read(host.paths().info());
    // The killed host may have left its own info file behind, so the file counts only once it
    // carries the new pid.
    return info && info->pid == next.pid();
  }));
  TestClient client(host.data_dir());
  ASSERT_TRUE(client.connected());
  auto meta = pty::read_meta(folder);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->session_id, id);
  EXPECT_NE(vz::testing::read_file(folder / "output.log").find("saved line"), std::string::npos);
  // The fixture object stops only the process it started, which is already dead, so the second
  // host is shut down here.
  EXPECT_EQ(run_program({"--data-dir", host.data_dir().string(), "--shutdown-all"}, host.root() / "stop.txt"), 0);
  EXPECT_EQ(next.wait(20s), 0);
}

}  // namespace
}  // namespace vz::pty_host::testing
