/*
 * Checks the merge alone on values in memory, then the whole path from the service's coroutines
 * down to a SQLite file in a temporary directory. The small builders fix most members, so two
 * entries differ only where a test says so. The fixture can also plant and read a row directly,
 * past the import's checks, which lets tests store documents an import would refuse and compare a
 * row before and after a call.
 */
#include "persistence/voice/voice_library_store.hpp"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/crypto.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/persistence_test_support.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::persistence::voice_library {
namespace {

using domain::AppErrorKind;
using domain::ImportedVocabulary;
using domain::ImportedVoiceHistory;
using domain::VoiceLibrary;
using vz::testing::error_of;
using vz::testing::run_to_completion;

ImportedVocabulary word(std::string id, std::string replacement = "Velmora") {
  ImportedVocabulary entry;
  entry.id = std::move(id);
  entry.original = "velmora";
  entry.replacement = std::move(replacement);
  entry.created_at = "2026-01-01";
  entry.updated_at = "2026-01-02";
  return entry;
}

ImportedVoiceHistory spoken(std::string id, std::string text = "hello") {
  ImportedVoiceHistory entry;
  entry.id = std::move(id);
  entry.text = std::move(text);
  entry.word_count = 1;
  entry.duration_seconds = 2;
  entry.timestamp = "t";
  return entry;
}

// The flag is not derived from the list, so a test can list history and still mark it as not
// included.
VoiceLibrary library_of(std::vector<ImportedVocabulary> vocabulary, std::vector<ImportedVoiceHistory> history = {},
                        bool history_included = false) {
  VoiceLibrary library;
  library.vocabulary = std::move(vocabulary);
  library.history = std::move(history);
  library.history_included = history_included;
  return library;
}

VoiceImportOutcome counted(bool did_write, std::uint64_t vocabulary_added, std::uint64_t vocabulary_updated,
                           std::uint64_t history_added = 0, std::uint64_t history_updated = 0,
                           bool history_included = false) {
  VoiceImportOutcome outcome;
  outcome.did_write = did_write;
  outcome.vocabulary_added = vocabulary_added;
  outcome.vocabulary_updated = vocabulary_updated;
  outcome.history_added = history_added;
  outcome.history_updated = history_updated;
  outcome.history_included = history_included;
  return outcome;
}

TEST(VoiceLibraryMerge, FoldsEntriesByIdKeepingPositions) {
  domain::ImportedVoicePreferences cloud;
  cloud.mode = domain::DictationMode::Cloud;
  domain::ImportedVoicePreferences local;
  local.mode = domain::DictationMode::Local;
  local.language = "de";
  struct Case {
    std::string label;
    VoiceLibrary base;
    VoiceLibrary incoming;
    VoiceLibrary merged;
    VoiceImportOutcome outcome;
  };
  // In the first case b meets index 1 and is replaced, a equals its stored twin and counts
  // nothing, and d is appended after c: one added, one updated. The stored order stays although
  // the incoming list has b before a.
  const std::vector<Case> cases = {
      {"an equal entry is skipped, a changed one replaced in place, a new one appended",
       library_of({word("a"), word("b"), word("c")}), library_of({word("b", "Other"), word("a"), word("d")}),
       library_of({word("a"), word("b", "Other"), word("c"), word("d")}),
       counted(false, 1, 1)},
      {"a repeated incoming id meets the entry appended before it", library_of({}),
       library_of({word("n"), word("n", "Again")}), library_of({word("n", "Again")}),
       counted(false, 1, 1)},
      {"history not included is ignored, even when listed", library_of({}, {spoken("h")}, true),
       library_of({}, {spoken("h", "changed"), spoken("i")}, false), library_of({}, {spoken("h")}, true), counted(false, 0, 0)},
      {"history included is folded the same way and sets the flag", library_of({}, {spoken("h"), spoken("j")}),
       library_of({}, {spoken("j", "changed"), spoken("h"), spoken("k")}, true),
       library_of({}, {spoken("h"), spoken("j", "changed"), spoken("k")}, true),
       counted(false, 0, 0, 1, 1, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    VoiceLibrary base = c.base;
    // `did_write` is false in each case, because the merge itself stores nothing.
    EXPECT_EQ(merge_into(base, c.incoming), c.outcome);
    EXPECT_EQ(base, c.merged);
  }
  // Preferences come whole or not at all.
  VoiceLibrary base;
  base.preferences = local;
  merge_into(base, VoiceLibrary{});
  EXPECT_EQ(base.preferences, local);
  VoiceLibrary incoming;
  // `cloud` sets no language, so the check below would fail if preferences were combined member by
  // member and kept `de`.
  incoming.preferences = cloud;
  merge_into(base, incoming);
  EXPECT_EQ(base.preferences, cloud) << "the stored language goes with the old preferences";
}

class VoiceLibraryStore : public ::testing::Test {
 protected:
  VoiceLibraryStore() : service_(PersistenceService::open(dir_ / "velmora-zenth.sqlite3", pool_).value()) {}

  // Built here rather than by calling `owner_key`, so a change of the key's hashing or layout
  // makes the tests that plant rows fail instead of following along.
  std::string key(std::string_view owner = "user-1") const { return std::string(kKeyPrefix) + core::sha256_hex(owner); }
  void store(std::int64_t version, std::string_view text) {
    auto writer = service_.database().lock();
    persistence::testing::store_document(**writer, key(), version, text);
  }
  // The row as stored: version, time and text, or "none".
  std::string row() {
    auto reader = service_.database().lock();
    return persistence::testing::document_row(**reader, key());
  }
  DbResult<VoiceImportOutcome> import(VoiceLibrary library, std::string owner = "user-1") {
    return run_to_completion(import_voice_library(service_, std::move(owner), std::move(library)));
  }
  DbResult<std::optional<VoiceLibrary>> load(std::string owner = "user-1") {
    return run_to_completion(load_voice_library(service_, std::move(owner)));
  }

  // Members are built in the order declared and destroyed in reverse. The service opens its file
  // in the directory and uses the pool, so it has to come last and go first.
  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  PersistenceService service_;
};

TEST_F(VoiceLibraryStore, AnImportWritesOnlyWhatChanges) {
  EXPECT_EQ(load().value(), std::nullopt);
  EXPECT_EQ(import(VoiceLibrary{}).value(), counted(true, 0, 0));
  // The row reads version, time, text. The version `1` and its space fill positions 0 and 1, so
  // the search from 2 finds the space after the time; in `1 1234 {...}` that is position 6 and the
  // text starts at 7.
  EXPECT_EQ(row().substr(row().find(' ', 2) + 1),
            R"({"schemaVersion":1,"preferences":null,"vocabulary":[],"history":[],"historyIncluded":false})");

  const VoiceLibrary library = library_of({word("a"), word("b")}, {spoken("h")}, true);
  EXPECT_EQ(import(library).value(), counted(true, 2, 0, 1, 0, true));
  EXPECT_EQ(load().value(), library);

  // The same library again: nothing written, the row's bytes and time stay.
  store(1, core::write_json(domain::to_json(library)));
  const std::string before = row();
  EXPECT_EQ(import(library).value(), counted(false, 0, 0, 0, 0, true));
  EXPECT_EQ(row(), before);

  // A changed replacement is one update at its old place.
  EXPECT_EQ(import(library_of({word("a", "Changed")})).value(), counted(true, 0, 1));
  EXPECT_EQ(load().value()->vocabulary, (std::vector<ImportedVocabulary>{word("a", "Changed"), word("b")}));
  EXPECT_EQ(load().value()->history, library.history) << "history not included leaves the stored one";
}

TEST_F(VoiceLibraryStore, RefusesBadInputBeforeTheDatabase) {
  VoiceLibrary duplicate = library_of({word("a"), word("a")});
  // Both arguments are bad here; the library's sentence shows that it is checked first.
  EXPECT_EQ(error_of(import(duplicate, "")).sentence(), "Invalid voice library.");
  EXPECT_EQ(error_of(import(VoiceLibrary{}, "")).sentence(), "Invalid voice-library owner.");
  EXPECT_EQ(error_of(import(VoiceLibrary{}, std::string(513, 'o'))).sentence(), "Invalid voice-library owner.");
  EXPECT_EQ(error_of(load("")).sentence(), "Invalid voice-library owner.");
  EXPECT_TRUE(import(VoiceLibrary{}, std::string(512, 'o')).has_value());
}

TEST_F(VoiceLibraryStore, AMergePastTheLimitsWritesNothing) {
  std::vector<ImportedVocabulary> full;
  // Leaves room for exactly one more word.
  for (std::size_t i = 0; i < domain::kMaxVoiceVocabulary - 1; ++i) full.push_back(word("w" + std::to_string(i)));
  ASSERT_TRUE(import(library_of(full)).has_value());
  const std::string before = row();
  // Two do not fit, and neither is kept: the merge is refused as a whole, not cut at the limit.
  EXPECT_EQ(error_of(import(library_of({word("x"), word("y")}))).sentence(),
            "The combined voice library exceeds its limits.");
  EXPECT_EQ(row(), before);
  EXPECT_EQ(import(library_of({word("x")})).value().vocabulary_added, 1u);
  EXPECT_EQ(load().value()->vocabulary.size(), domain::kMaxVoiceVocabulary);
}

TEST_F(VoiceLibraryStore, AMergePastTheStorageCapWritesNothing) {
  // Valid entry by entry, but more than 64 MiB of JSON together.
  VoiceLibrary large;
  for (std::size_t i = 0; i < domain::kMaxVoiceHistory; ++i)
    large.history.push_back(spoken("h" + std::to_string(i), std::string(100'000, 't')));
  // Without the flag the merge would skip the history, and the vocabulary alone stays under the
  // cap.
  large.history_included = true;
  // These texts come to 5,000 times 4,096, or 20,480,000 bytes, less than a third of the cap of
  // 67,108,864, so most of the size has to come from the history.
  for (std::size_t i = 0; i < 5'000; ++i) {
    ImportedVocabulary entry = word("w" + std::to_string(i), std::string(2'048, 'r'));
    entry.original = std::string(2'048, 'o');
    large.vocabulary.push_back(std::move(entry));
  }
  // Makes sure the refusal below comes from the size of the JSON and not from the earlier check of
  // the library.
  ASSERT_TRUE(large.valid());
  EXPECT_EQ(error_of(import(large)).sentence(), "The voice library exceeds its storage limit.");
  EXPECT_EQ(row(), "none");
}

TEST_F(VoiceLibraryStore, AnUnreadableStoredLibraryStaysAndRefusesImports) {
  // Reads without error, so each case built from it fails for the one thing changed.
  const std::string good = core::write_json(domain::to_json(library_of({word("a")})));
  std::string nul_text = good;
  // Puts the six-character JSON escape in the text, not a raw NUL byte. The search is
  // case-sensitive and so hits the replacement, not the `velmora` of the original.
  nul_text.replace(nul_text.find("Velmora"), 7, "Vel\\u0000ra");
  std::string padded = good;
  // JSON allows spaces after the value, so only the length, 67,108,865 bytes, is wrong.
  padded.resize(kMaxDocumentBytes + 1, ' ');
  // The added members go in where the closing brace was cut off. For the duplicate id, 14 is the
  // length of `"vocabulary":[`, so a second copy of the entry and a comma are inserted right
  // before the first one.
  const std::vector<std::tuple<std::string, std::int64_t, std::string, AppErrorKind>> cases = {
      {"row version 2", 2, good, AppErrorKind::UnsupportedSchema},
      {"an extra member", 1, good.substr(0, good.size() - 1) + R"(,"extra":1})", AppErrorKind::PersistedDataInvalid},
      {"a member given twice", 1, good.substr(0, good.size() - 1) + R"(,"historyIncluded":true})",
       AppErrorKind::PersistedDataInvalid},
      {"a NUL in a text", 1, nul_text, AppErrorKind::PersistedDataInvalid},
      {"a duplicate id", 1, core::write_json(domain::to_json(library_of({word("a")}))).replace(
                                good.find(R"("vocabulary":[)") + 14, 0,
                                core::write_json(domain::to_json(word("a"))) + ","),
       AppErrorKind::PersistedDataInvalid},
      {"64 MiB and one byte", 1, padded, AppErrorKind::PersistedDataInvalid},
      {"a vocabulary entry without requiresReview", 1,
       R"({"schemaVersion":1,"vocabulary":[{"id":"a","original":"o","replacement":"r","createdAt":"c","updatedAt":"u"}],"history":[],"historyIncluded":false})",
       AppErrorKind::PersistedDataInvalid},
  };
  for (const auto& [label, version, text, kind] : cases) {
    SCOPED_TRACE(label);
    store(version, text);
    const std::string before = row();
    EXPECT_EQ(error_of(load()).kind(), kind);
    // An import reads the stored row before it merges, so it fails with the same kind; a valid
    // incoming library does not replace the bad row.
    EXPECT_EQ(error_of(import(library_of({word("z")}))).kind(), kind);
    EXPECT_EQ(row(), before);
  }
  // Optional members may be left out.
  store(1, R"({"schemaVersion":1,"vocabulary":[{"id":"a","original":"o","replacement":"r","requiresReview":true,)"
           R"("createdAt":"c","updatedAt":"u"}],"history":[{"id":"h","text":"t","wordCount":1,"durationSeconds":2,)"
           R"("timestamp":"s"}],"historyIncluded":true})");
  auto read = load();
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->vocabulary.at(0).category, std::nullopt);
  EXPECT_EQ((*read)->history.at(0).model, std::nullopt);
}

// Each thread drives its own import. If both could load before either wrote, the later write would
// drop the other's word and leave one entry; the import's transaction keeps them apart, so the
// second merges into what the first stored.
TEST_F(VoiceLibraryStore, TwoImportsSideBySideBothLand) {
  auto first = std::async(std::launch::async, [&] { return import(library_of({word("a")})); });
  auto second = std::async(std::launch::async, [&] { return import(library_of({word("b")})); });
  ASSERT_TRUE(first.get().has_value());
  ASSERT_TRUE(second.get().has_value());
  // Only the count is checked, because either import may land first and so decide the order.
  EXPECT_EQ(load().value()->vocabulary.size(), 2u);
  // Another owner has a document of its own.
  ASSERT_TRUE(import(library_of({word("c")}), "user-2").has_value());
  EXPECT_EQ(load("user-2").value()->vocabulary, std::vector<ImportedVocabulary>{word("c")});
  EXPECT_EQ(load().value()->vocabulary.size(), 2u);
}

}  // namespace
}  // namespace vz::persistence::voice_library
