// Checkpoints of the main database's write-ahead log, on real files: commits
// leave them to the checkpointer thread, the log stays bounded and starts
// over under writes that follow each other closely, a reader on an old
// snapshot holds back only the checkpoint, a reader in the way of a restart
// leaves it for later, the checkpointer starts a copied log over itself so
// that no commit syncs the new log's header, a restart of a long log
// leaves the copying to rounds without the writer, the thread ends with
// the last handle, and a writer killed mid-writes loses no acknowledged
// commit.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "persistence/database.hpp"
#include "persistence/persistence_test_support.hpp"
#include "tests/support/killed_writer.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::persistence {
namespace {

using namespace std::chrono_literals;
using testing::exec;
using testing::scalar;

// A frame of the log: a 4 KiB page and its 24-byte header, after the log's
// own 32-byte header.
constexpr std::uintmax_t kFrameBytes = 4'096 + 24;
constexpr std::uintmax_t kWalHeaderBytes = 32;
// The bounds the database keeps to (see database.hpp).
constexpr std::uintmax_t kWriterCheckpointFrames = 8'000;
constexpr std::uintmax_t kRestartFrames = 4'000;
// The frames that a restart on the held writer may find still to copy
// without a round without the writer first.
constexpr std::uint64_t kHeldRestartFrames = 8;
constexpr std::uintmax_t kJournalLimitBytes = 64ull * 1024 * 1024;
// One commit below writes one 400,000-byte row: about 100 frames for a new
// row, about 200 when it replaces one.
constexpr int kRowBytes = 400'000;
constexpr std::uintmax_t kCommitFrames = 200;

// Waits (at most a minute) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The threads of this process named like the checkpointer.
std::size_t checkpointer_threads() {
  std::size_t found = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "vz-checkpoint") ++found;
  }
  return found;
}

// From the shared-memory index beside the log of `database`, in native
// order: the last frame of the log (the header's mxFrame) and the frames
// checkpointed (nBackfill); none when the index cannot be read.
std::optional<std::pair<std::uint32_t, std::uint32_t>> log_index_of(const std::filesystem::path& database) {
  std::ifstream shm(database.string() + "-shm", std::ios::binary);
  unsigned char index[104] = {};
  shm.read(reinterpret_cast<char*>(index), sizeof index);
  if (!shm) return std::nullopt;
  std::uint32_t last = 0;
  std::uint32_t copied = 0;
  std::memcpy(&last, index + 16, sizeof last);
  std::memcpy(&copied, index + 96, sizeof copied);
  return std::pair{last, copied};
}

class DatabaseCheckpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(path());
    ASSERT_TRUE(opened.has_value()) << opened.error().detail();
    database_.emplace(std::move(*opened));
    auto guard = database_->lock();
    exec(**guard, "CREATE TABLE bulk (slot INTEGER PRIMARY KEY, data BLOB NOT NULL) STRICT");
  }

  std::filesystem::path path() const { return dir_ / "velmora-zenth.sqlite3"; }
  std::filesystem::path wal_path() const { return dir_ / "velmora-zenth.sqlite3-wal"; }
  Database& database() { return *database_; }

  // One commit of a few hundred frames, replacing one of ten rows so the
  // database file itself stays small. `log_frames`, when given, is the
  // log's length the commit left, read before the writer is let go, so
  // that no round can have started the log over yet.
  void commit_rows(int row_bytes = kRowBytes, std::uint32_t* log_frames = nullptr) {
    auto guard = database_->lock();
    ASSERT_TRUE(guard.has_value());
    ASSERT_NO_FATAL_FAILURE(commit_on(*guard, row_bytes));
    if (log_frames != nullptr) *log_frames = log_index().value_or(std::pair{0u, 0u}).first;
  }

  // The same commit on a writer the test holds.
  void commit_on(ConnectionGuard& writer, int row_bytes = kRowBytes) {
    auto statement = writer->prepare("INSERT OR REPLACE INTO bulk VALUES (?1, randomblob(?2))");
    ASSERT_TRUE(statement.has_value());
    ASSERT_TRUE(statement->bind_all(std::int64_t{commits_++ % 10}, row_bytes).has_value());
    ASSERT_TRUE(statement->run().has_value());
  }

  std::uintmax_t wal_bytes() const { return std::filesystem::file_size(wal_path()); }
  std::uintmax_t wal_frames() const { return (wal_bytes() - kWalHeaderBytes) / kFrameBytes; }

  // The checkpoint sequence number in the log's header, which moves on
  // each time a write starts the log over.
  std::uint32_t log_generation() const {
    std::ifstream wal(wal_path(), std::ios::binary);
    unsigned char header[16] = {};
    wal.read(reinterpret_cast<char*>(header), sizeof header);
    if (!wal) throw std::runtime_error("no log header");
    return (std::uint32_t{header[12]} << 24) | (std::uint32_t{header[13]} << 16) | (std::uint32_t{header[14]} << 8) |
           std::uint32_t{header[15]};
  }

  std::optional<std::pair<std::uint32_t, std::uint32_t>> log_index() const { return log_index_of(path()); }

  // Waits for a round after `before` to try a restart or to stop short of
  // the log (a reader took its place in the log as the round passed the
  // readers' places); whether it tried, none when neither came.
  std::optional<bool> restart_tried_since(const WalCheckpointCounts& before) {
    WalCheckpointCounts now;
    const bool came = eventually([&] {
      now = database().wal_checkpoints();
      return now.restart_attempts > before.restart_attempts ||
             now.background - before.background > now.caught_up - before.caught_up;
    });
    if (!came) return std::nullopt;
    return now.restart_attempts > before.restart_attempts;
  }

  // Whether the whole log is copied into the database file.
  bool log_wholly_copied() const {
    const auto index = log_index();
    return index && index->second == index->first;
  }

  // A commit that asks for a checkpoint, the round it led to (after which
  // the checkpointer may start the log over itself), and a commit after
  // it, which starts the log over (given the generation it had) unless a
  // round still under way holds a reader slot for a moment; then once more.
  bool commits_start_the_log_over(std::uint32_t generation) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      commit_rows();
      if (::testing::Test::HasFatalFailure()) return false;
      if (!eventually([&] { return log_wholly_copied() || log_generation() != generation; })) return false;
      commit_rows();
      if (::testing::Test::HasFatalFailure()) return false;
      if (log_generation() != generation) return true;
    }
    return false;
  }

  vz::testing::TempDir dir_;
  std::optional<Database> database_;
  int commits_ = 0;
};

