#pragma once

// A thin RAII layer over one SQLite connection: prepared statements with
// typed binds and column reads, batches of SQL, and every failure as an
// `AppError::Database` value. sqlite3.h stays inside connection.cpp.
//
// Threading: SQLite runs in multi-thread mode here, so a `Connection` may
// move between threads but must never be used by two threads at once. The
// `Database` (database.hpp) guarantees that by lending each connection under
// its own mutex; store code only ever sees a `Connection&` it borrowed.
//
// Store functions are written as free functions of a borrowed connection:
//
//   std::expected<bool, AppError> workspace_row_exists(Connection& db, core::Uuid id) {
//     Statement statement = VZ_TRY(db.prepare("SELECT EXISTS(SELECT 1 FROM workspaces WHERE id = ?1)"));
//     VZ_TRY(statement.bind_all(id));
//     return statement.single_bool();
//   }
//
// (VZ_TRY, libs/core/try.hpp, passes a failure up unchanged.)
//
// Identifiers are always bound as 36-character lower-case hyphenated text.
// Never build SQL text from outside input: bind it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/app_error.hpp"
#include "libs/core/uuid.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_blob;

namespace vz::core {
class Clock;
}

namespace vz::persistence {

using domain::AppError;

template <typename T>
using DbResult = std::expected<T, AppError>;

// The storage class of a column value in the current row.
enum class ColumnType : std::uint8_t { Integer, Real, Text, Blob, Null };

enum class OpenAccess : std::uint8_t {
  // Read and write, creating the file when it is missing.
  ReadWriteCreate,
  // Read only; the file must exist.
  ReadOnly,
};

class Connection;

// Frames in the write-ahead log and how many of them are now copied into
// the database file, after a checkpoint.
struct WalCheckpoint {
  // Another connection was checkpointing; nothing was done.
  bool busy = false;
  int log_frames = 0;
  int checkpointed_frames = 0;
};

// The commit that called a write-ahead log hook (Connection::set_wal_hook).
class WalCommit {
 public:
  // Made by the connection for its hook.
  WalCommit(sqlite3* handle, const char* schema, int log_frames)
      : handle_(handle), schema_(schema), log_frames_(log_frames) {}

  // Frames in the log after this commit.
  int log_frames() const { return log_frames_; }
  // A passive checkpoint on the committing connection, as SQLite's
  // automatic checkpoint runs.
  DbResult<WalCheckpoint> checkpoint_passive() const;

 private:
  sqlite3* handle_;
  const char* schema_;
  int log_frames_;
};

// Text bound as a BLOB (JSON payloads are stored as BLOBs), for bind_all.
struct Blob {
  std::string_view text;
};

// Text bound as a BLOB in place, without SQLite's copy: the bytes must
// stay as they are until the statement is destroyed or bound anew. For
// large values bound for one run.
struct BlobInPlace {
  std::string_view text;
};

// One prepared statement. Parameters are numbered from 1, columns from 0.
// A statement borrows its connection and must not outlive it. Statements
// prepared with `Connection::prepare` go back to the connection's cache of
// recent statements when destroyed (reset, bindings cleared).
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  int parameter_count() const;

  DbResult<void> bind(int index, std::int64_t value);
  DbResult<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  DbResult<void> bind(int index, double value);
  DbResult<void> bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  DbResult<void> bind(int index, std::string_view text);
  DbResult<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  DbResult<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  // Lower-case hyphenated text.
  DbResult<void> bind(int index, const core::Uuid& id);
  DbResult<void> bind_blob(int index, std::span<const std::byte> bytes);
  // A blob holding the bytes of `text` (JSON payloads are stored as BLOBs).
  DbResult<void> bind_blob(int index, std::string_view text);
  DbResult<void> bind_null(int index);
  DbResult<void> bind(int index, std::nullopt_t) { return bind_null(index); }
  DbResult<void> bind(int index, Blob blob) { return bind_blob(index, blob.text); }
  DbResult<void> bind(int index, BlobInPlace blob);
  template <typename T>
  DbResult<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  }

  // Binds the values to parameters 1, 2, ... in order, each as `bind` would;
  // the first failure ends it.
  //   insert->bind_all(id, name, std::int64_t{1}, Blob{payload}, std::nullopt);
  template <typename... Values>
  DbResult<void> bind_all(const Values&... values) {
    DbResult<void> result;
    int index = 0;
    (void)((result = bind(++index, values)) && ...);
    return result;
  }

  // Advances to the next row: true when a row is available, false when the
  // statement has finished.
  DbResult<bool> step();
  // Steps until the statement finishes, ignoring rows.
  DbResult<void> run();
  // Rewinds for another run; bindings stay.
  void reset();

  int column_count() const;
  ColumnType column_type(int column) const;
  bool column_is_null(int column) const { return column_type(column) == ColumnType::Null; }
  // Typed reads fail (AppError::Database) when the value has another storage
  // class; the strict tables make that a sign of damage, not a conversion.
  DbResult<std::int64_t> column_int64(int column) const;
  DbResult<double> column_double(int column) const;
  DbResult<std::string> column_text(int column) const;
  DbResult<std::vector<std::byte>> column_blob(int column) const;
  // The bytes of a TEXT or BLOB value as text (JSON payloads).
  DbResult<std::string> column_bytes_as_text(int column) const;
  DbResult<std::optional<std::int64_t>> column_optional_int64(int column) const;
  DbResult<std::optional<std::string>> column_optional_text(int column) const;
  // The text read in place, with the checks of column_text: valid until the
  // statement steps, resets or reads the column as another type. For rows
  // that are mostly compared with what a caller holds, not kept.
  DbResult<std::string_view> column_text_view(int column) const;
  DbResult<std::optional<std::string_view>> column_optional_text_view(int column) const;
  // The bytes of a TEXT or BLOB value in place, as column_bytes_as_text
  // reads them and valid as long as column_text_view's.
  DbResult<std::string_view> column_bytes_view(int column) const;

  // One-row helpers: step once and read column 0. No row is a database
  // failure ("query returned no rows").
  DbResult<std::int64_t> single_int64();
  DbResult<bool> single_bool();
  DbResult<std::optional<std::int64_t>> single_optional_int64();

 private:
  friend class Connection;
  Statement(Connection* connection, sqlite3_stmt* handle, std::string sql, bool cached);
  AppError failure(std::string_view what) const;
  DbResult<void> checked_bind(int code) const;

  Connection* connection_ = nullptr;
  sqlite3_stmt* handle_ = nullptr;
  std::string sql_;
  bool cached_ = false;
};

