/*
 * Checks the stored switches from both sides: what a save leaves in the table, and which rows the
 * reader accepts. The fixture opens a real database in a temporary directory, and saves run
 * through the service's pool. Reader cases go around the save and insert raw rows, since a save
 * can't produce the malformed ones. Guards are kept short wherever a later step needs the writer
 * again.
 */
#include "persistence/terminals/runtime_config.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "libs/core/json/json.hpp"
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

  // Takes the writer guard itself and gives it back on return, so it must not be called while a
  // test holds one.
  core::Json stored() {
    auto guard = service_->database().lock().value();
    EXPECT_EQ(testing::scalar(*guard, "SELECT schema_version FROM documents WHERE key = 'zenth-runtime-config'"), 1);
    return core::parse_json(
               testing::text_scalar(*guard, "SELECT document_json FROM documents WHERE key = 'zenth-runtime-config'"))
        .value();
  }

  // Members are destroyed in reverse order: the service goes first, while its pool and the
  // directory with the database file still exist.
  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  boost::asio::io_context io_;
  std::optional<PersistenceService> service_;
};

TEST_F(RuntimeConfig, TheLatestSaveWins) {
  ASSERT_TRUE(run_to_completion(io_, save_runtime_config(*service_, {true, true, true})).has_value());
  const std::int64_t first_fetch = stored()["fetchedAtUnixMs"].get<std::int64_t>();
  {
    // The block ends the guard before the next save, whose body needs the writer on a pool thread.
    auto guard = service_->database().lock().value();
    // Setting the time to 0 lets the check further down prove that the second save updated the
    // column, even when both saves fall in the same millisecond.
    testing::exec(*guard, "UPDATE documents SET updated_at_unix_ms = 0");
  }
  ASSERT_TRUE(run_to_completion(io_, save_runtime_config(*service_, {false, false, false})).has_value());
  const core::Json document = stored();
  // All three switches are written even when all are off.
  EXPECT_EQ(core::write_json(document["terminalHost"]), R"({"macos":false,"windows":false,"linux":false})");
  // Equal times are allowed, because two saves can share a millisecond.
  EXPECT_GE(document["fetchedAtUnixMs"].get<std::int64_t>(), first_fetch);
  auto guard = service_->database().lock().value();
  EXPECT_GT(testing::scalar(*guard, "SELECT updated_at_unix_ms FROM documents"), 0);
  EXPECT_EQ(testing::scalar(*guard, "SELECT count(*) FROM documents"), 1);
}

TEST_F(RuntimeConfig, TheReaderTakesOnlyTheExactFormAtVersionOne) {
  const std::string good = R"({"schemaVersion":1,"terminalHost":{"macos":false,"windows":true,"linux":true},)"
                           R"("fetchedAtUnixMs":1700000000000})";
  // Padding with white space inside the object keeps the document valid.
  auto padded_to = [&](std::size_t bytes) {
    std::string text = good;
    // The spaces go in right after the opening brace. `good` is 110 bytes long, so 1,024 needs 914
    // of them; `bytes` must not be below 110, or the unsigned subtraction wraps.
    text.insert(1, bytes - good.size(), ' ');
    return text;
  };
  struct Case {
    const char* name;
    std::int64_t version;
    std::string text;
    bool answers;
  };
  // Apart from the first three rows, each case breaks one rule. The two padded texts differ by one
  // space and mark the cap from both sides, and 65,536 is the first row version that no longer
  // fits 16 bits. Where a member is added, `substr` drops the closing brace first and the added
  // text brings it back.
  const Case cases[] = {
      {"as written", 1, good, true},
      {"white space after", 1, good + "\n", true},
      {"exactly 1,024 bytes", 1, padded_to(1024), true},
      {"1,025 bytes", 1, padded_to(1025), false},
      {"row version 2", 2, good, false},
      {"row version 65,536", 65536, good, false},
      {"document version 2", 1,
       R"({"schemaVersion":2,"terminalHost":{"macos":false,"windows":true,"linux":true},"fetchedAtUnixMs":1})", false},
      {"no macos", 1, R"({"schemaVersion":1,"terminalHost":{"windows":true,"linux":true},"fetchedAtUnixMs":1})", false},
      {"extra switch", 1,
       R"({"schemaVersion":1,"terminalHost":{"macos":false,"windows":true,"linux":true,"bsd":true},)"
       R"("fetchedAtUnixMs":1})",
       false},
      {"extra member", 1, good.substr(0, good.size() - 1) + R"(,"x":1})", false},
      {"repeated member", 1, good.substr(0, good.size() - 1) + R"(,"schemaVersion":1})", false},
      {"switch as a number", 1,
       R"({"schemaVersion":1,"terminalHost":{"macos":0,"windows":true,"linux":true},"fetchedAtUnixMs":1})", false},
      {"fetch time as text", 1,
       R"({"schemaVersion":1,"terminalHost":{"macos":false,"windows":true,"linux":true},"fetchedAtUnixMs":"1"})",
       false},
      {"not json", 1, "{", false},
  };
  auto guard = service_->database().lock().value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing by key keeps one row in the table, so no case sees the row of the one before.
    auto insert = guard->prepare("INSERT OR REPLACE INTO documents VALUES ('zenth-runtime-config', ?1, ?2, 1)");
    ASSERT_TRUE(insert->bind(1, c.version).has_value());
    ASSERT_TRUE(insert->bind(2, c.text).has_value());
    ASSERT_TRUE(insert->run().has_value());
    auto loaded = zenth_runtime_config::load(*guard);
    // Even text that isn't JSON must come back as a successful load holding none.
    ASSERT_TRUE(loaded.has_value());
    if (c.answers) {
      EXPECT_EQ(*loaded, (TerminalHostSwitches{false, true, true}));
    } else {
      EXPECT_EQ(*loaded, std::nullopt);
    }
  }
  testing::exec(*guard, "DELETE FROM documents");
  EXPECT_EQ(zenth_runtime_config::load(*guard).value(), std::nullopt);
  // Only the database itself fails the reader.
  testing::exec(*guard, "DROP TABLE documents");
  // Without the table the query can't be prepared, and that failure is passed on as an error.
  EXPECT_FALSE(zenth_runtime_config::load(*guard).has_value());
}

TEST_F(RuntimeConfig, WhatASaveWritesTheReaderReadsOnAReader) {
  ASSERT_TRUE(run_to_completion(io_, save_runtime_config(*service_, {true, false, true})).has_value());
  // Uses a read connection, not the writer, so the saved document must be committed to be seen.
  auto reader = service_->database().read_lock().value();
  EXPECT_EQ(zenth_runtime_config::load(*reader).value(), (TerminalHostSwitches{true, false, true}));
}

// Fixes the text byte for byte, including member order, which a comparison of parsed values would
// miss.
TEST(RuntimeConfigDocument, ExactForm) {
  EXPECT_EQ(runtime_config_json({true, false, true}, 1'700'000'000'000),
            R"({"schemaVersion":1,"terminalHost":{"macos":true,"windows":false,"linux":true},)"
            R"("fetchedAtUnixMs":1700000000000})");
}

}  // namespace
}  // namespace vz::persistence
