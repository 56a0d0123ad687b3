#include "persistence/database.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

#include "libs/core/clock.hpp"
#include "libs/core/files/private_path.hpp"
#include "libs/core/log.hpp"
#include "libs/core/try.hpp"
#include "persistence/migrations.hpp"
#include "persistence/row_helpers.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {

struct ConnectionGuard::Slot {
  explicit Slot(Connection opened) : connection(std::move(opened)) {}
  // Timed, so the checkpointer can wait for the writer without being held
  // up past its own shutdown.
  std::timed_mutex mutex;
  std::atomic<bool> poisoned{false};
  Connection connection;
};

namespace {

constexpr int kBusyTimeoutMs = 5'000;
constexpr std::size_t kReaderCount = 2;

// Writer settings, applied in this order after the busy timeout.
constexpr std::string_view kWriterPragmas[] = {
    "PRAGMA foreign_keys = ON",   "PRAGMA journal_mode = WAL",  "PRAGMA synchronous = NORMAL",
    "PRAGMA cache_size = -16000", "PRAGMA temp_store = MEMORY", "PRAGMA journal_size_limit = 67108864",
};

// Reader settings; the WAL mode is stored in the file.
constexpr std::string_view kReaderPragmas[] = {
    "PRAGMA foreign_keys = ON",
    "PRAGMA cache_size = -16000",
    "PRAGMA temp_store = MEMORY",
    "PRAGMA query_only = ON",
};

// SQLite's automatic checkpoint point: a commit that leaves this many frames
// in the log wakes the checkpointer.
constexpr int kCheckpointFrames = 1'000;
// A commit onto a log already this long runs a checkpoint on the writer:
// the checkpointer has fallen a whole bound behind. About 33 MB of log at
// the default 4 KiB page, so under sustained writes the log file stays
// within the 64 MiB journal limit unless a reader holds an old snapshot.
// One large commit onto a short log is the checkpointer's, like any other:
// its own frames are what a writer-side copy would take, and the commit's
// caller would wait for all of them.
constexpr int kWriterCheckpointFrames = 8'000;
// A round that catches up with a log this long makes sure the next write
// starts it over, instead of leaving that to a write that begins with the
// whole log copied. Half the writer's bound, so the log starts over well
// before a commit would pay for a checkpoint.
constexpr int kRestartFrames = 4'000;
// How long the checkpointer waits for the writer to be free at a time: a
// long log's restart is left to a later round after such a wait (a
// transaction may hold the writer long), and a short log's start-over
// looks between waits whether a commit came.
constexpr std::chrono::milliseconds kWriterWait{100};
// A restart on the held writer goes ahead once the rounds before it have
// copied all but this many frames of the log: what a small write (a row
// or two) adds, well below one ledger-sized commit.
constexpr int kHeldRestartFrames = 8;
// Further rounds before a restart over a long log copies what came while
// they ran, however much that is: at most this many, and none once the
// log is this long, so the log still starts over well short of the
// writer's bound.
constexpr int kMostCatchUpRounds = 8;
constexpr int kLastCatchUpFrames = 6'000;

bool is_in_memory(const std::filesystem::path& path) { return path == std::filesystem::path(":memory:"); }

// Creates a missing database file owner-only. SQLite creates -wal and -shm
// with the mode of the database file, so all three are private from the
// first byte, whatever the process umask. An existing file is hardened next.
DbResult<void> create_private_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    std::error_code error(errno, std::generic_category());
    return std::unexpected(AppError::database(fmt::format("create database file: {}", error.message())));
  }
  ::close(fd);
  return {};
}

// The database file and the -wal and -shm files beside it, whoever left them
// readable to others, become owner-only before SQLite opens them; a file of
// another user, a link or a file with a second hard link is refused.
DbResult<void> harden_database_files(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  std::filesystem::path folder;
  if (!error) folder = std::filesystem::canonical(absolute.parent_path(), error);
  if (error) return std::unexpected(AppError::database(fmt::format("resolve database folder: {}", error.message())));
  const std::string file = (folder / absolute.filename()).string();
  for (std::string_view suffix : {"", "-wal", "-shm"}) {
    const auto missing = suffix.empty() ? core::MissingPolicy::Refuse : core::MissingPolicy::Allow;
    if (!core::harden_private_path(file + std::string(suffix), core::PathKind::File, missing)) {
      return std::unexpected(AppError::database(fmt::format("database file{} is not private", suffix)));
    }
  }
  return {};
}

