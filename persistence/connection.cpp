/*
 * Wraps one SQLite connection, its prepared statements and its open blobs in owning types that
 * report failures as values. A connection compiles SQL or takes a statement from its cache and
 * lends it out; when the Statement is destroyed, the handle is reset and goes back to the cache.
 * Statements and blob handles keep a plain pointer to their connection, so it must stay in place
 * while they are in use. Errors are read from the connection right after the failing call, before
 * another call can replace them.
 */
#include "persistence/connection.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <list>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "libs/core/clock.hpp"
#include "libs/core/try.hpp"
#include "persistence/wal_write_batching.hpp"

namespace vz::persistence {

namespace {

// The detail of a database failure: what we were doing, SQLite's extended
// code and message. For local logs only.
std::string describe(std::string_view what, sqlite3* db, int code) {
  // Without a connection there is no stored message, so the general text for the code is used.
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return fmt::format("{}: sqlite error {}: {}", what, code, message != nullptr ? message : "");
}

// A failure with SQLite's (extended) `code`; a full disk is told apart.
AppError database_failure(std::string detail, int code) {
  // An extended code keeps its primary code in the low byte: 266, a read error, masks to 10, the
  // general I/O error. The mask therefore catches a full disk under any extended form.
  if ((code & 0xff) == SQLITE_FULL) return AppError::database_disk_full(std::move(detail));
  return AppError::database(std::move(detail));
}

}  // namespace

// Recently used statements, most recent first. Owned by one connection and
// touched only by the thread that holds it.
struct Connection::Cache {
  std::list<std::pair<std::string, sqlite3_stmt*>> entries;

  // Removes the entry it finds, so a statement in use is never in the cache. Asking for the same
  // SQL again meanwhile finds nothing and compiles a second handle, which keeps the two users'
  // bindings and rows apart.
  sqlite3_stmt* take(std::string_view sql) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->first == sql) {
        sqlite3_stmt* handle = it->second;
        entries.erase(it);
        return handle;
      }
    }
    return nullptr;
  }

  // Puts the statement in front and finalizes from the back once over the limit, so the one
  // returned longest ago goes first.
  void put(std::string sql, sqlite3_stmt* handle) {
    entries.emplace_front(std::move(sql), handle);
    while (entries.size() > kStatementCacheSize) {
      sqlite3_finalize(entries.back().second);
      entries.pop_back();
    }
  }

  void clear() {
    for (auto& entry : entries) sqlite3_finalize(entry.second);
    entries.clear();
  }
};

// ---------------------------------------------------------------------------
// Statement

Statement::Statement(Connection* connection, sqlite3_stmt* handle, std::string sql, bool cached)
    : connection_(connection), handle_(handle), sql_(std::move(sql)), cached_(cached) {}

// The source is left with a null handle, which its destructor takes as nothing to do, so the
// handle is returned or finalized once.
Statement::Statement(Statement&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      handle_(std::exchange(other.handle_, nullptr)),
      sql_(std::move(other.sql_)),
      cached_(other.cached_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // After the swaps this local holds the statement that was here before, and its destructor
    // gives that one back or finalizes it.
    Statement taken(std::move(other));
    std::swap(connection_, taken.connection_);
    std::swap(handle_, taken.handle_);
    std::swap(sql_, taken.sql_);
    std::swap(cached_, taken.cached_);
  }
  return *this;
}

// A cached statement returns to its connection, any other is finalized. The reset ends a query
// left halfway, which would otherwise keep its read snapshot open.
Statement::~Statement() {
  if (handle_ == nullptr) return;
  if (cached_ && connection_ != nullptr && connection_->cache_) {
    sqlite3_reset(handle_);
    // A reset keeps the bound values. Clearing them stops the next user of the same SQL from
    // inheriting them and drops pointers to bytes bound in place.
    sqlite3_clear_bindings(handle_);
    connection_->give_back(std::move(sql_), handle_);
  } else {
    sqlite3_finalize(handle_);
  }
  handle_ = nullptr;
}

