/*
 * Exercises the saved-history records, the session writer and the shared writer thread against
 * real files in temporary folders. Most writer tests run through a fixture that keeps the worker
 * loop back: messages pile up in the queue, then the loop is run on the test's own thread, or on
 * one the test starts, and the files are inspected. A loop run this way returns only once the
 * writer is gone or an exit or delete is in the queue, so a test arranges one of these before it
 * runs or joins the loop. The tests at the end use the real writer thread and find it by its name
 * in /proc.
 */
#include "libs/pty_host/history/history_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include "libs/pty_host/protocol/host_test_values.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::pty {
namespace {

using vz::testing::error_of;
using vz::testing::mode_of;

namespace fs = std::filesystem;
using vz::testing::read_file;
using vz::testing::TempDir;

constexpr std::size_t kMiB = 1024 * 1024;

// A file that can't be examined counts as 0 bytes, so a result of 0 doesn't show that the file
// exists; a caller who expects an empty file has to check that separately.
std::uintmax_t size_of(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

// These values must agree with the fixture pty_host/meta.json, which is compared byte for byte
// with what write_meta produces. The thread tests also use them as an arbitrary starting meta.
SessionMeta golden_meta() {
  SessionMeta meta;
  meta.session_id = testing::sample_id();
  meta.owner_tag = "tag";
  meta.cwd = "/home/ada";
  meta.cols = 120;
  meta.rows = 40;
  meta.started_at = 1718000000000;
  meta.ended_at = 1718000005000;
  meta.exit = TerminalExitStatus{0, std::nullopt};
  meta.boot_id = "5f0c0a1e-6b2d-4c1e-9d3a-7e8f9a0b1c2d";
  return meta;
}

// The values are positional, in the order seq, cols, rows, cwd, written_at, screen, and must agree
// with the fixture pty_host/checkpoint.json.
Checkpoint golden_checkpoint() {
  return Checkpoint{42, 120, 40, std::nullopt, 1718000001000, core::to_bytes("\x1b[2Jhi")};
}

// Holds the worker loop instead of starting a thread, so a test decides
// when (and on which thread) the queued messages are applied.
struct HeldWorker {
  // Empty until HistoryWriter::start has called the starter. The starter captures this object's
  // address, so the object must stay in place until then.
  std::function<void()> loop;
  HistoryWriter::ThreadStarter starter() {
    return [this](std::function<void()> worker_loop) -> HostIoResult<> {
      loop = std::move(worker_loop);
      return {};
    };
  }
};

// A session folder with a writer whose worker runs only when told.
struct HistoryFixture {
  // Member order matters: folder is built from dir, and the constructor body needs folder,
  // persistence and worker ready. Destruction runs the other way, so the writer goes first and the
  // temporary folder last.
  TempDir dir;
  fs::path folder = dir / "pty-sessions" / testing::sample_id().to_string();
  PersistenceSwitch persistence = std::make_shared<std::atomic<bool>>(true);
  HeldWorker worker;
  std::optional<HistoryWriter> writer;

  HistoryFixture() {
    auto started = HistoryWriter::start(
        folder, SessionMeta::for_launch(testing::sample_id(), "tag", testing::sample_launch(), "boot"), persistence,
        worker.starter());
    EXPECT_TRUE(started) << started.error().describe();
    writer.emplace(std::move(*started));
  }

  // Applies what is queued: the worker ends once the writer is gone.
  void drop_writer_and_run() {
    // The writer must go first. The loop runs on this very thread, and with a sending end still
    // alive and no exit or delete queued it would wait for further messages forever.
    writer.reset();
    worker.loop();
  }

  // value() throws when meta.json can't be read, so a broken file fails the test instead of
  // yielding a default meta.
  SessionMeta meta() const { return read_meta(folder).value(); }
};

void write_in(const fs::path& folder, const char* name, const std::string& contents) {
  std::ofstream(folder / name, std::ios::binary) << contents;
}

// Sends total bytes as messages of at most chunk bytes, the last one shorter if need be: 5,242,879
// bytes become four of 1,048,576 and one of 1,048,575. Large chunks keep the count far below the
// queue's 512 places, which matters because nothing drains a held queue. Each string dies right
// after its call, so this relies on the overload without an owner copying the bytes.
void output_bytes(HistoryWriter& writer, std::size_t total, char fill, std::size_t chunk = kMiB) {
  for (std::size_t written = 0; written < total; written += chunk) {
    writer.output(core::as_bytes(std::string(std::min(chunk, total - written), fill)));
  }
}

// Waits for another thread to reach a state; yields, never sleeps. The bound
// only keeps a broken writer from hanging the test: the writer's file work
// (an fsync among it) may take long on a loaded machine.
template <typename Predicate>
bool reached_while_yielding(Predicate predicate) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    if (predicate()) return true;
    std::this_thread::yield();
  }
  // One last look after the deadline, since the state may have been reached between the previous
  // check and the end of the time allowed.
  return predicate();
}

