#pragma once

// An explicit transaction on a borrowed connection. Commit it to keep the
// work; a transaction that is dropped uncommitted (an early return with an
// error, an exception) is rolled back, and so is one whose COMMIT failed.
//
// Rollback follows one rule everywhere: when the connection is still inside
// a transaction, execute "ROLLBACK" and ignore that statement's own failure,
// so the first error is the one the caller reports.

#include <cstdint>

#include "persistence/connection.hpp"

namespace vz::persistence {

enum class TransactionKind : std::uint8_t {
  // "BEGIN DEFERRED": the default; takes the write lock at the first write. For
  // multi-statement work that may or may not write (quarantine, bootstrap).
  Deferred,
  // "BEGIN IMMEDIATE": takes the write lock at once (waiting up to the busy
  // timeout). For work that reads and then writes on what it read
  // (migrations, rebuilds, imports, compare-and-swap writes).
  Immediate,
};

class Transaction {
 public:
  static DbResult<Transaction> begin(Connection& connection, TransactionKind kind);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Rolls back unless committed.
  ~Transaction();

  // Executes "COMMIT". On failure the transaction is rolled back before the
  // error is returned. Call at most once.
  DbResult<void> commit();
  // Rolls back now (the destructor does the same).
  void rollback();

  Connection& connection() { return *connection_; }

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
  bool open_ = true;
};

// Executes "ROLLBACK" when the connection is inside a transaction, ignoring
// the rollback's own failure.
void rollback_if_in_transaction(Connection& connection);

}  // namespace vz::persistence
