/*
 * Runs the prepare, bind, step and read path of a connection against a private in-memory database,
 * then the error and rollback behaviour around it. Each test gets its own connection with one
 * empty strict table, so rows and cached statements do not carry over between tests. Stored values
 * are often checked with SQL typeof, which shows the storage class SQLite kept and does not depend
 * on the typed reads.
 */
#include "persistence/connection.hpp"

#include <gtest/gtest.h>

#include "persistence/persistence_test_support.hpp"
#include "persistence/transaction.hpp"
#include "tests/support/error_of.hpp"

namespace vz::persistence {
namespace {

using vz::testing::error_of;

using domain::AppErrorKind;
using testing::exec;
using testing::scalar;

class ConnectionTest : public ::testing::Test {
 protected:
  // STRICT makes SQLite refuse a value of the wrong class, so a bind that picked the wrong type
  // fails at run.
  void SetUp() override { exec(db_, "CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB) STRICT"); }
  Connection db_ = testing::open_raw(":memory:");
};

TEST_F(ConnectionTest, BindsAndReadsEachStorageClass) {
  const std::string text = "naïve \xF0\x9F\x99\x82 text";
  auto insert = db_.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4)");
  ASSERT_TRUE(insert.has_value());
  ASSERT_EQ(insert->parameter_count(), 4);
  // One past 2^53 in magnitude: a trip through double would round it to -9007199254740992, so this
  // shows that all 64 bits survive.
  ASSERT_TRUE(insert->bind(1, std::int64_t{-9'007'199'254'740'993}).has_value());
  ASSERT_TRUE(insert->bind(2, 2.5).has_value());
  ASSERT_TRUE(insert->bind(3, text).has_value());
  ASSERT_TRUE(insert->bind_blob(4, std::string_view("{\"a\":1}")).has_value());
  ASSERT_TRUE(insert->run().has_value());

  auto select = db_.prepare("SELECT i, r, s, b FROM t");
  // Comparing the result with true fails both for an error and for a finished statement.
  ASSERT_EQ(select->step(), true);
  EXPECT_EQ(select->column_int64(0), -9'007'199'254'740'993);
  EXPECT_EQ(select->column_double(1), 2.5);
  EXPECT_EQ(select->column_text(2), text);
  EXPECT_EQ(select->column_type(3), ColumnType::Blob);
  EXPECT_EQ(select->column_bytes_as_text(3), "{\"a\":1}");
  EXPECT_EQ(select->step(), false);
}

TEST_F(ConnectionTest, BindAllBindsInOrderAndStopsAtTheFirstFailure) {
  auto insert = db_.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4)");
  ASSERT_TRUE(insert.has_value());
  ASSERT_TRUE(insert->bind_all(std::int64_t{7}, std::nullopt, std::string("s"), Blob{"{}"}).has_value());
  ASSERT_TRUE(insert->run().has_value());
  // r goes through typeof because joining a NULL with || would make the whole string NULL.
  EXPECT_EQ(testing::text_scalar(db_, "SELECT i || ',' || typeof(r) || ',' || s || ',' || typeof(b) FROM t"),
            "7,null,s,blob");

  // A third value for two parameters: the first two are bound, then SQLite refuses.
  auto two = db_.prepare("SELECT ?1, ?2");
  ASSERT_TRUE(two.has_value());
  auto bound = two->bind_all(std::int64_t{1}, std::optional<std::string>("x"), 2.5);
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().kind(), AppErrorKind::Database);
}

TEST_F(ConnectionTest, ReadingAnotherStorageClassIsADatabaseFailure) {
  // The text '7' looks like a number on purpose: SQLite's own integer read would convert it to 7,
  // while column_int64 must fail.
  exec(db_, "INSERT INTO t VALUES (1, NULL, '7', x'00')");
  auto select = db_.prepare("SELECT i, r, s, b FROM t");
  ASSERT_EQ(select->step(), true);
  EXPECT_EQ(error_of(select->column_text(0)).kind(), AppErrorKind::Database);
  EXPECT_EQ(error_of(select->column_int64(2)).kind(), AppErrorKind::Database);
  EXPECT_EQ(error_of(select->column_text(3)).kind(), AppErrorKind::Database);
  EXPECT_EQ(error_of(select->column_int64(1)).kind(), AppErrorKind::Database);
  // The same NULL that fails the plain read above is an empty optional here, not an error.
  EXPECT_EQ(select->column_optional_int64(1).value(), std::nullopt);
  EXPECT_EQ(select->column_optional_text(1).value(), std::nullopt);
}

TEST_F(ConnectionTest, AnEmptyBlobStaysABlob) {
  auto insert = db_.prepare("INSERT INTO t (b) VALUES (?1)");
  // A default string_view has a null data pointer, and SQLite's blob bind turns a null pointer
  // into NULL, so the empty case needs its own care.
  ASSERT_TRUE(insert->bind_blob(1, std::string_view()).has_value());
  ASSERT_TRUE(insert->run().has_value());
  EXPECT_EQ(testing::text_scalar(db_, "SELECT typeof(b) FROM t"), "blob");
}

TEST_F(ConnectionTest, IdentifiersAreBoundAsLowerCaseText) {
  auto id = core::Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
  auto insert = db_.prepare("INSERT INTO t (s) VALUES (?1)");
  ASSERT_TRUE(insert->bind(1, *id).has_value());
  ASSERT_TRUE(insert->run().has_value());
  EXPECT_EQ(testing::text_scalar(db_, "SELECT s FROM t"), "67e55044-10b1-426f-9247-bb680e5fe0c8");
}

TEST_F(ConnectionTest, PrepareRefusesASecondStatement) {
  auto two = db_.prepare("DELETE FROM t; DROP TABLE t");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().kind(), AppErrorKind::Database);
  // Whitespace after the semicolon is not a second statement.
  EXPECT_TRUE(db_.prepare("DELETE FROM t;  \n").has_value());
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM sqlite_master WHERE name = 't'"), 1);
}

TEST_F(ConnectionTest, CachedStatementsComeBackWithoutTheirBindings) {
  {
    auto first = db_.prepare("SELECT ?1");
    ASSERT_TRUE(first->bind(1, std::int64_t{5}).has_value());
    ASSERT_EQ(first->step(), true);  // left mid-result on purpose
  }
  auto again = db_.prepare("SELECT ?1");
  ASSERT_EQ(again->step(), true);
  // An unbound parameter reads as NULL; a binding left over from the first use would give 5.
  EXPECT_TRUE(again->column_is_null(0));
  // More distinct statements than the cache holds still work.
  for (int i = 0; i < 40; ++i) {
    // Forty different texts against a cache of 16 force older statements out.
    EXPECT_EQ(scalar(db_, "SELECT " + std::to_string(i)), i);
  }
}

TEST_F(ConnectionTest, SingleValueOfAnEmptyResultIsADatabaseFailure) {
  auto select = db_.prepare("SELECT i FROM t");
  auto value = select->single_int64();
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().kind(), AppErrorKind::Database);
}

TEST_F(ConnectionTest, SqlErrorsCarrySqliteDetail) {
  auto bad = db_.execute("INSERT INTO missing VALUES (1)");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), AppErrorKind::Database);
  EXPECT_NE(bad.error().detail().find("no such table"), std::string::npos);
}