TEST(HistoryFiles, RecordsMatchTheirGoldenFiles) {
  TempDir dir;
  ASSERT_TRUE(write_meta(dir.path(), golden_meta()));
  EXPECT_EQ(read_file(dir / "meta.json"), read_file(vz::testing::fixture_path("pty_host/meta.json")));
  EXPECT_EQ(mode_of(dir / "meta.json"), 0600u);
  EXPECT_EQ(read_meta(dir.path()).value(), golden_meta());
  // The checkpoint is checked from the fixture in both directions, read from its folder here and
  // serialised to the same bytes below.
  EXPECT_EQ(read_checkpoint(vz::testing::fixture_path("pty_host")).value(), golden_checkpoint());
  EXPECT_EQ(core::write_json(to_json(golden_checkpoint())),
            read_file(vz::testing::fixture_path("pty_host/checkpoint.json")));
}

TEST(HistoryFiles, ReadersTrustNothingInTheFolder) {
  TempDir dir;
  // Returns Os when the read succeeds. No caller expects that kind, so content accepted by mistake
  // fails the comparison.
  const auto meta_error = [&](const std::string& text) {
    dir.write("meta.json", text);
    auto read = read_meta(dir.path());
    return read ? HostIoErrorKind::Os : read.error().kind;
  };
  // The smallest meta that is accepted: cwd, endedAt, exit and gaps are left out, and a missing
  // gaps reads as false.
  auto lenient =
      dir.write("meta.json", R"({"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","ownerTag":"","cols":1,"rows":1,)"
                             R"("startedAt":5,"bootId":"b"})");
  auto read = read_meta(dir.path());
  ASSERT_TRUE(read) << read.error().describe();
  EXPECT_FALSE(read->gaps);
  EXPECT_FALSE(read->cwd || read->ended_at || read->exit);
  // The same record with one unknown member is refused, so adding a member to the format makes
  // older readers reject the file.
  EXPECT_EQ(meta_error(R"({"sessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","ownerTag":"","cols":1,"rows":1,)"
                       R"("startedAt":5,"bootId":"b","x":1})"),
            HostIoErrorKind::MetaMalformed);
  EXPECT_EQ(meta_error(R"({"ownerTag":"","cols":1,"rows":1,"startedAt":5,"bootId":"b"})"),
            HostIoErrorKind::MetaMalformed);
  EXPECT_EQ(meta_error("[]"), HostIoErrorKind::MetaMalformed);
  // The name has to be free before the link can be created. The link points to a valid meta.json,
  // so the error below comes from it being a link and not from its content.
  fs::remove(lenient);
  fs::create_symlink(vz::testing::fixture_path("pty_host/meta.json"), dir / "meta.json");
  EXPECT_EQ(error_of(read_meta(dir.path())).kind, HostIoErrorKind::HistoryFileUnbounded);
  EXPECT_EQ(error_of(read_meta(dir / "absent")).os, std::errc::no_such_file_or_directory);

  dir.write("checkpoint.json", R"({"seq":1,"cols":1,"rows":1,"writtenAt":2,"screen":""})");
  EXPECT_EQ(read_checkpoint(dir.path())->cwd, std::nullopt);
  dir.write("checkpoint.json", R"({"seq":1,"cols":1,"rows":1,"writtenAt":2,"screen":"","extra":0})");
  EXPECT_EQ(error_of(read_checkpoint(dir.path())).kind, HostIoErrorKind::CheckpointMalformed);
  // Only the screen text differs from the record accepted above, so the refusal comes from that
  // text alone.
  dir.write("checkpoint.json", R"({"seq":1,"cols":1,"rows":1,"writtenAt":2,"screen":"QQ"})");
  EXPECT_EQ(error_of(read_checkpoint(dir.path())).message(), "checkpoint malformed");
  // One byte over the limit. The blanks are not a valid record either, but the size is what gets
  // reported, so it is checked ahead of the content.
  dir.write("checkpoint.json", std::string(kMaxCheckpointBytes + 1, ' '));
  EXPECT_EQ(error_of(read_checkpoint(dir.path())).message(), "history file is not a bounded regular file");
}