// One TEXT or BLOB value opened for incremental reads (SQLite's blob
// handle): parts of it are read where they lie, without the copy of the
// whole value a column read makes. The handle borrows its connection and
// must not outlive it; a change of its row through another statement
// expires it (reads then fail).
class BlobHandle {
 public:
  BlobHandle(BlobHandle&& other) noexcept;
  BlobHandle& operator=(BlobHandle&&) = delete;
  BlobHandle(const BlobHandle&) = delete;
  BlobHandle& operator=(const BlobHandle&) = delete;
  ~BlobHandle();

  std::size_t size() const;
  // Fills `out` from the value's bytes at `offset`.
  DbResult<void> read(std::size_t offset, std::span<char> out) const;

 private:
  friend class Connection;
  BlobHandle(Connection* connection, sqlite3_blob* handle) : connection_(connection), handle_(handle) {}

  Connection* connection_;
  sqlite3_blob* handle_;
};

class Connection {
 public:
  struct OpenOptions {
    OpenAccess access = OpenAccess::ReadWriteCreate;
    // The clock that stamps the rows written through this connection and
    // decides what is stale; the machine's clock when null.
    std::shared_ptr<const core::Clock> clock;
  };

  // Opens the database file at `path` in multi-thread mode. The path is
  // taken literally (no URI handling), so no part of it can change how the
  // file is opened, and a symbolic link as the file is refused. ":memory:"
  // opens a private in-memory database.
  static DbResult<Connection> open(const std::filesystem::path& path, OpenOptions options);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Finalizes cached statements and closes the connection.
  ~Connection();

  // Prepares exactly one statement, reusing a cached one for the same SQL
  // text. Text after the first statement is refused. The connection must
  // not be moved while statements prepared on it exist.
  DbResult<Statement> prepare(std::string_view sql);
  // Prepares without the cache (statements run once, such as a migration's).
  DbResult<Statement> prepare_uncached(std::string_view sql);
  // Runs a batch of statements separated by semicolons; result rows are
  // dropped.
  DbResult<void> execute(std::string_view sql);

  DbResult<void> set_busy_timeout(int milliseconds);
  // Frees the pages of its cache that no statement holds; a later read
  // takes them from the file again.
  void release_cache();
  // What its page cache holds now, in bytes.
  std::size_t cache_bytes() const;

  // Opens the value of `column` in the row `rowid` of `table` (names
  // from the code, never from outside input) for reading.
  DbResult<BlobHandle> open_blob(const char* table, const char* column, std::int64_t rowid);

  // Called after every commit of this connection that wrote to the
  // write-ahead log, on the committing thread. Setting a hook turns off
  // SQLite's automatic checkpoint on this connection, whose place it takes.
  // The hook runs inside the commit (already durable) and must not throw;
  // an empty one removes it.
  using WalHook = std::function<void(const WalCommit&)>;
  void set_wal_hook(WalHook hook);
  // Copies what it can of the write-ahead log into the database file
  // without waiting for readers or the writer (SQLite's passive
  // checkpoint).
  DbResult<WalCheckpoint> checkpoint_passive();
  // Copies the rest of the write-ahead log into the database file and makes
  // the next write start the log over (SQLite's restart checkpoint). It
  // waits as the busy timeout allows; `busy` when a writer, or a reader
  // still on the log, was in the way and the log was left as it was.
  DbResult<WalCheckpoint> checkpoint_restart();
  // Syncs the database file, as a checkpoint that copies the whole log
  // does: what checkpoints copied into it while writes kept coming (which
  // leaves the file's sync to a later checkpoint) is on disk after this.
  DbResult<void> sync_database_file();
  // True while an explicit transaction is open on this connection.
  bool in_transaction() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;

  // A database failure carrying SQLite's current code and message.
  AppError failure(std::string_view what) const;

  // The clock given at open (see OpenOptions).
  const core::Clock& clock() const { return *clock_; }

  // Most statements kept prepared per connection.
  static constexpr std::size_t kStatementCacheSize = 16;

 private:
  friend class Statement;
  struct Cache;
  Connection(sqlite3* handle, std::shared_ptr<const core::Clock> clock);
  DbResult<sqlite3_stmt*> compile(std::string_view sql, unsigned flags);
  void give_back(std::string sql, sqlite3_stmt* handle);
  void close();

  sqlite3* handle_ = nullptr;
  std::unique_ptr<Cache> cache_;
  // Heap-held so the address SQLite keeps survives a move of the connection.
  std::unique_ptr<WalHook> wal_hook_;
  std::shared_ptr<const core::Clock> clock_;
};

}  // namespace vz::persistence