template <std::size_t N>
DbResult<void> configure(Connection& connection, const std::string_view (&pragmas)[N]) {
  VZ_TRY(connection.set_busy_timeout(kBusyTimeoutMs));
  for (std::string_view pragma : pragmas) {
    VZ_TRY(connection.execute(pragma));
  }
  return {};
}

std::string describe_error(const AppError& error) {
  if (error.detail().empty()) return error.to_string();
  return fmt::format("{}: {}", error.to_string(), error.detail());
}

void run_startup_repairs(Connection& writer, const StartupRepairs& repairs) {
  for (const StartupRepair& repair : repairs) {
    if (!repair.run) continue;
    auto changed = repair.run(writer, now_unix_ms(writer));
    if (!changed) {
      core::log_warn(repair.failed_event, {{"error", describe_error(changed.error())}});
    } else if (*changed != 0 && !repair.changed_event.empty()) {
      core::log_info(repair.changed_event, {{repair.count_field, *changed}});
    }
  }
}

DbResult<Connection> open_writer(const std::filesystem::path& path, const std::shared_ptr<const core::Clock>& clock) {
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(AppError::database("database path holds a NUL byte"));
  }
  if (!is_in_memory(path)) {
    VZ_TRY(create_private_file(path));
    VZ_TRY(harden_database_files(path));
  }
  auto writer = Connection::open(path, {.access = OpenAccess::ReadWriteCreate, .clock = clock});
  if (!writer) return writer;
  VZ_TRY(configure(*writer, kWriterPragmas));
  return writer;
}

DbResult<Connection> open_reader(const std::filesystem::path& path, const std::shared_ptr<const core::Clock>& clock) {
  auto reader = Connection::open(path, {.access = OpenAccess::ReadOnly, .clock = clock});
  if (!reader) return reader;
  VZ_TRY(configure(*reader, kReaderPragmas));
  return reader;
}

// Opened read-write: a checkpoint writes the database file.
DbResult<Connection> open_checkpointer(const std::filesystem::path& path,
                                       const std::shared_ptr<const core::Clock>& clock) {
  auto connection = Connection::open(path, {.access = OpenAccess::ReadWriteCreate, .clock = clock});
  if (!connection) return connection;
  VZ_TRY(connection->set_busy_timeout(kBusyTimeoutMs));
  // Not left to the build's default: at NORMAL a checkpoint syncs the log
  // before it copies frames into the database file, and that file after.
  VZ_TRY(connection->execute("PRAGMA synchronous = NORMAL"));
  // That pragma parsed the whole schema, which checkpoints never look at:
  // the connection lets it go again (some 70 KB for the main database,
  // held for the program's life otherwise).
  VZ_TRY(connection->execute("PRAGMA writable_schema = RESET"));
  // A first read attaches the connection to the log; the header's user
  // version needs no schema.
  auto statement = VZ_TRY(connection->prepare_uncached("PRAGMA user_version"));
  VZ_TRY(statement.single_int64());
  // Checkpoints copy the log's frames without the page cache: the pages
  // these first steps read (and the cache's first block) are given back
  // now, as the quiet core never empties this connection's cache.
  connection->release_cache();
  return connection;
}

// What the writer's commits and the checkpointer thread share. The commit
// hook may outlive the thread (a guard held past the last handle), so this
// is held by both.
struct CheckpointRequests {
  std::mutex mutex;
  std::condition_variable wake;
  bool requested = false;
  bool stopping = false;
  // Held across every checkpoint call, so that a commit that must
  // checkpoint on the writer waits for the checkpointer's round instead of
  // finding the log busy.
  std::mutex checkpointing;
  std::atomic<std::uint64_t> background{0};
  std::atomic<std::uint64_t> caught_up{0};
  std::atomic<std::uint64_t> on_writer{0};
  std::atomic<std::uint64_t> restart_attempts{0};
  std::atomic<std::uint64_t> restarts{0};
  std::atomic<std::uint64_t> restart_copied_frames{0};
  std::atomic<std::uint64_t> catch_up_rounds{0};
  std::atomic<std::uint64_t> log_started_over{0};
  std::atomic<std::uint64_t> log_begun{0};
  // Set while the checkpointer's own write to start the log over commits
  // on the writer (with the writer's mutex held): that commit is not one
  // of the callers'.
  std::atomic<bool> beginning_log{false};
  // The log's length after the last commit; a shorter one means the log
  // started over in between. Written only with the writer's mutex held.
  std::atomic<int> last_log_frames{0};
  std::atomic<std::uint64_t> commits{0};