// The held loop is never run here, so whatever the test finds was written by HistoryWriter::start
// itself before it returned.
TEST(HistoryWriter, ANewSessionHasItsMetaBeforeAnyOutput) {
  HistoryFixture history;
  EXPECT_EQ(mode_of(history.folder), 0700u);
  EXPECT_EQ(mode_of(history.folder / "meta.json"), 0600u);
  const SessionMeta meta = history.meta();
  EXPECT_EQ(meta.session_id, testing::sample_id());
  EXPECT_EQ(meta.cwd, testing::sample_launch().working_directory);
  EXPECT_EQ(meta.cols, 120);
  EXPECT_EQ(meta.rows, 40);
  EXPECT_GT(meta.started_at, 0u);
  EXPECT_FALSE(meta.ended_at || meta.exit || meta.gaps);
  EXPECT_FALSE(fs::exists(history.folder / "output.log"));

  TerminalLaunch odd = testing::sample_launch();
  // The byte 0xff never occurs in valid UTF-8. Such a launch folder leaves cwd empty, because
  // meta.json could not be encoded with it.
  odd.working_directory = "/home/\xff";
  EXPECT_EQ(SessionMeta::for_launch(testing::sample_id(), "", odd, "b").cwd, std::nullopt);
}

// The 'a' bytes fill the log to 5,242,880 and stay. The 'b' would make 5,242,881, so the log moves
// to output.log.1 and 'b' opens a new one. With 5,242,879 'c' bytes that file is again exactly
// full, and 'd' rotates it over the 'a' file. What remains is b…c as the predecessor and a log
// holding only "d".
TEST(HistoryRotation, ExactlyTheLimitStaysTheNextByteRotates) {
  HistoryFixture history;
  output_bytes(*history.writer, kOutputLogRotateBytes, 'a');
  history.writer->output(core::as_bytes("b"));
  output_bytes(*history.writer, kOutputLogRotateBytes - 1, 'c');
  history.writer->output(core::as_bytes("d"));  // second rotation replaces output.log.1
  history.drop_writer_and_run();

  const std::string previous = read_file(history.folder / "output.log.1");
  EXPECT_EQ(previous.size(), kOutputLogRotateBytes);
  EXPECT_EQ(previous.front(), 'b');
  EXPECT_EQ(previous.back(), 'c');
  EXPECT_EQ(read_file(history.folder / "output.log"), "d");
  EXPECT_EQ(mode_of(history.folder / "output.log"), 0600u);
}

TEST(HistoryRotation, ExactlyTheLimitInOneFile) {
  HistoryFixture history;
  output_bytes(*history.writer, kOutputLogRotateBytes, 'a');
  history.drop_writer_and_run();
  EXPECT_EQ(size_of(history.folder / "output.log"), kOutputLogRotateBytes);
  EXPECT_FALSE(fs::exists(history.folder / "output.log.1"));
}

TEST(HistoryRotation, AnOversizedChunkGoesWholeIntoAFreshFile) {
  HistoryFixture history;
  // A single message of 6,291,456 bytes exceeds the limit even on an empty log. The empty log is
  // therefore rotated away, and the chunk is written unsplit to the new file.
  output_bytes(*history.writer, 6 * kMiB, 'x', 6 * kMiB);
  history.drop_writer_and_run();
  EXPECT_EQ(size_of(history.folder / "output.log"), 6 * kMiB);
  // Needed beside the size check, because size_of gives 0 for a missing file too.
  EXPECT_TRUE(fs::exists(history.folder / "output.log.1"));
  EXPECT_EQ(size_of(history.folder / "output.log.1"), 0u);
}

