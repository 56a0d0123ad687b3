#include "persistence/database.hpp"

#include <cerrno>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "libs/core/clock.hpp"
#include "libs/core/log.hpp"
#include "libs/core/private_path.hpp"
#include "libs/core/try.hpp"
#include "persistence/agent_reflection_receipts.hpp"
#include "persistence/agent_tool_receipts.hpp"
#include "persistence/chat_summary_projection.hpp"
#include "persistence/files_drafts.hpp"
#include "persistence/migrations.hpp"
#include "persistence/routine_run_receipts.hpp"
#include "persistence/row_helpers.hpp"

namespace vz::persistence {

struct ConnectionGuard::Slot {
  explicit Slot(Connection opened) : connection(std::move(opened)) {}
  std::mutex mutex;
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

std::string describe(const AppError& error) {
  if (error.detail().empty()) return error.to_string();
  return fmt::format("{}: {}", error.to_string(), error.detail());
}

void run_startup_repairs(Connection& writer, const StartupRepairs& repairs) {
  if (repairs.rebuild_chat_summary_projection) {
    if (auto done = repairs.rebuild_chat_summary_projection(writer); !done) {
      core::log_warn("chat.summary_projection_rebuild_failed", {{"error", describe(done.error())}});
    }
  }
  if (repairs.reconcile_claimed_routine_runs) {
    if (auto done = repairs.reconcile_claimed_routine_runs(writer); !done) {
      core::log_warn("routine.receipt_reconcile_failed", {{"error", describe(done.error())}});
    }
  }
  if (repairs.prune_stale_files_drafts) {
    auto pruned = repairs.prune_stale_files_drafts(writer, now_unix_ms(writer));
    if (!pruned) {
      core::log_warn("files.stale_drafts_prune_failed", {{"error", describe(pruned.error())}});
    } else if (*pruned != 0) {
      core::log_info("files.stale_drafts_pruned", {{"pruned", *pruned}});
    }
  }
  if (repairs.settle_stale_agent_tool_receipts) {
    auto settled = repairs.settle_stale_agent_tool_receipts(writer, now_unix_ms(writer));
    if (!settled) {
      core::log_warn("agent_tool.stale_receipts_settle_failed", {{"error", describe(settled.error())}});
    } else if (*settled != 0) {
      core::log_info("agent_tool.stale_receipts_settled", {{"settled", *settled}});
    }
  }
  if (repairs.settle_stale_agent_reflection_receipts) {
    auto settled = repairs.settle_stale_agent_reflection_receipts(writer, now_unix_ms(writer));
    if (!settled) {
      core::log_warn("agent_reflection.stale_receipts_settle_failed", {{"error", describe(settled.error())}});
    } else if (*settled != 0) {
      core::log_info("agent_reflection.stale_receipts_settled", {{"settled", *settled}});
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

}  // namespace

StartupRepairs default_startup_repairs() {
  StartupRepairs repairs;
  repairs.rebuild_chat_summary_projection = rebuild_chat_summary_projection_if_needed;
  repairs.reconcile_claimed_routine_runs = reconcile_claimed_routine_runs;
  repairs.prune_stale_files_drafts = files_drafts::prune_stale_files_drafts;
  repairs.settle_stale_agent_tool_receipts = sweep_stale_agent_tool_receipts;
  repairs.settle_stale_agent_reflection_receipts = sweep_stale_agent_reflection_receipts;
  return repairs;
}

// ---------------------------------------------------------------------------
// ConnectionGuard

ConnectionGuard::ConnectionGuard(std::shared_ptr<Slot> slot, std::unique_lock<std::mutex> lock,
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

Database::Database(SlotPtr writer, std::vector<SlotPtr> readers)
    : writer_(std::move(writer)),
      readers_(std::make_shared<const std::vector<SlotPtr>>(std::move(readers))),
      next_reader_(std::make_shared<std::atomic<std::size_t>>(0)),
      readers_waiting_(std::make_shared<std::atomic<std::size_t>>(0)),
      held_notices_(std::make_shared<HeldRecoveryNotices>()) {}

DbResult<Database> Database::open(const std::filesystem::path& path, DatabaseOpenOptions options) {
  std::shared_ptr<const core::Clock> clock = options.clock;
  if (!clock) clock = std::make_shared<core::SystemClock>();
  auto writer = VZ_TRY(open_writer(path, clock));

  // Every migration applied by this open records the same time.
  VZ_TRY(migrations::apply(writer, now_unix_ms(writer)));
  run_startup_repairs(writer, options.repairs);

  std::vector<SlotPtr> readers;
  if (!is_in_memory(path)) {
    for (std::size_t i = 0; i < kReaderCount; ++i) {
      auto reader = VZ_TRY(open_reader(path, clock));
      readers.push_back(std::make_shared<ConnectionGuard::Slot>(std::move(reader)));
    }
  }
  return Database(std::make_shared<ConnectionGuard::Slot>(std::move(writer)), std::move(readers));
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
  auto lend = [&](std::size_t index, std::unique_lock<std::mutex> lock) -> DbResult<ConnectionGuard> {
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
