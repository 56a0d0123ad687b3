/*
 * Checks how the import reads the older application's folder, by building real files and SQLite
 * databases in temporary directories and comparing what comes back. Most cases go through one
 * helper that opens the folder and then reads it, with an optional callback that can alter the
 * folder during the read. A small fixture keeps a live WAL-mode archive beside the JSON files. The
 * remaining cases call the snapshot, path-matching, prepare and reverify functions directly.
 * Expected failures are compared by kind, so which kind a refusal gives is part of the contract
 * checked here.
 */
#include "import/profile_folder/legacy_import_sources.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "libs/core/text/encoding.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::import {
namespace {

namespace fs = std::filesystem;
using Kind = LegacyImportFailureKind;
using vz::testing::error_of;

// Chains open and read, so a refusal from either step reaches the test in one result type.
// `between` is handed to the read; tests use it to change the folder after the first reading and
// before the second.
ImportResult<OwnedSources> read_folder(const fs::path& folder, const std::function<void()>& between = {}) {
  auto opened = PreflightSources::open(folder);
  if (!opened) return std::unexpected(opened.error());
  return PreflightSources::read(std::move(*opened), between);
}

Kind kind_of(const ImportResult<OwnedSources>& result) { return error_of(result).kind; }

// A chat archive as the older application kept it: WAL mode, with the
// connection left open so that the log holds the rows.
class Archive {
 public:
  explicit Archive(const fs::path& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    // Automatic checkpoints are off, so committed rows stay in the -wal file and a reader that
    // looked at the main file alone would miss them.
    exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
         "CREATE TABLE archive_metadata(key TEXT PRIMARY KEY, value);"
         "CREATE TABLE chat_threads(id TEXT PRIMARY KEY, payload);");
  }
  // Closing the last connection makes SQLite checkpoint the log and delete it, so an Archive has
  // to outlive the read that is under test.
  ~Archive() { sqlite3_close(db_); }

  void exec(const std::string& sql) {
    char* error = nullptr;
    // Runs every statement of a semicolon-separated string. The message is allocated by SQLite and
    // is released below; on success it stays null, which sqlite3_free accepts.
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
    sqlite3_free(error);
  }
  void version(std::string_view value) {
    exec(fmt::format("INSERT OR REPLACE INTO archive_metadata VALUES ('schema_version', '{}')", value));
  }
  // `as` is the SQL expression around the quoted payload: the default stores a BLOB, while "{}"
  // leaves a plain literal and stores TEXT. The template arrives at run time, hence fmt::runtime.
  // Nothing is escaped, so ids and payloads must not contain a single quote.
  void chat(std::string_view id, std::string_view payload, std::string_view as = "CAST({} AS BLOB)") {
    exec(fmt::format("INSERT INTO chat_threads VALUES ('{}', {})", id,
                     fmt::format(fmt::runtime(as), "'" + std::string(payload) + "'")));
  }

 private:
  sqlite3* db_ = nullptr;
};

// Doubled braces are literal ones: id "x" gives {"id":"x","title":"Chat"}.
std::string payload(std::string_view id) { return fmt::format(R"({{"id":"{}","title":"Chat"}})", id); }
constexpr std::string_view kChatA = "0000000a-0000-4000-8000-000000000000";
constexpr std::string_view kChatB = "0000000b-0000-4000-8000-000000000000";

TEST(LegacyImportSources, AnEmptyFolderReadsAsFiveAbsentSources) {
  vz::testing::TempDir dir;
  const auto owned = read_folder(dir.path());
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(*owned, OwnedSources{});
  // Pinned as a constant, so a change in how the digest is computed fails here even if digests
  // still agree with one another.
  EXPECT_EQ(core::hex_encode(owned->digest()), "8855508aade16ec573d21e6a485dfd0a7624085c1a14b5ecdd6485de0c6839a4");
}