TEST(HistoryRotation, ALeftoverLogIsAppendedToAndCounts) {
  HistoryFixture history;
  // Put in place before the loop runs, so the worker meets a log of 5,242,870 bytes. Ten more
  // reach the limit exactly, and the "!" then rotates; a worker that counted from zero would not
  // rotate at all.
  write_in(history.folder, "output.log", std::string(kOutputLogRotateBytes - 10, 'o'));
  history.writer->output(core::as_bytes("0123456789"));  // exactly the limit
  history.writer->output(core::as_bytes("!"));
  history.drop_writer_and_run();
  EXPECT_EQ(size_of(history.folder / "output.log.1"), kOutputLogRotateBytes);
  EXPECT_EQ(read_file(history.folder / "output.log"), "!");
}

TEST(HistoryQueue, AFullQueueDropsOutputAndRecordsAGap) {
  struct Case {
    const char* what;
    bool extra_output;  // a further chunk after the queue filled up
    bool gaps;
  };
  for (const Case c : {Case{"a further chunk", true, true}, Case{"only a purge request", false, false}}) {
    SCOPED_TRACE(c.what);
    HistoryFixture history;
    // The loop isn't running yet, so these messages take all 512 places and stay there.
    for (std::size_t i = 0; i < kHistoryQueueCapacity; ++i) history.writer->output(core::as_bytes("x"));
    EXPECT_TRUE(history.writer->purge());  // taken, though there is no room
    if (c.extra_output) history.writer->output(core::as_bytes("y"));

    // The exit waits for room while the worker drains the queue.
    std::thread worker(history.worker.loop);
    // Works only because the loop is already running on another thread: on a full queue with
    // nobody draining it, this call would never return. The exit also ends the loop while the
    // writer is still alive, which lets the join return.
    history.writer->finisher().finish(TerminalExitStatus{3, std::nullopt});
    worker.join();

    const SessionMeta meta = history.meta();
    EXPECT_EQ(meta.gaps, c.gaps);
    EXPECT_EQ(meta.exit, (TerminalExitStatus{3, std::nullopt}));
    // Exactly 512 'x' in both cases: the 'y' was dropped, not delayed, and the purge request
    // removed nothing while persistence is on.
    EXPECT_EQ(read_file(history.folder / "output.log"), std::string(kHistoryQueueCapacity, 'x'));
  }
}

TEST(HistoryLifecycle, TheExitIsRecordedAndTheFolderOutlivesALaterDelete) {
  HistoryFixture history;
  history.writer->output(core::as_bytes("bye\r\n"));
  history.writer->resized(100, 30);
  history.writer->checkpoint(golden_checkpoint());
  history.writer->finisher().finish(TerminalExitStatus{std::nullopt, "SIGTERM"});
  // Queued behind the exit. The loop stops at the exit, so this text must not turn up in
  // output.log.
  history.writer->output(core::as_bytes("after the exit"));
  history.worker.loop();  // ends at the exit

  const SessionMeta meta = history.meta();
  EXPECT_EQ(meta.exit, (TerminalExitStatus{std::nullopt, "SIGTERM"}));
  ASSERT_TRUE(meta.ended_at);
  // Equality is allowed, since start and end may fall on the same clock reading.
  EXPECT_GE(*meta.ended_at, meta.started_at);
  EXPECT_EQ(meta.cols, 100);
  EXPECT_EQ(read_file(history.folder / "output.log"), "bye\r\n");
  EXPECT_EQ(read_checkpoint(history.folder).value(), golden_checkpoint());

  // The worker has ended: these do nothing (and do not wait).
  history.writer->delete_history();
  EXPECT_FALSE(history.writer->purge());
  history.writer->output(core::as_bytes("ignored"));
  EXPECT_TRUE(fs::exists(history.folder / "meta.json"));
}

TEST(HistoryLifecycle, DeleteRemovesTheWholeFolder) {
  HistoryFixture history;
  history.writer->output(core::as_bytes("data"));
  history.writer->delete_history();
  // Returns although the writer still exists, because a delete ends the worker just as an exit
  // does.
  history.worker.loop();
  EXPECT_FALSE(fs::exists(history.folder));
}

