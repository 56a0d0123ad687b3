#pragma once

// The one way asynchronous services reach the main database. Every method
// moves its blocking SQLite work onto the blocking pool, so no runtime
// worker ever waits on SQLite or on a connection lock:
//
//   1. work that needs no database happens on the calling task;
//   2. the database handle is cloned and moved, with the arguments, into a
//      blocking body;
//   3. the body takes the writer (anything that may write) or a reader
//      (pure reads), runs the store functions on that connection and
//      releases it when it returns;
//   4. the caller gets the body's result unchanged, or
//      AppError::BackgroundTask when the body threw.
//
// Stores add their methods with `write`, `read` or `run`:
//
//   boost::asio::awaitable<DbResult<bool>> workspace_exists(core::Uuid id) const {
//     co_return co_await read([id](Connection& db) { return workspace_row_exists(db, id); });
//   }
//
// A caller that stops waiting does not stop its body: the body runs to its
// end and its result is dropped, so a write that started completes or
// fails as a whole.
//
// Copies share the database and the pool. The pool must outlive every copy
// and every body in flight. Methods may be called from any task of the
// runtime; the result comes back on the caller's executor. Await a method's
// awaitable while the service it came from is alive (copies are cheap).

#include <filesystem>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "persistence/database.hpp"

namespace vz::persistence {

class PersistenceService {
 public:
  // Opens the database (Database::open). Blocks; call it once at start-up
  // on a thread of its own.
  static DbResult<PersistenceService> open(const std::filesystem::path& path, core::BlockingPool& pool,
                                           DatabaseOpenOptions options = {});

  PersistenceService(Database database, core::BlockingPool& pool) : database_(std::move(database)), pool_(&pool) {}

  const Database& database() const { return database_; }

  // Runs body(Connection&) under the writer guard on the blocking pool.
  // Body returns DbResult<T>.
  template <typename Body>
  auto write(Body body) const -> boost::asio::awaitable<std::invoke_result_t<Body&, Connection&>> {
    auto locked = [body = std::move(body)](const Database& database) mutable {
      using Result = std::invoke_result_t<Body&, Connection&>;
      auto guard = database.lock();
      if (!guard) return Result(std::unexpect, guard.error());
      return body(**guard);
    };
    auto pending = run(std::move(locked));
    co_return co_await std::move(pending);
  }

  // Runs body(Connection&) under a reader guard on the blocking pool.
  template <typename Body>
  auto read(Body body) const -> boost::asio::awaitable<std::invoke_result_t<Body&, Connection&>> {
    auto locked = [body = std::move(body)](const Database& database) mutable {
      using Result = std::invoke_result_t<Body&, Connection&>;
      auto guard = database.read_lock();
      if (!guard) return Result(std::unexpect, guard.error());
      return body(**guard);
    };
    auto pending = run(std::move(locked));
    co_return co_await std::move(pending);
  }

  // Runs body(const Database&) on the blocking pool; the body takes its own
  // guard (for work that must release the connection before it ends).
  template <typename Body>
  auto run(Body body) const -> boost::asio::awaitable<std::invoke_result_t<Body&, const Database&>> {
    using Result = std::invoke_result_t<Body&, const Database&>;
    // Everything the body needs is copied before the first suspension, so
    // the service itself may go away while the body runs.
    core::BlockingPool* pool = pool_;
    auto blocking = [database = database_, body = std::move(body)]() mutable -> Result { return body(database); };
    auto pending = core::run_blocking(*pool, std::move(blocking));
    auto outcome = co_await std::move(pending);
    if (!outcome) co_return Result(std::unexpect, AppError::background_task());
    co_return std::move(*outcome);
  }

 private:
  Database database_;
  core::BlockingPool* pool_;
};

}  // namespace vz::persistence
