#pragma once

// The main database: one read-write connection behind a mutex and, for a
// database file, two read-only connections lent in rotation. `Database` is a
// cheap handle; copies share the connections, their locks and the rotation
// counter, and the connections close when the last copy goes away.
//
// Every store function takes a borrowed `Connection&` and runs with a guard
// from `lock()` (anything that may write) or `read_lock()` (pure reads) held,
// on a blocking-pool thread (see persistence_service.hpp) or, at start-up,
// on the thread that opens the database. A blocking body holds at most one
// guard at a time.
//
// Checkpoints: for a database file, commits never copy the write-ahead log
// back into the database file themselves (that costs two disk syncs on the
// committing thread). A commit that leaves 1,000 frames or more in the log
// wakes a checkpointer thread, which runs passive checkpoints on a
// connection of its own while readers and the writer go on. SQLite starts
// the log over only at a write that begins with the whole log copied, which
// writes that follow each other closely never find (the next begins before
// the round its predecessor woke has copied it); so once a round has
// caught up with a log of 4,000 frames or more, the checkpointer waits for
// the writer to be free (at most 100 ms) and, holding it, copies what came
// since, so that the next write starts the log over (a restart checkpoint
// that waits for nobody; a reader still on the log leaves it for later).
// That copy syncs the log and the database file while every write waits,
// so rounds without the writer first copy what keeps coming, until one
// ends with at most a small write's frames after it and no commit during
// it (a commit during a round leaves the database file's sync to a later
// checkpoint); after eight such rounds, or once the log reaches 6,000
// frames, the checkpointer syncs the database file itself and restarts
// with what is left.
// SQLite syncs a new log's header at the first write into it; so that no
// commit waits for that sync, the checkpointer also starts a shorter log over
// once a round has copied all of it, as soon as the writer is free unless a
// commit came first, and after either restart makes the first write into the
// new log itself: the user version rewritten as it stands, which changes
// nothing stored. Should a commit still find the log 8,000 frames long (a
// checkpoint keeps failing, a reader holds an old snapshot, or the writer
// outpaces it), it runs a passive checkpoint on the writer, as SQLite's
// automatic one did; a single commit that long onto a shorter log is left
// to the checkpointer, so its caller does not wait for its own frames to
// be copied. Either way the first write after a complete checkpoint (the
// checkpointer's or a commit) starts the log over and cuts its file back
// to the 64 MiB journal limit. The checkpointer is stopped and joined when
// the last copy of the handle goes away, before the connections close. The
// migrations and the start-up repairs, which run before it starts, keep
// SQLite's automatic checkpoint.
//
// Poisoning: a guard dropped while an exception unwinds (a body "panicked"
// while holding the connection) marks its connection poisoned. A poisoned
// writer refuses every later `lock()` with AppError::PersistenceLock, so a
// writer that failed mid-write stays failed; a poisoned reader refuses the
// calls that are lent it, and later calls may be lent the other one.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "persistence/connection.hpp"
#include "persistence/recovery_notice.hpp"

namespace vz::persistence {

// A repair of one feature's stores that runs once on the writer at open,
// after the migrations and before any service exists. Its failure is logged
// and never fails the open; a repair without a body is skipped. Each
// feature's stores define theirs beside the store it mends.
struct StartupRepair {
  // Logged with the error when the repair fails.
  std::string_view failed_event;
  // Logged with the number of rows the repair changed, as `count_field`,
  // when it changed any; none for a repair that counts nothing.
  std::string_view changed_event = {};
  std::string_view count_field = {};
  // Answers how many rows it changed; a repair that counts nothing answers 0.
  std::function<DbResult<std::uint64_t>(Connection& writer, std::int64_t now_unix_ms)> run;
};

// A repair that counts nothing: `body` under `failed_event`.
StartupRepair uncounted_repair(std::string_view failed_event, DbResult<void> (*body)(Connection& writer));

// Repairs in the order an open runs them.
using StartupRepairs = std::vector<StartupRepair>;

// The repairs the application runs at open: the table the feature stores
// register theirs in, in the order they run. It names every feature, so it
// is defined above them all (persistence/startup/), and a program that
// opens the database with the default options links it through
// vz_persistence.
StartupRepairs default_startup_repairs();

struct DatabaseOpenOptions {
  StartupRepairs repairs = default_startup_repairs();
  // Stamps the migrations and rows and decides which drafts are stale; the
  // machine's clock when null. Shared by every connection of the database.
  std::shared_ptr<const core::Clock> clock;
};

// Checkpoints of the write-ahead log since the open (diagnostics).
struct WalCheckpointCounts {
  // Passive checkpoints the checkpointer thread ran.
  std::uint64_t background = 0;
  // Of those, the ones that left the whole log copied into the database
  // file, so that the next write starts the log over.
  std::uint64_t caught_up = 0;
  // Passive checkpoints commits ran on the writer because the log had
  // outgrown the checkpointer.
  std::uint64_t on_writer = 0;
  // Restart checkpoints the checkpointer thread ran on the idle writer
  // after a round that caught up (for a long log, because writes kept
  // coming before a round could), and of those, the ones that started the
  // log over.
  std::uint64_t restart_attempts = 0;
  std::uint64_t restarts = 0;
  // Frames those restarts copied into the database file while they held
  // the writer: every write waits for that copy.
  std::uint64_t restart_copied_frames = 0;
  // Rounds the checkpointer ran, after one that caught up with a long
  // log, to copy what came during it before the restart; counted in
  // `background` too.
  std::uint64_t catch_up_rounds = 0;
  // Commits that found the log started over, whoever started it (the
  // first write into a new log syncs its header).
  std::uint64_t log_started_over = 0;
  // Writes of nothing new the checkpointer made on the idle writer that
  // started a wholly copied log over, so that no commit paid for that.
  std::uint64_t log_begun = 0;
};

class WalCheckpointer;

// Exclusive use of one connection until the guard is dropped.
class ConnectionGuard {
 public:
  struct Slot;

