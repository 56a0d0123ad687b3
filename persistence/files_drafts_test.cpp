/*
 * Checks that pruning removes only version-1 drafts past their thirty days and leaves the
 * connection as it was. The store tests call the prune directly on a hand-made table with a fixed
 * "now"; the last test reaches it through `Database::open` on a manual clock, closing and
 * reopening the file around each change of time.
 */
#include "persistence/files_drafts.hpp"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "libs/core/clock.hpp"
#include "persistence/database.hpp"
#include "persistence/persistence_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::persistence::files_drafts {
namespace {

// U+D7FF is followed by U+E000 because the values between are surrogates, which UTF-8 can't
// encode; simply adding one would give an invalid bound.
TEST(FilesDraftsPrune, UpperBoundOfAPrefix) {
  struct Case {
    std::string_view prefix;
    std::optional<std::string> bound;
  };
  const Case cases[] = {
      {"files-drafts:", "files-drafts;"},
      {"a\U0010FFFF", "b"},
      {"a\U0010FFFF\U0010FFFF", "b"},
      {"x\uD7FF", "x\uE000"},  // the next scalar skips the surrogates
      {"\u00E9", "\u00EA"},
      {"\U0010FFFF", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(prefix_upper_bound(c.prefix), c.bound) << c.prefix;
}

class FilesDraftsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    connection_.emplace(testing::open_raw(dir_ / "main.sqlite3"));
    testing::exec(*connection_,
                  "CREATE TABLE documents (key TEXT PRIMARY KEY NOT NULL, schema_version INTEGER NOT NULL, "
                  "document_json TEXT NOT NULL, updated_at_unix_ms INTEGER NOT NULL) STRICT");
  }
  // The JSON is a fixed `{}`, as the prune chooses rows by key, version and time alone.
  void put(std::string_view key, std::int64_t version, std::int64_t updated) {
    testing::exec(*connection_, "INSERT INTO documents VALUES ('" + std::string(key) + "', " + std::to_string(version) +
                                    ", '{}', " + std::to_string(updated) + ")");
  }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    // An error from `step` counts as the end of the rows, so it appears as a shorter list.
    auto query = connection_->prepare("SELECT key FROM documents ORDER BY key");
    while (query && query->step().value_or(false)) out.push_back(query->column_text(0).value());
    return out;
  }
  std::int64_t secure_delete() { return testing::scalar(*connection_, "PRAGMA secure_delete"); }

  vz::testing::TempDir dir_;
  // Optional because the connection is opened in `SetUp`, and declared last so that it is
  // destroyed before the directory.
  std::optional<Connection> connection_;
};

constexpr std::int64_t kNow = 10'000'000'000;
// The cutoff is 7'408'000'000; this lies one below it and `kFresh` exactly on it, so the pair
// catches a `<` turned into `<=`.
constexpr std::int64_t kStale = kNow - kStaleAfterMs - 1;
constexpr std::int64_t kFresh = kNow - kStaleAfterMs;

// The version-2 row is as old as the deleted ones but stays, since the prune leaves documents of
// another schema version alone.
TEST_F(FilesDraftsStore, DeletesOnlyStaleVersionOneDrafts) {
  put("files-drafts:a", 1, kStale);
  put("files-drafts:b", 1, kStale);
  put("files-drafts:fresh", 1, kFresh);  // exactly thirty days old stays
  put("files-drafts:newer-build", 2, kStale);
  put("files-drafts", 1, kStale);        // not the prefix
  put("files-drafts;after", 1, kStale);  // the bound itself is outside
  put("shell-preferences", 1, kStale);
  // Reads back as 2, a value the prune's own switch to secure deletion (1) would not leave behind.
  testing::exec(*connection_, "PRAGMA secure_delete = FAST");

  auto pruned = prune_stale_files_drafts(*connection_, kNow);
  ASSERT_TRUE(pruned.has_value()) << pruned.error().detail();
  EXPECT_EQ(*pruned, 2u);
  EXPECT_EQ(keys(), (std::vector<std::string>{"files-drafts", "files-drafts:fresh", "files-drafts:newer-build",
                                              "files-drafts;after", "shell-preferences"}));
  EXPECT_EQ(secure_delete(), 2) << "the connection's own setting comes back";
  // The prune must end the transaction it opened, or the caller's next BEGIN would fail.
  EXPECT_FALSE(connection_->in_transaction());
}