TEST(HistoryPersistence, OffKeepsOnlyTheMeta) {
  HistoryFixture history;
  // A leftover this writer didn't produce; it has to vanish as well once the switch is off.
  write_in(history.folder, "output.log.1", "old");
  history.persistence->store(false);
  history.writer->output(core::as_bytes("lost"));
  history.writer->checkpoint(golden_checkpoint());
  // Size and folder changes go into meta.json, so they are kept while output and checkpoints are
  // thrown away.
  history.writer->resized(90, 20);
  history.writer->cwd("/srv");
  EXPECT_TRUE(history.writer->purge());
  history.writer->finisher().finish(TerminalExitStatus{0, std::nullopt});
  history.worker.loop();

  for (const char* name : {"output.log", "output.log.1", "checkpoint.json"}) {
    EXPECT_FALSE(fs::exists(history.folder / name)) << name;
  }
  const SessionMeta meta = history.meta();
  EXPECT_EQ(meta.cols, 90);
  EXPECT_EQ(meta.cwd, "/srv");
  EXPECT_EQ(meta.exit, (TerminalExitStatus{0, std::nullopt}));
}

TEST(HistoryPersistence, TurningItBackOnLetsTheWorkerWriteAgain) {
  HistoryFixture history;
  std::thread worker(history.worker.loop);
  const auto applied_size = [&](std::uint16_t cols) {
    return reached_while_yielding([&] {
      auto meta = read_meta(history.folder);
      return meta && meta->cols == cols;
    });
  };
  history.persistence->store(false);
  history.writer->output(core::as_bytes("lost"));
  // A marker: messages are applied in order, so once meta.json shows cols 1, the "lost" output
  // before it has been handled with the switch off. Turning the switch on without that wait could
  // let "lost" reach the log.
  history.writer->resized(1, 1);
  ASSERT_TRUE(applied_size(1));
  history.persistence->store(true);
  history.writer->output(core::as_bytes("kept"));
  history.writer->finisher().finish(TerminalExitStatus{});
  worker.join();
  EXPECT_EQ(read_file(history.folder / "output.log"), "kept");
}

TEST(HistorySweep, PurgesOnlyStoredSessionFoldersNotSkipped) {
  TempDir dir;
  const fs::path sessions = dir / "pty-sessions";
  const core::Uuid stored = testing::other_id();
  const core::Uuid live = testing::sample_id();
  // Even meta.json holds just "x", so the sweep has to decide by the folder's name and not by a
  // readable meta.
  const auto fill = [&](const std::string& name) {
    for (const char* file : {"meta.json", "output.log", "output.log.1", "checkpoint.json"}) {
      dir.write("pty-sessions/" + name + "/" + file, "x");
    }
  };
  fill(stored.to_string());
  fill(live.to_string());
  fill("not-a-session");
  fill("outside");
  // The link has a session-like name while its target does not. The files in "outside" could thus
  // be lost only by following the link, which the checks below rule out.
  fs::create_directory_symlink(sessions / "outside", sessions / core::Uuid::v4().to_string());
  // A plain file named like a session must be passed over without upsetting the sweep.
  dir.write("pty-sessions/" + core::Uuid::v4().to_string(), "a file");

  sweep_stored_sessions(sessions, {live});

  EXPECT_TRUE(fs::exists(sessions / stored.to_string() / "meta.json"));
  for (const char* file : {"output.log", "output.log.1", "checkpoint.json"}) {
    EXPECT_FALSE(fs::exists(sessions / stored.to_string() / file)) << file;
    EXPECT_TRUE(fs::exists(sessions / live.to_string() / file)) << file;
    EXPECT_TRUE(fs::exists(sessions / "not-a-session" / file)) << file;
    EXPECT_TRUE(fs::exists(sessions / "outside" / file)) << file;
  }
  sweep_stored_sessions(dir / "absent", {});  // nothing to list: nothing done
}

// Linux lists each thread of the process under /proc/self/task, and its comm file holds the
// thread's name followed by a newline, hence the "\n" in the comparison.
std::size_t writer_threads() {
  std::size_t count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (read_file(task.path() / "comm") == "pty-history\n") ++count;
  }
  return count;
}

bool worker_thread_running() { return writer_threads() > 0; }

