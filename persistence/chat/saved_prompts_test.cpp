/*
 * Exercises the saved prompt library at three levels: the connection functions against a real
 * database file, the pure listing and key functions, and the awaitable service functions on a
 * pool. The fixture opens a fresh database for each test and gives helpers that save, delete,
 * load, or plant a raw row under one user's key. Tests pass the revision they expect to be
 * current, so the order of calls within a test matters: each change that succeeds raises it by
 * one. Refusals are mostly compared by their full sentence, which pins both the wording and which
 * check came first.
 */
#include "persistence/chat/saved_prompts.hpp"

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/crypto.hpp"
#include "persistence/database.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/persistence_test_support.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::persistence::prompts {
namespace {

// The library over the real main database (its migrations applied).
class SavedPrompts : public ::testing::Test {
 protected:
  // The assertion returns from SetUp on failure, so `database_` is never filled from a failed
  // open.
  void SetUp() override {
    auto database = Database::open(path(), {});
    ASSERT_TRUE(database.has_value());
    database_.emplace(std::move(*database));
    key_ = owner_key("user-1").value();
  }
  std::filesystem::path path() const { return dir_ / "velmora-zenth.sqlite3"; }

  // `expected` is the revision the caller believes is stored; without an id the call creates a
  // prompt, with one it updates that prompt. The writer is taken for this one call.
  DbResult<PromptLibrary> save_as(std::uint64_t expected, std::string title, std::string content = "Run the deploy",
                                  std::optional<core::Uuid> id = std::nullopt) {
    auto writer = database_->lock();
    return save(**writer, key_,
                {.schema_version = 1, .expected_revision = expected, .id = id, .title = title, .content = content});
  }
  DbResult<PromptLibrary> remove_as(std::uint64_t expected, const core::Uuid& id) {
    auto writer = database_->lock();
    return remove(**writer, key_, id, expected);
  }
  // A library that cannot be used still comes back as a value, so tests can compare it with
  // `newer()` or `damaged()`; `value()` throws only when the load itself fails.
  PromptLibrary loaded() {
    auto writer = database_->lock();
    return load(**writer, key_).value();
  }
  // Plants a row directly, past the checks of `write`, which is how tests get versions and texts
  // that `save` would not produce. A second call for the same key replaces the first row.
  void store(std::int64_t version, std::string_view text) {
    auto writer = database_->lock();
    auto statement = (*writer)->prepare("INSERT OR REPLACE INTO documents VALUES (?1, ?2, ?3, 1)");
    ASSERT_TRUE(statement && statement->bind(1, key_) && statement->bind(2, version) && statement->bind(3, text) &&
                statement->step());
  }
  // An aggregate without GROUP BY yields one row even when no document matches, and `coalesce`
  // turns its null into an empty string, so a missing document reads as "".
  std::string stored_text() {
    auto writer = database_->lock();
    return testing::text_scalar(**writer, "SELECT coalesce(max(document_json), '') FROM documents WHERE key = '" +
                                              key_ + "'");
  }
  // Success maps to the word "saved", so one comparison covers both outcomes, as in the table of
  // bounds.
  static std::string message(const DbResult<PromptLibrary>& result) {
    return result ? "saved" : std::string(result.error().sentence());
  }
  // A stored library of `count` prompts "p<i>", at revision 1.
  void store_many(std::size_t count, std::size_t content_scalars = 1) {
    // Starts at revision 0, which `write` raises to 1. Titles differ by their number, and
    // `updated_at_unix_ms` equals the index, so a higher number is a newer prompt.
    PromptLibrary library;
    for (std::size_t i = 0; i < count; ++i) {
      library.prompts.push_back({.id = core::Uuid::v4(),
                                 .title = "p" + std::to_string(i),
                                 .content = std::string(content_scalars, 'c'),
                                 .created_at_unix_ms = 1,
                                 .updated_at_unix_ms = static_cast<std::int64_t>(i)});
    }
    auto writer = database_->lock();
    ASSERT_TRUE(write(**writer, key_, library).has_value());
  }

