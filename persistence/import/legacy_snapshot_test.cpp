/*
 * Tests both legacy import reads against a real database file in a temporary directory, through
 * the blocking functions and through the coroutine forms driven by run_to_completion. The fixture
 * opens the service before each test, and import_labels fills the label and receipt tables by
 * applying a real import; rows an import would not produce are inserted with plain SQL under the
 * writer's guard.
 */
#include "persistence/import/legacy_snapshot.hpp"

#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "persistence/persistence_service.hpp"
#include "persistence/persistence_test_support.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::persistence {
namespace {

using vz::testing::run_to_completion;

// Ids differ in their last byte alone, so their text sorts in the order of `n`: 9 ends in 09 and
// 10 in 0a. `n` must stay within 0 to 255, since 256 would wrap round to the id of 0. The bytes at
// 6 and 8 carry the UUID version and variant.
core::Uuid label_id(int n) {
  core::Uuid::ByteArray bytes{};
  bytes[0] = 0xc0;
  bytes[6] = 0x40;
  bytes[8] = 0x80;
  bytes[15] = static_cast<std::uint8_t>(n);
  return core::Uuid(bytes);
}

class LegacySnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = PersistenceService::open(dir_ / "velmora-zenth.sqlite3", pool_);
    ASSERT_TRUE(opened.has_value());
    service_.emplace(std::move(*opened));
  }

  // An import with `labels` place labels under `digit` x 64.
  void import_labels(char digit, int labels) {
    LegacyImportApplication app;
    app.fingerprint = std::string(64, digit);
    app.report_json = "{}";
    // Added from the highest number down, so ascending results must come from the query's ORDER BY
    // and not from insertion order.
    for (int n = labels; n >= 1; --n) app.place_labels.push_back({label_id(n), "Label " + std::to_string(n)});
    ASSERT_TRUE(apply_legacy_import(service_->database(), std::move(app)).has_value());
  }

  // Members are destroyed in reverse order: the service goes first, then the pool it was opened
  // with and the directory that holds its file.
  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  boost::asio::io_context io_;
  std::optional<PersistenceService> service_;
};

TEST_F(LegacySnapshot, AnEmptyDatabaseHasFiveEmptySets) {
  auto snapshot = run_to_completion(io_, legacy_import_target_snapshot(*service_));
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(*snapshot, LegacyImportTargetSnapshot{});
}

TEST_F(LegacySnapshot, PairsOfTablesShareOneSet) {
  import_labels('a', 2);
  {
    // The guard ends with this block because the snapshot below takes the writer's guard itself.
    // Id 1 is now in both tables, 2 only among the labels and 9 only among the workspaces.
    auto guard = service_->database().lock().value();
    testing::exec(*guard,
                  "INSERT INTO workspaces(id, display_name, canonical_root, created_at_unix_ms, "
                  "last_opened_at_unix_ms) VALUES ('" +
                      label_id(1).to_string() +
                      "', 'x', '/srv/x', 1, 1), "
                      "('" +
                      label_id(9).to_string() + "', 'y', '/srv/y', 1, 1)");
  }
  auto snapshot = legacy_import_target_snapshot(service_->database()).value();
  EXPECT_EQ(snapshot.place_ids, (std::set{label_id(1), label_id(2), label_id(9)}));
  EXPECT_EQ(snapshot.receipt_fingerprints, (std::set{std::string(64, 'a')}));
  EXPECT_TRUE(snapshot.chat_ids.empty());
}

TEST_F(LegacySnapshot, AnUnreadableStoredIdFailsTheSnapshot) {
  {
    auto guard = service_->database().lock().value();
    testing::exec(*guard,
                  "INSERT INTO workspaces(id, display_name, canonical_root, created_at_unix_ms, "
                  "last_opened_at_unix_ms) VALUES ('not-a-uuid', 'x', '/srv/x', 1, 1)");
  }
  auto snapshot = legacy_import_target_snapshot(service_->database());
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_EQ(snapshot.error().kind(), domain::AppErrorKind::PersistedDataInvalid);
}

TEST_F(LegacySnapshot, LabelsOfOneReceiptInIdOrderAtMostAHundred) {
  // 150 labels exceed the cap, so ids 1 to 100 are expected back. Receipt 'b' exists without
  // labels and 'c' was never imported; both read as an empty list.
  import_labels('a', 150);
  import_labels('b', 0);
  auto labels = run_to_completion(io_, legacy_import_place_labels(*service_, std::string(64, 'a')));
  ASSERT_TRUE(labels.has_value());
  ASSERT_EQ(labels->size(), kMaxPlaceLabelsRead);
  for (std::size_t i = 0; i < labels->size(); ++i) {
    EXPECT_EQ(labels->at(i).import_id, label_id(static_cast<int>(i) + 1));
  }
  EXPECT_EQ(labels->at(0).display_name, "Label 1");

  EXPECT_TRUE(run_to_completion(io_, legacy_import_place_labels(*service_, std::string(64, 'b'))).value().empty());
  EXPECT_TRUE(run_to_completion(io_, legacy_import_place_labels(*service_, std::string(64, 'c'))).value().empty());
  auto upper = run_to_completion(io_, legacy_import_place_labels(*service_, std::string(64, 'A')));
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().sentence(), "The import receipt is invalid.");
}

}  // namespace
}  // namespace vz::persistence
