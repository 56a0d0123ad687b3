/*
 * Checks Database through its public calls, with SQLite files in a temporary directory and, for
 * one case, an in-memory database. An open creates or migrates the file, runs the start-up repairs
 * and then lends connections through guards: lock() gives the one writer, read_lock() a reader
 * picked by a running counter. Much of the expected order rests on that counter and on when a
 * guard dies, so adding or removing a read_lock() call shifts the reader indexes asserted after
 * it. Where a test needs a file in a special state, it prepares it with a raw connection or file
 * calls before opening.
 */
#include "persistence/database.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "libs/core/log.hpp"
#include "persistence/persistence_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::persistence {
namespace {

using domain::AppErrorKind;
using testing::exec;
using testing::scalar;

// Collects log lines for the life of the object.
class LogCapture {
 public:
  // The sink keeps this object's address, so the object must stay in place until its destructor
  // detaches it.
  LogCapture() {
    core::set_log_sink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // Replaces the sink before lines_ is destroyed; a lambda left installed would append to a dead
  // vector.
  ~LogCapture() { core::set_log_sink({}); }
  bool contains(std::string_view text) const {
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> lines_;
};

// GoogleTest builds a fresh fixture for each test, so each starts with its own directory and no
// database file in it.
class DatabaseFile : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_ / "velmora-zenth.sqlite3"; }
  // A failed open throws, because ASSERT macros cannot be used in a function that returns a value.
  // The test then ends at the call with the error's detail as its message.
  Database open(DatabaseOpenOptions options = {}) {
    auto database = Database::open(path(), std::move(options));
    if (!database) throw std::runtime_error(database.error().detail());
    return std::move(*database);
  }
  vz::testing::TempDir dir_;
};

TEST(DatabaseMemory, HasNoReadersAndLendsTheWriterForReads) {
  auto database = Database::open(":memory:");
  ASSERT_TRUE(database.has_value());
  EXPECT_EQ(database->reader_count(), 0u);
  auto guard = database->read_lock();
  ASSERT_TRUE(guard.has_value());
  // An empty index is how a guard tells that it holds the writer and not one of the readers.
  EXPECT_FALSE(guard->reader_index().has_value());
  // The writer is lent, so the read connection can write.
  EXPECT_TRUE((*guard)->execute("INSERT INTO documents VALUES ('k', 1, '{}', 0)").has_value());
}

TEST_F(DatabaseFile, SuccessiveReadsAlternateBetweenTheTwoReaders) {
  Database database = open();
  ASSERT_EQ(database.reader_count(), 2u);
  std::vector<std::size_t> lent;
  // Each guard is a temporary that dies at the end of the statement, so both readers are free at
  // each call and the counter alone decides: 0, 1, 2, 3 give readers 0, 1, 0, 1.
  for (int i = 0; i < 4; ++i) lent.push_back(*database.read_lock()->reader_index());
  EXPECT_EQ(lent, (std::vector<std::size_t>{0, 1, 0, 1}));
}

TEST_F(DatabaseFile, ABusyReaderIsPassedOverWithoutWaiting) {
  Database database = open();
  auto held = database.read_lock();
  ASSERT_EQ(held->reader_index(), 0u);
  // The counter stands at 1 here, so the three calls start at readers 1, 0 and 1. The middle one
  // finds reader 0 busy and moves on to reader 1.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(database.read_lock()->reader_index(), 1u);
}

TEST_F(DatabaseFile, WithBothReadersBusyACallWaitsForTheReaderTheCounterChose) {
  Database database = open();
  // The optionals let the test give back each reader at a chosen moment with reset(), not at the
  // end of the scope.
  std::optional<ConnectionGuard> first(std::move(*database.read_lock()));   // reader 0, counter -> 1
  std::optional<ConnectionGuard> second(std::move(*database.read_lock()));  // reader 1, counter -> 2
  ASSERT_EQ(first->reader_index(), 0u);
  ASSERT_EQ(second->reader_index(), 1u);

  // Reader indexes are 0 and 1, so -1 means that the waiter has been lent nothing yet.
  std::atomic<int> waiter_got{-1};
  std::thread waiter([&] {
    auto guard = database.read_lock();  // counter 2 chooses reader 0
    waiter_got = static_cast<int>(*guard->reader_index());
  });
  while (database.readers_waiting() == 0) std::this_thread::yield();

  // Reader 1 frees up first; the waiter must stay on reader 0, so reader 1
  // is free for this thread.
  second.reset();
  auto third = database.read_lock();  // counter 3 starts at reader 1
  EXPECT_EQ(third->reader_index(), 1u);
  // Reader 1 has been free in the meantime, so a waiter willing to take either reader could have
  // stored 1 by now.
  EXPECT_EQ(waiter_got.load(), -1);
  // Reader 0 must be released before the join: the waiter is blocked on it, and joining first
  // would hang the test.
  first.reset();
  waiter.join();
  EXPECT_EQ(waiter_got.load(), 0);
}

TEST_F(DatabaseFile, ReadersRefuseWrites) {
  Database database = open();
  auto reader = database.read_lock();
  auto written = (*reader)->execute("INSERT INTO documents VALUES ('k', 1, '{}', 0)");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), AppErrorKind::Database);
  // The kind alone would also match an unrelated failure, such as a missing table, so the text
  // must show SQLite's read-only refusal.
  EXPECT_NE(written.error().detail().find("readonly"), std::string::npos) << written.error().detail();
}