AppError Statement::failure(std::string_view what) const { return connection_->failure(what); }

// The message comes from the connection's last error, so this has to run directly after the bind
// call whose code it is given.
DbResult<void> Statement::checked_bind(int code) const {
  if (code != SQLITE_OK) return std::unexpected(failure("bind"));
  return {};
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(handle_); }

DbResult<void> Statement::bind(int index, std::int64_t value) {
  return checked_bind(sqlite3_bind_int64(handle_, index, value));
}

DbResult<void> Statement::bind(int index, double value) {
  return checked_bind(sqlite3_bind_double(handle_, index, value));
}

DbResult<void> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT: SQLite copies, so the caller's buffer may go away.
  return checked_bind(sqlite3_bind_text64(handle_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

// Stored as text. The temporary string may die after this call because the text bind copies it.
DbResult<void> Statement::bind(int index, const core::Uuid& id) { return bind(index, id.to_string()); }

DbResult<void> Statement::bind_blob(int index, std::span<const std::byte> bytes) {
  // A zero-length blob must still be a blob, not NULL: give SQLite a
  // non-null pointer.
  static const char empty = 0;
  const void* data = bytes.empty() ? static_cast<const void*>(&empty) : static_cast<const void*>(bytes.data());
  return checked_bind(sqlite3_bind_blob64(handle_, index, data, bytes.size(), SQLITE_TRANSIENT));
}

DbResult<void> Statement::bind_blob(int index, std::string_view text) {
  return bind_blob(index, std::as_bytes(std::span(text.data(), text.size())));
}

// Binds without a copy: SQLite reads the caller's bytes when the statement runs, so they must stay
// alive and unchanged until the parameter is bound again or cleared.
DbResult<void> Statement::bind(int index, BlobInPlace blob) {
  // Static because SQLite keeps this pointer after the function has returned.
  static const char empty = 0;
  const void* data = blob.text.empty() ? static_cast<const void*>(&empty) : static_cast<const void*>(blob.text.data());
  return checked_bind(sqlite3_bind_blob64(handle_, index, data, blob.text.size(), SQLITE_STATIC));
}

DbResult<void> Statement::bind_null(int index) { return checked_bind(sqlite3_bind_null(handle_, index)); }

// True means a row is ready to read, false that the statement has finished.
DbResult<bool> Statement::step() {
  int code = sqlite3_step(handle_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  // Built before the reset, while the connection's last error is still that of the step.
  AppError error = failure("step");
  // Leave the statement reusable and release its read snapshot.
  sqlite3_reset(handle_);
  return std::unexpected(std::move(error));
}

// Steps to the end and drops any rows. The statement is not reset afterwards, so call reset()
// before binding new values for another run; SQLite rejects a bind on a statement that has been
// stepped and not reset.
DbResult<void> Statement::run() {
  for (;;) {
    auto row = VZ_TRY(step());
    if (!row) return {};
  }
}

// Makes the statement ready to run again and keeps its bound values.
void Statement::reset() { sqlite3_reset(handle_); }

int Statement::column_count() const { return sqlite3_column_count(handle_); }

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(handle_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Real;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

namespace {
AppError wrong_type(int column, std::string_view wanted) {
  return AppError::database(fmt::format("column {} does not hold {}", column, wanted));
}
}  // namespace

// The type is checked first because SQLite would convert silently: the text 12 would read as 12
// and NULL as 0.
DbResult<std::int64_t> Statement::column_int64(int column) const {
  if (column_type(column) != ColumnType::Integer) return std::unexpected(wrong_type(column, "an integer"));
  return sqlite3_column_int64(handle_, column);
}

DbResult<double> Statement::column_double(int column) const {
  ColumnType type = column_type(column);
  // Integers are accepted too, so a stored 3 reads as 3.0.
  if (type != ColumnType::Real && type != ColumnType::Integer) return std::unexpected(wrong_type(column, "a number"));
  return sqlite3_column_double(handle_, column);
}

DbResult<std::string> Statement::column_text(int column) const {
  if (column_type(column) != ColumnType::Text) return std::unexpected(wrong_type(column, "text"));
  return column_bytes_as_text(column);
}

DbResult<std::vector<std::byte>> Statement::column_blob(int column) const {
  if (column_type(column) != ColumnType::Blob) return std::unexpected(wrong_type(column, "a blob"));
  const void* data = sqlite3_column_blob(handle_, column);
  int size = sqlite3_column_bytes(handle_, column);
  std::vector<std::byte> out(static_cast<std::size_t>(size));
  // An empty blob has a null data pointer, which must not reach memcpy.
  if (size > 0) std::memcpy(out.data(), data, out.size());
  return out;
}

DbResult<std::string> Statement::column_bytes_as_text(int column) const {
  ColumnType type = column_type(column);
  if (type == ColumnType::Text) {
    const unsigned char* text = sqlite3_column_text(handle_, column);
    // The size is asked for after the text pointer, so it is the length of the UTF-8 form just
    // fetched. Taking the size explicitly also keeps any zero bytes inside the text.
    int size = sqlite3_column_bytes(handle_, column);
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
  }
  if (type == ColumnType::Blob) {
    const void* data = sqlite3_column_blob(handle_, column);
    int size = sqlite3_column_bytes(handle_, column);
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
  }
  return std::unexpected(wrong_type(column, "text or a blob"));
}

// The view points into SQLite's memory and ends with the next step, reset or destruction of the
// statement. Copy it to keep it longer.
DbResult<std::string_view> Statement::column_text_view(int column) const {
  if (column_type(column) != ColumnType::Text) return std::unexpected(wrong_type(column, "text"));
  return column_bytes_view(column);
}

// Only NULL becomes an empty optional; a value of another type is still an error.
DbResult<std::optional<std::string_view>> Statement::column_optional_text_view(int column) const {
  if (column_is_null(column)) return std::optional<std::string_view>();
  auto value = VZ_TRY(column_text_view(column));
  return std::optional<std::string_view>(value);
}

DbResult<std::string_view> Statement::column_bytes_view(int column) const {
  ColumnType type = column_type(column);
  if (type != ColumnType::Text && type != ColumnType::Blob)
    return std::unexpected(wrong_type(column, "text or a blob"));
  // Text read as bytes needs no terminating zero, which SQLite would copy a
  // value lying in a database page to add; the file's text is UTF-8.
  const void* data = sqlite3_column_blob(handle_, column);
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(handle_, column));
  // Checked before the pointer, since an empty value may come with a null one that is no failure.
  if (size == 0) return std::string_view();
  // SQLite answers no pointer only when it could not make the value.
  if (data == nullptr) return std::unexpected(failure("column read"));
  return std::string_view(static_cast<const char*>(data), size);
}

DbResult<std::optional<std::int64_t>> Statement::column_optional_int64(int column) const {
  if (column_is_null(column)) return std::optional<std::int64_t>();
  auto value = VZ_TRY(column_int64(column));
  return std::optional<std::int64_t>(value);
}

DbResult<std::optional<std::string>> Statement::column_optional_text(int column) const {
  if (column_is_null(column)) return std::optional<std::string>();
  auto value = VZ_TRY(column_text(column));
  return std::optional<std::string>(std::move(value));
}

// For queries that must give a number: a missing row and a NULL are both errors here.
DbResult<std::int64_t> Statement::single_int64() {
  auto value = VZ_TRY(single_optional_int64());
  if (!value) return std::unexpected(wrong_type(0, "an integer"));
  return *value;
}

DbResult<bool> Statement::single_bool() {
  auto value = VZ_TRY(single_int64());
  return value != 0;
}

// Reads the first column of the first row and ignores further rows. A NULL gives an empty
// optional, no row at all an error.
DbResult<std::optional<std::int64_t>> Statement::single_optional_int64() {
  auto row = VZ_TRY(step());
  if (!row) return std::unexpected(AppError::database("query returned no rows"));
  auto value = column_optional_int64(0);
  // Resets on a wrong type as well, so the read snapshot is released either way. The number has
  // already been copied out.
  reset();
  return value;
}

// ---------------------------------------------------------------------------
// BlobHandle

BlobHandle::BlobHandle(BlobHandle&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), handle_(std::exchange(other.handle_, nullptr)) {}

BlobHandle::~BlobHandle() {
  if (handle_ != nullptr) sqlite3_blob_close(handle_);
}

std::size_t BlobHandle::size() const { return static_cast<std::size_t>(sqlite3_blob_bytes(handle_)); }

DbResult<void> BlobHandle::read(std::size_t offset, std::span<char> out) const {
  // Compares with the room left instead of adding, which could wrap around. In a blob of 100
  // bytes, offset 60 leaves 40, so a read of 50 is refused. What passes also fits the int casts
  // below, because the size itself came from an int.
  if (offset > size() || out.size() > size() - offset)
    return std::unexpected(AppError::database("blob read past its end"));
  const int code = sqlite3_blob_read(handle_, out.data(), static_cast<int>(out.size()), static_cast<int>(offset));
  if (code != SQLITE_OK) return std::unexpected(connection_->failure("blob read"));
  return {};
}

// ---------------------------------------------------------------------------
// Connection

Connection::Connection(sqlite3* handle, std::shared_ptr<const core::Clock> clock)
    : handle_(handle), cache_(std::make_unique<Cache>()), clock_(std::move(clock)) {}

// The hook sits behind a pointer, so the address SQLite was given stays valid when ownership
// moves. The clock is shared with the source, not taken from it.
Connection::Connection(Connection&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      cache_(std::move(other.cache_)),
      wal_hook_(std::move(other.wal_hook_)),
      clock_(other.clock_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The old database is closed before its handle is overwritten.
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    cache_ = std::move(other.cache_);
    wal_hook_ = std::move(other.wal_hook_);
    clock_ = other.clock_;
  }
  return *this;
}

Connection::~Connection() { close(); }

// Cached statements are finalized first, as they belong to the handle. sqlite3_close_v2 puts off
// the real close while other statements or blobs are still open. The handle is nulled, so a second
// call does nothing.
void Connection::close() {
  if (cache_) cache_->clear();
  if (handle_ != nullptr) sqlite3_close_v2(std::exchange(handle_, nullptr));
}

DbResult<Connection> Connection::open(const std::filesystem::path& path, OpenOptions options) {
  const std::string& text = path.native();
  // SQLite takes the path as a C string and would stop at the NUL, opening a different file from
  // the one named.
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(AppError::database("database path holds a NUL byte"));
  }
  // No SQLite-level mutex (the Database lends each connection to one
  // thread at a time) and no symbolic link as the database file.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  // The conditional binds more loosely than the bitwise or, so a writable open gets both
  // read-write and create; a read-only open never creates a file.
  flags |= options.access == OpenAccess::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  sqlite3* handle = nullptr;
  // The log's frames of a commit reach the file in one write (see
  // wal_write_batching.hpp).
  int code = sqlite3_open_v2(text.c_str(), &handle, flags, wal_write_batching_vfs());
  // A failed open usually still yields a handle. It carries the message, so the detail is built
  // first and the handle closed after.
  if (code != SQLITE_OK) {
    std::string detail = describe("open", handle, code);
    sqlite3_close_v2(handle);
    return std::unexpected(AppError::database(std::move(detail)));
  }
  // From here on result codes carry the extended detail, which is why comparisons with a primary
  // code mask the low byte.
  sqlite3_extended_result_codes(handle, 1);
  std::shared_ptr<const core::Clock> clock = options.clock;
  if (!clock) clock = std::make_shared<core::SystemClock>();
  return Connection(handle, std::move(clock));
}

namespace {

// Semicolons count as blank, so a trailing "; " passes. A comment after the semicolon does not and
// is refused like a second statement.
bool only_blank(const char* from, const char* to) {
  for (; from < to; ++from) {
    if (*from != ' ' && *from != '\n' && *from != '\t' && *from != '\r' && *from != ';') return false;
  }
  return true;
}

}  // namespace

DbResult<sqlite3_stmt*> Connection::compile(std::string_view sql, unsigned flags) {
  // SQLite takes the length as an int, and a negative one means reading up to a NUL, so an
  // oversized length must not reach the cast.
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(AppError::database("prepare: statement too long"));
  }
  sqlite3_stmt* handle = nullptr;
  const char* tail = nullptr;
  int code = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()), flags, &handle, &tail);
  if (code != SQLITE_OK) return std::unexpected(failure("prepare"));
  // SQL holding only blanks or comments compiles without an error but gives no statement.
  if (handle == nullptr) return std::unexpected(AppError::database("prepare: empty statement"));
  // One statement per prepare: a second one would silently never run.
  if (tail != nullptr && !only_blank(tail, sql.data() + sql.size())) {
    sqlite3_finalize(handle);
    return std::unexpected(AppError::database("prepare: more than one statement"));
  }
  return handle;
}