// With no row below the cutoff the answer is a successful zero, and the setting still reads 0.
TEST_F(FilesDraftsStore, NothingStaleTouchesNothing) {
  put("files-drafts:fresh", 1, kFresh);
  testing::exec(*connection_, "PRAGMA secure_delete = OFF");
  auto pruned = prune_stale_files_drafts(*connection_, kNow);
  ASSERT_TRUE(pruned.has_value());
  EXPECT_EQ(*pruned, 0u);
  EXPECT_EQ(keys(), std::vector<std::string>{"files-drafts:fresh"});
  EXPECT_EQ(secure_delete(), 0);
}

// The first key starts with the prefix and goes; U+10FFFE sorts just below it and stays, though
// its time of 1 is also before the cutoff.
TEST_F(FilesDraftsStore, APrefixWithoutAnUpperBoundComparesTheKeysStart) {
  put("\U0010FFFFold", 1, 1);
  put("\U0010FFFE", 1, 1);
  auto pruned = prune_stale_documents_with_prefix(*connection_, "\U0010FFFF", 2);
  ASSERT_TRUE(pruned.has_value()) << pruned.error().detail();
  EXPECT_EQ(*pruned, 1u);
  EXPECT_EQ(keys(), std::vector<std::string>{"\U0010FFFE"});
}

// The prune runs on the database's clock: a draft turns stale exactly when
// thirty days have passed on it, and the migrations carry its time.
TEST(FilesDraftsOpen, OpeningTheDatabasePrunesDraftsStaleOnItsClock) {
  using namespace std::chrono_literals;
  vz::testing::TempDir dir;
  const auto path = dir / "velmora-zenth.sqlite3";
  auto clock = std::make_shared<core::ManualClock>(1'700'000'000'000);
  const std::int64_t opened_at = clock->now_unix_ms();
  // Both the path and the clock are shared by the opens, so a later open sees the same rows at the
  // advanced time.
  auto open = [&] { return Database::open(path, {.clock = clock}); };
  {
    auto database = open();
    ASSERT_TRUE(database.has_value());
    auto writer = database->lock();
    EXPECT_EQ(testing::scalar(**writer, "SELECT min(applied_at_unix_ms) FROM schema_migrations"), opened_at);
    EXPECT_EQ(testing::scalar(**writer, "SELECT max(applied_at_unix_ms) FROM schema_migrations"), opened_at);
    // Thirty days on, the cutoff equals `opened_at`: "old", one less, is deleted, while "new",
    // equal to it, survives until the clock moves one more millisecond.
    testing::exec(**writer, "INSERT INTO documents VALUES ('files-drafts:old', 1, '{}', " +
                                std::to_string(opened_at - 1) + "), ('files-drafts:new', 1, '{}', " +
                                std::to_string(opened_at) + ")");
  }
  // The prune happens in the open, so the query sees only what it left.
  auto keys_after_reopen = [&] {
    auto reopened = open();
    EXPECT_TRUE(reopened.has_value());
    if (!reopened) return std::string();
    auto writer = reopened->lock();
    return testing::text_scalar(
        **writer, "SELECT coalesce(group_concat(key), '') FROM documents WHERE key LIKE 'files-drafts:%'");
  };
  clock->advance(24h * 30);  // "old" is now a millisecond past thirty days
  EXPECT_EQ(keys_after_reopen(), "files-drafts:new");
  clock->advance(1ms);
  EXPECT_EQ(keys_after_reopen(), "");
}

}  // namespace
}  // namespace vz::persistence::files_drafts