TEST_F(DatabaseFile, ReadersSeeCommittedWritesOfTheWriter) {
  Database database = open();
  {
    // No transaction is opened, so SQLite commits the insert as soon as the statement ends.
    auto writer = database.lock();
    exec(**writer, "INSERT INTO documents VALUES ('k', 1, '{}', 0)");
  }
  // Two rounds reach both readers, as each guard is released before the next call.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(scalar(**database.read_lock(), "SELECT count(*) FROM documents"), 1);
}

// A quiet core empties the caches of the connections no one holds; a reader
// in use keeps its own, and every connection reads as before afterwards.
TEST_F(DatabaseFile, IdleCachesAreEmptiedAndAConnectionInUseKeepsItsCache) {
  Database database = open();
  exec(**database.lock(), "CREATE TABLE filler(v BLOB)");
  // Writes 256 rows of 4,000 random bytes, 1,024,000 bytes in all, which also fills the writer's
  // cache.
  exec(**database.lock(),
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 256) "
       "INSERT INTO filler SELECT randomblob(4000) FROM n");
  constexpr std::int64_t kFilled = 256 * 4000;
  constexpr std::string_view kReadAll = "SELECT sum(length(v)) FROM filler";
  // Both guards are alive together, so they hold different readers, and the two full reads below
  // fill two separate caches.
  std::optional<ConnectionGuard> held(std::move(*database.read_lock()));
  std::optional<ConnectionGuard> other(std::move(*database.read_lock()));
  ASSERT_EQ(scalar(**held, kReadAll), kFilled);
  ASSERT_EQ(scalar(**other, kReadAll), kFilled);
  const std::size_t other_index = *other->reader_index();
  const std::size_t other_before = (*other)->cache_bytes();
  const std::size_t held_before = (*held)->cache_bytes();
  const std::size_t writer_before = (*database.lock())->cache_bytes();
  // Unless each cache first holds more than the data itself, the later drop to a quarter would
  // prove nothing.
  for (std::size_t before : {other_before, held_before, writer_before}) ASSERT_GT(before, std::size_t{kFilled});
  // From here `held` is the one guard still alive, so the other reader and the writer are idle
  // when the caches are released.
  other.reset();

  database.release_idle_caches();
  EXPECT_EQ((*held)->cache_bytes(), held_before);
  EXPECT_LT((*database.lock())->cache_bytes(), writer_before / 4);
  held.reset();
  std::optional<ConnectionGuard> first(std::move(*database.read_lock()));
  std::optional<ConnectionGuard> second(std::move(*database.read_lock()));
  // Which reader comes first depends on the counter, so the one that was idle is found by its
  // index.
  ConnectionGuard& was_free = first->reader_index() == other_index ? *first : *second;
  EXPECT_LT(was_free->cache_bytes(), other_before / 4);
  // Reading fills the cache again, so this has to follow the size check.
  EXPECT_EQ(scalar(*was_free, kReadAll), kFilled);
  EXPECT_EQ(scalar(**database.lock(), kReadAll), kFilled);
}

