/*
 * Checks Files drafts from three sides: the prune of stale rows, the revisioned save and load, and
 * the keys that rows are stored under. The prune tests run on a bare `documents` table with times
 * passed in by hand, and one more drives the prune by reopening a database on a manual clock. The
 * document tests go through `Database`, taking its lock for a single call, and use one key per
 * test, so a row written directly by `store` is the one that `load` and `save` meet.
 */
#include "persistence/files/files_drafts.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libs/core/clock.hpp"
#include "libs/core/crypto.hpp"
#include "persistence/database.hpp"
#include "persistence/persistence_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::persistence::files_drafts {
namespace {

// The expected bounds follow from dropping trailing U+10FFFF characters and raising the last one
// left. In "files-drafts:" the ':' (0x3A) becomes ';' (0x3B); "a" followed by U+10FFFF loses its
// tail and gives "b". When nothing is left to raise there is no bound.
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

// Works on a table made by hand, without migrations, so a test chooses both the rows' times and
// the prune's own "now".
class FilesDraftsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    connection_.emplace(testing::open_raw(dir_ / "main.sqlite3"));
    // `put` inserts without naming columns, so its values depend on the column order given here.
    testing::exec(*connection_,
                  "CREATE TABLE documents (key TEXT PRIMARY KEY NOT NULL, schema_version INTEGER NOT NULL, "
                  "document_json TEXT NOT NULL, updated_at_unix_ms INTEGER NOT NULL) STRICT");
  }
  void put(std::string_view key, std::int64_t version, std::int64_t updated) {
    testing::exec(*connection_, "INSERT INTO documents VALUES ('" + std::string(key) + "', " + std::to_string(version) +
                                    ", '{}', " + std::to_string(updated) + ")");
  }
  // A failing step ends the loop just as the last row does, so a read error shows up as missing
  // keys in the comparison. Keys sort by their bytes, which puts "files-drafts:" keys before
  // "files-drafts;" ones.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    auto query = connection_->prepare("SELECT key FROM documents ORDER BY key");
    while (query && query->step().value_or(false)) out.push_back(query->column_text(0).value());
    return out;
  }
  // SQLite answers 0 for off, 1 for on and 2 for FAST.
  std::int64_t secure_delete() { return testing::scalar(*connection_, "PRAGMA secure_delete"); }

  // Declared before the connection because members are destroyed in reverse order: the connection
  // goes first, while the directory object still exists.
  vz::testing::TempDir dir_;
  std::optional<Connection> connection_;
};

constexpr std::int64_t kNow = 10'000'000'000;
// One millisecond on the stale side of the cutoff: 10'000'000'000 - 2'592'000'000 - 1 =
// 7'407'999'999. `kFresh` is the cutoff itself, 7'408'000'000, and the comparison is strict.
constexpr std::int64_t kStale = kNow - kStaleAfterMs - 1;
constexpr std::int64_t kFresh = kNow - kStaleAfterMs;

// Two rows meet all the conditions; the others each fail on age, version or prefix, so dropping
// one condition from the delete would change the keys left over.
TEST_F(FilesDraftsStore, DeletesOnlyStaleVersionOneDrafts) {
  put("files-drafts:a", 1, kStale);
  put("files-drafts:b", 1, kStale);
  put("files-drafts:fresh", 1, kFresh);  // exactly thirty days old stays
  put("files-drafts:newer-build", 2, kStale);
  put("files-drafts", 1, kStale);        // not the prefix
  put("files-drafts;after", 1, kStale);  // the bound itself is outside
  put("shell-preferences", 1, kStale);
  // FAST differs from both on and off, so reading 2 afterwards shows that the former setting was
  // put back rather than a fixed default.
  testing::exec(*connection_, "PRAGMA secure_delete = FAST");

  auto pruned = prune_stale_files_drafts(*connection_, kNow);
  ASSERT_TRUE(pruned.has_value()) << pruned.error().detail();
  EXPECT_EQ(*pruned, 2u);
  EXPECT_EQ(keys(), (std::vector<std::string>{"files-drafts", "files-drafts:fresh", "files-drafts:newer-build",
                                              "files-drafts;after", "shell-preferences"}));
  EXPECT_EQ(secure_delete(), 2) << "the connection's own setting comes back";
  EXPECT_FALSE(connection_->in_transaction());
}

// The only row lies exactly on the cutoff, so the prune has nothing to delete and answers zero as
// a success, not as an error.
TEST_F(FilesDraftsStore, NothingStaleTouchesNothing) {
  put("files-drafts:fresh", 1, kFresh);
  testing::exec(*connection_, "PRAGMA secure_delete = OFF");
  auto pruned = prune_stale_files_drafts(*connection_, kNow);
  ASSERT_TRUE(pruned.has_value());
  EXPECT_EQ(*pruned, 0u);
  EXPECT_EQ(keys(), std::vector<std::string>{"files-drafts:fresh"});
  EXPECT_EQ(secure_delete(), 0);
}