TEST_F(DatabaseCheckpoint, CommitsPastAThousandFramesLeaveTheCheckpointToTheCheckpointer) {
  {
    auto guard = database().lock();
    EXPECT_EQ(scalar(**guard, "PRAGMA wal_autocheckpoint"), 0) << "SQLite's own checkpoint is off on the writer";
  }
  const std::uint32_t generation = log_generation();
  // Three to six thousand frames: past the checkpoint point, below the
  // writer's own bound.
  for (int i = 0; i < 30; ++i) ASSERT_NO_FATAL_FAILURE(commit_rows());
  EXPECT_GE(wal_frames(), 1'000u);
  // The first write after a complete checkpoint starts the log over.
  EXPECT_TRUE(commits_start_the_log_over(generation));
  const WalCheckpointCounts counts = database().wal_checkpoints();
  EXPECT_GE(counts.background, 1u);
  EXPECT_EQ(counts.on_writer, 0u) << "a commit checkpointed on the writer";
}

TEST_F(DatabaseCheckpoint, TheLogStaysBoundedAcrossManyLargeWrites) {
  // About 25,000 frames back to back: whether or not the checkpointer keeps
  // up, the writer steps in at its bound.
  std::uintmax_t most = 0;
  for (int i = 0; i < 250; ++i) {
    ASSERT_NO_FATAL_FAILURE(commit_rows());
    most = std::max(most, wal_frames());
  }
  EXPECT_LE(most, kWriterCheckpointFrames + 2 * kCommitFrames);
  EXPECT_LT(wal_bytes(), kJournalLimitBytes);
  auto guard = database().lock();
  EXPECT_EQ(testing::text_scalar(**guard, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(**guard, "SELECT count(*) FROM bulk WHERE length(data) = 400000"), 10);
}

TEST_F(DatabaseCheckpoint, OneCommitPastTheWritersBoundOntoAShortLogIsCopiedByTheCheckpointer) {
  // A whole running chat stored at once: one row of about 9,000 frames.
  // Its caller does not wait for those frames to be copied; the
  // checkpointer copies them, and the log starts over after.
  constexpr int kLargeRowBytes = 36'000'000;
  const std::uint32_t generation = log_generation();
  ASSERT_NO_FATAL_FAILURE(commit_rows(kLargeRowBytes));
  EXPECT_GT(wal_frames(), kWriterCheckpointFrames);
  EXPECT_TRUE(eventually([&] { return database().wal_checkpoints().background >= 1; }));
  EXPECT_TRUE(commits_start_the_log_over(generation));
  EXPECT_EQ(database().wal_checkpoints().on_writer, 0u) << "a commit checkpointed on the writer";
  auto guard = database().lock();
  EXPECT_EQ(testing::text_scalar(**guard, "PRAGMA integrity_check"), "ok");
  auto rows = (*guard)->prepare("SELECT count(*) FROM bulk WHERE slot = 0 AND length(data) = ?1");
  ASSERT_TRUE(rows.has_value() && rows->bind_all(std::int64_t{kLargeRowBytes}).has_value());
  EXPECT_EQ(rows->single_int64().value_or(-1), 1);
}

TEST_F(DatabaseCheckpoint, WritesThatFollowEachOtherCloselyStillStartTheLogOver) {
  // Commits of about 50 frames, each a millisecond after the last, as
  // writes with a little work between them come: the next write always
  // begins before the round the last one woke has copied it, so only the
  // checkpointer's restart on the idle writer starts the log over short of
  // the writer's bound. At least 30,000 frames; more while a loaded disk
  // keeps the checkpointer behind the writer, or a busy machine leaves its
  // rounds few moments without the writer.
  constexpr int kSmallRowBytes = kRowBytes / 4;
  std::uintmax_t most = 0;
  WalCheckpointCounts counts;
  for (int i = 0; i < 15'000; ++i) {
    ASSERT_NO_FATAL_FAILURE(commit_rows(kSmallRowBytes));
    most = std::max(most, wal_frames());
    std::this_thread::sleep_for(1ms);
    counts = database().wal_checkpoints();
    if (i >= 600 && counts.restarts > 0 && counts.log_begun > 0 && counts.catch_up_rounds > 0) break;
  }
  EXPECT_GE(counts.restarts, 1u);
  // Rounds without the writer copied what came after a round over the
  // long log, before a restart held it. A machine too busy for the writer
  // to commit during a round needs none: its restarts then found next to
  // nothing to copy on the held writer.
  if (counts.catch_up_rounds == 0) {
    EXPECT_LE(counts.restart_copied_frames, counts.restarts * kHeldRestartFrames)
        << "a restart copied on the held writer what a round without it should have";
  }
  // Not every start-over came after the writer's own checkpoint at its
  // bound: the checkpointer started the log over itself.
  EXPECT_GE(counts.log_begun, 1u);
  EXPECT_LE(most, kWriterCheckpointFrames + 2 * kCommitFrames);
  EXPECT_LT(wal_bytes(), kJournalLimitBytes);
  auto guard = database().lock();
  EXPECT_EQ(testing::text_scalar(**guard, "PRAGMA integrity_check"), "ok");
  auto rows = (*guard)->prepare("SELECT count(*) FROM bulk WHERE length(data) = ?1");
  ASSERT_TRUE(rows.has_value() && rows->bind_all(std::int64_t{kSmallRowBytes}).has_value());
  EXPECT_EQ(rows->single_int64().value_or(-1), 10);
}

// Writes back to back past the restart point that then pause: the commits
// that came while a round copied the long log are copied by further
// rounds without the writer, so the restart that holds it has nothing
// left to copy (and so no sync to wait for). Each time the log starts over.
TEST_F(DatabaseCheckpoint, ARestartOfALongLogCopiesNothingOnTheWriterOnceWritesPause) {
  for (int burst = 0; burst < 4; ++burst) {
    SCOPED_TRACE("burst " + std::to_string(burst));
    const WalCheckpointCounts before = database().wal_checkpoints();
    const std::uint32_t generation = log_generation();
    // Past the restart point, then a few more while its rounds run (short
    // of the log's length where the restart no longer waits for them).
    int past = 0;
    for (int i = 0; i < 200 && past < 6; ++i) {
      ASSERT_NO_FATAL_FAILURE(commit_rows());
      if (log_index().value_or(std::pair{0u, 0u}).first >= kRestartFrames) ++past;
    }
    ASSERT_EQ(past, 6);
    // The checkpointer's own first write into the new log (counted once
    // its commit is through).
    ASSERT_TRUE(eventually([&] {
      return log_index().value_or(std::pair{0u, 0u}).first == 1 &&
             database().wal_checkpoints().log_begun > before.log_begun;
    })) << "the log did not start over";
    const WalCheckpointCounts after = database().wal_checkpoints();
    EXPECT_GT(after.restarts, before.restarts);
    EXPECT_GT(after.log_begun, before.log_begun);
    EXPECT_EQ(after.restart_copied_frames, before.restart_copied_frames) << "a restart copied on the held writer";
    EXPECT_NE(log_generation(), generation);
  }
  EXPECT_EQ(database().wal_checkpoints().on_writer, 0u);
  auto guard = database().lock();
  EXPECT_EQ(testing::text_scalar(**guard, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(**guard, "SELECT count(*) FROM bulk WHERE length(data) = 400000"), 10);
}

TEST_F(DatabaseCheckpoint, AReaderInTheWayOfARestartLeavesItForLaterAndCommitsIntact) {
  // Past the restart point, a reader starts on the last commit while the
  // round it woke is still copying, so it reads from the log, and the
  // restart that round tries is refused. When the reader took its place in
  // the log as the round passed the readers' places, the round stopped
  // short of the reader's snapshot, leaving the rest to the next commit's
  // round: once more.
  std::optional<ConnectionGuard> reader;
  WalCheckpointCounts before;
  for (int commit = 0; commit < 300 && !reader; ++commit) {
    {
      auto writer = database().lock();
      // With the writer held, no earlier round can try a restart from here
      // on.
      before = database().wal_checkpoints();
      ASSERT_NO_FATAL_FAILURE(commit_on(*writer));
      if (commits_ < 10 || log_index().value_or(std::pair{0u, 0u}).first < kRestartFrames) continue;
      reader.emplace(std::move(*database().read_lock()));
      ASSERT_TRUE((*reader)->execute("BEGIN").has_value());
      EXPECT_EQ(scalar(**reader, "SELECT count(*) FROM bulk"), 10);
    }
    // The round finished first: the reader reads the database file alone.
    if (log_wholly_copied()) {
      ASSERT_TRUE((*reader)->execute("COMMIT").has_value());
      reader.reset();
      continue;
    }
    const std::optional<bool> tried = restart_tried_since(before);
    ASSERT_TRUE(tried.has_value());
    if (!*tried) {
      ASSERT_TRUE((*reader)->execute("COMMIT").has_value());
      reader.reset();
    }
  }
  ASSERT_TRUE(reader.has_value()) << "no round tried a restart with the reader on the log";
  // The attempt holds the writer until it is over.
  ASSERT_TRUE(database().lock().has_value());
  const std::uint64_t restarts = database().wal_checkpoints().restarts;
  EXPECT_EQ(restarts, before.restarts) << "restarted past a reader on the log";
  const std::uint32_t generation = log_generation();

  // Writes go on and keep the log; the reader keeps its snapshot.
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(commit_rows());
  EXPECT_EQ(database().wal_checkpoints().restarts, restarts) << "restarted past a reader on the log";
  EXPECT_EQ(log_generation(), generation);
  EXPECT_EQ(scalar(**reader, "SELECT count(*) FROM bulk WHERE length(data) = 400000"), 10);

  ASSERT_TRUE((*reader)->execute("COMMIT").has_value());
  reader.reset();
  EXPECT_TRUE(commits_start_the_log_over(generation)) << "the log starts over once the reader lets go";
  auto guard = database().lock();
  EXPECT_EQ(testing::text_scalar(**guard, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(**guard, "SELECT count(*) FROM bulk WHERE length(data) = 400000"), 10);
}

TEST_F(DatabaseCheckpoint, AReaderOnAnOldSnapshotHoldsBackOnlyTheCheckpoint) {
  ASSERT_NO_FATAL_FAILURE(commit_rows());
  const std::uint32_t generation = log_generation();
  std::optional<ConnectionGuard> reader(std::move(*database().read_lock()));
  std::optional<Statement> reading(std::move(*(*reader)->prepare("SELECT slot FROM bulk")));
  ASSERT_EQ(reading->step(), true);

  // Commits go on while the reader keeps its snapshot; the log grows past
  // the checkpoint point and cannot start over.
  for (int i = 0; i < 30; ++i) ASSERT_NO_FATAL_FAILURE(commit_rows());
  EXPECT_GE(wal_frames(), 3'000u);
  EXPECT_EQ(log_generation(), generation);
  EXPECT_EQ(scalar(**reader, "SELECT count(*) FROM bulk"), 1) << "the reader keeps its snapshot";

  reading.reset();
  reader.reset();
  EXPECT_TRUE(commits_start_the_log_over(generation)) << "the log starts over once the reader lets go";
  EXPECT_EQ(database().wal_checkpoints().on_writer, 0u);
}

TEST_F(DatabaseCheckpoint, AfterALongReaderTheLogIsCutBackToTheJournalLimit) {
  std::optional<ConnectionGuard> reader(std::move(*database().read_lock()));
  ASSERT_TRUE((*reader)->execute("BEGIN").has_value());
  EXPECT_EQ(scalar(**reader, "SELECT count(*) FROM bulk"), 0);

  // About 72 MiB of log behind the reader's snapshot: past the writer's
  // bound (its checkpoints cannot pass the reader either) and past the
  // journal limit.
  while (wal_bytes() <= kJournalLimitBytes + 8 * kCommitFrames * kFrameBytes) {
    ASSERT_NO_FATAL_FAILURE(commit_rows());
  }
  EXPECT_GT(database().wal_checkpoints().on_writer, 0u);
  const std::uint32_t generation = log_generation();

  ASSERT_TRUE((*reader)->execute("COMMIT").has_value());
  reader.reset();
  // The next commit, past the writer's bound, checkpoints the whole log;
  // the one after starts the log over and cuts its file back.
  EXPECT_TRUE(commits_start_the_log_over(generation));
  EXPECT_LE(wal_bytes(), kJournalLimitBytes);
  auto guard = database().lock();
  EXPECT_EQ(testing::text_scalar(**guard, "PRAGMA integrity_check"), "ok");
}

// Commits one at a time, each waiting for the round it asks for, as sends
// one per turn come: the checkpointer starts every copied log over itself
// while the writer is free, so no commit syncs a new log's header, and
// nothing stored changes (the user version stays as it was).
TEST_F(DatabaseCheckpoint, TheCheckpointerStartsACopiedLogOverItselfWhileTheWriterIsFree) {
  {
    auto guard = database().lock();
    exec(**guard, "PRAGMA user_version = 42");
  }
  const std::uint32_t first_generation = log_generation();
  for (int i = 0; i < 40; ++i) {
    const std::uint32_t generation = log_generation();
    const std::uint64_t begun = database().wal_checkpoints().log_begun;
    std::uint32_t frames = 0;
    ASSERT_NO_FATAL_FAILURE(commit_rows(kRowBytes, &frames));
    if (frames < 1'000) continue;
    // The round this commit asked for, then, once the commit's caller has
    // let the writer go, the checkpointer's own write (counted once its
    // commit is through).
    ASSERT_TRUE(eventually([&] { return database().wal_checkpoints().log_begun > begun; })) << "commit " << i;
    EXPECT_NE(log_generation(), generation);
    EXPECT_LE(log_index().value_or(std::pair{0u, 0u}).first, 1u) << "the log started over";
  }
  const WalCheckpointCounts counts = database().wal_checkpoints();
  EXPECT_GE(counts.log_begun, 5u);
  EXPECT_EQ(counts.log_started_over, 0u) << "a commit synced a new log's header";
  EXPECT_EQ(counts.on_writer, 0u);
  EXPECT_NE(log_generation(), first_generation);
  auto guard = database().lock();
  EXPECT_EQ(scalar(**guard, "PRAGMA user_version"), 42);
  EXPECT_EQ(testing::text_scalar(**guard, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(**guard, "SELECT count(*) FROM bulk WHERE length(data) = 400000"), 10);
}

// What keeps the checkpointer from starting the log over itself: the
// writer in use when the round ends and a commit on it before it is let
// go (that commit starts the log over and syncs its header, as SQLite
// does), or a reader still on the log (its write only adds a frame, and
// the log starts over once the reader lets go). Commits stay intact
// either way.
TEST_F(DatabaseCheckpoint, AWriterInUseOrAReaderOnTheLogLeavesTheStartOverToALaterWrite) {
  // Past the checkpoint point on one guard: the round copies the whole
  // log while the writer is held, and the commit after it starts the log
  // over.
  {
    auto writer = database().lock();
    ASSERT_TRUE(writer.has_value());
    while (wal_frames() < 1'000) ASSERT_NO_FATAL_FAILURE(commit_on(*writer));
    ASSERT_TRUE(eventually([&] { return log_wholly_copied(); }));
    const std::uint32_t generation = log_generation();
    ASSERT_NO_FATAL_FAILURE(commit_on(*writer));
    EXPECT_NE(log_generation(), generation) << "the commit started the log over";
  }
  WalCheckpointCounts counts = database().wal_checkpoints();
  EXPECT_EQ(counts.log_begun, 0u) << "started over past a writer in use";
  EXPECT_EQ(counts.log_started_over, 1u);

  // A reader begins on the last commit, the writer still held, while the
  // round it asked for copies the log. The round then waits for the
  // writer and tries the restart, which the reader refuses, and the round
  // is over. When the round finished first, the reader may read the
  // database file alone; when the reader took its place in the log as the
  // round passed the readers' places, the round stopped short of the
  // reader's snapshot, leaving the rest to the next commit's round: once
  // more either way.
  std::optional<ConnectionGuard> reader;
  WalCheckpointCounts before;
  std::uint32_t generation = 0;
  for (int commit = 0; commit < 100 && !reader; ++commit) {
    {
      auto writer = database().lock();
      ASSERT_TRUE(writer.has_value());
      // With the writer held, no earlier round can start the log over or
      // try to from here on.
      before = database().wal_checkpoints();
      ASSERT_NO_FATAL_FAILURE(commit_on(*writer));
      if (log_index().value_or(std::pair{0u, 0u}).first < 1'000) continue;
      generation = log_generation();
      reader.emplace(std::move(*database().read_lock()));
      ASSERT_TRUE((*reader)->execute("BEGIN").has_value());
      EXPECT_EQ(scalar(**reader, "SELECT count(*) FROM bulk"), 10);
      if (log_wholly_copied()) {
        ASSERT_TRUE((*reader)->execute("COMMIT").has_value());
        reader.reset();
        continue;
      }
    }
    const std::optional<bool> tried = restart_tried_since(before);
    ASSERT_TRUE(tried.has_value());
    if (!*tried) {
      ASSERT_TRUE((*reader)->execute("COMMIT").has_value());
      reader.reset();
    }
  }
  ASSERT_TRUE(reader.has_value()) << "no round copied the whole log with the reader on it";
  // The attempt holds the writer until it is over, its own write included.
  ASSERT_TRUE(database().lock().has_value());
  EXPECT_TRUE(log_wholly_copied());
  EXPECT_EQ(database().wal_checkpoints().log_begun, before.log_begun) << "started over past a reader on the log";
  EXPECT_EQ(log_generation(), generation);
  EXPECT_EQ(scalar(**reader, "SELECT count(*) FROM bulk WHERE length(data) = 400000"), 10);
  ASSERT_TRUE((*reader)->execute("COMMIT").has_value());
  reader.reset();

  EXPECT_TRUE(commits_start_the_log_over(generation)) << "the log starts over once the reader lets go";
  auto guard = database().lock();
  EXPECT_EQ(testing::text_scalar(**guard, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(**guard, "SELECT count(*) FROM bulk WHERE length(data) = 400000"), 10);
}

TEST(DatabaseCheckpointThread, EndsWithTheLastCopyOfTheHandle) {
  vz::testing::TempDir dir;
  ASSERT_EQ(checkpointer_threads(), 0u);
  std::optional<Database> first(std::move(*Database::open(dir / "velmora-zenth.sqlite3")));
  EXPECT_EQ(checkpointer_threads(), 1u);
  std::optional<Database> second(*first);
  first.reset();
  EXPECT_EQ(checkpointer_threads(), 1u) << "a copy keeps the checkpointer";
  second.reset();
  // Joined; the kernel may list the ended thread a moment longer.
  EXPECT_TRUE(eventually([] { return checkpointer_threads() == 0; })) << "joined with the last copy";

  // An in-memory database has no log, so no checkpointer.
  auto memory = Database::open(":memory:");
  ASSERT_TRUE(memory.has_value());
  EXPECT_EQ(checkpointer_threads(), 0u);
  EXPECT_EQ(memory->wal_checkpoints().background, 0u);
  auto guard = memory->lock();
  EXPECT_EQ(testing::text_scalar(**guard, "PRAGMA journal_mode"), "memory");
}

TEST(DatabaseCheckpointThread, AWriterGuardHeldPastTheLastHandleStillCommitsAndBoundsTheLog) {
  vz::testing::TempDir dir;
  const auto path = dir / "velmora-zenth.sqlite3";
  const auto wal = dir / "velmora-zenth.sqlite3-wal";
  std::optional<Database> database(std::move(*Database::open(path)));
  std::optional<ConnectionGuard> writer(std::move(*database->lock()));
  exec(**writer, "CREATE TABLE bulk (slot INTEGER PRIMARY KEY, data BLOB NOT NULL) STRICT");
  database.reset();
  ASSERT_TRUE(eventually([] { return checkpointer_threads() == 0; }));

  // The commits still reach the hook, which finds no thread to wake and,
  // past the writer's bound, checkpoints on the writer itself.
  std::uintmax_t most = 0;
  for (int i = 0; i < 100; ++i) {
    auto statement = (*writer)->prepare("INSERT OR REPLACE INTO bulk VALUES (?1, randomblob(?2))");
    ASSERT_TRUE(statement.has_value());
    ASSERT_TRUE(statement->bind_all(std::int64_t{i % 10}, kRowBytes).has_value());
    ASSERT_TRUE(statement->run().has_value());
    most = std::max(most, std::filesystem::file_size(wal));
  }
  EXPECT_LE((most - kWalHeaderBytes) / kFrameBytes, kWriterCheckpointFrames + 2 * kCommitFrames);
  writer.reset();

  auto reopened = Database::open(path);
  ASSERT_TRUE(reopened.has_value());
  auto guard = reopened->lock();
  EXPECT_EQ(testing::text_scalar(**guard, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(**guard, "SELECT count(*) FROM bulk WHERE length(data) = 400000"), 10);
}

// ---------------------------------------------------------------------------
// A writer killed with SIGKILL while the checkpointer copies its log.

constexpr const char* kCheckpointCrashVariable = "VZ_CHECKPOINT_CRASH_DATABASE";
constexpr std::uint32_t kCrashSlots = 8;
// The writer goes through cycles that bring each step of the checkpointer
// the kills aim at, however fast the two run against each other (left to
// themselves, a checkpointer that keeps up starts every log over short of
// the restart point, and one that falls behind never finds the writer
// idle): commits without a pause; then commits behind a reader's
// snapshot, which no round can pass, until the log is past the restart
// point; then, holding the writer, it lets the reader go and commits, so
// that the round this asks for catches up with the long log and, finding
// the writer held, copies again without it, and acknowledges that commit
// again while those rounds go on; then it lets the writer go and waits
// until the checkpointer has started the log over on it.
constexpr std::uint32_t kCrashFreeCommits = 64;
// Past the restart point, and short of the length at which the
// checkpointer stops copying again without the writer (6,000 frames).
constexpr std::uint32_t kCrashLongLogFrames = kRestartFrames + 200;
// Bounded, so a writer that is never killed ends by itself (and fails the
// test that started it): each cycle brings a round without the writer and
// nearly always a restart and the checkpointer's first write into the new
// log.
constexpr std::uint32_t kCrashMostCycles = 8;

// Sent after each commit (the last one again while the writer is held):
// the slot and revision committed, and the checkpointer's rounds and
// restarts finished by then.
struct SlotAck {
  std::uint32_t slot = 0;
  std::uint32_t revision = 0;
  std::uint32_t checkpoints = 0;
  std::uint32_t restarts = 0;
  std::uint32_t begun = 0;
  std::uint32_t catch_ups = 0;
};

// The body of revision `revision` of a slot: 100,000 bytes (about 25
// frames) that name it.
std::string slot_body(std::uint32_t slot, std::uint32_t revision) {
  const std::string stamp = std::to_string(slot) + ":" + std::to_string(revision) + ";";
  std::string body;
  while (body.size() < 100'000) body += stamp;
  return body;
}

struct CrashCase {
  const char* name;
  // Whether to kill the writer after this acknowledgement (counted from 1).
  std::function<bool(std::uint32_t acks, const SlotAck& ack)> kill_after;
  // Whether checkpoint rounds had finished when the writer was killed.
  bool checkpointed;
};

TEST(DatabaseCheckpointCrash, AKilledWriterLosesNoAcknowledgedCommit) {
  const CrashCase cases[] = {
      // About 650 frames: the log has not reached the checkpoint point.
      {"before the first checkpoint", [](std::uint32_t acks, const SlotAck&) { return acks == 16; }, false},
      // The commits go on past a round, and the next may be under way.
      {"as the first round finishes", [](std::uint32_t, const SlotAck& ack) { return ack.checkpoints >= 1; }, true},
      // About 10,000 frames: the log has passed the checkpoint point many
      // times and started over.
      {"after many rounds", [](std::uint32_t acks, const SlotAck&) { return acks == 400; }, true},
      // The checkpointer copied the log on the idle writer for the next
      // write to start it over, twice; the kill lands in the first writes
      // into the new log.
      {"as the log starts over", [](std::uint32_t, const SlotAck& ack) { return ack.restarts >= 2; }, true},
      // The checkpointer started the log over with a write of its own,
      // twice; the kill lands in the writes after it.
      {"as the checkpointer begins the log", [](std::uint32_t, const SlotAck& ack) { return ack.begun >= 2; }, true},
      // Rounds without the writer copied what came after a round over a
      // long log, three times; the kill lands among the next, or the
      // syncs and the restart after them.
      {"as the checkpointer catches up before a restart",
       [](std::uint32_t, const SlotAck& ack) { return ack.catch_ups >= 3; }, true},
  };
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.name);
    vz::testing::TempDir dir;
    const auto path = dir / "velmora-zenth.sqlite3";
    {
      auto database = Database::open(path);
      ASSERT_TRUE(database.has_value());
      auto guard = database->lock();
      exec(**guard,
           "CREATE TABLE slots (slot INTEGER PRIMARY KEY, revision INTEGER NOT NULL, body BLOB NOT NULL) STRICT");
    }

    vz::testing::KillableWriter writer("DatabaseCheckpointCrashChild.WritesUntilKilled", kCheckpointCrashVariable,
                                       path);
    ASSERT_TRUE(writer.started());
    // Acknowledgements already in the pipe when the kill lands are still
    // read: those commits were made.
    std::map<std::uint32_t, std::uint32_t> acknowledged;
    SlotAck received;
    std::uint32_t acks = 0;
    std::optional<std::uint32_t> checkpoints_at_kill;
    while (writer.read_ack(received)) {
      acknowledged[received.slot] = received.revision;
      if (!checkpoints_at_kill && c.kill_after(++acks, received)) {
        writer.kill();
        checkpoints_at_kill = received.checkpoints;
      }
    }
    ASSERT_TRUE(writer.kill_and_reap()) << "the writer ended before it was killed, after " << acks << " commits ("
                                         << received.checkpoints << " rounds, " << received.restarts << " restarts, "
                                         << received.catch_ups << " rounds without the writer)";
    ASSERT_TRUE(checkpoints_at_kill.has_value());
    EXPECT_EQ(*checkpoints_at_kill > 0, c.checkpointed) << *checkpoints_at_kill << " rounds";
    ASSERT_EQ(acknowledged.size(), kCrashSlots);

    auto reopened = Database::open(path);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().detail();
    auto guard = reopened->lock();
    testing::expect_acknowledged_revisions(**guard, "SELECT revision, body FROM slots WHERE slot = ?1", acknowledged,
                                           slot_body);
  }
}

// The writer's side: replaces its slots one revision at a time, round after
// round, and acknowledges each commit.
class CrashWriter {
 public:
  explicit CrashWriter(Database& database) : database_(database) {}

  // The next revision of the next slot, on the writer taken here (and let
  // go before the acknowledgement, as a caller would) or on the writer
  // held; false once a commit or its acknowledgement fails.
  bool commit() {
    bool written = false;
    {
      auto writer = database_.lock();
      written = writer.has_value() && write(**writer);
    }
    return written && acknowledge();
  }
  bool commit(Connection& writer) { return write(writer) && acknowledge(); }

  // The last commit acknowledged again, with the checkpointer's counts of
  // now.
  bool acknowledge() {
    const WalCheckpointCounts counts = database_.wal_checkpoints();
    SlotAck ack = last_;
    ack.checkpoints = static_cast<std::uint32_t>(counts.background);
    ack.restarts = static_cast<std::uint32_t>(counts.restarts);
    ack.begun = static_cast<std::uint32_t>(counts.log_begun);
    ack.catch_ups = static_cast<std::uint32_t>(counts.catch_up_rounds);
    return vz::testing::write_all(vz::testing::kAckDescriptor, &ack, sizeof ack);
  }

 private:
  // The body is made before the write, which then begins at once.
  bool write(Connection& writer) {
    const SlotAck next{round_ % kCrashSlots, round_ / kCrashSlots + 1};
    auto statement = writer.prepare("INSERT OR REPLACE INTO slots VALUES (?1, ?2, ?3)");
    if (!statement || !statement->bind_all(std::int64_t{next.slot}, std::int64_t{next.revision}, Blob{body_}) ||
        !statement->run()) {
      return false;
    }
    last_ = next;
    ++round_;
    body_ = slot_body(round_ % kCrashSlots, round_ / kCrashSlots + 1);
    return true;
  }

  Database& database_;
  std::uint32_t round_ = 0;
  std::string body_ = slot_body(0, 1);
  SlotAck last_;
};

// The writer, in the cycles described at kCrashFreeCommits. Runs only when
// the test above starts it; ends (failing that test) when a step of a cycle
// does not come.
TEST(DatabaseCheckpointCrashChild, WritesUntilKilled) {
  const char* database_path = std::getenv(kCheckpointCrashVariable);
  if (database_path == nullptr) GTEST_SKIP() << "started only by DatabaseCheckpointCrash";
  auto database = Database::open(database_path);
  ASSERT_TRUE(database.has_value());
  CrashWriter writer(*database);
  const auto counts = [&] { return database->wal_checkpoints(); };
  for (std::uint32_t cycle = 0; cycle < kCrashMostCycles; ++cycle) {
    for (std::uint32_t i = 0; i < kCrashFreeCommits; ++i) ASSERT_TRUE(writer.commit());

    std::optional<ConnectionGuard> reader(std::move(*database->read_lock()));
    ASSERT_TRUE((*reader)->execute("BEGIN").has_value());
    ASSERT_GT(scalar(**reader, "SELECT count(*) FROM slots"), 0);
    while (log_index_of(database_path).value_or(std::pair{0u, 0u}).first < kCrashLongLogFrames) {
      ASSERT_TRUE(writer.commit());
    }
    const WalCheckpointCounts before = counts();
    bool started_over = false;
    {
      auto held = database->lock();
      ASSERT_TRUE(held.has_value());
      ASSERT_TRUE((*reader)->execute("COMMIT").has_value());
      reader.reset();
      ASSERT_TRUE(writer.commit(**held));
      // Should a round that was asked for already have copied the whole
      // log since the reader let go, this commit started the log over
      // itself: the rounds go on without the writer, and the restart
      // waits for another cycle.
      started_over = counts().log_started_over > before.log_started_over;
      ASSERT_TRUE(eventually([&] { return counts().catch_up_rounds > before.catch_up_rounds; }))
          << "no round without the writer after a round over the long log";
      ASSERT_TRUE(writer.acknowledge());
    }
    if (started_over) continue;
    ASSERT_TRUE(eventually([&] { return counts().restarts > before.restarts; }))
        << "the long log was not started over on the idle writer";
  }
}

}  // namespace
}  // namespace vz::persistence
