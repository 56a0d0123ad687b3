/*
 * Runs the document reads, loads and saves against a real SQLite database in a temporary
 * directory, using a small counter key as the example. A typical test plants a row with raw SQL
 * and the fixed time 7, calls the function, then looks at the row and the quarantine table to see
 * what moved or changed. The fixture helpers each take the writer for one call, so a test holding
 * a guard queries through that guard or ends its scope before using a helper. The last two tests
 * cover recovery notices and need no database.
 */
#include "persistence/settings_document.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "persistence/database.hpp"
#include "persistence/persistence_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::persistence {
namespace {

using domain::AppErrorKind;
using testing::scalar;
using testing::text_scalar;

// Some SQL and expected strings below spell this key out, so they must change with it.
constexpr std::string_view kKey = "test-counter";

// With 2 as the current version, 1 is an older row to lift and 3 is the first newer one. `newer`
// keeps its default here, and the fixture's `load` sets it for each call.
constexpr SettingsDocumentRules kRules{
    .current_version = 2,
    .future_notice = {"future_counter", "The counter was written by a newer build."},
    .recovered_notice = {"counter_recovered", "The counter was damaged."},
    .quarantine_reason = "invalid_counter",
};

// A small key: {"count": n} or [n] with n >= 0; version 2 is current,
// version 1 stored tens (lifted by multiplying), version 0 is damaged, and a
// newer build's text is read as the current form when a load shows it.
std::optional<int> decode_counter(std::uint16_t version, std::string_view text) {
  if (version == 0) return std::nullopt;
  auto parsed = core::parse_json(text);
  if (!parsed) return std::nullopt;
  static constexpr std::string_view kFields[] = {"count"};
  core::JsonObjectReader reader(*parsed, "$", "Counter", kFields);
  // A missing, mistyped or out-of-range count is not checked here; it surfaces at `finish`, so
  // `count` means nothing until that has passed.
  const int count = static_cast<int>(reader.integer("count", 0, 1'000'000));
  if (!reader.finish(core::UnknownMembers::Refuse)) return std::nullopt;
  // Version 1 text with count 3 gives 30. The largest accepted count, 1,000,000, lifts to
  // 10,000,000, which still fits an int.
  return version == 1 ? count * 10 : count;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own directory and
// database file.
class SettingsDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(dir_ / "velmora-zenth.sqlite3");
    ASSERT_TRUE(opened.has_value());
    database_.emplace(std::move(*opened));
  }

  ConnectionGuard writer() { return database_->lock().value(); }

  void exec(const std::string& sql) {
    auto guard = writer();
    testing::exec(*guard, sql);
  }