  // Runs inside each commit on the writer, with the writer's mutex held.
  void after_commit(const WalCommit& commit) noexcept {
    if (beginning_log.load(std::memory_order_relaxed)) {
      if (commit.log_frames() < last_log_frames.load(std::memory_order_relaxed)) {
        log_begun.fetch_add(1, std::memory_order_relaxed);
      }
      last_log_frames.store(commit.log_frames(), std::memory_order_relaxed);
      return;
    }
    // The log's length before this commit; none when it started over.
    int before = last_log_frames.load(std::memory_order_relaxed);
    if (commit.log_frames() < before) {
      log_started_over.fetch_add(1, std::memory_order_relaxed);
      before = 0;
    }
    last_log_frames.store(commit.log_frames(), std::memory_order_relaxed);
    commits.fetch_add(1, std::memory_order_relaxed);
    if (commit.log_frames() < kCheckpointFrames) return;
    if (before >= kWriterCheckpointFrames) {
      std::lock_guard hold(checkpointing);
      on_writer.fetch_add(1, std::memory_order_relaxed);
      // As SQLite's automatic checkpoint: a failure is not the commit's,
      // and the next commit tries again.
      (void)commit.checkpoint_passive();
      return;
    }
    {
      std::lock_guard lock(mutex);
      requested = true;
    }
    wake.notify_one();
  }
};

}  // namespace

StartupRepair uncounted_repair(std::string_view failed_event, DbResult<void> (*body)(Connection& writer)) {
  return {.failed_event = failed_event, .run = [body](Connection& writer, std::int64_t) -> DbResult<std::uint64_t> {
            VZ_TRY(body(writer));
            return 0;
          }};
}

// Runs passive checkpoints on a connection of its own when commits ask.
class WalCheckpointer {
 public:
  WalCheckpointer(Connection connection, std::shared_ptr<CheckpointRequests> requests,
                  std::shared_ptr<ConnectionGuard::Slot> writer)
      : connection_(std::move(connection)), requests_(std::move(requests)), writer_(std::move(writer)) {}
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  ~WalCheckpointer() {
    {
      std::lock_guard lock(requests_->mutex);
      requests_->stopping = true;
    }
    requests_->wake.notify_one();
    // A checkpoint in progress finishes first; the connection closes after.
    if (thread_.joinable()) thread_.join();
  }

  // Starts the thread. Errors: AppError::Database when it cannot start.
  DbResult<void> start() {
    try {
      thread_ = std::thread([this] { run(); });
      // Named here, so the thread carries its name once the open returns.
      ::pthread_setname_np(thread_.native_handle(), "vz-checkpoint");
    } catch (const std::system_error& error) {
      return std::unexpected(AppError::database(fmt::format("start the checkpointer: {}", error.what())));
    }
    return {};
  }

  const CheckpointRequests& requests() const { return *requests_; }

 private:
  void run() {
    std::unique_lock lock(requests_->mutex);
    for (;;) {
      requests_->wake.wait(lock, [&] { return requests_->stopping || requests_->requested; });
      if (requests_->stopping) return;
      requests_->requested = false;
      lock.unlock();
      checkpoint();
      lock.lock();
    }
  }

  // Whether `done` succeeded. A failure is logged as `event` once per run
  // of failures, which the next success ends.
  template <typename T>
  bool succeeded(const DbResult<T>& done, std::string_view event) {
    if (done) {
      failing_ = false;
      return true;
    }
    if (!failing_) core::log_warn(event, {{"error", describe_error(done.error())}});
    failing_ = true;
    return false;
  }

  bool stopping() const {
    std::lock_guard lock(requests_->mutex);
    return requests_->stopping;
  }

  // One round; a reader on an old snapshot may leave part of the log, for
  // the round the next commit asks for.
  void checkpoint() {
    // A round that copies the whole log with no commit since it began
    // leaves the log wholly copied.
    const std::uint64_t commits_before = requests_->commits.load(std::memory_order_relaxed);
    const std::optional<CaughtUp> copied = passive_round();
    if (!copied) return;
    if (copied->frames >= kRestartFrames) {
      start_long_log_over(*copied);
    } else {
      start_short_log_over(commits_before, copied->frames);
    }
  }