  // Members are destroyed in reverse order, so the database goes before the directory that holds
  // its file.
  vz::testing::TempDir dir_;
  std::optional<Database> database_;
  std::string key_;
};

constexpr std::string_view kChanged = "Saved prompts changed. Reload before saving your draft.";
// The refusal of a change; it differs from the recovery message that the library itself carries.
constexpr std::string_view kReadOnly = "Saved prompts are read-only; the original data is preserved.";

// Follows one library through its revisions: create (1), create (2), re-case (3), delete (4),
// delete (5). The refused calls in between leave the number alone, which the next successful call
// proves by passing the same one.
TEST_F(SavedPrompts, SavesCreateUpdateAndDeleteByRevision) {
  EXPECT_EQ(loaded(), PromptLibrary::empty());
  auto first = save_as(0, "  Deploy  ", "\n  ship it  \n");
  ASSERT_TRUE(first.has_value()) << message(first);
  EXPECT_EQ(first->revision, 1u);
  ASSERT_EQ(first->prompts.size(), 1u);
  // A copy, kept as the reference for the id and creation time that the later update must
  // preserve.
  const SavedPrompt deploy = first->prompts[0];
  EXPECT_EQ(deploy.title, "Deploy") << "stored trimmed";
  EXPECT_EQ(deploy.content, "\n  ship it  \n") << "stored untrimmed";
  EXPECT_EQ(deploy.created_at_unix_ms, deploy.updated_at_unix_ms);
  // Compares the whole text, so field names, their order and the spacing are part of the stored
  // format. `readOnly` and `recoveryMessage` belong to the reply and are absent here.
  EXPECT_EQ(stored_text(), R"({"schemaVersion":1,"revision":1,"prompts":[{"id":")" + deploy.id.to_string() +
                               R"(","title":"Deploy","content":"\n  ship it  \n","createdAtUnixMs":)" +
                               std::to_string(deploy.created_at_unix_ms) + R"(,"updatedAtUnixMs":)" +
                               std::to_string(deploy.updated_at_unix_ms) + "}]}");
  EXPECT_EQ(loaded(), *first);

  // Revision 1 is stored by now, so a save from 0 is stale even though its title is free.
  EXPECT_EQ(message(save_as(0, "Other")), kChanged);
  EXPECT_EQ(message(save_as(1, "deploy")), "A saved prompt already has that name.");
  auto second = save_as(1, "Review");
  ASSERT_TRUE(second.has_value());
  // The lower-cased name equals the one stored under this same id, so the name check has to leave
  // out the prompt being updated.
  auto recased = save_as(2, "DEPLOY", "changed", deploy.id);
  ASSERT_TRUE(recased.has_value()) << message(recased) << ": a prompt may re-case its own name";
  EXPECT_EQ(recased->revision, 3u);
  ASSERT_EQ(recased->prompts.size(), 2u);
  EXPECT_EQ(recased->prompts[0].id, deploy.id) << "an update keeps its place";
  EXPECT_EQ(recased->prompts[0].title, "DEPLOY");
  EXPECT_EQ(recased->prompts[0].created_at_unix_ms, deploy.created_at_unix_ms);
  // The revision is current, so the refusal comes from the id alone: an update with an unknown id
  // does not create a prompt.
  EXPECT_EQ(message(save_as(3, "X", "y", core::Uuid::v4())), "That saved prompt is unavailable.");

  auto removed = remove_as(3, deploy.id);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->revision, 4u);
  // The revision is compared before the id is looked up: with 3 the call is stale, and with 4 it
  // gets as far as the missing prompt.
  EXPECT_EQ(message(remove_as(3, deploy.id)), kChanged) << "the same delete again";
  EXPECT_EQ(message(remove_as(4, deploy.id)), "That saved prompt is unavailable.");
  auto last = remove_as(4, removed->prompts[0].id);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(stored_text(), R"({"schemaVersion":1,"revision":5,"prompts":[]})") << "the document stays";
}

// Lower-casing only ASCII letters would let U+00C9 and U+00E9 pass as two names. The last case
// adds outer spaces, so the title must also be trimmed before it is compared.
TEST_F(SavedPrompts, NamesAreComparedInFullLowerCase) {
  ASSERT_TRUE(save_as(0, "\u00C9clair").has_value());
  EXPECT_EQ(message(save_as(1, "\u00E9clair")), "A saved prompt already has that name.");
  EXPECT_EQ(message(save_as(1, " \u00C9CLAIR ")), "A saved prompt already has that name.");
}

