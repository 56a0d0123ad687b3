/*
 * Checks the record alone first, then its trip through a real database file. The plain tests cover
 * clipping, the text limits and the exact JSON. The fixture's tests write through the public
 * functions or plant raw rows with `store`, take them back with `take_now`, and count what is left
 * with `rows`. Each helper locks the writer for its own call only, so they can follow one another
 * freely.
 */
#include "persistence/shell/app_lifecycle.hpp"

#include <string>

#include <gtest/gtest.h>

#include "libs/core/async/blocking_pool.hpp"
#include "persistence/database.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/persistence_test_support.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::persistence::app_lifecycle {
namespace {

using domain::AppExitIntent;

// Starts from a good record and changes one or two members per case, so a wrong answer points at
// the text under test.
TEST(AppLifecycleRecords, MakeCutsTheVersionAndValidChecksEveryText) {
  const std::string seventy(70, 'v');
  const AppLifecycleRecord made = AppLifecycleRecord::make(true, AppExitIntent::Detach, seventy, "boot-1");
  EXPECT_EQ(made.app_version, std::string(64, 'v'));
  EXPECT_EQ(made.boot_id, "boot-1");
  EXPECT_TRUE(made.valid());
  EXPECT_GT(made.at_unix_ms, 0);
  EXPECT_FALSE(AppLifecycleRecord::make(true, AppExitIntent::Detach, "1.0", "unknown").boot_id);
  EXPECT_FALSE(AppLifecycleRecord::make(true, AppExitIntent::Detach, "1.0", "").boot_id);
  EXPECT_FALSE(AppLifecycleRecord::make(true, AppExitIntent::Detach, "1.0", std::nullopt).boot_id);
  std::string wide;
  // Each letter takes two bytes in UTF-8, so 70 of them cut to 64 scalars leave 128 bytes.
  for (int i = 0; i < 70; ++i) wide += "\u00E9";
  EXPECT_EQ(AppLifecycleRecord::make(true, AppExitIntent::Detach, wide, std::nullopt).app_version.size(), 128u)
      << "scalars are counted, not bytes";

  struct Case {
    std::string version;
    std::optional<std::string> boot;
    bool valid;
  };
  // The cases sit on the edges: 64 scalars pass and 65 do not. The bytes C2 85 are U+0085, a C1
  // control, and are refused; C2 A0 is U+00A0, the first scalar after that range, and passes.
  const Case cases[] = {
      {"1.0", std::nullopt, true},   {"", std::nullopt, false},          {std::string(64, 'v'), "b", true},
      {std::string(65, 'v'), std::nullopt, false}, {"1.0\t", std::nullopt, false}, {"1.0\x7F", std::nullopt, false},
      {"1.0\xC2\x85", std::nullopt, false},        {"1.0\xC2\xA0", std::nullopt, true}, {"1.0", "", false},
      {"1.0", std::string(65, 'b'), false},        {"1.0", "b\n", false},
  };
  for (const Case& c : cases) {
    AppLifecycleRecord record = made;
    record.app_version = c.version;
    record.boot_id = c.boot;
    EXPECT_EQ(record.valid(), c.valid) << c.version << " / " << c.boot.value_or("-");
  }
  AppLifecycleRecord old = made;
  old.schema_version = 1;
  EXPECT_FALSE(old.valid());
}

// Compares whole strings, so the order of the members is checked along with their presence.
TEST(AppLifecycleRecords, TheJsonFormLeavesDefaultsOut) {
  AppLifecycleRecord record;
  record.clean = true;
  record.intent = AppExitIntent::EndSessions;
  record.app_version = "1.2.3";
  record.at_unix_ms = 7;
  EXPECT_EQ(to_json_text(record),
            R"({"schemaVersion":2,"clean":true,"intent":"endSessions","appVersion":"1.2.3","atUnixMs":7})");
  record.in_process_ended = true;
  record.boot_id = "b";
  record.agents_kept_running = 3;
  EXPECT_EQ(to_json_text(record), R"({"schemaVersion":2,"clean":true,"intent":"endSessions","appVersion":"1.2.3",)"
                                  R"("atUnixMs":7,"inProcessEnded":true,"bootId":"b","agentsKeptRunning":3})");
}

// The record over the real main database (its migrations applied).
class AppLifecycleStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = PersistenceService::open(dir_ / "velmora-zenth.sqlite3", pool_);
    ASSERT_TRUE(service.has_value());
    service_.emplace(std::move(*service));
  }
  // Plants the row with plain SQL, past the checks in `write`, so that damaged or older records
  // can be stored. The row's version is given apart from the text, which lets the two disagree.
  void store(std::int64_t version, std::string_view text) {
    auto writer = service_->database().lock();
    auto statement = (*writer)->prepare("INSERT OR REPLACE INTO documents VALUES ('app-lifecycle', ?1, ?2, 1)");
    ASSERT_TRUE(statement && statement->bind(1, version) && statement->bind(2, text) && statement->step());
  }
  std::int64_t rows() {
    auto writer = service_->database().lock();
    return testing::scalar(**writer, "SELECT count(*) FROM documents WHERE key = 'app-lifecycle'");
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A database error
  // is recorded as a failure and then reads as nothing.
  std::optional<AppLifecycleRecord> take_now() {
    auto taken = vz::testing::run_to_completion(take_app_lifecycle(*service_));
    EXPECT_TRUE(taken.has_value());
    return taken.value_or(std::nullopt);
  }

  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  // Declared last, so it is destroyed before the pool and the folder it was opened with.
  std::optional<PersistenceService> service_;
};