  // A round that caught up with the whole log as it stood when the round
  // began: its length then, and whether the database file holds what the
  // round copied. SQLite syncs that file only when no commit came during
  // the round, and leaves the sync to a later checkpoint otherwise.
  struct CaughtUp {
    int frames = 0;
    bool synced = false;
  };

  // A passive checkpoint; none when it did not catch up.
  std::optional<CaughtUp> passive_round() {
    DbResult<WalCheckpoint> done;
    {
      std::lock_guard hold(requests_->checkpointing);
      done = connection_.checkpoint_passive();
    }
    requests_->background.fetch_add(1, std::memory_order_relaxed);
    // The writer takes over should the log keep growing.
    if (!succeeded(done, "database.checkpoint_failed")) return std::nullopt;
    if (done->busy || done->checkpointed_frames < done->log_frames) return std::nullopt;
    requests_->caught_up.fetch_add(1, std::memory_order_relaxed);
    // A commit that came during the round has lengthened the log by now.
    const bool synced = requests_->last_log_frames.load(std::memory_order_relaxed) == done->log_frames;
    return CaughtUp{done->checkpointed_frames, synced};
  }

  // On the held writer, with the log wholly copied: a write that changes
  // nothing stored (the user version rewritten as it stands, which dirties
  // only the database header) makes SQLite start the log over, and SQLite
  // syncs the new log's header at that first write. Paid here, it is not
  // paid by the next commit, which writes into a log already begun.
  void begin_log(Connection& connection) {
    requests_->beginning_log.store(true, std::memory_order_relaxed);
    auto done = [&]() -> DbResult<void> {
      Transaction transaction = VZ_TRY(Transaction::begin(connection, TransactionKind::Immediate));
      Statement version = VZ_TRY(connection.prepare_uncached("PRAGMA user_version"));
      const std::int64_t stored = VZ_TRY(version.single_int64());
      // The number read above, not outside input.
      VZ_TRY(connection.execute(fmt::format("PRAGMA user_version = {}", stored)));
      return transaction.commit();
    }();
    requests_->beginning_log.store(false, std::memory_order_relaxed);
    (void)succeeded(done, "database.log_begin_failed");
  }

  // A long log is started over even while writes keep coming. A restart
  // on the held writer syncs the log and then the database file, and the
  // write waiting behind it waits for both. Each sync costs with what it
  // has to write: for the log, the frames committed since the last round;
  // for the database file, every page copied since its last sync. So
  // while more than a small write's frames came since the last round, or
  // a commit came during it (which left the database file unsynced), the
  // writer is let go again for another round. After a few rounds, or once
  // the log nears the writer's own bound, the restart runs anyway, so that
  // this ends and the log stays bounded; the database file is then synced
  // first, without the writer, so that the restart syncs only what it
  // copies itself. A writer busy for longer than the wait only means
  // another round, until that last wait.
  void start_long_log_over(CaughtUp last) {
    for (int round = 0; !stopping(); ++round) {
      const bool enough = round >= kMostCatchUpRounds ||
                          requests_->last_log_frames.load(std::memory_order_relaxed) >= kLastCatchUpFrames;
      if (enough && !last.synced) {
        if (!succeeded(connection_.sync_database_file(), "database.checkpoint_failed")) return;
        last.synced = true;
      }
      std::unique_lock writer(writer_->mutex, std::defer_lock);
      if (writer.try_lock_for(kWriterWait)) {
        // Exact: every commit notes the log's length with the writer held.
        const int frames = requests_->last_log_frames.load(std::memory_order_relaxed);
        if (enough || (last.synced && frames - last.frames <= kHeldRestartFrames)) {
          restart_on_writer(kRestartFrames, last.frames);
          return;
        }
        writer.unlock();
      } else if (enough) {
        return;
      }
      const std::optional<CaughtUp> next = passive_round();
      if (!next) return;
      requests_->catch_up_rounds.fetch_add(1, std::memory_order_relaxed);
      last = *next;
    }
  }