// Titles are counted after trimming and contents before it. Two spaces on each side of 120 letters
// still save, and a content of 1 + 49,998 + 1 characters reaches exactly 50,000 with its spaces
// counted.
TEST_F(SavedPrompts, TitlesAndContentsKeepTheirBounds) {
  const std::string titles = "Prompt names must contain 1 to 120 characters.";
  const std::string contents = "Prompts must contain 1 to 50,000 characters.";
  // 120 scalars of two UTF-8 bytes each, 240 bytes in all: a limit counted in bytes would refuse
  // this title.
  std::string multibyte;
  for (int i = 0; i < 120; ++i) multibyte += "\u00E9";
  struct Case {
    std::string title;
    std::string content;
    std::string outcome;
  };
  const Case cases[] = {
      {"", "c", titles},
      {" \t\u3000 ", "c", titles},
      {std::string(121, 't'), "c", titles},
      {"  " + std::string(120, 't') + "  ", "c", "saved"},
      {multibyte, "c", "saved"},
      {"", "", titles},  // the title is checked first
      {"a", "   \n ", contents},
      {"b", "", contents},
      {"c", std::string(50'001, 'x'), contents},
      {"d", " " + std::string(49'998, 'x') + " ", "saved"},
  };
  // Moves on only after a save that succeeds, so a refused case that changed the stored revision
  // would make the next good case fail as stale.
  std::uint64_t revision = 0;
  for (const Case& c : cases) {
    auto result = save_as(revision, c.title, c.content);
    EXPECT_EQ(message(result), c.outcome) << c.title.size() << "/" << c.content.size();
    if (result) revision = result->revision;
  }
  // The three cases marked "saved" and nothing from the refused ones.
  EXPECT_EQ(loaded().prompts.size(), 3u);
}

// The limit applies to creates only. With 500 prompts at revision 1, an update reaches revision 2
// and a delete then works from there. "P7" clashes with the stored "p7", so its refusal shows that
// the name is checked before the limit.
TEST_F(SavedPrompts, AFullLibraryRefusesCreatesButNotChanges) {
  store_many(500);
  const PromptLibrary full = loaded();
  ASSERT_EQ(full.prompts.size(), 500u);
  EXPECT_EQ(message(save_as(1, "new")), "The saved prompt library is full.");
  EXPECT_EQ(message(save_as(1, "P7")), "A saved prompt already has that name.") << "the name comes first";
  EXPECT_TRUE(save_as(1, "renamed", "c", full.prompts[0].id).has_value());
  EXPECT_TRUE(remove_as(2, full.prompts[1].id).has_value());
}

TEST_F(SavedPrompts, ALibraryOverItsByteCapIsFull) {
  // 167 contents of 50,000 bytes make 8,350,000, which leaves 38,608 bytes under the cap of
  // 8,388,608 for ids, titles and JSON syntax. One more content of that size goes over it, long
  // before the limit of 500 prompts.
  store_many(167, 50'000);  // just under 8 MiB
  // Calls `load` and `write` directly, because `save_as` would not show what happened to the
  // library object passed in.
  auto writer = database_->lock();
  PromptLibrary library = load(**writer, key_).value();
  library.prompts.push_back({.id = core::Uuid::v4(), .title = "x", .content = std::string(50'000, 'c')});
  const std::uint64_t before = library.revision;
  auto written = write(**writer, key_, library);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(std::string(written.error().sentence()), "The saved prompt library is full.");
  EXPECT_EQ(library.revision, before) << "a refused write leaves the revision";
}

// A second `Database` on the same file stands for another window. Both threads save from revision
// 0; the one that gets its transaction first stores revision 1, and the other then loads 1, finds
// that it does not match 0 and is refused.
TEST_F(SavedPrompts, TwoWritersFromOneRevisionStoreOnlyOne) {
  auto other = Database::open(path(), {});
  ASSERT_TRUE(other.has_value());
  // Both start as errors, so a result that a thread failed to set cannot pass for a save.
  DbResult<PromptLibrary> a = std::unexpected(AppError::internal());
  DbResult<PromptLibrary> b = std::unexpected(AppError::internal());
  std::thread one([&] { a = save_as(0, "a"); });
  std::thread two([&] {
    auto writer = other->lock();
    b = save(**writer, key_, {.schema_version = 1, .expected_revision = 0, .id = std::nullopt, .title = "b", .content = "c"});
  });
  // Both joins come before the results are read, since the threads write them without a lock.
  one.join();
  two.join();
  // The two flags differ only when exactly one save succeeded; which one it is depends on timing.
  ASSERT_NE(a.has_value(), b.has_value()) << message(a) << " / " << message(b);
  EXPECT_EQ(message(a.has_value() ? b : a), kChanged);
  EXPECT_EQ(loaded().prompts.size(), 1u);
}

// Plants rows that `save` would not write and checks how each one reads. Rows that can be used
// come first, then newer ones, then damaged ones; for the last two groups a refused change must
// also leave the text byte for byte as it was.
TEST_F(SavedPrompts, WhatThisBuildCannotUseStaysAsItIsAndReadOnly) {
  const std::string id = "0190c4f2-5a3b-4c1d-8e9f-000000000001";
  const std::string id2 = "0190c4f2-5a3b-4c1d-8e9f-000000000002";
  auto prompt = [](const std::string& pid, const std::string& title, const std::string& content = "c") {
    return R"({"id":")" + pid + R"(","title":")" + title + R"(","content":")" + content +
           R"(","createdAtUnixMs":1,"updatedAtUnixMs":2})";
  };
  // The revision is passed as text, so a case can hold a number beyond the accepted range.
  auto doc = [](const std::string& revision, const std::string& prompts) {
    return R"({"schemaVersion":1,"revision":)" + revision + R"(,"prompts":[)" + prompts + "]}";
  };
  store(1, doc("7", prompt(id, "A")) + " \n");
  EXPECT_EQ(loaded().prompts.size(), 1u) << "white space may follow";
  store(1, doc("7", "[\"" + id + R"(","A","c",1,2])"));
  EXPECT_EQ(loaded().prompts.at(0).title, "A") << "the positional form";
  // The highest revision still loads, but a change would have to store the next one, so the save
  // fails even though its expected revision matches.
  store(1, doc("9007199254740991", prompt(id, "A")));
  EXPECT_EQ(loaded().revision, 9'007'199'254'740'991u);
  auto at_bound = save_as(9'007'199'254'740'991, "B");
  ASSERT_FALSE(at_bound.has_value());
  EXPECT_EQ(at_bound.error().kind(), domain::AppErrorKind::PersistedDataInvalid);

  // The row version decides before the text is parsed: under version 3 even "not json" reads as
  // newer, while the same text under version 1 is damaged.
  const std::pair<std::int64_t, std::string> newer[] = {{2, doc("7", prompt(id, "A"))}, {3, "not json"}};
  for (const auto& [version, text] : newer) {
    store(version, text);
    EXPECT_EQ(loaded(), PromptLibrary::newer()) << version;
    EXPECT_EQ(message(save_as(0, "x")), kReadOnly);
    EXPECT_EQ(message(remove_as(0, core::Uuid::v4())), kReadOnly);
    EXPECT_EQ(stored_text(), text);
  }
  // (Row versions below 1 read as damaged too; the table refuses to hold them.)
  const std::pair<std::int64_t, std::string> damaged[] = {
      {1, doc("0", prompt(id, "A"))},
      {1, doc("9007199254740992", prompt(id, "A"))},
      {1, R"({"schemaVersion":2,"revision":7,"prompts":[]})"},
      {1, R"({"schemaVersion":1,"revision":7,"prompts":[],"extra":1})"},
      {1, R"({"schemaVersion":1,"revision":7,"revision":7,"prompts":[]})"},
      {1, doc("7", prompt(id, "A ")) },
      {1, doc("7", prompt(id, "A") + "," + prompt(id2, "a"))},
      {1, doc("7", prompt(id, "A") + "," + prompt(id, "B"))},
      {1, doc("7", prompt(id, std::string(121, 't')))},
      {1, doc("7", prompt(id, "A", std::string(50'001, 'c')))},
      {1, doc("7", prompt(id, "A", "   "))},
      {1, "not json"},
      {1, std::string(kMaxDocumentBytes + 1, ' ')},
  };
  // Each row breaks a rule under row version 1, including a `schemaVersion` of 2 inside the text,
  // which makes the library damaged and not newer. The failure message prints only the first 120
  // bytes, because the last row is over 8 MiB long.
  for (const auto& [version, text] : damaged) {
    store(version, text);
    EXPECT_EQ(loaded(), PromptLibrary::damaged()) << version << " " << text.substr(0, 120);
    EXPECT_EQ(message(save_as(0, "x")), kReadOnly);
    EXPECT_EQ(stored_text(), text) << "never overwritten";
  }
  // Ids and titles are all distinct ("t0" to "t500"), so the count is the only rule broken.
  std::string many;
  for (int i = 0; i < 501; ++i) {
    if (i) many += ",";
    many += prompt(core::Uuid::v4().to_string(), "t" + std::to_string(i));
  }
  store(1, doc("7", many));
  EXPECT_EQ(loaded(), PromptLibrary::damaged()) << "501 prompts";
}

// Works on a library in memory, with no database. Two prompts share the time 5 and are stored with
// the higher id first, so a sort that merely kept the stored order for equal times would fail.
TEST(SavedPromptsListing, MatchesTheTrimmedLowerCasedQueryNewestFirst) {
  const core::Uuid low = *core::Uuid::parse("00000000-0000-4000-8000-000000000001");
  const core::Uuid high = *core::Uuid::parse("ffffffff-0000-4000-8000-000000000001");
  PromptLibrary library;
  library.revision = 4;
  library.prompts = {
      {.id = high, .title = "Deploy notes", .content = "x", .updated_at_unix_ms = 5},
      {.id = core::Uuid::v4(), .title = "Other", .content = "then DEPloy", .updated_at_unix_ms = 9},
      {.id = low, .title = "\u00C9CLAIR", .content = "x", .updated_at_unix_ms = 5},
      {.id = core::Uuid::v4(), .title = "Unrelated", .content = "x", .updated_at_unix_ms = 7},
  };
  auto titles = [&](std::string_view query) {
    std::vector<std::string> out;
    for (const SavedPrompt& p : filter_prompts(library, query).prompts) out.push_back(p.title);
    return out;
  };
  // The query becomes "dep", which is found in the content of "Other" (time 9) and the title of
  // "Deploy notes" (time 5).
  EXPECT_EQ(titles("  DEP  "), (std::vector<std::string>{"Other", "Deploy notes"}));
  EXPECT_EQ(titles("\u00E9cl"), std::vector<std::string>{"\u00C9CLAIR"});
  EXPECT_EQ(titles(""), (std::vector<std::string>{"Other", "Unrelated", "\u00C9CLAIR", "Deploy notes"}))
      << "equal times by id";
  // A listing without matches keeps the library's revision, which the caller needs for its next
  // change.
  EXPECT_EQ(filter_prompts(library, "zzz").revision, 4u);
}

// The key is the 14 characters of the prefix plus 64 hex digits, 78 in all. The leading space is
// part of the digest, so " user-1" and "user-1" own different libraries.
TEST(SavedPromptsKeys, TheOwnerIsStoredOnlyAsItsDigest) {
  const std::string key = owner_key(" user-1").value();
  EXPECT_EQ(key.size(), 78u);
  EXPECT_EQ(key, "saved-prompts:" + core::sha256_hex(std::string_view(" user-1"))) << "digest of the bytes as given";
  EXPECT_TRUE(owner_key(std::string(512, 'u')).has_value());
  // One byte over the limit, only blanks, and empty: all three get the same sentence.
  for (const std::string& owner : {std::string(513, 'u'), std::string("   "), std::string()}) {
    EXPECT_EQ(std::string(owner_key(owner).error().sentence()), "Sign in to open saved prompts.") << owner.size();
  }
}

// The service operations: the preamble's order and the query's bound.
TEST(SavedPromptsService, ChecksTheRequestBeforeTheDatabase) {
  vz::testing::TempDir dir;
  core::BlockingPool pool(2);
  auto service = PersistenceService::open(dir / "velmora-zenth.sqlite3", pool);
  ASSERT_TRUE(service.has_value());
  // Reduces a listing to "listed" or its error sentence; the coroutine is run to its end before
  // the result is read.
  auto list = [&](std::uint16_t schema, std::string user, std::string query) {
    auto result = vz::testing::run_to_completion(list_prompts(*service, std::move(user), {schema, std::move(query)}));
    return result ? std::string("listed") : std::string(result.error().sentence());
  };
  EXPECT_EQ(list(1, "u", std::string(200, 'q')), "listed");
  // 201 spaces would trim to an empty query, so the refusal shows that the length is checked
  // before trimming.
  EXPECT_EQ(list(1, "u", std::string(201, ' ')), "Prompt search is too long.");
  EXPECT_EQ(list(1, " ", ""), "Sign in to open saved prompts.");
  auto newer = vz::testing::run_to_completion(list_prompts(*service, "u", {2, ""}));
  ASSERT_FALSE(newer.has_value());
  EXPECT_EQ(newer.error().kind(), domain::AppErrorKind::UnsupportedSchema);

  auto saved = vz::testing::run_to_completion(save_prompt(
      *service, "u", {.schema_version = 1, .expected_revision = 0, .id = std::nullopt, .title = "Deploy notes", .content = "c"}));
  ASSERT_TRUE(saved.has_value());
  auto listed = vz::testing::run_to_completion(list_prompts(*service, "u", {1, "deploy"}));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->prompts, saved->prompts);
  // Deleting takes the library key where listing and saving take the user id, so the key is
  // derived here first. The revision returned by the save is the one the delete must name.
  auto deleted = vz::testing::run_to_completion(
      delete_prompt(*service, owner_key("u").value(), saved->prompts[0].id, saved->revision));
  ASSERT_TRUE(deleted.has_value());
  EXPECT_TRUE(deleted->prompts.empty());
}

// The import's order of checks: a stored id, the prompt rules and the nil
// id, a taken title (which a record refused for the limit still takes),
// then the limit. One write for the whole batch; a damaged library refuses it.
TEST_F(SavedPrompts, AnImportCountsEachRecordByTheFirstRuleItMeets) {
  // Leaves one free place, so the first good record fills the library and later ones meet the
  // limit.
  store_many(499);
  const core::Uuid stored = loaded().prompts[0].id;
  // The default id is made anew on each call, so records share an id with a stored prompt only
  // when one is passed in.
  const auto record = [](std::string title, std::string content = "Text", core::Uuid id = core::Uuid::v4()) {
    return SavedPrompt{.id = id, .title = std::move(title), .content = std::move(content), .created_at_unix_ms = 5,
                       .updated_at_unix_ms = 7};
  };
  // In order: stored id, imported as prompt 500, blank content, nil id, clash with the stored
  // "p1", over the limit, clash with "Late" although that was refused, over the limit. The tallies
  // 1 + 1 + 2 + 2 + 2 account for all eight records.
  const std::vector<SavedPrompt> records = {
      record("p0 again", "Text", stored), record("  Fresh  "), record("Blank", "   "), record("Nil", "Text", core::Uuid()),
      record("P1"), record("Late"), record("late"), record("Later"),
  };
  const auto import_all = [&] {
    auto writer = database_->lock();
    return import_prompts(**writer, key_, records);
  };
  const auto summary = import_all();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(*summary, (PromptImportSummary{.imported = 1, .duplicate_ids = 1, .duplicate_titles = 2, .invalid = 2,
                                           .over_limit = 2}));
  const PromptLibrary library = loaded();
  // One step from revision 1, since the batch is stored by a single write.
  EXPECT_EQ(library.revision, 2u);
  ASSERT_EQ(library.prompts.size(), 500u);
  EXPECT_EQ(library.prompts.back().title, "Fresh");
  EXPECT_EQ(library.prompts.back().created_at_unix_ms, 5);
  EXPECT_EQ(library.prompts.back().updated_at_unix_ms, 7);

  // Text that does not parse makes the library read-only, so the same batch is now refused as a
  // whole and yields no summary.
  store(1, "{");
  const auto refused = import_all();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), domain::AppErrorKind::UnsupportedSchema);
}

}  // namespace
}  // namespace vz::persistence::prompts
