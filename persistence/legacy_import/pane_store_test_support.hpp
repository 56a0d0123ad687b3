/*
 * Opens a database file in a temporary directory before each test and gives the test raw SQL
 * access to its rows, past the stores under test. SetUp fills the shared handle, and each helper
 * takes the database lock for one call and lets it go on return.
 */
#pragma once

// A real main database for the tests of the agent pane stores, with
// helpers that plant documents exactly as given and read rows back.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "libs/core/clock.hpp"
#include "persistence/database.hpp"
#include "persistence/persistence_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::persistence::testing {

class PaneStoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(dir_ / "velmora-zenth.sqlite3", {.repairs = default_startup_repairs(), .clock = clock_});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no helper runs on an empty
    // database_.
    ASSERT_TRUE(opened.has_value()) << opened.error().detail();
    database_.emplace(std::move(*opened));
  }

  // Writes the row as given, whatever its version or text.
  void plant(std::string_view key, std::int64_t version, std::string_view text, std::int64_t updated_at = 5) {
    auto guard = database_->lock();
    ASSERT_TRUE(guard.has_value());
    // An upsert, so planting one key twice leaves the second text.
    auto insert = (*guard)->prepare(
        "INSERT INTO documents (key, schema_version, document_json, updated_at_unix_ms) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(key) DO UPDATE SET schema_version = excluded.schema_version, "
        "document_json = excluded.document_json, updated_at_unix_ms = excluded.updated_at_unix_ms");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind_all(key, version, text, updated_at).has_value());
    ASSERT_TRUE(insert->run().has_value());
  }
  // "version|text", or "none".
  std::string row(std::string_view key) {
    auto guard = database_->lock();
    // A missing key makes the inner SELECT NULL and COALESCE turns that into 'none', so there is
    // one row to step to either way. Version 2 with text {} reads as 2|{}.
    auto query = (*guard)->prepare(
        "SELECT COALESCE((SELECT schema_version || '|' || document_json FROM documents WHERE key = ?1), 'none')");
    EXPECT_TRUE(query.has_value());
    EXPECT_TRUE(query->bind(1, key).has_value());
    EXPECT_TRUE(query->step().value_or(false));
    return query->column_bytes_as_text(0).value_or("?");
  }
  std::int64_t count(std::string_view sql) {
    auto guard = database_->lock();
    return scalar(**guard, sql);
  }
  void exec_sql(std::string_view sql) {
    auto guard = database_->lock();
    exec(**guard, sql);
  }

  // Declared before database_, so it is destroyed after it: the database closes first.
  vz::testing::TempDir dir_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(1'700'000'000'000);
  std::optional<Database> database_;
};

}  // namespace vz::persistence::testing