// Matches the cache by exact SQL text, so a difference in spacing compiles anew. Values belong in
// parameters: written into the text, each would take a cache slot of its own.
DbResult<Statement> Connection::prepare(std::string_view sql) {
  if (sqlite3_stmt* cached = cache_->take(sql)) {
    return Statement(this, cached, std::string(sql), true);
  }
  auto handle = VZ_TRY(compile(sql, SQLITE_PREPARE_PERSISTENT));
  return Statement(this, handle, std::string(sql), true);
}

// For SQL that should not linger: the handle is finalized with its Statement and never enters the
// cache.
DbResult<Statement> Connection::prepare_uncached(std::string_view sql) {
  auto handle = VZ_TRY(compile(sql, 0));
  return Statement(this, handle, std::string(sql), false);
}

// Runs all statements in the text, unlike prepare, and drops any rows they return.
DbResult<void> Connection::execute(std::string_view sql) {
  // sqlite3_exec wants a terminated string.
  std::string text(sql);
  char* message = nullptr;
  int code = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &message);
  if (code != SQLITE_OK) {
    // Fetched before anything else touches the connection. The message is allocated by SQLite and
    // freed only after it has been copied into the detail.
    const int extended = sqlite3_extended_errcode(handle_);
    std::string detail =
        fmt::format("execute: sqlite error {}: {}", extended, message != nullptr ? message : sqlite3_errstr(code));
    sqlite3_free(message);
    return std::unexpected(database_failure(std::move(detail), extended));
  }
  return {};
}

