// Sessions of the real host: create, output, input, attach, snapshots,
// resize, kill and the saved history, through a client on its socket.

#include "libs/pty_host/history/history_writer.hpp"
#include "pty_host/daemon_harness.hpp"

namespace vz::pty_host::testing {
namespace {

// Fixture for tests against one running host. GoogleTest builds a new object for each test, so
// sessions from one test never show up in another's listing. A failed assertion in SetUp ends the
// test before its body runs.
class HostSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.started());
    ASSERT_TRUE(client_.connected());
  }

  // Creates a session that runs a shell script and returns its id. The checks are EXPECT because
  // ASSERT needs a void function, so the id comes back even when the create failed, and later
  // calls on it then fail. The created reply has seq 0: no output is counted yet, so the first
  // chunk is number 1.
  core::Uuid start(const std::string& script, std::string owner = "owner") {
    const core::Uuid id = core::Uuid::v4();
    auto created = client_.call(create_call(id, shell_launch(script, host_.root()), std::move(owner)));
    EXPECT_TRUE(created) << (created ? "" : created.error().message);
    if (created) {
      const auto& reply = std::get<pty::CreatedReply>(created->value).created;
      EXPECT_EQ(reply.session_id, id);
      EXPECT_EQ(reply.seq, 0u);
      EXPECT_EQ(reply.cols, 80);
      EXPECT_EQ(reply.rows, 24);
    }
    return id;
  }

  // Declared before the client, whose initialiser reads the host's data folder. Members are
  // destroyed in reverse order, so the client goes before the host it talks to.
  RunningHost host_;
  TestClient client_{host_.data_dir()};
};

TEST_F(HostSessions, TheCreatorReceivesOutputFromSeqOneAndEchoesInput) {
  const core::Uuid id = start("printf 'ready\\n'; exec cat");
  StreamLog log;
  ASSERT_TRUE(read_until_output(client_, id, log, "ready"));
  EXPECT_EQ(log.seqs.front(), 1u);
  ASSERT_TRUE(client_.call(write_call(id, "ping\n")));
  // The word must appear twice: once as the terminal's echo of the typed line, with its newline
  // turned into \r\n, and once as cat's own output. A single match would not show that the input
  // reached the program.
  ASSERT_TRUE(read_until_output(client_, id, log, "ping\r\nping"));
  // Numbers 1, 2, 3 pass; 1, 3 would mean a lost chunk and 1, 1 a repeated one.
  for (std::size_t i = 1; i < log.seqs.size(); ++i) EXPECT_EQ(log.seqs[i], log.seqs[i - 1] + 1);
}

TEST_F(HostSessions, AnAttachedClientGetsTheScreenThenEveryLaterChunk) {
  const core::Uuid id = start("printf '\\033[31mred line\\033[0m\\n'; exec cat");
  StreamLog first;
  ASSERT_TRUE(read_until_output(client_, id, first, "red line"));

  TestClient second(host_.data_dir());
  ASSERT_TRUE(second.connected());
  auto attached = second.call(attach_call(id, true));
  ASSERT_TRUE(attached);
  const pty::Snapshot snapshot = std::get<pty::AttachedReply>(attached->value).snapshot;
  // cat prints nothing until it is written to, so the snapshot can be compared with the last
  // number the first client read.
  EXPECT_EQ(snapshot.seq, first.last_seq);
  EXPECT_TRUE(snapshot.alive);
  EXPECT_EQ(snapshot.owner_tag, "owner");
  EXPECT_EQ(snapshot.cwd, host_.root().string());
  const std::string screen(core::as_text(snapshot.screen));
  EXPECT_NE(screen.find("red line"), std::string::npos);
  // The screen is drawn afresh from the terminal model, which sets red with a reset in front
  // (0;31). The raw bytes checked below keep the sequence just as the script printed it (31).
  EXPECT_NE(screen.find("\x1b[0;31m"), std::string::npos);
  ASSERT_TRUE(snapshot.raw);
  EXPECT_NE(core::as_text(*snapshot.raw).find("\x1b[31mred line"), std::string::npos);

  ASSERT_TRUE(client_.call(write_call(id, "after\n")));
  StreamLog later;
  ASSERT_TRUE(read_until_output(second, id, later, "after"));
  // Snapshot and stream must join exactly: with a snapshot at seq 1, the first chunk this client
  // sees is 2. A lower number would draw output twice, a higher one would leave a hole.
  EXPECT_EQ(later.seqs.front(), snapshot.seq + 1);

  const auto sessions = list_sessions(client_);
  ASSERT_EQ(sessions.size(), 1u);
  // The creator counts as a subscriber without attaching, so one attach makes two.
  EXPECT_EQ(sessions[0].subscribers, 2u);
}