  // Writes past the functions under test, so a test can store what they would refuse or could not
  // express, such as version 65536. The fixed time 7 reveals any later write, because a real write
  // stamps the current clock. The values are positional and follow the column order key, version,
  // text, time. REPLACE lets one test put several rows in turn under the same key.
  void put(std::int64_t version, const std::string& text, std::string_view key = kKey) {
    auto guard = writer();
    auto insert = guard->prepare("INSERT OR REPLACE INTO documents VALUES (?1, ?2, ?3, 7)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(insert->bind(1, key).has_value());
    ASSERT_TRUE(insert->bind(2, version).has_value());
    ASSERT_TRUE(insert->bind(3, text).has_value());
    ASSERT_TRUE(insert->run().has_value());
  }

  // The fallback -1 lies outside the decoder's range of 0 and up, so a loaded -1 can only be the
  // fallback.
  DbResult<SettingsLoad<int>> load(NewerDocuments newer = NewerDocuments::LeftUnread) {
    SettingsDocumentRules rules = kRules;
    rules.newer = newer;
    auto guard = writer();
    return load_settings_document(*guard, kKey, rules, -1, decode_counter);
  }

  std::int64_t count(const std::string& sql) {
    auto guard = writer();
    return scalar(*guard, sql);
  }
  std::string text(const std::string& sql) {
    auto guard = writer();
    return text_scalar(*guard, sql);
  }
  // The stored row as one line, for byte-for-byte comparisons.
  std::string row() {
    // Has no WHERE clause, so it expects `documents` to hold a single row.
    return text("SELECT schema_version || '|' || document_json || '|' || updated_at_unix_ms FROM documents");
  }

  // Members are destroyed in reverse order, so the database closes before its directory goes away.
  // Keep the directory declared first.
  vz::testing::TempDir dir_;
  std::optional<Database> database_;
};

// The first three are the states a successful load can answer; Failed means that the load itself
// returned an error.
enum class DocumentState { Usable, ReadOnly, Recovered, Failed };

TEST_F(SettingsDocument, EachStoredVersionAndTextLoadsInItsState) {
  struct Case {
    const char* name;
    std::int64_t version;
    std::string text;
    DocumentState state;
    // Matches the fallback that `load` passes, so the read-only and recovered cases can leave it
    // out.
    int value = -1;
  };
  // The version cases sit on the edges: 3 is the first newer version, 65535 the highest that is
  // accepted, and 65536 the first that fails. The text at 65535 is not JSON, which shows that a
  // newer row is not decoded by default. The recovered cases are all stored at version 2, as the
  // expected quarantine line below relies on.
  const Case cases[] = {
      {"current", 2, R"({"count":3})", DocumentState::Usable, 3},
      {"current, array of fields", 2, "[3]", DocumentState::Usable, 3},
      {"current, white space after", 2, "{\"count\":3} \t\r\n", DocumentState::Usable, 3},
      {"older, lifted", 1, R"({"count":3})", DocumentState::Usable, 30},
      {"current + 1", 3, R"({"count":3})", DocumentState::ReadOnly},
      {"65,535", 65535, "not even json", DocumentState::ReadOnly},
      {"65,536", 65536, R"({"count":3})", DocumentState::Failed},
      {"70,000", 70000, R"({"count":3})", DocumentState::Failed},
      {"fails the key's checks", 2, R"({"count":-3})", DocumentState::Recovered},
      {"unknown member", 2, R"({"count":3,"other":1})", DocumentState::Recovered},
      {"duplicate member", 2, R"({"count":3,"count":3})", DocumentState::Recovered},
      {"array too long", 2, "[3,4]", DocumentState::Recovered},
      {"wrong type", 2, R"({"count":"3"})", DocumentState::Recovered},
      {"fraction", 2, R"({"count":3.5})", DocumentState::Recovered},
      {"text after", 2, R"({"count":3} x)", DocumentState::Recovered},
      {"second value after", 2, R"({"count":3}{"count":3})", DocumentState::Recovered},
      {"form feed after", 2, "{\"count\":3}\f", DocumentState::Recovered},
      {"no-break space after", 2, "{\"count\":3}\xc2\xa0", DocumentState::Recovered},
      {"truncated", 2, R"({"count":)", DocumentState::Recovered},
      {"empty text", 2, "", DocumentState::Recovered},
      {"only white space", 2, "  ", DocumentState::Recovered},
      {"trailing comma", 2, R"({"count":3,})", DocumentState::Recovered},
      {"comment", 2, R"({"count":3} // three)", DocumentState::Recovered},
      {"single quotes", 2, "{'count':3}", DocumentState::Recovered},
      {"invalid UTF-8", 2, "{\"count\":3,\"x\":\"\xff\"}", DocumentState::Recovered},
      {"NaN", 2, R"({"count":NaN})", DocumentState::Recovered},
      {"bare value", 2, "3", DocumentState::Recovered},
      {"null", 2, "null", DocumentState::Recovered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are emptied because the cases share one database and the counts below are
    // totals.
    exec("DELETE FROM documents; DELETE FROM quarantined_documents");
    put(c.version, c.text);
    auto loaded = load();
    if (c.state == DocumentState::Failed) {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().kind(), AppErrorKind::Database);
      // An unreadable version is not damage, so the row must stay where it was and nothing may
      // reach quarantine.
      EXPECT_EQ(count("SELECT count(*) FROM documents"), 1);
      EXPECT_EQ(count("SELECT count(*) FROM quarantined_documents"), 0);
      continue;
    }
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(loaded->value, c.value);
    EXPECT_EQ(loaded->read_only, c.state == DocumentState::ReadOnly);
    switch (c.state) {
      case DocumentState::Usable:
        EXPECT_TRUE(loaded->notices.empty());
        break;
      case DocumentState::ReadOnly:
        EXPECT_EQ(loaded->notices, std::vector<RecoveryNotice>{kRules.future_notice});
        break;
      // Only Recovered gets here, since Failed has already left through `continue`.
      default:
        EXPECT_EQ(loaded->notices, std::vector<RecoveryNotice>{kRules.recovered_notice});
        break;
    }
    if (c.state == DocumentState::Recovered) {
      EXPECT_EQ(count("SELECT count(*) FROM documents"), 0);
      EXPECT_EQ(text("SELECT source_key || '|' || schema_version || '|' || reason_code FROM quarantined_documents"),
                "test-counter|2|invalid_counter");
      // Compared apart from the other columns to show that the damaged text was kept exactly,
      // including the empty and the invalid UTF-8 cases.
      EXPECT_EQ(text("SELECT document_json FROM quarantined_documents"), c.text);
      EXPECT_GT(count("SELECT quarantined_at_unix_ms FROM quarantined_documents"), 0);
    } else {
      // Loading never rewrites: the row keeps its version, text and time.
      EXPECT_EQ(row(), std::to_string(c.version) + "|" + c.text + "|7");
      EXPECT_EQ(count("SELECT count(*) FROM quarantined_documents"), 0);
    }
  }
}

TEST_F(SettingsDocument, NoRowIsTheFallbackAndVersionZeroCannotBeStored) {
  auto loaded = load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->notices.empty());
  EXPECT_FALSE(loaded->read_only);
  EXPECT_EQ(loaded->value, -1);