// How long SQLite retries on a locked database before it reports busy; zero or less turns the
// waiting off.
DbResult<void> Connection::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(handle_, milliseconds) != SQLITE_OK) return std::unexpected(failure("busy timeout"));
  return {};
}

void Connection::release_cache() { (void)sqlite3_db_release_memory(handle_); }

// Reports 0 when SQLite cannot answer, so zero does not prove an empty cache.
std::size_t Connection::cache_bytes() const {
  int used = 0;
  int highest = 0;
  if (sqlite3_db_status(handle_, SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0) != SQLITE_OK) return 0;
  return static_cast<std::size_t>(std::max(used, 0));
}

namespace {

DbResult<WalCheckpoint> checkpoint_on(sqlite3* handle, const char* schema, int mode) {
  WalCheckpoint done;
  const int code = sqlite3_wal_checkpoint_v2(handle, schema, mode, &done.log_frames, &done.checkpointed_frames);
  // Busy is a normal outcome, not an error: the caller sees the flag, and the frame counts stay at
  // their defaults.
  if (code == SQLITE_BUSY) return WalCheckpoint{.busy = true};
  if (code != SQLITE_OK) return std::unexpected(database_failure(describe("checkpoint", handle, code), code));
  return done;
}

// The C callback SQLite runs after a commit in write-ahead log mode. The context is the WalHook
// registered by set_wal_hook, and log_frames is the number of pages now in the log.
int call_wal_hook(void* context, sqlite3* handle, const char* schema, int log_frames) {
  const auto& hook = *static_cast<const Connection::WalHook*>(context);
  hook(WalCommit(handle, schema, log_frames));
  // The commit stands whatever the hook did.
  return SQLITE_OK;
}

}  // namespace