// No text bounds this prefix from above, so a range alone can't select its keys. Both rows are
// older than the cutoff of 2; the second starts one character lower, at U+10FFFE, and must stay.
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
  auto open = [&] { return Database::open(path, {.clock = clock}); };
  {
    // The inner scope ends the lock and closes this database before the file is opened again.
    auto database = open();
    ASSERT_TRUE(database.has_value());
    auto writer = database->lock();
    EXPECT_EQ(testing::scalar(**writer, "SELECT min(applied_at_unix_ms) FROM schema_migrations"), opened_at);
    EXPECT_EQ(testing::scalar(**writer, "SELECT max(applied_at_unix_ms) FROM schema_migrations"), opened_at);
    // The two drafts are one millisecond apart, on either side of the cutoff that an open exactly
    // thirty days later computes, which is `opened_at` itself.
    testing::exec(**writer, "INSERT INTO documents VALUES ('files-drafts:old', 1, '{}', " +
                                std::to_string(opened_at - 1) + "), ('files-drafts:new', 1, '{}', " +
                                std::to_string(opened_at) + ")");
  }
  // Advancing the clock deletes nothing by itself; the open made here does. The database is closed
  // again on return, so the next call triggers a new prune.
  auto keys_after_reopen = [&] {
    auto reopened = open();
    // An ASSERT can't be used in a lambda that returns a value, hence the EXPECT followed by an
    // early return.
    EXPECT_TRUE(reopened.has_value());
    if (!reopened) return std::string();
    auto writer = reopened->lock();
    // `group_concat` over no rows is NULL; `coalesce` turns that into empty text, which the last
    // expectation compares with.
    return testing::text_scalar(
        **writer, "SELECT coalesce(group_concat(key), '') FROM documents WHERE key LIKE 'files-drafts:%'");
  };
  clock->advance(24h * 30);  // "old" is now a millisecond past thirty days
  EXPECT_EQ(keys_after_reopen(), "files-drafts:new");
  // The cutoff moves to `opened_at` + 1, so the draft written at `opened_at` is now below it.
  clock->advance(1ms);
  EXPECT_EQ(keys_after_reopen(), "");
}

// The document over the real main database (its migrations applied).
class FilesDraftsDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = Database::open(dir_ / "velmora-zenth.sqlite3", {});
    ASSERT_TRUE(database.has_value());
    database_.emplace(std::move(*database));
    // Fresh ids give each test its own key, and the helpers below all address that one row.
    key_ = document_key("user-1", core::Uuid::v4(), core::Uuid::v4()).value();
  }

  DbResult<FilesDraftDocument> save_as(std::uint64_t expected, std::vector<FilesDraftEntry> files,
                                       std::optional<std::vector<std::string>> selected = std::nullopt) {
    auto writer = database_->lock();
    return save(**writer, key_, expected, std::move(files), std::move(selected));
  }
  FilesDraftDocument loaded() {
    auto writer = database_->lock();
    return load(**writer, key_).value();
  }
  // Writes around `save`, so a test can plant a version or text that `save` would not produce. The
  // written time of 1 makes a version-1 row stale for a later open, so such a row has to be read
  // through the database already open.
  void store(std::int64_t version, std::string_view text) {
    auto writer = database_->lock();
    auto statement = (*writer)->prepare("INSERT OR REPLACE INTO documents VALUES (?1, ?2, ?3, 1)");
    ASSERT_TRUE(statement && statement->bind(1, key_) && statement->bind(2, version) && statement->bind(3, text) &&
                statement->step());
  }
  std::string stored_text() {
    auto writer = database_->lock();
    return testing::text_scalar(**writer, "SELECT document_json FROM documents WHERE key = '" + key_ + "'");
  }
  // The defaults form a valid entry, so a test that changes one part knows which part caused a
  // refusal.
  static FilesDraftEntry draft(std::vector<std::string> path, std::string text = "edited") {
    return {.path = std::move(path), .draft_text = std::move(text), .baseline_revision = std::string(64, 'a')};
  }
  // Gives success a text too, so an unexpected save fails the comparison with a readable "saved"
  // instead of reading an error that isn't there.
  static std::string message(const DbResult<FilesDraftDocument>& result) {
    return result ? "saved" : std::string(result.error().sentence());
  }

  vz::testing::TempDir dir_;
  std::optional<Database> database_;
  std::string key_;
};