TEST(LegacyImportSources, ReadsTheJsonSourcesAndDigestsEveryByte) {
  vz::testing::TempDir dir;
  dir.write("agents.json", "[1]");
  dir.write("routines.json", "[]");
  dir.write("chats.json", R"([{"id":"x"}])");
  const auto owned = read_folder(dir.path());
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(owned->agents, "[1]");
  EXPECT_EQ(owned->workspaces, std::nullopt);
  EXPECT_EQ(owned->chats, R"([{"id":"x"}])");
  EXPECT_EQ(owned->planner_sources().routines, "[]");
  EXPECT_EQ(read_folder(dir.path())->digest(), owned->digest());
  // One byte changed anywhere, or a source moved to another place, is
  // another digest.
  for (auto field : {&OwnedSources::agents, &OwnedSources::workspaces, &OwnedSources::routines, &OwnedSources::chats}) {
    OwnedSources changed = *owned;
    // An absent source becomes a present one: workspaces goes from nullopt to " ", while agents
    // goes from "[1]" to "[1] ".
    changed.*field = (changed.*field).value_or("") + " ";
    EXPECT_NE(changed.digest(), owned->digest());
  }
  OwnedSources moved = *owned;
  // The same bytes now sit in another slot: agents is absent and workspaces holds "[1]". The
  // digest must therefore depend on which source the bytes belong to.
  std::swap(moved.agents, moved.workspaces);
  EXPECT_NE(moved.digest(), owned->digest());
}

TEST(LegacyImportSources, RefusesFoldersAndSourcesThatAreNotWhatTheySeem) {
  vz::testing::TempDir dir;
  fs::create_directory(dir / "profile");
  fs::create_symlink(dir / "profile", dir / "Profile");
  fs::create_symlink(dir / "profile", dir / "link");
  fs::create_directory(dir / "profile" / "inner");
  EXPECT_EQ(error_of(PreflightSources::open(dir / "link")).kind, Kind::Unavailable);
  // Reached through a link whose name differs only in letter case.
  EXPECT_EQ(error_of(PreflightSources::open(dir / "Profile" / "inner")).kind, Kind::Unavailable);
  EXPECT_EQ(error_of(PreflightSources::open(dir / "absent")).kind, Kind::Unavailable);
  // Appending an empty component only adds a trailing separator, which must not count as a
  // different path.
  EXPECT_TRUE(PreflightSources::open(dir / "profile" / "inner" / "").has_value());

  vz::testing::TempDir links;
  links.write("elsewhere.json", "[]");
  fs::create_symlink(links / "elsewhere.json", links / "agents.json");
  EXPECT_EQ(kind_of(read_folder(links.path())), Kind::Unavailable);
  vz::testing::TempDir hard;
  hard.write("routines.json", "[]");
  // The second name is not one of the sources; it only raises the link count of routines.json, and
  // that alone refuses the folder.
  fs::create_hard_link(hard / "routines.json", hard / "copy.json");
  EXPECT_EQ(kind_of(read_folder(hard.path())), Kind::Unavailable);
  vz::testing::TempDir large;
  // Extends the file to one byte over the limit without having to write that much content.
  fs::resize_file(large.write("agents.json", ""), kMaxLegacySourceBytes + 1);
  EXPECT_EQ(kind_of(read_folder(large.path())), Kind::Unavailable);
}

TEST(LegacyImportSources, TheSecondReadingCatchesAChangeOfTheSameSize) {
  vz::testing::TempDir dir;
  dir.write("agents.json", "[1]");
  // The three reads share one folder, each starting from what the last callback left: agents.json
  // changes from "[1]" to "[2]", then disappears, then workspaces.json appears where no source
  // was.
  EXPECT_EQ(kind_of(read_folder(dir.path(), [&] { dir.write("agents.json", "[2]"); })), Kind::Changed);
  EXPECT_EQ(kind_of(read_folder(dir.path(), [&] { fs::remove(dir / "agents.json"); })), Kind::Changed);
  EXPECT_EQ(kind_of(read_folder(dir.path(), [&] { dir.write("workspaces.json", "[]"); })), Kind::Changed);
}

