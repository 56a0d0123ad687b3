/*
 * Tests opening, listing and row conversion against real SQLite files on disk. Most tests write
 * their rows through an ArchiveFile in an inner block, so that the writer is destroyed before the
 * archive under test is opened. They then compare the refusal reason, the listed rows or the
 * conversion outcome with fixed values.
 */
#include "import/legacy_swift_migration/chat_items/chat_archive.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "import/legacy_swift_migration/chat_items/chats_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::import::legacy_swift_migration::testing {
namespace {

using Reason = MigrationReason;

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// GoogleTest builds a new fixture object for each test, so neither the directory member nor the
// context carries over from one test to the next.
class ChatArchiveFiles : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_ / "chats.sqlite3"; }
  // Opens the archive and drops it again; an empty result means that it was accepted.
  std::optional<Reason> refusal() {
    auto opened = chats::open_archive(path());
    return opened ? std::nullopt : std::optional(opened.error());
  }
  // Uses a non-fatal check because a fatal one cannot be used in a function that returns a value.
  // Callers therefore have to test for null themselves before they use the result.
  std::unique_ptr<chats::ChatArchive> opened() {
    auto archive = chats::open_archive(path());
    EXPECT_TRUE(archive.has_value());
    return archive ? std::move(*archive) : nullptr;
  }
  std::pair<chats::ConversionOutcome, Tally> row(chats::ChatArchive& archive, std::int64_t rowid) {
    return chats::read_archive_row(archive, rowid, context_);
  }

  vz::testing::TempDir dir_;
  chats::ChatConversionContext context_;
};

TEST_F(ChatArchiveFiles, AcceptOnlyTheTextSchemaVersionOne) {
  // The strings are SQL literals, so the quotes matter: '1' is text, while a bare 1 is refused for
  // its type before its value is compared. That is why it gives SourceInvalid and not
  // SourceFutureVersion.
  const std::vector<std::pair<std::string, std::optional<Reason>>> cases = {
      {"'1'", std::nullopt},           {"1", Reason::SourceInvalid},      {"NULL", Reason::SourceInvalid},
      {"'2'", Reason::SourceFutureVersion}, {"'01'", Reason::SourceFutureVersion}, {"'1 '", Reason::SourceFutureVersion},
  };
  for (const auto& [version, reason] : cases) {
    // The cases share one path, so the previous file has to go first. On the first pass there is
    // nothing to remove, which is not an error.
    std::filesystem::remove(path());
    { ArchiveFile archive(path(), version); }
    EXPECT_EQ(refusal(), reason) << version;
  }
  std::filesystem::remove(path());
  { ArchiveFile archive(path()); archive.exec("DELETE FROM archive_metadata"); }
  // The table exists but has no row, so the version query prepares and its first step finds
  // nothing.
  EXPECT_EQ(refusal(), Reason::SourceInvalid);
  std::filesystem::remove(path());
  { ArchiveFile archive(path()); archive.exec("DROP TABLE archive_metadata"); }
  // Without the table the version query cannot even be prepared, which leads to the same reason by
  // another branch.
  EXPECT_EQ(refusal(), Reason::SourceInvalid);
}

TEST_F(ChatArchiveFiles, RefuseAMissingFileOrAPathWithNulWithoutCreatingIt) {
  EXPECT_EQ(refusal(), Reason::SourceInvalid);
  EXPECT_FALSE(std::filesystem::exists(path()));
  // Cut at the NUL, this path would be the plain archive path, which is why the existence check is
  // repeated after the call.
  const std::string nul = path().string() + std::string(1, '\0') + "x";
  EXPECT_EQ(chats::open_archive(std::filesystem::path(nul)).error(), Reason::SourceInvalid);
  EXPECT_FALSE(std::filesystem::exists(path()));
  // SQLite may not read a file's header until the first statement needs it, so a refusal here can
  // come from a step after the open itself.
  std::ofstream(path()) << "not a database at all, just some text of a certain length";
  EXPECT_EQ(refusal(), Reason::SourceInvalid);
}

TEST_F(ChatArchiveFiles, ListNewestFirstThenById) {
  {
    ArchiveFile archive(path());
    archive.add({"b", 5, "{}"});
    archive.add({"c", 9, "{}"});
    archive.add({"a", 5, "{}"});
  }
  const auto archive = opened();
  ASSERT_NE(archive, nullptr);
  // Row ids follow insertion: b is 1, c is 2, a is 3. Time 9 puts c first; a and b tie at 5, so
  // `id` puts row 3 before row 1.
  EXPECT_EQ(archive->rows, (std::vector<chats::ArchiveRow>{{2, false}, {3, false}, {1, false}}));
}