  // The table itself refuses version 0, so a key's reading of it only
  // matters for rows that no build of this schema can hold.
  auto guard = writer();
  EXPECT_FALSE(guard->execute("INSERT INTO documents VALUES ('test-counter', 0, '{}', 1)").has_value());
}

// The first load moves the row away, so the second finds none and answers the fallback without a
// notice. The quarantine count of 1 shows that the second load moved nothing.
TEST_F(SettingsDocument, DamageIsToldOnceAndTheKeyStartsAgainFromItsFallback) {
  put(2, R"({"count":"three"})");
  auto first = load();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->notices, std::vector<RecoveryNotice>{kRules.recovered_notice});
  auto second = load();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->notices.empty());
  EXPECT_EQ(second->value, -1);
  EXPECT_EQ(count("SELECT count(*) FROM quarantined_documents"), 1);
}

TEST_F(SettingsDocument, ANewerRowIsShownReadOnlyWhenTheKeyReadsIt) {
  // The decoder lifts only version 1, so this version 3 text reads as 4 unchanged.
  put(3, "[4]");
  auto shown = load(NewerDocuments::ShownReadOnly);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->value, 4);
  EXPECT_TRUE(shown->read_only);
  EXPECT_EQ(shown->notices, std::vector<RecoveryNotice>{kRules.future_notice});
  // Unreadable, it is still read-only and never set aside.
  put(3, "[");
  shown = load(NewerDocuments::ShownReadOnly);
  ASSERT_TRUE(shown.has_value());
  // When decoding fails, the load keeps the fallback it had already filled in, along with the
  // read-only flag.
  EXPECT_EQ(shown->value, -1);
  EXPECT_TRUE(shown->read_only);
  EXPECT_EQ(count("SELECT count(*) FROM quarantined_documents"), 0);
}

// The open transaction makes `set_document_aside` use the variant that joins it instead of
// beginning its own. `transaction` is declared after `guard` and so ends first, rolling back while
// the writer is still held. The row and the count are read only after both are gone.
TEST_F(SettingsDocument, AMoveInsideTheCallersTransactionGoesWithIt) {
  put(2, "{");
  {
    auto guard = writer();
    auto transaction = Transaction::begin(*guard, TransactionKind::Deferred);
    ASSERT_TRUE(transaction.has_value());
    auto loaded = load_settings_document(*guard, kKey, kRules, -1, decode_counter);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->notices, std::vector<RecoveryNotice>{kRules.recovered_notice});
    // Dropped uncommitted: the move is undone with the rest.
  }
  EXPECT_EQ(row(), "2|{|7");
  EXPECT_EQ(count("SELECT count(*) FROM quarantined_documents"), 0);
}

TEST_F(SettingsDocument, AFailedMoveFailsTheLoadAndLeavesTheRow) {
  put(2, "{");
  // Without its target table the move cannot succeed. The load must then return the database
  // error, not a recovered state, and the original row must survive.
  exec("DROP TABLE quarantined_documents");
  auto loaded = load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), AppErrorKind::Database);
  EXPECT_EQ(row(), "2|{|7");
}

TEST_F(SettingsDocument, APlainSaveRefusesANewerRowAndOtherwiseReplacesIt) {
  put(3, "[9]");
  {
    auto guard = writer();
    // Saving as version 2 over a stored 3 is refused before any write, which the unchanged time 7
    // in the row confirms.
    auto refused = save_settings_document(*guard, kKey, 2, "[1]");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), AppErrorKind::UnsupportedSchema);
  }
  EXPECT_EQ(row(), "3|[9]|7");

  put(2, "[9]");
  {
    auto guard = writer();
    ASSERT_TRUE(save_settings_document(*guard, kKey, 2, R"({"count":1})").has_value());
  }
  EXPECT_EQ(text("SELECT schema_version || '|' || document_json FROM documents"), R"(2|{"count":1})");
  // The bound tells milliseconds from seconds: a clock in seconds would give a number about a
  // thousand times smaller and fail here.
  EXPECT_GT(count("SELECT updated_at_unix_ms FROM documents"), 1'600'000'000'000);
}