  // A shorter log once the writer is free, if nothing came since the
  // round, so that the restart has nothing to copy and no commit waits for
  // more than the new log's header; a commit that comes first starts the
  // log over itself, as SQLite does. The writer may still be held by the
  // commit that asked for this round (a busy machine can keep its caller
  // from letting go until the round is over), so this waits for it as long
  // as no commit comes: giving up would leave the next commit, however late
  // it comes, to start the log over and sync the new log's header.
  void start_short_log_over(std::uint64_t commits_before, int copied) {
    auto commit_came = [&] { return requests_->commits.load(std::memory_order_relaxed) != commits_before; };
    std::unique_lock writer(writer_->mutex, std::defer_lock);
    do {
      if (stopping() || commit_came()) return;
    } while (!writer.try_lock_for(kWriterWait));
    if (commit_came()) return;
    restart_on_writer(kCheckpointFrames, copied);
  }

  // With the writer held, after rounds that caught up with all but the
  // frames committed since the last (`copied`: the log's length when it
  // began), starts the log over with a restart checkpoint (which also
  // tells whether a reader still on the log is in the way) and the first
  // write into the new log. Nothing when the log is shorter than
  // `least_frames` by now.
  void restart_on_writer(int least_frames, int copied) {
    Connection& connection = writer_->connection;
    if (writer_->poisoned.load() || connection.in_transaction()) return;
    // Already made sure of since the last commit, or started over while
    // this thread waited: the next write needs nothing from here.
    const std::uint64_t commits = requests_->commits.load(std::memory_order_relaxed);
    const int frames = requests_->last_log_frames.load(std::memory_order_relaxed);
    if (commits == restarted_at_ || frames < least_frames) return;
    std::lock_guard hold(requests_->checkpointing);
    requests_->restart_attempts.fetch_add(1, std::memory_order_relaxed);
    // Waiting here would hold up every write; a busy restart is left to
    // the next round or to the writer's own bound.
    if (!connection.set_busy_timeout(0)) return;
    auto done = connection.checkpoint_restart();
    (void)connection.set_busy_timeout(kBusyTimeoutMs);
    if (!succeeded(done, "database.checkpoint_failed")) return;
    if (done->busy) return;
    restarted_at_ = commits;
    requests_->restarts.fetch_add(1, std::memory_order_relaxed);
    // More than the rounds left only when a commit checkpointed on the
    // writer in between.
    requests_->restart_copied_frames.fetch_add(
        static_cast<std::uint64_t>(std::max(0, done->checkpointed_frames - copied)), std::memory_order_relaxed);
    begin_log(connection);
  }

