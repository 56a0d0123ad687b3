// The write-ahead log's gathered writes, on real files: after every commit
// its frames are all in the log file (another connection reads them back,
// and the file holds the commit frame the log's index names), across
// commits of one page to a few hundred, a transaction that spills pages
// and writes them again, and a rolled-back one; a connection on the default
// VFS reads the same rows; and a writer killed while it writes large commits
// loses no acknowledged one.

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/database.hpp"
#include "persistence/persistence_test_support.hpp"
#include "persistence/wal_write_batching.hpp"
#include "tests/support/killed_writer.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::persistence {
namespace {

using testing::exec;
using testing::scalar;

constexpr std::uintmax_t kBatchingPageBytes = 4'096;
constexpr std::uintmax_t kBatchingFrameBytes = kBatchingPageBytes + 24;
constexpr std::uintmax_t kBatchingWalHeaderBytes = 32;

// A row's bytes, which name the row and its revision throughout.
std::string row_body(std::int64_t slot, std::int64_t revision, std::size_t size) {
  const std::string stamp = std::to_string(slot) + ":" + std::to_string(revision) + ";";
  std::string body;
  body.reserve(size + stamp.size());
  while (body.size() < size) body += stamp;
  body.resize(size);
  return body;
}

// The last frame of the log from its shared-memory index (native order).
std::uint32_t last_frame(const std::filesystem::path& shm) {
  std::ifstream index(shm, std::ios::binary);
  unsigned char header[48] = {};
  index.read(reinterpret_cast<char*>(header), sizeof header);
  std::uint32_t last = 0;
  if (index) std::memcpy(&last, header + 16, sizeof last);
  return last;
}

// The database size a frame's header gives: not 0 for a commit frame.
std::uint32_t frame_commit_size(const std::filesystem::path& wal, std::uint32_t frame) {
  std::ifstream log(wal, std::ios::binary);
  log.seekg(static_cast<std::streamoff>(kBatchingWalHeaderBytes + (frame - 1) * kBatchingFrameBytes));
  unsigned char header[8] = {};
  log.read(reinterpret_cast<char*>(header), sizeof header);
  if (!log) return 0;
  return (std::uint32_t{header[4]} << 24) | (std::uint32_t{header[5]} << 16) | (std::uint32_t{header[6]} << 8) |
         std::uint32_t{header[7]};
}

// One transaction: rows written (slot, size), each at the next revision,
// then committed or rolled back.
struct Write {
  std::int64_t slot;
  std::size_t size;
};
struct TransactionCase {
  const char* name;
  std::vector<Write> writes;
  bool commit = true;
};

class WalWriteBatching : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(wal_write_batching_vfs(), nullptr);
    exec(writer_, "PRAGMA journal_mode = WAL");
    exec(writer_, "PRAGMA synchronous = NORMAL");
    // The log never starts over, so its file holds exactly its frames; a
    // cache of about 60 pages makes a large transaction spill pages into
    // the log before its commit, and write some of them again.
    exec(writer_, "PRAGMA wal_autocheckpoint = 0");
    exec(writer_, "PRAGMA cache_size = -256");
    exec(writer_, "CREATE TABLE rows (slot INTEGER PRIMARY KEY, revision INTEGER NOT NULL, body BLOB NOT NULL)");
  }

  std::filesystem::path path() const { return dir_ / "batched.sqlite3"; }

  void run(const TransactionCase& c) {
    SCOPED_TRACE(c.name);
    exec(writer_, "BEGIN IMMEDIATE");
    std::map<std::int64_t, std::int64_t> written;
    for (const Write& write : c.writes) {
      const std::int64_t revision = ++revisions_[write.slot];
      auto statement = writer_.prepare("INSERT OR REPLACE INTO rows VALUES (?1, ?2, ?3)");
      ASSERT_TRUE(statement.has_value());
      ASSERT_TRUE(
          statement->bind_all(write.slot, revision, Blob{row_body(write.slot, revision, write.size)}).has_value());
      ASSERT_TRUE(statement->run().has_value());
      sizes_[write.slot][revision] = write.size;
    }
    if (c.commit) {
      exec(writer_, "COMMIT");
      committed_ = revisions_;
    } else {
      exec(writer_, "ROLLBACK");
      revisions_ = committed_;
    }
    expect_committed_rows_read_back();
    const std::uint32_t last = last_frame(dir_ / "batched.sqlite3-shm");
    ASSERT_GT(last, 0u);
    EXPECT_GE(std::filesystem::file_size(dir_ / "batched.sqlite3-wal"),
              kBatchingWalHeaderBytes + last * kBatchingFrameBytes);
    EXPECT_NE(frame_commit_size(dir_ / "batched.sqlite3-wal", last), 0u);
  }

  // Read on the other connection, which reads the log from its file.
  void expect_committed_rows_read_back() {
    EXPECT_EQ(scalar(reader_, "SELECT count(*) FROM rows"), static_cast<std::int64_t>(committed_.size()));
    for (const auto& [slot, revision] : committed_) {
      SCOPED_TRACE("slot " + std::to_string(slot));
      auto statement = reader_.prepare("SELECT revision, body FROM rows WHERE slot = ?1");
      ASSERT_TRUE(statement.has_value());
      ASSERT_TRUE(statement->bind_all(slot).has_value());
      ASSERT_EQ(statement->step(), true);
      EXPECT_EQ(*statement->column_int64(0), revision);
      // Not printed when they differ: a row is up to a megabyte.
      EXPECT_TRUE(*statement->column_bytes_as_text(1) == row_body(slot, revision, sizes_[slot][revision]));
    }
  }

  vz::testing::TempDir dir_;
  Connection writer_ = testing::open_raw(path());
  Connection reader_ = [this] {
    auto opened = Connection::open(path(), {.access = OpenAccess::ReadOnly, .clock = nullptr});
    if (!opened) throw std::runtime_error(opened.error().detail());
    return std::move(*opened);
  }();
  std::map<std::int64_t, std::int64_t> revisions_;
  std::map<std::int64_t, std::int64_t> committed_;
  std::map<std::int64_t, std::map<std::int64_t, std::size_t>> sizes_;
};