TEST_F(SettingsDocument, InsertIfAbsentNeverReplacesARow) {
  auto guard = writer();
  auto inserted = insert_document_if_absent(*guard, kKey, 2, "[1]");
  ASSERT_TRUE(inserted.has_value());
  EXPECT_TRUE(*inserted);
  // Version and text both differ from the first insert, so replacing either one would show in the
  // final row.
  auto again = insert_document_if_absent(*guard, kKey, 1, "[2]");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(text_scalar(*guard, "SELECT schema_version || '|' || document_json FROM documents"), "2|[1]");
}

TEST_F(SettingsDocument, CompareAndSwapWritesOnlyOverTheValueTheCallerSaw) {
  // Takes the writer for one swap only, so the fixture helpers can run between swaps. The empty
  // value is 0 here, unlike the -1 that `load` falls back to.
  auto swap = [&](int expected, const std::string& next) {
    auto guard = writer();
    return save_settings_document_if_unchanged(*guard, kKey, kRules, 0, decode_counter, expected, next);
  };
  // No row counts as the empty value.
  auto first = swap(0, "[5]");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  EXPECT_EQ(text("SELECT schema_version || '|' || document_json FROM documents"), "2|[5]");
  // A second caller that also saw the empty value is too late.
  auto stale = swap(0, "[6]");
  ASSERT_TRUE(stale.has_value());
  EXPECT_FALSE(*stale);
  EXPECT_EQ(text("SELECT document_json FROM documents"), "[5]");
  // An older row is compared lifted.
  put(1, "[5]");
  // The stored 5 at version 1 lifts to 50, so the caller must expect 50 and not 5.
  auto lifted = swap(50, "[7]");
  ASSERT_TRUE(lifted.has_value());
  EXPECT_TRUE(*lifted);
  // A damaged row matches nothing and stays for a load to set aside.
  put(2, "[");
  // Tries the empty value and the load's fallback, since neither may stand in for a text that does
  // not decode.
  for (int expected : {0, -1}) {
    auto damaged = swap(expected, "[8]");
    ASSERT_TRUE(damaged.has_value());
    EXPECT_FALSE(*damaged);
  }
  EXPECT_EQ(row(), "2|[|7");
  // A newer build's row is refused and kept.
  put(3, "[5]");
  // The decoder would read this text as 5 and match, so the refusal has to come from the version
  // check that runs before it.
  auto newer = swap(5, "[9]");
  ASSERT_FALSE(newer.has_value());
  EXPECT_EQ(newer.error().kind(), AppErrorKind::UnsupportedSchema);
  EXPECT_EQ(row(), "3|[5]|7");
  auto guard = writer();
  // The refusal returns without an explicit rollback, so this checks that dropping the transaction
  // closed it.
  EXPECT_FALSE(guard->in_transaction());
}

TEST_F(SettingsDocument, ACappedReadTakesATextOverTheCapAsNoRow) {
  const std::string at_cap = "[" + std::string(6, '1') + "]";  // 8 bytes
  put(1, at_cap);
  auto guard = writer();
  // The cap is inclusive: 8 bytes pass a cap of 8 and fail a cap of 7. The outer `has_value` says
  // the query worked, the inner one that a row was answered.
  auto within = read_document_within(*guard, kKey, 8);
  ASSERT_TRUE(within.has_value());
  ASSERT_TRUE(within->has_value());
  EXPECT_EQ((*within)->text, at_cap);
  auto over = read_document_within(*guard, kKey, 7);
  ASSERT_TRUE(over.has_value());
  EXPECT_FALSE(over->has_value());
  // The cap counts bytes, not characters.
  testing::exec(*guard, "UPDATE documents SET document_json = '\"\xc3\xa9\xc3\xa9\xc3\xa9\"'");
  // Two quotes and three two-byte letters make 8 bytes but only 5 characters, so a count of
  // characters would wrongly fit under 7.
  auto bytes = read_document_within(*guard, kKey, 7);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_FALSE(bytes->has_value());
}

// The third hold repeats the first and is dropped, so `take` answers two notices in the order they
// were first held. Taking also empties the holder.
TEST(HeldRecoveryNotices, EachNoticeIsTakenOnce) {
  HeldRecoveryNotices held;
  held.hold({"a_recovered", "A."});
  held.hold({"b_recovered", "B."});
  held.hold({"a_recovered", "A."});
  EXPECT_EQ(held.take(), (std::vector<RecoveryNotice>{{"a_recovered", "A."}, {"b_recovered", "B."}}));
  EXPECT_TRUE(held.take().empty());
}

// Compares the whole text, so the order of the members counts as well as their names.
TEST(RecoveryNotice, WritesCodeThenMessage) {
  EXPECT_EQ(core::write_json(to_json(RecoveryNotice{"future_schema", "Read only."})),
            R"({"code":"future_schema","message":"Read only."})");
}

}  // namespace
}  // namespace vz::persistence
