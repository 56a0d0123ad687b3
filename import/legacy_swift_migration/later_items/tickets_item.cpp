/*
 * Hands a whole board to the tickets store in one call and turns the answer into an outcome.
 * migrate_tickets makes sure there is a store and reads the document; carry_tickets measures the
 * board, removes its task runs and runs the import on the blocking pool. The figures are taken
 * before the import, because the board is moved into it and the store answers only whether it took
 * the board.
 */
#include "import/legacy_swift_migration/later_items/tickets_item.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "import/legacy_swift_migration/item_sources.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/tickets/ticket_store.hpp"

namespace vz::import::legacy_swift_migration::boards {
namespace {

using Reason = MigrationReason;

// A missing key or a value that is not an array counts as zero, so an odd board is not refused at
// this point but left to the store.
std::uint64_t array_size(const core::Json& board, std::string_view key) {
  const auto found = board.find(key);
  return found != board.end() && found->is_array() ? found->size() : 0;
}

}  // namespace

// Codes without a case of their own, such as StoreBusy, become TargetUnavailable, and so would a
// newly added code.
MigrationReason reason_for(tickets::Error error) {
  switch (error) {
    case tickets::Error::InvalidRequest:
    case tickets::Error::InvalidRelation:
    case tickets::Error::RecoveryRequired:
      return Reason::SourceInvalid;
    case tickets::Error::CapacityExceeded:
      return Reason::SourceTooLarge;
    case tickets::Error::UnsupportedSchema:
      return Reason::RustDataExists;
    default:
      return Reason::TargetUnavailable;
  }
}

boost::asio::awaitable<ItemOutcome> migrate_tickets(std::shared_ptr<LegacySwiftMigration> service,
                                                    std::shared_ptr<const profile::ProfileContext> context) {
  if (!context->tickets) co_return Tally::with_status(ItemStatus::NotPresent);
  auto reading = sources::item_document(std::move(service), context->pool, std::string(kTicketsFileName),
                                        sources::Shape::Any);
  auto read = co_await std::move(reading);
  if (!read) co_return std::move(read.error());
  // Passes a copy of the document, because carry_tickets erases from its board and moves it away
  // while the one read is shared and const.
  auto carrying = carry_tickets(std::move(context), **read);
  co_return co_await std::move(carrying);
}

boost::asio::awaitable<ItemOutcome> carry_tickets(std::shared_ptr<const profile::ProfileContext> context,
                                                  core::Json board) {
  // A board that is not an object, such as [1, 2], is still passed on so that the store can refuse
  // it. The flag guards the erase below, which throws on other types.
  const bool object = board.is_object();
  const std::uint64_t count = object ? array_size(board, "issues") : 0;
  const bool connections = object && array_size(board, "connections") > 0;
  const bool task_runs = object && array_size(board, "taskRuns") > 0;
  if (object) board.erase("taskRuns");
  // The job owns the board and a copy of the store, so it does not refer back to this coroutine's
  // locals.
  auto importing = core::run_blocking(*context->pool, [store = *context->tickets, board = std::move(board)]() mutable {
    return store.import_board(std::move(board));
  });
  auto imported = co_await std::move(importing);
  // The answer has three layers: whether the job ran, whether the store reported an error, and
  // whether it took the board. They must be unwrapped in this order.
  if (!imported) co_return std::unexpected(Reason::TargetUnavailable);
  if (!*imported) co_return std::unexpected(reason_for(imported->error()));
  if (!**imported) {
    Tally kept = Tally::with_status(ItemStatus::Skipped);
    kept.note(Reason::RustDataExists);
    co_return kept;
  }
  Tally tally;
  tally.migrated = saturating_add(0, count);
  if (connections) tally.note(Reason::ConnectionsNotCarried);
  if (task_runs) tally.note(Reason::TaskRunsNotCarried);
  co_return tally;
}

}  // namespace vz::import::legacy_swift_migration::boards