TEST_F(ConnectionTest, ADroppedTransactionRollsBack) {
  {
    auto transaction = Transaction::begin(db_, TransactionKind::Immediate);
    ASSERT_TRUE(transaction.has_value());
    exec(db_, "INSERT INTO t (i) VALUES (1)");
    EXPECT_TRUE(db_.in_transaction());
  }
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM t"), 0);
}

TEST_F(ConnectionTest, AFailedCommitRollsBackAndReportsTheCommitFailure) {
  exec(db_, "PRAGMA foreign_keys = ON");
  exec(db_, "CREATE TABLE parent (id INTEGER PRIMARY KEY)");
  exec(db_, "CREATE TABLE child (p INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)");
  auto transaction = Transaction::begin(db_, TransactionKind::Deferred);
  ASSERT_TRUE(transaction.has_value());
  exec(db_, "INSERT INTO child VALUES (7)");  // checked only at COMMIT
  auto committed = transaction->commit();
  ASSERT_FALSE(committed.has_value());
  // The detail must still be that of the COMMIT, not of the rollback that followed it.
  EXPECT_NE(committed.error().detail().find("FOREIGN KEY"), std::string::npos);
  // SQLite leaves the transaction open when a deferred key fails at COMMIT. The transaction object
  // is still in scope here, so commit itself must have rolled back, not the destructor.
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM child"), 0);
}

}  // namespace
}  // namespace vz::persistence