// Revision 0 stands for a document not stored yet. The first save expects 0 and stores 1, a second
// one expecting 0 is refused, and one expecting 1 stores 2.
TEST_F(FilesDraftsDocument, SavesAreACompareAndSwapOnTheRevision) {
  EXPECT_EQ(loaded(), FilesDraftDocument::empty());
  auto first = save_as(0, {draft({"src", "app.cpp"})}, std::vector<std::string>{"src", "app.cpp"});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->revision, 1u);
  EXPECT_FALSE(first->read_only);
  EXPECT_EQ(loaded(), *first);
  // Pins the exact stored text, including member order and the explicit null, so a change in the
  // serialized form shows here.
  EXPECT_EQ(stored_text(), R"({"schemaVersion":1,"revision":1,"files":[{"path":["src","app.cpp"],"draftText":"edited",)"
                           R"("baselineRevision":")" +
                               std::string(64, 'a') +
                               R"("}],"selectedPath":["src","app.cpp"],"readOnly":false,"recoveryMessage":null})");
  EXPECT_EQ(message(save_as(0, {})), "Files drafts changed in another editor. Your current draft is retained.");
  // Saving no files still counts as a save: the revision goes on to 2 and does not fall back to 0.
  auto emptied = save_as(1, {});
  ASSERT_TRUE(emptied.has_value());
  EXPECT_EQ(emptied->revision, 2u);
  EXPECT_TRUE(loaded().files.empty());
}

// Each thread saves through its own `Database` on the same file, so checking the revision and
// writing must hold together across connections. If they could interleave, both threads would see
// revision 0 and both would succeed.
TEST_F(FilesDraftsDocument, TwoWritersFromOneRevisionStoreOnlyOne) {
  auto other = Database::open(dir_ / "velmora-zenth.sqlite3", {});
  ASSERT_TRUE(other.has_value());
  // Each thread assigns only its own result, and the test reads them after the joins, so they need
  // no lock.
  DbResult<FilesDraftDocument> a = std::unexpected(AppError::internal());
  DbResult<FilesDraftDocument> b = std::unexpected(AppError::internal());
  std::thread one([&] { a = save_as(0, {draft({"a"})}); });
  std::thread two([&] {
    auto writer = other->lock();
    b = save(**writer, key_, 0, {draft({"b"})}, std::nullopt);
  });
  // Joined before the first ASSERT: returning from the test with a joinable thread would terminate
  // the process.
  one.join();
  two.join();
  ASSERT_NE(a.has_value(), b.has_value()) << message(a) << " / " << message(b);
  EXPECT_EQ(message(a.has_value() ? b : a), "Files drafts changed in another editor. Your current draft is retained.");
  EXPECT_EQ(loaded().files.front().path, (a ? std::vector<std::string>{"a"} : std::vector<std::string>{"b"}));
}

TEST_F(FilesDraftsDocument, WhatThisBuildCannotReadStaysAsItIsAndReadOnly) {
  const std::string valid = R"({"schemaVersion":1,"revision":3,"files":[],"readOnly":false})";
  store(1, valid);
  EXPECT_EQ(loaded().revision, 3u) << "absent optional members read as null";
  // Each entry departs from `valid` in its column version or its text. The last is one byte over
  // the size limit.
  const std::pair<std::int64_t, std::string> unreadable[] = {
      {2, valid},
      {1, R"({"schemaVersion":1,"revision":3,"files":[],"readOnly":true})"},
      {1, R"({"schemaVersion":1,"revision":3,"files":[],"readOnly":false,"recoveryMessage":"x"})"},
      {1, R"({"schemaVersion":1,"revision":0,"files":[],"readOnly":false})"},
      {1, R"({"schemaVersion":2,"revision":3,"files":[],"readOnly":false})"},
      {1, R"({"schemaVersion":1,"revision":3,"files":[],"readOnly":false,"extra":1})"},
      {1, R"({"schemaVersion":1,"revision":3,"files":[],"selectedPath":["x"],"readOnly":false})"},
      {1, "not json"},
      {1, std::string(kMaxDocumentBytes + 1, ' ')},
  };
  for (const auto& [version, text] : unreadable) {
    store(version, text);
    EXPECT_EQ(loaded(), FilesDraftDocument::unreadable()) << text.substr(0, 80);
    // The expected revision is the 3 that `valid` carries, so for texts that keep it the refusal
    // can't come from a revision mismatch.
    EXPECT_EQ(message(save_as(3, {})), "Files recovery data is read-only and preserved.");
    EXPECT_EQ(stored_text(), text) << "never overwritten";
  }
}