  ConnectionGuard(ConnectionGuard&& other) noexcept = default;
  ConnectionGuard& operator=(ConnectionGuard&&) = delete;
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;
  // Releases the connection; marks it poisoned when an exception unwinds.
  ~ConnectionGuard();

  Connection& connection() const;
  Connection& operator*() const { return connection(); }
  Connection* operator->() const { return &connection(); }

  // The reader lent, or none when this is the writer.
  std::optional<std::size_t> reader_index() const { return reader_index_; }

 private:
  friend class Database;
  ConnectionGuard(std::shared_ptr<Slot> slot, std::unique_lock<std::timed_mutex> lock,
                  std::optional<std::size_t> reader_index);

  std::shared_ptr<Slot> slot_;
  std::unique_lock<std::timed_mutex> lock_;
  std::optional<std::size_t> reader_index_;
  int uncaught_at_start_;
};

class Database {
 public:
  // Opens the database at `path` (":memory:" for a private in-memory one):
  // creates the file owner-only (0600) when it is missing, so SQLite's -wal
  // and -shm companions get the same mode, and makes existing ones
  // owner-only (a link, another user's file or a second hard link is
  // refused); prepares the writer (busy timeout
  // 5,000 ms, foreign keys, WAL, synchronous NORMAL, 16,000 KiB cache,
  // memory temp store, 64 MiB journal limit); runs the migrations; runs the
  // start-up repairs; opens two query-only readers and starts the
  // checkpointer (none of either for ":memory:"). Blocks; call it once, on
  // a thread of its own during start-up.
  //
  // Errors: AppError::Database (bad path, files that cannot be made private,
  // open or pragma failure, failed
  // migration, reader or checkpointer failure); AppError::UnsupportedSchema for a file
  // written by a newer build. No connection stays open after a failure.
  static DbResult<Database> open(const std::filesystem::path& path, DatabaseOpenOptions options = {});

  // The writer. Blocks until it is free.
  DbResult<ConnectionGuard> lock() const;
  // A reader: the first free one starting from the rotation counter, else it
  // blocks on the one the counter chose. Without readers (":memory:") it
  // lends the writer. The connection lent refuses writes.
  DbResult<ConnectionGuard> read_lock() const;

  std::size_t reader_count() const { return readers_->size(); }
  // Calls of read_lock() currently blocked on a busy reader (diagnostics).
  std::size_t readers_waiting() const { return readers_waiting_->load(); }

  WalCheckpointCounts wal_checkpoints() const;

  // Frees the page caches of the writer and the readers that are free now;
  // one in use keeps its cache. Never waits.
  void release_idle_caches() const;

  // Whether this open made the database: the file held no schema before it,
  // as on the data folder's first start.
  bool made_by_this_open() const { return made_by_this_open_; }

  // Recovery notices waiting for the window's next first-screen load,
  // shared by every copy of this handle.
  HeldRecoveryNotices& held_notices() const { return *held_notices_; }

 private:
  using SlotPtr = std::shared_ptr<ConnectionGuard::Slot>;
  Database(SlotPtr writer, std::vector<SlotPtr> readers, std::shared_ptr<WalCheckpointer> checkpointer,
           bool made_by_this_open);

  bool made_by_this_open_;
  SlotPtr writer_;
  std::shared_ptr<const std::vector<SlotPtr>> readers_;
  std::shared_ptr<std::atomic<std::size_t>> next_reader_;
  std::shared_ptr<std::atomic<std::size_t>> readers_waiting_;
  std::shared_ptr<HeldRecoveryNotices> held_notices_;
  // Last, so the last copy stops and joins its thread before the readers
  // and the writer close. Null for ":memory:".
  std::shared_ptr<WalCheckpointer> checkpointer_;
};

}  // namespace vz::persistence