DbResult<WalCheckpoint> WalCommit::checkpoint_passive() const {
  return checkpoint_on(handle_, schema_, SQLITE_CHECKPOINT_PASSIVE);
}

void Connection::set_wal_hook(WalHook hook) {
  if (!hook) {
    // SQLite lets go of the callback before the hook is destroyed, so it never holds a dangling
    // context.
    sqlite3_wal_hook(handle_, nullptr, nullptr);
    wal_hook_.reset();
    return;
  }
  // The previous hook stays alive until SQLite holds the new one.
  auto held = std::make_unique<WalHook>(std::move(hook));
  sqlite3_wal_hook(handle_, call_wal_hook, held.get());
  wal_hook_ = std::move(held);
}

// Copies as many log frames as it can without waiting for readers or writers, so part of the log
// may remain.
DbResult<WalCheckpoint> Connection::checkpoint_passive() {
  return checkpoint_on(handle_, "main", SQLITE_CHECKPOINT_PASSIVE);
}

// Also waits, through the busy handler, until readers no longer use the log, so that the next
// writer can start it again from the beginning.
DbResult<WalCheckpoint> Connection::checkpoint_restart() {
  return checkpoint_on(handle_, "main", SQLITE_CHECKPOINT_RESTART);
}

// Reaches below SQL to the open main database file and flushes it to disk. This covers the
// database file, not the log.
DbResult<void> Connection::sync_database_file() {
  sqlite3_file* file = nullptr;
  const int found = sqlite3_file_control(handle_, "main", SQLITE_FCNTL_FILE_POINTER, &file);
  if (found != SQLITE_OK) return std::unexpected(database_failure(describe("sync database file", handle_, found), found));
  // An in-memory database has no file to sync.
  if (file == nullptr || file->pMethods == nullptr) return {};
  const int synced = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
  if (synced != SQLITE_OK) {
    return std::unexpected(database_failure(describe("sync database file", handle_, synced), synced));
  }
  return {};
}