TEST_F(AppLifecycleStore, AWrittenRecordIsTakenOnce) {
  EXPECT_EQ(take_now(), std::nullopt) << "nothing stored";
  const AppLifecycleRecord record = AppLifecycleRecord::make(true, AppExitIntent::Restart, "1.0", "boot");
  ASSERT_TRUE(vz::testing::run_to_completion(write_app_lifecycle(*service_, record)).has_value());
  // Differs from the first record in `clean` alone, so the comparison after the take shows which
  // of the two writes was stored.
  AppLifecycleRecord later = record;
  later.clean = false;
  ASSERT_TRUE(write_app_lifecycle_blocking(*service_, later).has_value()) << "a later write wins";
  EXPECT_EQ(take_now(), later);
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(take_now(), std::nullopt);

  // An invalid record is refused before any SQL runs, so the table stays empty.
  AppLifecycleRecord empty = record;
  empty.app_version.clear();
  auto refused = write_app_lifecycle_blocking(*service_, empty);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), domain::AppErrorKind::PersistedDataInvalid);
  EXPECT_EQ(rows(), 0);
}

TEST_F(AppLifecycleStore, WhatTheNextStartCannotUseReadsAsNothingAndGoes) {
  const std::string base = R"("clean":false,"intent":"detach","appVersion":"1.0","atUnixMs":5)";
  // The entries fail at different steps: an unknown row version, an extra member, an unknown
  // intent, versions that disagree, a boot id in version 1, a text over the cap, a version of 65
  // scalars, a tab in the version, and two texts that do not parse. The `\t` stands in a raw
  // string, so it is a JSON escape that becomes a tab only after parsing.
  const std::pair<std::int64_t, std::string> unusable[] = {
      {3, "{\"schemaVersion\":3," + base + "}"},
      {2, "{\"schemaVersion\":2," + base + ",\"extra\":1}"},
      {2, R"({"schemaVersion":2,"clean":false,"intent":"sleep","appVersion":"1.0","atUnixMs":5})"},
      {2, "{\"schemaVersion\":1," + base + "}"},
      {1, "{\"schemaVersion\":1," + base + ",\"bootId\":\"b\"}"},
      {2, "{\"schemaVersion\":2," + base + ",\"bootId\":\"" + std::string(1'024, 'b') + "\"}"},
      {2, R"({"schemaVersion":2,"clean":false,"intent":"detach","appVersion":")" + std::string(65, 'v') +
              R"(","atUnixMs":5})"},
      {2, R"({"schemaVersion":2,"clean":false,"intent":"detach","appVersion":"1.0\t","atUnixMs":5})"},
      {2, "{\"schemaVersion\":2," + base + "} x"},
      {2, "not json"},
  };
  for (const auto& [version, text] : unusable) {
    store(version, text);
    EXPECT_EQ(take_now(), std::nullopt) << text.substr(0, 100);
    EXPECT_EQ(rows(), 0) << "gone whatever was stored";
  }
  // Spaces after the closing brace are legal JSON, so the padding changes the size and nothing
  // else.
  std::string padded = "{\"schemaVersion\":2," + base + "}";
  padded.append(1'024 - padded.size(), ' ');
  store(2, padded);
  ASSERT_TRUE(take_now().has_value()) << "1,024 bytes are read";
  store(2, padded + " ");
  EXPECT_EQ(take_now(), std::nullopt) << "1,025 are not";
}

TEST_F(AppLifecycleStore, OlderAndSparseRecordsAreUpgraded) {
  // The row has no `bootId` and comes back as version 2, with defaults for the members it lacks.
  store(1, R"({"schemaVersion":1,"clean":true,"intent":"update","appVersion":"0.9","atUnixMs":5})");
  auto old = take_now();
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->schema_version, 2);
  EXPECT_EQ(old->intent, AppExitIntent::Update);
  EXPECT_FALSE(old->in_process_ended);
  EXPECT_EQ(old->agents_kept_running, 0);
  // A null boot id is accepted here and reads as absent; in a version 1 row the same member would
  // make the record unusable.
  store(2, R"({"schemaVersion":2,"clean":true,"intent":"external","appVersion":"1","atUnixMs":5,"bootId":null})");
  auto sparse = take_now();
  ASSERT_TRUE(sparse.has_value());
  EXPECT_FALSE(sparse->boot_id);
}

TEST_F(AppLifecycleStore, AFailedTakeLeavesTheRecord) {
  store(2, R"({"schemaVersion":2,"clean":true,"intent":"detach","appVersion":"1","atUnixMs":5})");
  {
    // Another connection holds the write lock: the immediate transaction
    // cannot begin, and nothing is read or deleted.
    ASSERT_TRUE((*service_->database().lock())->set_busy_timeout(0).has_value());
    // A second connection to the same file is needed, since the service's own writer must stay
    // free for the take. With the busy timeout at 0 the take fails at once instead of waiting for
    // the lock.
    auto other = Database::open(dir_ / "velmora-zenth.sqlite3", {});
    ASSERT_TRUE(other.has_value());
    auto blocker = other->lock();
    testing::exec(**blocker, "BEGIN IMMEDIATE");
    auto taken = vz::testing::run_to_completion(take_app_lifecycle(*service_));
    // Rolled back before the assertions, so the lock is gone even if one of them ends the test
    // early.
    testing::exec(**blocker, "ROLLBACK");
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().kind(), domain::AppErrorKind::Database);
  }
  // The same row is then taken normally, which shows that the failure did no lasting harm.
  EXPECT_EQ(rows(), 1);
  EXPECT_TRUE(take_now().has_value());
}

}  // namespace
}  // namespace vz::persistence::app_lifecycle