// Sessions that write at the same time share one named writer thread, each
// keeping its own order, and the thread stays for the next session until
// its owner goes.
TEST(HistoryWorkers, OneWriterThreadServesEverySession) {
  TempDir dir;
  const std::size_t before = writer_threads();
  auto workers = std::make_unique<HistoryWorkers>();
  EXPECT_EQ(workers->threads(), 0u);
  const auto switch_on = std::make_shared<std::atomic<bool>>(true);
  constexpr int kSessions = 8;
  std::vector<HistoryWriter> writers;
  for (int i = 0; i < kSessions; ++i) {
    auto writer = HistoryWriter::start(dir / std::to_string(i), golden_meta(), switch_on, *workers);
    ASSERT_TRUE(writer);
    writers.push_back(std::move(*writer));
  }
  // The thread names itself once it runs.
  EXPECT_TRUE(reached_while_yielding([&] { return writer_threads() == before + 1; }));
  EXPECT_EQ(workers->sessions(), static_cast<std::size_t>(kSessions));
  // The sessions take turns, so their messages reach the thread interleaved. Each queue gets 100
  // outputs and one exit, well below 512, so nothing is dropped however slowly the thread runs and
  // the exact text can be expected.
  for (int line = 0; line < 100; ++line) {
    for (int i = 0; i < kSessions; ++i) writers[i].output(core::as_bytes(std::to_string(line) + ","));
  }
  for (int i = 0; i < kSessions; ++i) writers[i].finisher().finish(TerminalExitStatus{i, std::nullopt});
  // A count of 0 means that every worker has applied its exit, so the files below are complete
  // although the writers in the vector still exist.
  ASSERT_TRUE(reached_while_yielding([&] { return workers->sessions() == 0; }));
  EXPECT_EQ(writer_threads(), before + 1);

  std::string expected;
  for (int line = 0; line < 100; ++line) expected += std::to_string(line) + ",";
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_EQ(read_file(dir / std::to_string(i) / "output.log"), expected) << i;
    EXPECT_EQ(read_meta(dir / std::to_string(i))->exit, (TerminalExitStatus{i, std::nullopt})) << i;
  }

  {
    // This writer goes out of scope without an exit, perhaps before its output is written.
    // Destroying the HistoryWorkers below must still apply that message.
    auto later = HistoryWriter::start(dir / "later", golden_meta(), switch_on, *workers);
    ASSERT_TRUE(later);
    later->output(core::as_bytes("later"));
  }
  workers.reset();
  // A joined thread can stay listed in /proc for a moment after it ended.
  EXPECT_TRUE(reached_while_yielding([&] { return writer_threads() == before; }));
  EXPECT_EQ(read_file(dir / "later" / "output.log"), "later");
}

TEST(HistoryWorkers, ShuttingDownAppliesWhatIsQueuedAndJoinsEvenWithWritersAlive) {
  TempDir dir;
  auto workers = std::make_unique<HistoryWorkers>();
  auto writer =
      HistoryWriter::start(dir / "session", golden_meta(), std::make_shared<std::atomic<bool>>(true), *workers);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(reached_while_yielding(worker_thread_running));
  writer->output(core::as_bytes("queued"));

  // The writer is still alive and no exit was queued, so the worker would not end by itself. The
  // destructor has to close the queue, or its join would never return.
  workers.reset();
  EXPECT_TRUE(reached_while_yielding([] { return !worker_thread_running(); }));
  EXPECT_EQ(read_file(dir / "session" / "output.log"), "queued");
  // The writer outlives its worker quietly.
  writer->output(core::as_bytes("late"));
  EXPECT_FALSE(writer->purge());
  // With the worker ended this must return at once instead of waiting for room, and must leave the
  // folder alone.
  writer->delete_history();
  EXPECT_EQ(read_file(dir / "session" / "output.log"), "queued");
}

TEST(HistoryWorkers, ADeleteBehindAFullQueueWaitsForTheSharedWriter) {
  TempDir dir;
  // Declared after dir and before the writer, so on leaving the test the writer goes first and the
  // thread is joined before dir is destroyed.
  HistoryWorkers workers;
  auto first = HistoryWriter::start(dir / "first", golden_meta(), std::make_shared<std::atomic<bool>>(true), workers);
  ASSERT_TRUE(first);
  // The delete waits for room while the one thread drains the queue.
  for (std::size_t i = 0; i < 2 * kHistoryQueueCapacity; ++i) first->output(core::as_bytes("x"));
  first->delete_history();
  // The writer is still alive, so a count of 0 can only come from the delete having been applied.
  EXPECT_TRUE(reached_while_yielding([&] { return workers.sessions() == 0; }));
  EXPECT_FALSE(fs::exists(dir / "first"));
}

}  // namespace
}  // namespace vz::pty