// Opens one value of one row for reading only; the 0 before the handle is SQLite's write flag.
DbResult<BlobHandle> Connection::open_blob(const char* table, const char* column, std::int64_t rowid) {
  sqlite3_blob* handle = nullptr;
  const int code = sqlite3_blob_open(handle_, "main", table, column, rowid, 0, &handle);
  if (code != SQLITE_OK) {
    // Captured before the close, which could replace the connection's last error.
    AppError error = failure("blob open");
    if (handle != nullptr) sqlite3_blob_close(handle);
    return std::unexpected(std::move(error));
  }
  return BlobHandle(this, handle);
}

// SQLite turns autocommit off between BEGIN and the commit or rollback.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(handle_) == 0; }

// Rows changed by the latest INSERT, UPDATE or DELETE; other statements leave the number as it
// was, so read it right after the write.
std::int64_t Connection::changes() const { return sqlite3_changes64(handle_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle_); }

AppError Connection::failure(std::string_view what) const {
  // Describes the most recent failed call on this handle, so no other SQLite call may come between
  // the failure and this one.
  const int code = handle_ != nullptr ? sqlite3_extended_errcode(handle_) : 0;
  return database_failure(describe(what, handle_, code), code);
}

void Connection::give_back(std::string sql, sqlite3_stmt* handle) { cache_->put(std::move(sql), handle); }

}  // namespace vz::persistence