TEST_F(WalWriteBatching, EveryCommitIsInTheLogFileForAnotherConnection) {
  std::vector<Write> many_small;
  for (std::int64_t slot = 100; slot < 600; ++slot) many_small.push_back({slot, 100});
  const TransactionCase cases[] = {
      {"one small row", {{1, 100}}},
      {"a row of about one gathered write", {{2, 31 * 4'096}}},
      {"a row of about one and a half", {{3, 47 * 4'096}}},
      {"a snapshot's size, replacing a row", {{3, 890'000}}},
      {"a small row after a large one", {{1, 200}}},
      {"larger than the cache, a row written twice", {{4, 1'000'000}, {5, 300'000}, {4, 700'000}}},
      {"larger than the cache, rolled back", {{6, 1'000'000}, {2, 50'000}}, false},
      {"a row after the rollback", {{7, 5'000}}},
      {"five hundred small rows", many_small},
      {"a snapshot's size again", {{3, 900'000}}},
  };
  for (const TransactionCase& c : cases) {
    run(c);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(testing::text_scalar(writer_, "PRAGMA integrity_check"), "ok");
}

TEST_F(WalWriteBatching, TheFileIsOneTheDefaultVfsReads) {
  run({"a snapshot's size", {{1, 890'000}, {2, 100}}});
  run({"larger than the cache, a row written twice", {{1, 1'000'000}, {1, 600'000}}});
  ASSERT_FALSE(HasFatalFailure());
  // A connection on the default VFS reads what the gathered writes left in
  // the log (the writer stays open, so the log is not copied away at close).
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path().c_str(), &plain, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(plain, "SELECT slot, revision, body FROM rows ORDER BY slot", -1, &statement, nullptr),
            SQLITE_OK);
  std::map<std::int64_t, std::string> bodies;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const std::int64_t slot = sqlite3_column_int64(statement, 0);
    EXPECT_EQ(sqlite3_column_int64(statement, 1), committed_[slot]);
    bodies[slot].assign(static_cast<const char*>(sqlite3_column_blob(statement, 2)),
                        static_cast<std::size_t>(sqlite3_column_bytes(statement, 2)));
  }
  sqlite3_finalize(statement);
  sqlite3_close_v2(plain);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(bodies[1] == row_body(1, 3, 600'000));
  EXPECT_TRUE(bodies[2] == row_body(2, 1, 100));
}

// ---------------------------------------------------------------------------
// A writer killed with SIGKILL in the middle of commits of many gathered
// writes each.

constexpr const char* kBatchingCrashVariable = "VZ_WAL_BATCHING_CRASH_DATABASE";
constexpr std::uint32_t kBatchingCrashSlots = 4;
constexpr std::uint32_t kBatchingCrashMostCommits = 2'000;

struct RowAck {
  std::uint32_t slot = 0;
  std::uint32_t revision = 0;
};

// About 150 frames, then 1, then 33: commits of several gathered writes,
// of a single frame, and of one just past a gathered write's room.
std::size_t crash_row_size(std::uint32_t revision) {
  constexpr std::size_t kSizes[] = {600'000, 300, 33 * 4'096};
  return kSizes[revision % 3];
}

TEST(WalWriteBatchingCrash, AKilledWriterLosesNoAcknowledgedCommit) {
  for (const std::uint32_t kill_after : {1u, 5u, 30u, 101u}) {
    SCOPED_TRACE("killed after " + std::to_string(kill_after) + " acknowledgements");
    vz::testing::TempDir dir;
    const auto path = dir / "velmora-zenth.sqlite3";
    {
      auto database = Database::open(path);
      ASSERT_TRUE(database.has_value());
      auto guard = database->lock();
      exec(**guard, "CREATE TABLE rows (slot INTEGER PRIMARY KEY, revision INTEGER NOT NULL, body BLOB NOT NULL)");
    }
    vz::testing::KillableWriter writer("WalWriteBatchingCrashChild.WritesUntilKilled", kBatchingCrashVariable, path);
    ASSERT_TRUE(writer.started());
    std::map<std::uint32_t, std::uint32_t> acknowledged;
    RowAck received;
    std::uint32_t acks = 0;
    while (writer.read_ack(received)) {
      acknowledged[received.slot] = received.revision;
      if (++acks == kill_after) writer.kill();
    }
    ASSERT_TRUE(writer.kill_and_reap()) << "the writer ended before it was killed";
    ASSERT_FALSE(acknowledged.empty());

    auto reopened = Database::open(path);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().detail();
    auto guard = reopened->lock();
    testing::expect_acknowledged_revisions(
        **guard, "SELECT revision, body FROM rows WHERE slot = ?1", acknowledged,
        [](std::uint32_t slot, std::uint32_t revision) { return row_body(slot, revision, crash_row_size(revision)); });
  }
}

// The writer: replaces its rows one revision at a time and acknowledges
// each commit. Runs only when the test above starts it.
TEST(WalWriteBatchingCrashChild, WritesUntilKilled) {
  const char* database_path = std::getenv(kBatchingCrashVariable);
  if (database_path == nullptr) GTEST_SKIP() << "started only by WalWriteBatchingCrash";
  auto database = Database::open(database_path);
  ASSERT_TRUE(database.has_value());
  for (std::uint32_t round = 0; round < kBatchingCrashMostCommits; ++round) {
    const RowAck ack{round % kBatchingCrashSlots, round / kBatchingCrashSlots + 1};
    {
      auto guard = database->lock();
      ASSERT_TRUE(guard.has_value());
      auto statement = (*guard)->prepare("INSERT OR REPLACE INTO rows VALUES (?1, ?2, ?3)");
      ASSERT_TRUE(statement.has_value());
      ASSERT_TRUE(statement
                      ->bind_all(std::int64_t{ack.slot}, std::int64_t{ack.revision},
                                 Blob{row_body(ack.slot, ack.revision, crash_row_size(ack.revision))})
                      .has_value());
      ASSERT_TRUE(statement->run().has_value());
    }
    if (!vz::testing::write_all(vz::testing::kAckDescriptor, &ack, sizeof ack)) return;
  }
}

}  // namespace
}  // namespace vz::persistence