TEST_F(DatabaseFile, FilesAreOwnerOnlyFromTheStartWhateverTheUmask) {
  // With a umask of 0 nothing is masked out, so a file created with wider permissions would keep
  // them and show up below. The umask belongs to the whole process and is put back before any
  // assertion can leave the test.
  const mode_t previous = ::umask(0);
  Database database = open();
  {
    auto writer = database.lock();
    exec(**writer, "INSERT INTO documents VALUES ('k', 1, '{}', 0)");
  }
  ::umask(previous);
  // The database must still be open here, since SQLite normally removes the -wal and -shm files
  // when the last connection closes.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    struct stat info {};
    ASSERT_EQ(::stat((path().string() + suffix).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

TEST_F(DatabaseFile, FilesLeftReadableToOthersAreMadeOwnerOnly) {
  {
    Database database = open();
    auto writer = database.lock();
    exec(**writer, "INSERT INTO documents VALUES ('k', 1, '{}', 0)");
  }
  // The -wal and -shm files may be gone after a clean close; leave some.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path().string() + suffix;
    if (!std::filesystem::exists(file)) dir_.write(path().filename().string() + suffix, "");
    // chmod ignores the umask, so each file is readable to group and others when the database is
    // opened again.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  }
  Database database = open();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    struct stat info {};
    ASSERT_EQ(::stat((path().string() + suffix).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

TEST_F(DatabaseFile, ALinkAsTheDatabaseFileIsRefused) {
  // The target is made by a normal open, so it is a valid database and the link is left as the
  // reason for the refusal.
  const auto target = dir_ / "elsewhere.sqlite3";
  {
    auto created = Database::open(target);
    ASSERT_TRUE(created.has_value());
  }
  std::filesystem::create_symlink(target, path());
  auto database = Database::open(path());
  ASSERT_FALSE(database.has_value());
  EXPECT_EQ(database.error().kind(), AppErrorKind::Database);
}

TEST(DatabasePath, InteriorNulIsADatabaseFailure) {
  // The explicit length of 4 keeps the NUL and the "x" after it; without it the string would end
  // at "db".
  auto database = Database::open(std::filesystem::path(std::string("db\0x", 4)));
  ASSERT_FALSE(database.has_value());
  EXPECT_EQ(database.error().kind(), AppErrorKind::Database);
}

TEST_F(DatabaseFile, ANewerFileIsRefusedWithoutMigrationsOrRepairs) {
  {
    Connection seed = testing::open_raw(path());
    testing::seed_to_version(seed, migrations::kLatestVersion);
    // One version above the latest this build knows makes the file look newer than the build.
    exec(seed, "INSERT INTO schema_migrations VALUES (" + std::to_string(migrations::kLatestVersion + 1) + ", 5)");
  }
  int repairs = 0;
  const auto counted = [&](Connection&, std::int64_t) -> DbResult<std::uint64_t> {
    ++repairs;
    return 0;
  };
  DatabaseOpenOptions options;
  // Each repair in the table gets the counting body, so a run of any of them would show in
  // `repairs`.
  for (StartupRepair& repair : options.repairs) repair.run = counted;
  auto database = Database::open(path(), options);
  ASSERT_FALSE(database.has_value());
  EXPECT_EQ(database.error().kind(), AppErrorKind::UnsupportedSchema);
  EXPECT_EQ(repairs, 0);
}

TEST_F(DatabaseFile, RepairsRunInOrderAndTheirFailuresOnlyLog) {
  // Must exist before the open, because the repairs run and log while the database opens.
  LogCapture log;
  std::vector<std::string> order;
  std::int64_t prune_time = 0;
  // The application's repairs, in the order their table gives, each body
  // replaced.
  DatabaseOpenOptions options;
  // The bodies below are replaced by index 0 to 4; a shorter table stops the test here and is not
  // indexed past its end.
  ASSERT_EQ(options.repairs.size(), 5u);
  options.repairs[0].run = [&](Connection&, std::int64_t) -> DbResult<std::uint64_t> {
    order.push_back("rebuild");
    return std::unexpected(AppError::persisted_data_invalid());
  };
  options.repairs[1].run = [&](Connection&, std::int64_t) -> DbResult<std::uint64_t> {
    order.push_back("reconcile");
    return std::unexpected(AppError::database("locked"));
  };
  options.repairs[2].run = [&](Connection& writer, std::int64_t now) -> DbResult<std::uint64_t> {
    order.push_back("prune");
    prune_time = now;
    // Repairs run on the migrated writer.
    if (scalar(writer, "SELECT MAX(version) FROM schema_migrations") != migrations::kLatestVersion) return 0;
    // The count is 3 only when the schema is at its latest version, so the "pruned=3" line
    // expected below also proves that the migrations ran first.
    return 3;
  };
  options.repairs[3].run = [&](Connection&, std::int64_t) -> DbResult<std::uint64_t> {
    order.push_back("tool receipts");
    return 2;
  };
  options.repairs[4].run = [&](Connection&, std::int64_t) -> DbResult<std::uint64_t> {
    order.push_back("reflection receipts");
    return 0;
  };
  Database database = open(options);
  EXPECT_EQ(order, (std::vector<std::string>{"rebuild", "reconcile", "prune", "tool receipts", "reflection receipts"}));
  // Shows that repairs get the current time in milliseconds: a count of seconds, about 1.7
  // billion, would be far below this bound.
  EXPECT_GT(prune_time, 1'600'000'000'000);
  EXPECT_TRUE(log.contains("event=chat.summary_projection_rebuild_failed"));
  EXPECT_TRUE(log.contains("event=routine.receipt_reconcile_failed"));
  EXPECT_TRUE(log.contains("event=files.stale_drafts_pruned pruned=3"));
  EXPECT_TRUE(log.contains("event=agent_tool.stale_receipts_settled settled=2"));
  // A repair that changed nothing says nothing.
  EXPECT_FALSE(log.contains("agent_reflection."));
  EXPECT_EQ(database.reader_count(), 2u);
}

TEST_F(DatabaseFile, ReopeningACurrentFileChangesNothing) {
  { Database first = open(); }
  std::string before;
  {
    Connection raw = testing::open_raw(path());
    // The time each migration was applied is compared along with its version, so a migration run
    // again with a new time would be noticed.
    before =
        testing::text_scalar(raw, "SELECT group_concat(version || ':' || applied_at_unix_ms) FROM schema_migrations");
  }
  { Database second = open(); }
  Connection raw = testing::open_raw(path());
  EXPECT_EQ(
      testing::text_scalar(raw, "SELECT group_concat(version || ':' || applied_at_unix_ms) FROM schema_migrations"),
      before);
}

TEST_F(DatabaseFile, AWriterLeftByAThrowingBodyStaysPoisoned) {
  Database database = open();
  try {
    auto guard = database.lock();
    exec(**guard, "BEGIN");
    exec(**guard, "INSERT INTO documents VALUES ('k', 1, '{}', 0)");
    // The exception unwinds the guard with the transaction still open, which is what poisons the
    // writer.
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  // The second round shows that a refused lock() does not clear the poison.
  for (int i = 0; i < 2; ++i) {
    auto again = database.lock();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), AppErrorKind::PersistenceLock);
  }
  // Readers are untouched.
  EXPECT_TRUE(database.read_lock().has_value());
}

TEST_F(DatabaseFile, APoisonedReaderFailsOnlyTheCallsLentIt) {
  Database database = open();
  try {
    auto guard = database.read_lock();  // reader 0
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  std::vector<bool> results;
  for (int i = 0; i < 4; ++i) {
    auto guard = database.read_lock();
    results.push_back(guard.has_value());
    if (!guard) {
      EXPECT_EQ(guard.error().kind(), AppErrorKind::PersistenceLock);
    }
  }
  // The counter stands at 1 after the failed body, so the calls go to readers 1, 0, 1, 0. A
  // poisoned reader is not busy, so it is not passed over and its calls fail.
  EXPECT_EQ(results, (std::vector<bool>{true, false, true, false}));
  EXPECT_TRUE(database.lock().has_value());
}

}  // namespace
}  // namespace vz::persistence