TEST(LegacyImportSources, TheArchiveBecomesTheChatsSourceThroughAPrivateCopy) {
  // The private copy goes to a temporary folder of this test's own, where
  // it can be seen to be removed again.
  vz::testing::TempDir scratch;
  const char* before = std::getenv("TMPDIR");
  // Copied because the pointer from getenv may no longer be valid once setenv has run.
  const std::string kept = before != nullptr ? before : "";
  ::setenv("TMPDIR", scratch.path().c_str(), 1);
  vz::testing::TempDir dir;
  dir.write("chats.json", "[not read beside an archive]");
  Archive archive(dir / "chats.sqlite3");
  archive.version("1");
  // Inserted in reverse id order, so the expected text below shows that rows come out sorted by
  // id. The leading space and newline of the other payload must survive unchanged.
  archive.chat(kChatB, payload(kChatB));
  archive.chat(kChatA, " \n" + payload(kChatA));
  ASSERT_TRUE(fs::exists(dir / "chats.sqlite3-wal"));
  const auto owned = read_folder(dir.path());
  ASSERT_TRUE(owned.has_value()) << static_cast<int>(owned.error().kind);
  EXPECT_EQ(owned->chats, "[ \n" + payload(kChatA) + "," + payload(kChatB) + "]");
  ASSERT_TRUE(owned->snapshot.has_value());
  std::vector<std::string_view> names;
  for (const auto& file : *owned->snapshot) names.push_back(file.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"chats.sqlite3", "chats.sqlite3-wal", "chats.sqlite3-shm"}));
  // The user's archive was only read: its log still holds the rows.
  EXPECT_GT(fs::file_size(dir / "chats.sqlite3-wal"), 0u);

  vz::testing::TempDir empty;
  Archive none(empty / "chats.sqlite3");
  none.version("1");
  // An archive without chats is a present, empty list, unlike a folder without an archive, where
  // chats is absent.
  EXPECT_EQ(read_folder(empty.path())->chats, "[]");
  for (const auto& entry : fs::directory_iterator(scratch.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("velmora-legacy-import-")) << entry.path();
  }
  // `kept` is empty both for an unset and for an empty variable; the null test on `before` tells
  // them apart.
  before != nullptr ? ::setenv("TMPDIR", kept.c_str(), 1) : ::unsetenv("TMPDIR");
}

TEST(LegacyImportSources, RefusesAnArchiveThatBreaksItsRules) {
  struct Case {
    std::string_view what;
    std::function<void(Archive&)> fill;
    Kind expected;
  };
  // Rows aimed at a payload or a row count set version "1" first, so that the version rule is not
  // what refuses them.
  const Case cases[] = {
      {"schema version 2", [](Archive& a) { a.version("2"); }, Kind::Invalid},
      {"schema version \"1 \"", [](Archive& a) { a.version("1 "); }, Kind::Invalid},
      {"no schema version", [](Archive&) {}, Kind::Invalid},
      {"a text payload",
       [](Archive& a) {
         a.version("1");
         // Stored as TEXT instead of BLOB. The JSON itself is good, and the expected kind is
         // Internal, not the Invalid given for bad content.
         a.chat(kChatA, payload(kChatA), "{}");
       },
       Kind::Internal},
      {"a payload of another id",
       [](Archive& a) {
         a.version("1");
         a.chat(kChatA, payload(kChatB));
       },
       Kind::Invalid},
      {"a payload without id",
       [](Archive& a) {
         a.version("1");
         a.chat(kChatA, R"({"title":"x"})");
       },
       Kind::Invalid},
      {"an array payload",
       [](Archive& a) {
         a.version("1");
         a.chat(kChatA, "[]");
       },
       Kind::Invalid},
      {"4,097 rows",
       [](Archive& a) {
         a.version("1");
         // Counts i from 1 to 4097, and each payload repeats the id of its row, so only the number
         // of rows is at fault. The last id starts with 00001001, which is 4097 in hexadecimal.
         a.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4097) "
                "INSERT INTO chat_threads SELECT printf('%08x-0000-4000-8000-000000000000', i), "
                "CAST(printf('{\"id\":\"%08x-0000-4000-8000-000000000000\"}', i) AS BLOB) FROM n");
       },
       Kind::TooLarge},
  };
  for (const Case& c : cases) {
    vz::testing::TempDir dir;
    Archive archive(dir / "chats.sqlite3");
    c.fill(archive);
    EXPECT_EQ(kind_of(read_folder(dir.path())), c.expected) << c.what;
  }
}

TEST(LegacyImportSources, SchemaObjectsOfTheArchiveNeverRun) {
  vz::testing::TempDir dir;
  Archive archive(dir / "chats.sqlite3");
  archive.version("1");
  archive.chat(kChatA, payload(kChatA));
  // Were either to run, the read would change the copy or call into an
  // extension; query-only and untrusted, it reads the table alone.
  archive.exec("CREATE VIEW loaded AS SELECT load_extension('/nonexistent');"
               "CREATE TRIGGER stamp AFTER UPDATE ON chat_threads BEGIN "
               "INSERT INTO archive_metadata VALUES ('touched', 1); END;");
  const auto owned = read_folder(dir.path());
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(owned->chats, "[" + payload(kChatA) + "]");
}

