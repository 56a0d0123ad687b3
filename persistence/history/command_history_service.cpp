/*
 * Opens the command history on disk or in memory and offers its operations as coroutines. An
 * operation passes a closure to run_store, which runs it on the blocking pool under the shared
 * mutex and calls the store's synchronous functions. Its result comes back in two layers, an
 * optional for a throw and a DbResult for a store error, which the public methods flatten into
 * plain answers. Damage found on the way leads to recover_from_corruption, which swaps the
 * connection inside the shared state, so existing handles carry on with the new store.
 */
#include "persistence/history/command_history_service.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/files/private_path.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/log.hpp"
#include "libs/core/try.hpp"

namespace vz::persistence {

// Owned jointly by the service handles and the jobs on the pool, so a running job keeps the store
// alive after the last handle is gone. The enabled flag is atomic and outside the mutex, so
// reading it does not wait for store work.
struct HistoryService::Shared {
  Shared(core::BlockingPool& b, const core::Clock& c) : blocking(b), clock(c) {}

  core::BlockingPool& blocking;
  const core::Clock& clock;
  std::atomic<bool> enabled = true;
  std::mutex mutex;
  HistoryState state;  // guarded by mutex
};

namespace {

// Prefers the detail, which for database errors also holds the SQLite code, and falls back to the
// general text when the detail is empty.
std::string failure_text(const AppError& error) { return error.detail().empty() ? error.to_string() : error.detail(); }

void log_degraded(std::string_view error) {
  core::log_warn("history.open_degraded",
                 {{"message", "history store falling back to in-memory"}, {"error", std::string(error)}});
}

// A clock set before 1970 reads as 0, so negative times reach neither the rows nor the quarantine
// folder names.
std::int64_t now_of(const core::Clock& clock) { return std::max<std::int64_t>(clock.now_unix_ms(), 0); }

// Looks at the entry itself, not at a link's target, so a dangling link counts as existing. A
// failed lookup counts as missing.
bool file_exists(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  return !error && status.type() != std::filesystem::file_type::not_found;
}

// Command lines can carry what redaction missed: a missing store file is
// created owner-only before SQLite opens it (SQLite gives -wal and -shm the
// database file's mode), and one an earlier version left readable to others
// is narrowed, with its -wal and -shm, as the main database's are.
std::expected<void, std::string> prepare_private_files(const std::filesystem::path& path) {
  // O_EXCL lets this call succeed only when it creates the file, so mode 0600 holds from the first
  // moment. AlreadyExists is the normal case on later starts, and the loop below then narrows the
  // existing file.
  if (auto created = core::open_no_follow(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
      !created && created.error().kind != core::FileErrorKind::AlreadyExists) {
    return std::unexpected(std::string(created.error().message()));
  }
  for (std::string_view suffix : {"", "-wal", "-shm"}) {
    // The database file must exist by now, so its absence is an error; the -wal and -shm files may
    // not have been made yet.
    const auto missing = suffix.empty() ? core::MissingPolicy::Refuse : core::MissingPolicy::Allow;
    if (!core::harden_private_path(path.string() + std::string(suffix), core::PathKind::File, missing)) {
      return std::unexpected(fmt::format("history file{} is not private", suffix));
    }
  }
  return {};
}

// The file store, created or narrowed owner-only, then opened.
DbResult<OpenedConnection> open_private_history(const std::filesystem::path& path, std::int64_t now) {
  if (auto prepared = prepare_private_files(path); !prepared) {
    return std::unexpected(AppError::database(prepared.error()));
  }
  return open_history_connection(path, now);
}

// Swaps in a fresh store after the file reported damage: the file is set
// aside and reopened (with the import), or the store stays in memory.
void recover_from_corruption(HistoryService::Shared& shared, const AppError& failure) {
  HistoryState& state = shared.state;
  // The caller must hold the mutex. Without a home the store is already in memory and there is no
  // file to set aside. The flag is set before the work starts, so a recovery that fails is not
  // tried again.
  if (!state.home || state.recovery_attempted) return;
  state.recovery_attempted = true;
  core::log_warn("history.quarantined", {{"message", "history store reported damage on query; moving it aside"},
                                         {"error", failure_text(failure)}});
  // These caches were read from the damaged store. The paused list in particular is matched by a
  // version number that a new connection could happen to repeat, which would keep the old list in
  // use.
  state.project_roots.clear();
  state.canonical_folders.clear();
  state.paused_paths.reset();
  state.paused_version.reset();
  // The memory store is opened first so that the state is not left without a connection if a later
  // step fails. The old connection is then closed before quarantine_history copies and removes its
  // files.
  auto memory = Connection::open(":memory:", {});
  if (!memory) return;
  state.connection.reset();
  state.connection.emplace(std::move(*memory));
  const std::int64_t now = now_of(shared.clock);
  std::string error;
  if (auto moved = quarantine_history(state.database_path, now); !moved) {
    error = moved.error().message();
  } else if (auto opened = open_private_history(state.database_path, now); !opened) {
    // The chain stops at the first failing step and keeps its error. The argument true marks the
    // store as fresh, so the import from the older product runs again into the new file.
    error = failure_text(opened.error());
  } else if (auto enabled = initialize_store(opened->connection, state.home, true, opened->quick_check_ran, now);
             !enabled) {
    error = failure_text(enabled.error());
  } else {
    state.connection.reset();
    state.connection.emplace(std::move(opened->connection));
    shared.enabled.store(*enabled);
    return;
  }
  log_degraded(error);
  // An empty home marks the store as living in memory: on_disk() turns false and later recovery
  // calls return at once. The schema goes into the memory connection put in place above.
  state.home.reset();
  (void)create_history_schema(*state.connection);
}

std::shared_ptr<HistoryService::Shared> in_memory(core::BlockingPool& blocking, const core::Clock& clock) {
  auto shared = std::make_shared<HistoryService::Shared>(blocking, clock);
  auto connection = Connection::open(":memory:", {});
  // SQLite without even a memory database cannot keep history at all; the
  // program runs on without it.
  if (!connection) {
    // The state is returned without a connection, and run_store then answers each operation with a
    // "not open" error instead of touching an empty optional.
    core::log_error("history.memory_open_failed", {{"error", failure_text(connection.error())}});
    return shared;
  }
  shared->state.connection.emplace(std::move(*connection));
  (void)create_history_schema(*shared->state.connection);
  return shared;
}

// Opens the file store, or explains why not.
std::expected<std::shared_ptr<HistoryService::Shared>, std::string> open_on_disk(const std::filesystem::path& home,
                                                                                 core::BlockingPool& blocking,
                                                                                 const core::Clock& clock) {
  const std::int64_t now = now_of(clock);
  const std::filesystem::path folder = home / ".velmora";
  if (auto created = core::create_private_directories(folder); !created) {
    return std::unexpected(std::string(created.error().message()));
  }
  if (!core::harden_private_path(folder, core::PathKind::Directory, core::MissingPolicy::Refuse)) {
    // Command lines can carry what redaction missed: never keep them in a
    // folder that others might read.
    core::log_warn("history.directory_hardening_failed", {});
    return std::unexpected(std::string("history folder is not private"));
  }
  const std::filesystem::path path = folder / "history.db";
  // Must be asked before open_private_history, which creates the file; asked afterwards, it would
  // be false on a first start and the import would be skipped.
  bool fresh = !file_exists(path);
  auto opened = open_private_history(path, now);
  if (!opened && is_corruption(opened.error())) {
    core::log_warn("history.quarantined",
                   {{"message", "history store is damaged; moving it aside"}, {"error", failure_text(opened.error())}});
    // The damaged file has to be out of the way before the second attempt. That attempt creates a
    // new file, so the store counts as fresh whatever was there before. A second failure of any
    // kind is returned to the caller.
    if (auto moved = quarantine_history(path, now); !moved) return std::unexpected(moved.error().message());
    opened = open_private_history(path, now);
    fresh = true;
  }
  if (!opened) return std::unexpected(failure_text(opened.error()));
  auto shared = std::make_shared<HistoryService::Shared>(blocking, clock);
  // recover_from_corruption below expects the mutex to be held. The lock is declared after shared,
  // so it is released before an error return can destroy the mutex.
  std::lock_guard lock(shared->mutex);
  shared->state.home = home;
  shared->state.database_path = path;
  shared->state.connection.emplace(std::move(opened->connection));
  auto enabled = initialize_store(*shared->state.connection, home, fresh, opened->quick_check_ran, now);
  if (enabled) {
    shared->enabled.store(*enabled);
    return shared;
  }
  if (is_corruption(enabled.error())) {
    recover_from_corruption(*shared, enabled.error());
    // A fallback to memory clears home. In that case this state is dropped and the error goes back
    // to open(), which logs it and builds a separate memory store.
    if (shared->state.home) return shared;
  }
  return std::unexpected(failure_text(enabled.error()));
}

// One store operation on the pool under the lock; a damaged file found on
// the way is recovered before the lock is released.
template <typename T, typename Body>
boost::asio::awaitable<std::optional<DbResult<T>>> run_store(std::shared_ptr<HistoryService::Shared> shared,
                                                             Body body) {
  // The closure holds its own reference to the shared state, so the job can finish even if the
  // waiting coroutine is gone.
  auto running = core::run_blocking(shared->blocking, [shared, body = std::move(body)]() -> DbResult<T> {
    std::lock_guard lock(shared->mutex);
    if (!shared->state.connection) return std::unexpected(AppError::database("history store is not open"));
    DbResult<T> result = body(*shared);
    // Recovery does not repeat the body: the caller still gets the original error, and the next
    // operation is the first to use the new store.
    if (!result && is_corruption(result.error())) recover_from_corruption(*shared, result.error());
    return result;
  });
  auto done = co_await std::move(running);
  if (!done) co_return std::nullopt;  // the body threw
  co_return std::move(*done);
}

// Stays silent when the optional is empty, so a body that threw leaves no warning from here.
void warn_on_failure(std::string_view event, const std::optional<DbResult<void>>& result) {
  if (result && !*result) core::log_warn(event, {{"error", failure_text(result->error())}});
}

}  // namespace

namespace {

// The quoted names are the JSON keys readers see; renaming a struct member leaves them unchanged,
// while changing a string here changes the output.
constexpr auto kHistorySettings = core::codec::record<HistorySettings>(
    "HistorySettings", core::codec::field("enabled", &HistorySettings::enabled),
    core::codec::field("totalRows", &HistorySettings::total_rows),
    core::codec::field("redactedCount", &HistorySettings::redacted_count),
    core::codec::field("importedFromCorlith", &HistorySettings::imported_from_corlith));

}  // namespace

VZ_DESCRIBE(kHistorySettings)

core::Json to_json(const HistorySettings& settings) { return kHistorySettings.write(settings); }

HistoryService HistoryService::open(const std::filesystem::path& home, core::BlockingPool& blocking,
                                    const core::Clock& clock) {
  auto opened = open_on_disk(home, blocking, clock);
  if (opened) return HistoryService(std::move(*opened));
  log_degraded(opened.error());
  return open_in_memory(blocking, clock);
}

HistoryService HistoryService::open_in_memory(core::BlockingPool& blocking, const core::Clock& clock) {
  return HistoryService(in_memory(blocking, clock));
}

// Relaxed order is enough because the flag stands alone: no other data is published through it.
bool HistoryService::enabled() const { return shared_->enabled.load(std::memory_order_relaxed); }

// Takes the store's mutex, so unlike enabled() it waits for an operation that is still running on
// the pool.
bool HistoryService::on_disk() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.home.has_value();
}

// The lock travels inside the returned Guard, so the state pointer may be used only while that
// Guard lives.
HistoryService::Guard HistoryService::lock_state() const {
  return Guard{std::unique_lock(shared_->mutex), &shared_->state};
}

boost::asio::awaitable<bool> HistoryService::record(std::string session_id, std::string command, std::string cwd,
                                                    std::string shell) const {
  // The flag is read once, before the job is queued; switching history off later does not recall a
  // job already on its way.
  if (!enabled()) co_return false;
  // Captures by value: the job may outlive this coroutine's own parameters, so it needs its own
  // strings.
  auto recording = run_store<bool>(shared_, [=](Shared& shared) {
    return record_sync(shared.state, session_id, command, cwd, shell, now_of(shared.clock));
  });
  auto recorded = co_await std::move(recording);
  if (recorded && !*recorded) core::log_warn("history.record_failed", {{"error", failure_text(recorded->error())}});
  // The three tests ask in turn whether the body finished without throwing, whether the store
  // succeeded, and whether a row was written.
  co_return recorded&&* recorded&&** recorded;
}

boost::asio::awaitable<void> HistoryService::update_exit(std::string session_id, std::int32_t exit_code) const {
  if (!enabled()) co_return;
  auto updating = run_store<void>(shared_, [=](Shared& shared) {
    return update_exit_sync(*shared.state.connection, session_id, exit_code, now_of(shared.clock));
  });
  warn_on_failure("history.update_exit_failed", co_await std::move(updating));
}

// Works with history switched off too, as the flag is not consulted. The folder is resolved inside
// the job because canonical_cwd uses the guarded state.
boost::asio::awaitable<void> HistoryService::dismiss(std::string cwd, std::string command) const {
  auto dismissing = run_store<void>(shared_, [=](Shared& shared) {
    const std::string folder = canonical_cwd(shared.state, cwd);
    return persist_dismissal_sync(*shared.state.connection, folder, command, now_of(shared.clock));
  });
  warn_on_failure("history.dismiss_failed", co_await std::move(dismissing));
}

boost::asio::awaitable<std::vector<HistorySuggestion>> HistoryService::lookup(std::string prefix,
                                                                              std::optional<std::string> cwd) const {
  // An empty prefix is answered at once, without taking a place on the pool.
  if (!enabled() || prefix.empty()) co_return std::vector<HistorySuggestion>{};
  auto looking = run_store<std::vector<HistorySuggestion>>(shared_, [=](Shared& shared) {
    std::optional<std::string_view> folder;
    // The view points into the closure's own copy of cwd, which lives as long as the body runs.
    if (cwd) folder = *cwd;
    return lookup_sync(shared.state, prefix, folder, now_of(shared.clock), kSuggestionLimit);
  });
  auto found = co_await std::move(looking);
  if (!found || !*found) co_return std::vector<HistorySuggestion>{};
  co_return std::move(**found);
}

boost::asio::awaitable<HistorySettings> HistoryService::settings() const {
  // Read once, so the full answer and the fallback below report the same flag. When the store
  // fails, the counts stay at their defaults of 0 and false.
  const bool flag = enabled();
  auto reading = run_store<HistorySettings>(shared_, [flag](Shared& shared) -> DbResult<HistorySettings> {
    Connection& connection = *shared.state.connection;
    auto counting = VZ_TRY(connection.prepare("SELECT COUNT(*) FROM commands"));
    auto rows = VZ_TRY(counting.single_int64());
    auto redacted = VZ_TRY(read_meta_i64(connection, "redacted_count"));
    auto imported = VZ_TRY(read_meta_i64(connection, "imported_from_corlith"));
    return HistorySettings{.enabled = flag,
                           .total_rows = std::max<std::int64_t>(rows, 0),
                           .redacted_count = std::max<std::int64_t>(redacted.value_or(0), 0),
                           .imported_from_corlith = imported.value_or(0) != 0};
  });
  auto read = co_await std::move(reading);
  if (!read || !*read) co_return HistorySettings{.enabled = flag};
  co_return std::move(**read);
}

boost::asio::awaitable<bool> HistoryService::set_enabled(bool on) const {
  shared_->enabled.store(on, std::memory_order_relaxed);
  auto writing = run_store<void>(
      shared_, [on](Shared& shared) { return write_meta(*shared.state.connection, "enabled", on ? "1" : "0"); });
  auto written = co_await std::move(writing);
  warn_on_failure("history.set_enabled_failed", written);
  co_return written&&* written;
}

// False stands for a pass that was not yet due, for a store failure and for a throw alike.
boost::asio::awaitable<bool> HistoryService::run_maintenance() const {
  auto running = run_store<bool>(
      shared_, [](Shared& shared) { return maintenance_pass_if_due(*shared.state.connection, now_of(shared.clock)); });
  auto ran = co_await std::move(running);
  co_return ran&&* ran&&** ran;
}

boost::asio::awaitable<std::optional<std::int64_t>> HistoryService::delete_all() const {
  auto deleting =
      run_store<std::int64_t>(shared_, [](Shared& shared) { return delete_all_sync(*shared.state.connection); });
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return std::nullopt;
  if (!*deleted) {
    core::log_warn("history.delete_all_failed", {{"error", failure_text(deleted->error())}});
    co_return std::nullopt;
  }
  co_return **deleted;
}

}  // namespace vz::persistence