TEST_F(HostSessions, AnExitedSessionStaysWithItsStatusUntilKilled) {
  const core::Uuid id = start("printf 'bye\\n'; exit 3");
  StreamLog log;
  ASSERT_TRUE(read_stream(client_, id, log, [](const StreamLog& l) { return exited_in(l).has_value(); }));
  EXPECT_EQ(exited_in(log)->status.code, 3);
  // The exit carries the number of the last output chunk, which lets a client know that it has
  // read everything before the end.
  EXPECT_EQ(exited_in(log)->seq, log.last_seq);

  auto sessions = list_sessions(client_);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_FALSE(sessions[0].alive);
  EXPECT_EQ(sessions[0].exit->code, 3);
  // A session whose process has ended must still answer snapshots, with its last screen intact.
  auto snapshot = client_.call(pty::Call{pty::GetSnapshotCall{pty::SnapshotArgs{id, false}}});
  ASSERT_TRUE(snapshot);
  EXPECT_NE(core::as_text(std::get<pty::SnapshotReply>(snapshot->value).snapshot.screen).find("bye"),
            std::string::npos);

  ASSERT_TRUE(client_.call(kill_call(id)));
  EXPECT_TRUE(list_sessions(client_).empty());
  // The second kill shows that the first one removed the session itself: the id is now as unknown
  // as one never created.
  EXPECT_EQ(error_of(client_.call(kill_call(id))), pty::HostError::no_such_session());
}

TEST_F(HostSessions, KillEndsTheProcessTellsSubscribersAndDeletesTheHistory) {
  // exec replaces the shell, so sleep is the session's own process and would outlast the test
  // unless the kill ends it.
  const core::Uuid id = start("printf 'ready\\n'; exec sleep 600");
  StreamLog log;
  ASSERT_TRUE(read_until_output(client_, id, log, "ready"));
  const auto folder = host_.paths().session(id);
  // Polled, so that the test does not rely on the history file being readable at the moment the
  // first output arrives.
  ASSERT_TRUE(eventually([&] { return pty::read_meta(folder).has_value(); }));
  EXPECT_EQ(pty::read_meta(folder)->owner_tag, "owner");

  ASSERT_TRUE(client_.call(kill_call(id)));
  ASSERT_TRUE(read_stream(client_, id, log, [](const StreamLog& l) { return exited_in(l).has_value(); }));
  EXPECT_TRUE(list_sessions(client_).empty());
  // The kill may be answered before the folder is gone, so the deletion is awaited and not checked
  // once.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(folder); }));
}

TEST_F(HostSessions, ResizeChangesTheTerminalAndTheModel) {
  const core::Uuid id = start("exec cat");
  ASSERT_TRUE(client_.call(pty::Call{pty::ResizeCall{pty::ResizeArgs{id, 100, 30}}}));
  ASSERT_TRUE(client_.call(write_call(id, "stty size\n")));
  const auto sessions = list_sessions(client_);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].cols, 100);
  EXPECT_EQ(sessions[0].rows, 30);
  const core::Uuid sized = start("stty size; exec cat");
  ASSERT_TRUE(client_.call(pty::Call{pty::ResizeCall{pty::ResizeArgs{sized, 120, 40}}}));
  ASSERT_TRUE(client_.call(write_call(sized, "x\n")));
  // The script's stty may run before or after the resize, so the width is checked in the model's
  // snapshot and not in the printed text.
  auto snapshot = client_.call(pty::Call{pty::GetSnapshotCall{pty::SnapshotArgs{sized, false}}});
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(std::get<pty::SnapshotReply>(snapshot->value).snapshot.cols, 120);
}