TEST(LegacyImportSources, TheArchiveSnapshotKeepsItsBudget) {
  vz::testing::TempDir dir;
  for (std::string_view name : {"chats.sqlite3", "chats.sqlite3-wal", "chats.sqlite3-shm"}) {
    // Three files of 40 MiB make 120 MiB against a budget of 100 MiB, though any two of them would
    // fit.
    fs::resize_file(dir.write(name, ""), 40u << 20);
  }
  EXPECT_EQ(error_of(read_legacy_archive_snapshot(dir.path(), 100u << 20)).kind, Kind::TooLarge);
  fs::remove(dir / "chats.sqlite3");
  // Without its main file there is no archive at all.
  const auto none = read_legacy_archive_snapshot(dir.path(), 100u << 20);
  // The -wal and -shm files are still there; alone they yield an empty result, not a failure.
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);
  fs::resize_file(dir.write("chats.sqlite3", ""), kMaxLegacyArchiveFileBytes + 1);
  // The budget of 1 GiB is ample here, so it is the limit on a single file that refuses, and with
  // Unavailable instead of TooLarge.
  EXPECT_EQ(error_of(read_legacy_archive_snapshot(dir.path(), 1u << 30)).kind, Kind::Unavailable);
}

// Only a trailing separator is forgiven. Letter case counts, ".." is not resolved even where it
// would lead to the same folder, and a parent folder is no match.
TEST(LegacyImportSources, PathsMatchByComponents) {
  EXPECT_TRUE(path_matches_canonical("/home/ana/profile", "/home/ana/profile"));
  EXPECT_TRUE(path_matches_canonical("/home/ana/profile/", "/home/ana/profile"));
  EXPECT_FALSE(path_matches_canonical("/home/ana/Profile", "/home/ana/profile"));
  EXPECT_FALSE(path_matches_canonical("/home/ana/x/../profile", "/home/ana/profile"));
  EXPECT_FALSE(path_matches_canonical("/home/ana", "/home/ana/profile"));
}

TEST(LegacyImportSources, TheApplyFindsTheFolderAsThePreviewLeftIt) {
  vz::testing::TempDir dir;
  dir.write("agents.json", R"([{"name":"Ada"}])");
  dir.write("routines.json", "[]");
  const auto prepared = prepare_legacy_sources(dir.path());
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->canonical_root, dir.path());
  EXPECT_EQ(prepared->digest, prepared->sources.digest());
  // The apply step needs just the root and digest from the preview: it reads the folder again and
  // returns the sources only if the digest still agrees.
  const auto unchanged = reverify_legacy_sources(prepared->canonical_root, prepared->digest);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(*unchanged, prepared->sources);
  // One byte changed in place, at the same size.
  dir.write("agents.json", R"([{"name":"Bda"}])");
  EXPECT_EQ(error_of(reverify_legacy_sources(prepared->canonical_root, prepared->digest)).kind, Kind::Changed);

  // The link stands beside the folder, not in it, so it leaves the sources alone and has to be
  // removed separately.
  fs::create_symlink(dir.path(), dir.path().string() + "-link");
  EXPECT_EQ(error_of(prepare_legacy_sources(dir.path().string() + "-link")).kind, Kind::Unavailable);
  fs::remove(dir.path().string() + "-link");
}

TEST(LegacyImportSources, SourcesOverTheirTotalAreTooLarge) {
  vz::testing::TempDir dir;
  for (std::string_view name : {"agents.json", "workspaces.json", "routines.json"}) {
    // Exactly at the limit for one source, so none of the three is refused by itself.
    fs::resize_file(dir.write(name, ""), kMaxLegacySourceBytes);
  }
  // 48 MiB of row sources leave 80 MiB for the archive; this one is a byte more.
  fs::resize_file(dir.write("chats.sqlite3", ""), kMaxLegacyArchiveFileBytes);
  fs::resize_file(dir.write("chats.sqlite3-wal", ""), 16u << 20);
  fs::resize_file(dir.write("chats.sqlite3-shm", ""), 1);
  // Main file 64 MiB and log 16 MiB use up the 80 MiB; the single byte of -shm goes over. No file
  // breaks its own limit, hence TooLarge and not Unavailable.
  EXPECT_EQ(kind_of(read_folder(dir.path())), Kind::TooLarge);
}

}  // namespace
}  // namespace vz::import
