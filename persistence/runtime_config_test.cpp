/*
 * Saves the runtime configuration through a PersistenceService on a temporary database file and
 * reads the stored row back. Each save runs to completion on the test's io_context before the row
 * is read under the database lock. A separate test pins the exact JSON text without any database.
 */
#include "persistence/runtime_config.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "libs/core/json.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/persistence_test_support.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::persistence {
namespace {

using vz::testing::run_to_completion;

class RuntimeConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = PersistenceService::open(dir_ / "velmora-zenth.sqlite3", pool_);
    ASSERT_TRUE(opened.has_value());
    service_.emplace(std::move(*opened));
  }

  // Takes the database lock itself, so call it only when the test holds no guard.
  core::Json stored() {
    auto guard = service_->database().lock().value();
    EXPECT_EQ(testing::scalar(*guard, "SELECT schema_version FROM documents WHERE key = 'zenth-runtime-config'"), 1);
    return core::parse_json(
               testing::text_scalar(*guard, "SELECT document_json FROM documents WHERE key = 'zenth-runtime-config'"))
        .value();
  }

  // Members are destroyed in reverse order, so the service goes first, while the pool and the
  // directory it was opened with still exist. Keep service_ last.
  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  boost::asio::io_context io_;
  std::optional<PersistenceService> service_;
};

TEST_F(RuntimeConfig, TheLatestSaveWins) {
  ASSERT_TRUE(run_to_completion(io_, save_runtime_config(*service_, {true, true, true})).has_value());
  const std::int64_t first_fetch = stored()["fetchedAtUnixMs"].get<std::int64_t>();
  {
    // The inner block releases the guard before the next save needs the database.
    auto guard = service_->database().lock().value();
    // Zeroing the column lets the later check for a value above 0 prove that the second save wrote
    // its own time.
    testing::exec(*guard, "UPDATE documents SET updated_at_unix_ms = 0");
  }
  ASSERT_TRUE(run_to_completion(io_, save_runtime_config(*service_, {false, false, false})).has_value());
  const core::Json document = stored();
  // All three switches are written even when all are off.
  EXPECT_EQ(core::write_json(document["terminalHost"]), R"({"macos":false,"windows":false,"linux":false})");
  // Both saves can fall in the same millisecond, so equal times are allowed.
  EXPECT_GE(document["fetchedAtUnixMs"].get<std::int64_t>(), first_fetch);
  auto guard = service_->database().lock().value();
  EXPECT_GT(testing::scalar(*guard, "SELECT updated_at_unix_ms FROM documents"), 0);
  // The second save replaced the row under the same key; it did not add one.
  EXPECT_EQ(testing::scalar(*guard, "SELECT count(*) FROM documents"), 1);
}

TEST(RuntimeConfigDocument, ExactForm) {
  EXPECT_EQ(runtime_config_json({true, false, true}, 1'700'000'000'000),
            R"({"schemaVersion":1,"terminalHost":{"macos":true,"windows":false,"linux":true},)"
            R"("fetchedAtUnixMs":1700000000000})");
}

}  // namespace
}  // namespace vz::persistence