  Connection connection_;
  std::shared_ptr<CheckpointRequests> requests_;
  std::shared_ptr<ConnectionGuard::Slot> writer_;
  // The commit count at the last restart that left the log ready to start
  // over; none yet at the largest value.
  std::uint64_t restarted_at_ = UINT64_MAX;
  bool failing_ = false;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// ConnectionGuard

ConnectionGuard::ConnectionGuard(std::shared_ptr<Slot> slot, std::unique_lock<std::timed_mutex> lock,
                                 std::optional<std::size_t> reader_index)
    : slot_(std::move(slot)),
      lock_(std::move(lock)),
      reader_index_(reader_index),
      uncaught_at_start_(std::uncaught_exceptions()) {}

ConnectionGuard::~ConnectionGuard() {
  if (!slot_) return;
  // Unwinding past the guard means the body holding the connection threw:
  // whatever it was doing on the connection is unknown, as with a thread
  // that panicked while holding a lock.
  if (std::uncaught_exceptions() > uncaught_at_start_) slot_->poisoned.store(true);
}

Connection& ConnectionGuard::connection() const { return slot_->connection; }

// ---------------------------------------------------------------------------
// Database

Database::Database(SlotPtr writer, std::vector<SlotPtr> readers, std::shared_ptr<WalCheckpointer> checkpointer,
                   bool made_by_this_open)
    : made_by_this_open_(made_by_this_open),
      writer_(std::move(writer)),
      readers_(std::make_shared<const std::vector<SlotPtr>>(std::move(readers))),
      next_reader_(std::make_shared<std::atomic<std::size_t>>(0)),
      readers_waiting_(std::make_shared<std::atomic<std::size_t>>(0)),
      held_notices_(std::make_shared<HeldRecoveryNotices>()),
      checkpointer_(std::move(checkpointer)) {}

DbResult<Database> Database::open(const std::filesystem::path& path, DatabaseOpenOptions options) {
  std::shared_ptr<const core::Clock> clock = options.clock;
  if (!clock) clock = std::make_shared<core::SystemClock>();
  auto writer = VZ_TRY(open_writer(path, clock));

  const bool made = VZ_TRY(migrations::records_none(writer));
  // Every migration applied by this open records the same time.
  VZ_TRY(migrations::apply(writer, now_unix_ms(writer)));
  run_startup_repairs(writer, options.repairs);

  std::vector<SlotPtr> readers;
  std::shared_ptr<WalCheckpointer> checkpointer;
  std::shared_ptr<CheckpointRequests> requests;
  if (!is_in_memory(path)) {
    for (std::size_t i = 0; i < kReaderCount; ++i) {
      auto reader = VZ_TRY(open_reader(path, clock));
      readers.push_back(std::make_shared<ConnectionGuard::Slot>(std::move(reader)));
    }
    requests = std::make_shared<CheckpointRequests>();
    // From here on commits leave the checkpoints to the checkpointer.
    writer.set_wal_hook([requests](const WalCommit& commit) { requests->after_commit(commit); });
  }
  auto writer_slot = std::make_shared<ConnectionGuard::Slot>(std::move(writer));
  if (requests) {
    checkpointer = std::make_shared<WalCheckpointer>(VZ_TRY(open_checkpointer(path, clock)), requests, writer_slot);
    VZ_TRY(checkpointer->start());
  }
  return Database(std::move(writer_slot), std::move(readers), std::move(checkpointer), made);
}

void Database::release_idle_caches() const {
  auto release = [](const SlotPtr& slot) {
    std::unique_lock lock(slot->mutex, std::try_to_lock);
    if (lock && !slot->poisoned.load()) slot->connection.release_cache();
  };
  release(writer_);
  for (const SlotPtr& reader : *readers_) release(reader);
}

WalCheckpointCounts Database::wal_checkpoints() const {
  if (!checkpointer_) return {};
  const CheckpointRequests& requests = checkpointer_->requests();
  return {.background = requests.background.load(std::memory_order_relaxed),
          .caught_up = requests.caught_up.load(std::memory_order_relaxed),
          .on_writer = requests.on_writer.load(std::memory_order_relaxed),
          .restart_attempts = requests.restart_attempts.load(std::memory_order_relaxed),
          .restarts = requests.restarts.load(std::memory_order_relaxed),
          .restart_copied_frames = requests.restart_copied_frames.load(std::memory_order_relaxed),
          .catch_up_rounds = requests.catch_up_rounds.load(std::memory_order_relaxed),
          .log_started_over = requests.log_started_over.load(std::memory_order_relaxed),
          .log_begun = requests.log_begun.load(std::memory_order_relaxed)};
}

DbResult<ConnectionGuard> Database::lock() const {
  std::unique_lock lock(writer_->mutex);
  // A poisoned writer stays poisoned: the lock is released again at once.
  if (writer_->poisoned.load()) return std::unexpected(AppError::persistence_lock());
  return ConnectionGuard(writer_, std::move(lock), std::nullopt);
}

DbResult<ConnectionGuard> Database::read_lock() const {
  const std::vector<SlotPtr>& readers = *readers_;
  if (readers.empty()) return lock();

  const std::size_t count = readers.size();
  // Wraps at the word limit; only the spread matters, not the value.
  const std::size_t start = next_reader_->fetch_add(1, std::memory_order_relaxed) % count;
  auto lend = [&](std::size_t index, std::unique_lock<std::timed_mutex> lock) -> DbResult<ConnectionGuard> {
    if (readers[index]->poisoned.load()) return std::unexpected(AppError::persistence_lock());
    return ConnectionGuard(readers[index], std::move(lock), index);
  };
  for (std::size_t k = 0; k < count; ++k) {
    std::size_t index = (start + k) % count;
    std::unique_lock lock(readers[index]->mutex, std::try_to_lock);
    if (lock.owns_lock()) return lend(index, std::move(lock));
  }
  // All busy: wait for the one the counter chose, so waiting calls spread
  // over the readers instead of piling onto whichever frees up first.
  readers_waiting_->fetch_add(1);
  std::unique_lock lock(readers[start]->mutex);
  readers_waiting_->fetch_sub(1);
  return lend(start, std::move(lock));
}

}  // namespace vz::persistence