TEST_F(HostSessions, CallsNamingAnUnknownSessionAnswerNotFound) {
  const core::Uuid unknown = core::Uuid::v4();
  const std::vector<pty::Call> calls = {
      attach_call(unknown),
      write_call(unknown, "x"),
      pty::Call{pty::ResizeCall{pty::ResizeArgs{unknown, 80, 24}}},
      kill_call(unknown),
      pty::Call{pty::GetSnapshotCall{pty::SnapshotArgs{unknown, false}}},
      pty::Call{pty::TakeRetainedHooksCall{pty::SessionRef{unknown}}},
      pty::Call{pty::DetachCall{pty::DetachArgs{unknown}}},
  };
  for (const pty::Call& call : calls) {
    // The whole error is compared, not just its code, and the call's kind is printed so that a
    // failure tells which entry of the list went wrong.
    EXPECT_EQ(error_of(client_.call(call)), pty::HostError::no_such_session()) << pty::to_string(call.kind());
  }
}

TEST_F(HostSessions, ACreateThatCannotStartLeavesNothingBehind) {
  const core::Uuid id = core::Uuid::v4();
  pty::TerminalLaunch launch = shell_launch("true", host_.root());
  // Everything else in the launch stays valid, so the missing program is the only reason to refuse
  // it. Neither a listed session nor a history folder may remain.
  launch.executable = (host_.root() / "no-such-program").string();
  const pty::HostError error = error_of(client_.call(create_call(id, launch)));
  EXPECT_EQ(error.code, pty::ErrorCode::InvalidRequest);
  EXPECT_TRUE(list_sessions(client_).empty());
  EXPECT_FALSE(std::filesystem::exists(host_.paths().session(id)));

  // An id in use is refused even though the second launch is a good one.
  const core::Uuid taken = start("exec cat");
  EXPECT_EQ(error_of(client_.call(create_call(taken, shell_launch("true", host_.root())))),
            pty::HostError::session_already_exists());
}

TEST_F(HostSessions, ListIsOrderedByIdWhateverTheCreationOrder) {
  std::vector<core::Uuid> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(start("exec cat", "tag" + std::to_string(i)));
  const auto sessions = list_sessions(client_);
  ASSERT_EQ(sessions.size(), 4u);
  std::vector<core::Uuid> listed;
  for (const auto& info : sessions) listed.push_back(info.session_id);
  // The ids are random, so creation order says nothing about sorted order; sorting them here gives
  // the order the listing must have.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(listed, ids);
}

// Megabytes of one session's output wait unread for this client; another
// session's echo still comes after a fraction of them, not behind them all.
// The stream is read only once the host has the echo, so the time the quiet
// session's program takes to answer on a busy machine is not counted.
TEST_F(HostSessions, AnEchoIsNotQueuedBehindAnotherSessionsUnreadFlood) {
  // Raw mode passes the single x on without waiting for a newline, and with echo off only cat can
  // answer it. The word ready is printed after stty, so reading it proves that the mode is set.
  const core::Uuid quiet = start("stty raw -echo; printf ready; exec cat");
  StreamLog log;
  ASSERT_TRUE(read_until_output(client_, quiet, log, "ready"));
  const core::Uuid flood = start("stty -opost; exec yes 'the same line of a flood, again and again'");
  // The host reads the flood whether or not this client does.
  const auto unread = [&] {
    for (const auto& session : list_sessions(client_)) {
      // seq counts chunks, so this waits until the flood has produced at least 1600 of them.
      if (session.session_id == flood && session.seq >= 1600) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(unread, 60s));
  const auto seq_of_quiet = [&] {
    for (const auto& session : list_sessions(client_)) {
      if (session.session_id == quiet) return session.seq;
    }
    // A session missing from the list counts as 0, which can never exceed the earlier number, so
    // the wait below fails instead of passing by mistake.
    return std::uint64_t{0};
  };
  const std::uint64_t before_echo = seq_of_quiet();
  ASSERT_TRUE(client_.call(write_call(quiet, "x")));
  ASSERT_TRUE(eventually([&] { return seq_of_quiet() > before_echo; }, 60s));
  std::size_t flood_bytes = 0;
  for (;;) {
    auto frame = client_.next_frame();
    ASSERT_TRUE(frame);
    const auto* data = std::get_if<pty::Frame::Data>(&frame->content);
    if (data == nullptr) continue;
    // The word ready was consumed earlier, so the next data of the quiet session is the echo.
    // Flood bytes are summed only up to that point.
    if (data->session == quiet) break;
    flood_bytes += data->bytes.size();
  }
  // The limit is 2 MiB: a host that sent chunks strictly in the order it read them would deliver
  // the whole backlog first.
  EXPECT_LT(flood_bytes, 2'097'152u);
  ASSERT_TRUE(client_.call(kill_call(flood)));
}

}  // namespace
}  // namespace vz::pty_host::testing