TEST_F(FilesDraftsDocument, DraftsKeepTheirBounds) {
  auto many = [](std::size_t count) {
    std::vector<FilesDraftEntry> files;
    for (std::size_t i = 0; i < count; ++i) files.push_back(draft({"f" + std::to_string(i)}));
    return files;
  };
  // Four of these make 4'096 bytes of path without separators, which passes; one further byte in a
  // fifth component is refused.
  const std::string component(1'024, 'c');
  const std::vector<std::string> deep(128, "d");
  std::vector<std::string> deeper = deep;
  deeper.push_back("d");
  FilesDraftEntry unbased = draft({"a"});
  unbased.baseline_revision.reset();
  FilesDraftEntry upper = draft({"a"});
  upper.baseline_revision = std::string(64, 'A');
  FilesDraftEntry short_baseline = draft({"a"});
  short_baseline.baseline_revision = std::string(63, 'a');
  // A baseline without text is valid, while text without a baseline, as in `unbased`, is not.
  FilesDraftEntry baseline_only{.path = {"a"}, .draft_text = std::nullopt, .baseline_revision = std::string(64, 'b')};
  struct Case {
    std::vector<FilesDraftEntry> files;
    std::optional<std::vector<std::string>> selected;
    bool valid;
  };
  // Limits are tested in pairs, the largest accepted value and the next one up. "A" and "a" count
  // as different paths, and an empty selection is refused although an absent one is fine.
  const Case cases[] = {
      {many(32), std::nullopt, true},
      {many(33), std::nullopt, false},
      {{draft(deep)}, std::nullopt, true},
      {{draft(deeper)}, std::nullopt, false},
      {{draft({component, component, component, component})}, std::nullopt, true},
      {{draft({component, component, component, component, "x"})}, std::nullopt, false},
      {{draft({""})}, std::nullopt, false},
      {{draft({"."})}, std::nullopt, false},
      {{draft({".."})}, std::nullopt, false},
      {{draft({"a/b"})}, std::nullopt, false},
      {{draft({"a:b"})}, std::nullopt, false},
      {{draft({"a\\b"})}, std::nullopt, false},
      {{draft({"a\xC2\x85"})}, std::nullopt, false},
      {{draft({"a"}, std::string(kMaxDraftTextBytes, 'x'))}, std::nullopt, true},
      {{draft({"a"}, std::string(kMaxDraftTextBytes + 1, 'x'))}, std::nullopt, false},
      {{unbased}, std::nullopt, false},
      {{upper}, std::nullopt, false},
      {{short_baseline}, std::nullopt, false},
      {{baseline_only}, std::nullopt, true},
      {{draft({"A"}), draft({"a"})}, std::nullopt, true},
      {{draft({"a"}), draft({"a"})}, std::nullopt, false},
      {{draft({"a"})}, std::vector<std::string>{"b"}, false},
      {{}, std::vector<std::string>{}, false},
      {{draft({"a"})}, std::vector<std::string>{"a"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate(c.files, c.selected), c.valid) << c.files.size();
    if (!c.valid) {
      // Only refused cases are saved, so the store stays at revision 0 and the final check can
      // expect an empty document.
      EXPECT_EQ(message(save_as(0, c.files, c.selected)), "Files drafts exceed their safe limits.");
    }
  }
  EXPECT_EQ(loaded(), FilesDraftDocument::empty()) << "nothing refused was stored";
}

// The ids are parsed from upper-case and undashed forms, yet the key holds them in lower case with
// dashes, so the spelling of an id doesn't change the key.
TEST(FilesDraftsKeys, TheOwnerIsStoredOnlyAsItsDigest) {
  const core::Uuid workspace = *core::Uuid::parse("0190C4F2-5A3B-7C1D-8E9F-000000000001");
  const core::Uuid scope = *core::Uuid::parse("0190c4f25a3b7c1d8e9f000000000002");
  const std::string key = document_key("user-1", workspace, scope).value();
  // 13 for the prefix, 64 for the digest, and twice a colon with a 36-character id: 13 + 64 + 37 +
  // 37 = 151.
  EXPECT_EQ(key.size(), 151u);
  EXPECT_EQ(key, "files-drafts:" + core::sha256_hex(std::string_view("user-1")) +
                     ":0190c4f2-5a3b-7c1d-8e9f-000000000001:0190c4f2-5a3b-7c1d-8e9f-000000000002");
  const std::string owner_invalid = "The Files recovery owner is invalid.";
  // One character over the limit of 512, only blanks, and empty all give the same error.
  for (const std::string& owner : {std::string(513, 'u'), std::string(" \t "), std::string()}) {
    EXPECT_EQ(std::string(document_key(owner, workspace, scope).error().sentence()), owner_invalid) << owner.size();
  }
  EXPECT_TRUE(document_key(std::string(512, 'u'), workspace, scope).has_value());
  EXPECT_FALSE(document_key("user-1", core::Uuid{}, scope).has_value());
  EXPECT_FALSE(document_key("user-1", workspace, core::Uuid{}).has_value());
}

}  // namespace
}  // namespace vz::persistence::files_drafts