TEST_F(ChatArchiveFiles, RefuseMoreThanSixteenThousandThreads) {
  {
    ArchiveFile archive(path());
    archive.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 16384) "
                 "INSERT INTO chat_threads SELECT 'id-' || i, i, x'7b7d' FROM n");
  }
  const auto archive = opened();
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(archive->rows.size(), 16'384u);
  // Row i was inserted i-th with time i, so the newest thread is also the last one inserted.
  EXPECT_EQ(archive->rows.front().rowid, 16'384);
  { ArchiveFile more(path(), ""); more.add({"one more", 0, "{}"}); }
  EXPECT_EQ(refusal(), Reason::SourceTooLarge);
}

TEST_F(ChatArchiveFiles, FlagPayloadsPastTheLimitWithoutReadingThem) {
  {
    ArchiveFile archive(path());
    // The first payload is exactly at the limit and the second one byte past it, which pins the
    // comparison as strictly greater. The times 2 and 1 keep them in that order in the listing.
    archive.exec("INSERT INTO chat_threads VALUES ('at', 2, zeroblob(268435456)), ('past', 1, zeroblob(268435457))");
  }
  const auto archive = opened();
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(archive->rows, (std::vector<chats::ArchiveRow>{{1, false}, {2, true}}));
}

TEST_F(ChatArchiveFiles, ANullPayloadFailsTheWholeListing) {
  {
    ArchiveFile archive(path());
    archive.add({"a", 1, "{}"});
    archive.add({"b", 2, std::nullopt});
  }
  // Row "a" is sound, yet it is not returned either: one unusable size refuses the archive, unlike
  // a bad payload, which costs only its own row.
  EXPECT_EQ(refusal(), Reason::SourceInvalid);
}

TEST_F(ChatArchiveFiles, SkipOnlyTheRowsThatDoNotReadAsAThread) {
  {
    ArchiveFile archive(path());
    // The times fall from 6 to 1, so the listing keeps the insertion order and the expected kinds
    // below can be read against these lines.
    archive.add_thread(1, 6);
    archive.add({"text", 5, core::write_json(older_thread(2)), true});
    archive.add({"broken", 4, "{\"id\": "});
    // One level deeper than the 128 that the parser is told to accept.
    archive.add({"deep", 3, std::string(129, '[') + std::string(129, ']')});
    // Refused because the row reader does not allow duplicate members.
    archive.add({"twice", 2, R"({"id": "a", "id": "b"})"});
    archive.add_thread(3, 1, 0);
  }
  const auto archive = opened();
  ASSERT_NE(archive, nullptr);
  ASSERT_EQ(archive->rows.size(), 6u);
  std::vector<int> kinds;
  for (const chats::ArchiveRow& listed : archive->rows) {
    auto [outcome, tally] = row(*archive, listed.rowid);
    // The index tells the alternatives apart: 0 is a thread, 1 is nothing to import, 2 is a
    // reason.
    kinds.push_back(static_cast<int>(outcome.index()));
    if (outcome.index() == 2) { EXPECT_EQ(std::get<Reason>(outcome), Reason::ThreadSkipped); }
  }
  // A thread, four skipped rows, and a thread without items (nothing).
  EXPECT_EQ(kinds, (std::vector<int>{0, 2, 2, 2, 2, 1}));
  EXPECT_FALSE(chats::read_payload(archive->connection.get(), 99));
  // Nesting of 128 levels still reads.
  EXPECT_TRUE(core::parse_json(std::string(128, '[') + std::string(128, ']'), {.max_depth = chats::kMaxPayloadNesting}));
}

TEST_F(ChatArchiveFiles, NeverChangeTheArchive) {
  {
    ArchiveFile archive(path());
    archive.exec("CREATE TABLE audit(n)");
    // Had the update below gone through, the trigger would have added a row to `audit` as well.
    archive.exec("CREATE TRIGGER touched AFTER UPDATE ON chat_threads BEGIN INSERT INTO audit VALUES (1); END");
    archive.add_thread(1, 1);
  }
  // Taken once the writer's block has ended, so its own writes are already part of the baseline.
  const std::string before = file_bytes(path());
  {
    const auto archive = opened();
    ASSERT_NE(archive, nullptr);
    auto [outcome, tally] = row(*archive, archive->rows.front().rowid);
    EXPECT_EQ(outcome.index(), 0u);
    char* message = nullptr;
    EXPECT_NE(sqlite3_exec(archive->connection.get(), "UPDATE chat_threads SET updated_at = 2", nullptr, nullptr, &message),
              SQLITE_OK);
    // sqlite3_exec allocates the message with SQLite's allocator, so it must be released with
    // sqlite3_free.
    sqlite3_free(message);
  }
  // Compared after the archive is closed, so a write made on closing would show too.
  EXPECT_EQ(file_bytes(path()), before);
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration::testing
