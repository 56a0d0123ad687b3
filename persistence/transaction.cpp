/*
 * Begins, commits and rolls back through SQL on the borrowed connection, with `open_` marking the
 * object that still has to end the transaction. Commit and rollback clear it before running their
 * statement, so the destructor then does nothing.
 */
#include "persistence/transaction.hpp"

#include <utility>

#include "libs/core/try.hpp"

namespace vz::persistence {

void rollback_if_in_transaction(Connection& connection) {
  if (connection.in_transaction()) {
    // The first failure is what the caller reports; this one is dropped.
    (void)connection.execute("ROLLBACK");
  }
}

DbResult<Transaction> Transaction::begin(Connection& connection, TransactionKind kind) {
  VZ_TRY(connection.execute(kind == TransactionKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  return Transaction(connection);
}

// The source is left closed, so its destructor cannot roll back what this object now holds.
Transaction::Transaction(Transaction&& other) noexcept
    : connection_(other.connection_), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() { rollback(); }

DbResult<void> Transaction::commit() {
  if (!open_) return std::unexpected(AppError::database("commit: no open transaction"));
  open_ = false;
  auto committed = connection_->execute("COMMIT");
  if (!committed) {
    rollback_if_in_transaction(*connection_);
    return std::unexpected(committed.error());
  }
  return {};
}

void Transaction::rollback() {
  if (!open_) return;
  open_ = false;
  rollback_if_in_transaction(*connection_);
}

}  // namespace vz::persistence
