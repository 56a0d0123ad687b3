#pragma once

// A test fixture for the settings document stores and the commands over
// them: a real main database file in a private folder, opened through the
// persistence service with a small blocking pool, and one-line writes and
// reads of rows. Header-only; tests only.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "persistence/persistence_service.hpp"
#include "persistence/persistence_test_support.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::persistence::testing {

// A version-4 UUID whose last twelve digits are `n`, for ids tests name.
inline core::Uuid numbered(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return *core::Uuid::parse(text);
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = PersistenceService::open(dir_ / "velmora-zenth.sqlite3", pool_);
    ASSERT_TRUE(opened.has_value());
    service_.emplace(std::move(*opened));
  }

  PersistenceService& service() { return *service_; }
  const Database& database() { return service_->database(); }
  ConnectionGuard writer() { return database().lock().value(); }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return vz::testing::run_to_completion(io_, std::move(operation));
  }

  void exec(const std::string& sql) {
    auto guard = writer();
    testing::exec(*guard, sql);
  }
  // Stores a row as another build (or damage) could have left it, stamped 1.
  void put(std::string_view key, std::int64_t version, std::string_view text) {
    auto guard = writer();
    auto insert = guard->prepare("INSERT OR REPLACE INTO documents VALUES (?1, ?2, ?3, 1)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind(1, key).has_value());
    ASSERT_TRUE(insert->bind(2, version).has_value());
    ASSERT_TRUE(insert->bind(3, text).has_value());
    ASSERT_TRUE(insert->run().has_value());
  }
  void clear_documents() { exec("DELETE FROM documents; DELETE FROM quarantined_documents"); }
  void add_workspace(const core::Uuid& id) {
    exec(
        "INSERT INTO workspaces(id, display_name, canonical_root, created_at_unix_ms, last_opened_at_unix_ms) "
        "VALUES ('" +
        id.to_string() + "', 'w', '/tmp/" + id.to_string() + "', 1, 1)");
  }

  std::int64_t count(const std::string& sql) {
    auto guard = writer();
    return testing::scalar(*guard, sql);
  }
  std::string text(const std::string& sql) {
    auto guard = writer();
    return testing::text_scalar(*guard, sql);
  }
  // Every stored row, one line each in key order: key, version, text.
  std::string rows() {
    return text(
        "SELECT COALESCE(group_concat(key || ' ' || schema_version || ' ' || document_json, char(10)), '') "
        "FROM (SELECT * FROM documents ORDER BY key)");
  }

  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  boost::asio::io_context io_;
  std::optional<PersistenceService> service_;
};

}  // namespace vz::persistence::testing
